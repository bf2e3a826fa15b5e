#include "ns/url/URLSession.h"

#include <sys/stat.h>

#include <algorithm>

#include "dispatch/Mutex.h"
#include "ns/Exception.h"
#include "ns/PropertyList.h"
#include "ns/url/URLSessionInternal.h"

namespace ns {

namespace {

// A delivery pass (`(impl->*Pass)()`) that holds `owner` for as long as the queue holds the
// operation, as a block operation's closure would, without the closure's own allocation.
template <class Owner, class Impl, void (Impl::*Pass)()>
class PassOperation final : public DeliveryOperation {
public:
  PassOperation(std::shared_ptr<Owner> owner, Impl* impl) : owner_(std::move(owner)), impl_(impl) {}
  void main() override { (impl_->*Pass)(); }

private:
  const std::shared_ptr<Owner> owner_;
  Impl* const impl_;
};

// A pass over the session's tasks with events, and one task's drain (for a delegate queue
// that runs operations side by side).
using DrainOperation = PassOperation<URLSession, URLSession::Impl, &URLSession::Impl::drainReadyAsOperation>;
using TaskDrainOperation = PassOperation<URLSessionTask, URLSessionTask::Impl, &URLSessionTask::Impl::drain>;

}  // namespace

// ---- URLSession::Impl ----

void URLSession::Impl::add(const std::shared_ptr<URLSessionTask>& task) {
  dispatch::MutexLock lock(mutex);
  if (invalidated) throw Exception("NSGenericException", "Task created in a session that has been invalidated");
  tasks.push_back(task);
}

void URLSession::Impl::taskDidComplete(const std::shared_ptr<URLSessionTask>& task) {
  bool send;
  {
    dispatch::MutexLock lock(mutex);
    // Unordered: the last one takes the place of the one that leaves (tasksInOrder() sorts).
    auto it = std::find(tasks.begin(), tasks.end(), task);
    if (it != tasks.end()) {
      *it = std::move(tasks.back());
      tasks.pop_back();
    }
    send = takeInvalidation();
  }
  if (send) sendInvalidation();
}

std::vector<std::shared_ptr<URLSessionTask>> URLSession::Impl::tasksInOrder() const {
  std::vector<std::shared_ptr<URLSessionTask>> out = tasks;
  // Identifiers grow with every task made.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a->impl_->identifier < b->impl_->identifier; });
  return out;
}

bool URLSession::Impl::takeInvalidation() {
  if (!invalidated || invalidationSent || !tasks.empty()) return false;
  invalidationSent = true;
  return true;
}

void URLSession::Impl::sendInvalidation() {
  std::shared_ptr<URLSession> session = self->shared_from_this();
  std::function<void()> deliver = [session] {
    Impl& impl = *session->impl_;
    std::shared_ptr<URLSessionDelegate> d = impl.currentDelegate();
    if (d) d->didBecomeInvalidWithError(session, Error());
    dispatch::MutexLock lock(impl.mutex);
    impl.delegate.reset();
  };
  // An idle queue starts it at once, without an operation's trip through the queue.
  if (queue->startIfIdle(deliver)) return;
  queue->addOperation(std::make_shared<DeliveryOperation>(std::move(deliver)));
}

void URLSession::Impl::scheduleDrain(std::shared_ptr<URLSessionTask> task, bool question) {
  // A load that finished, or that waits for the delegate's answer, holds no transfer back.
  const bool finishing = question || task->impl_->completionSent.load(std::memory_order_relaxed);
  if (queue->maxConcurrentOperationCount() != 1) {
    // A queue that runs operations side by side runs different tasks' callbacks so too.
    URLSessionTask::Impl* impl = task->impl_;
    queue->addOperation(std::make_shared<TaskDrainOperation>(std::move(task), impl));
    return;
  }
  bool schedule;
  {
    dispatch::MutexLock lock(readyMutex);
    ready.push_back(std::move(task));
    schedule = !readyScheduled;
    readyScheduled = true;
  }
  if (!schedule) return;
  auto session = self->shared_from_this();
  // The turn that finished a load, or that asks the delegate a question the load waits on:
  // its events may be delivered on the loader thread right away, sparing the hand-over to a
  // worker (a wake-up, the dearest part of a small request); an answer given there goes on
  // with the load at once, and what that brings is delivered in the same pass (drainReady).
  // Loads still under way deliver through the queue, so the engine keeps receiving.
  auto& loader = loading::Loader::shared();
  if (finishing && loader.isCurrent() && loader.afterTurn([session](bool here) {
        // Run here, the session is held by this closure: the drain needs no hold of its own.
        Impl* impl = session->impl_.get();
        if (!here || !impl->queue->runIfIdle([impl] { impl->drainReady(false); })) impl->addDrainOperation(session);
      }))
    return;
  addDrainOperation(std::move(session));
}

void URLSession::Impl::addDrainOperation(std::shared_ptr<URLSession> session) {
  // An idle queue starts the pass at once, without an operation of its own.
  if (queue->startIfIdle([session] { session->impl_->drainReady(false); })) return;
  queue->addOperation(std::make_shared<DrainOperation>(std::move(session), this));
}

// Passes over the tasks with events. Tasks that have more by then (an answer given in a
// callback lets the load go on, with the body and the end coming at once) get another pass
// while nothing else waits on the delegate queue; otherwise they wait behind that work.
void URLSession::Impl::drainReady(bool asOperation) {
  std::vector<std::shared_ptr<URLSessionTask>> batch;
  for (;;) {
    {
      dispatch::MutexLock lock(readyMutex);
      batch.swap(ready);
    }
    for (const auto& task : batch) task->impl_->drain();
    batch.clear();
    bool again;
    {
      dispatch::MutexLock lock(readyMutex);
      again = !ready.empty();
      readyScheduled = again;
      if (!again) ready.swap(batch);  // its room serves the next burst
    }
    if (!again) return;
    // Run as an operation, this pass is one of the queue's operations itself.
    if (queue->isSuspended() || queue->operationCount() != (asOperation ? 1u : 0u)) break;
  }
  addDrainOperation(self->shared_from_this());
}

bool URLSession::asyncAfterDelivery(const dispatch::Queue& queue, std::function<void()>& fn) {
  return loading::Loader::asyncAfterClientCode(queue, fn);
}

loading::LoadOptions URLSession::Impl::loadOptions(const URLRequest& request) const {
  loading::LoadOptions options;
  options.pool = pool;
  options.securePool = securePool;
  options.idleTimeout = configuration->timeoutIntervalForRequest();
  options.resourceTimeout = configuration->timeoutIntervalForResource();
  options.additionalHeaders = configuration->HTTPAdditionalHeaders();
  options.defaultCachePolicy = configuration->requestCachePolicy();
  options.cache = configuration->URLCache();
  options.cookies = request.HTTPShouldHandleCookies() ? configuration->HTTPCookieStorage() : nullptr;
  options.shouldSetCookies = configuration->HTTPShouldSetCookies();
  options.cookieAcceptPolicy = configuration->HTTPCookieAcceptPolicy();
  options.credentials = configuration->URLCredentialStorage();
  return options;
}

namespace {

// The connections sessions of equal configuration share, so that a session made per request
// finds its predecessors' connections open. Ephemeral and background sessions keep theirs to
// themselves; cookies, credentials, caches and time-outs go with each request, not with the
// connection. A kind of configuration's connections stay while the process runs (their idle
// connections close as the loader ages them out), the least recently used going when there
// are more kinds than a process plausibly makes.
std::shared_ptr<loading::Pool> poolFor(const URLSessionConfiguration& configuration) {
  if (configuration.isEphemeral() || configuration.identifier()) return nullptr;
  constexpr std::size_t kKinds = 8;
  struct Kept {
    dispatch::Mutex mutex;
    std::vector<std::shared_ptr<loading::Pool>> pools GUARDED_BY(mutex);  // least recently used first
  };
  static auto* kept = new Kept();
  const long maxPerHost = std::max(configuration.HTTPMaximumConnectionsPerHost(), 1L);
  std::shared_ptr<loading::Pool> connections, dropped;
  {
    dispatch::MutexLock lock(kept->mutex);
    std::vector<std::shared_ptr<loading::Pool>>& pools = kept->pools;
    auto it = std::find_if(pools.begin(), pools.end(), [&](const auto& p) { return p->maxPerHost() == maxPerHost; });
    if (it != pools.end()) {
      connections = std::move(*it);
      pools.erase(it);
    } else {
      if (pools.size() >= kKinds) {
        dropped = std::move(pools.front());  // let go of outside the lock
        pools.erase(pools.begin());
      }
      connections = loading::Pool::make(maxPerHost);
    }
    pools.push_back(connections);
  }
  return loading::Pool::sharing(*connections);
}

}  // namespace

// ---- URLSession ----

template <class T>
std::shared_ptr<T> URLSession::makeTask(URLSessionTask::Kind kind, std::optional<URLRequest> original,
                                        std::optional<URLRequest> current) {
  // The task, its state and their reference count in one allocation (its constructors are
  // not public). The state is made first and goes last: the task's destructor still sees it.
  struct Made final : URLSessionTask::Impl, T {
    Made(URLSessionTask::Kind k, std::shared_ptr<URLSession> s, std::optional<URLRequest> o,
         std::optional<URLRequest> c)
        : URLSessionTask::Impl(std::move(o), std::move(c)),
          T(static_cast<URLSessionTask::Impl&>(*this), k, std::move(s)) {}
  };
  return std::make_shared<Made>(kind, shared_from_this(), std::move(original), std::move(current));
}

URLSession::URLSession() : impl_(std::make_shared<Impl>()) { impl_->self = this; }

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sharedSession() {
  static const auto* shared = new std::shared_ptr<URLSession>([] {
    auto session = sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    session->impl_->isShared = true;
    return session;
  }());
  return *shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    std::shared_ptr<URLSessionConfiguration> configuration) {
  return sessionWithConfiguration(std::move(configuration), nullptr, nullptr);
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(std::shared_ptr<URLSessionConfiguration> configuration,
                                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                                 std::shared_ptr<OperationQueue> delegateQueue) {
  std::shared_ptr<URLSession> session(new URLSession());
  Impl& impl = *session->impl_;
  impl.configuration = configuration ? configuration->copy() : URLSessionConfiguration::defaultSessionConfiguration();
  if (!delegateQueue) {
    delegateQueue = std::make_shared<OperationQueue>();
    delegateQueue->setMaxConcurrentOperationCount(1);
  }
  impl.queue = std::move(delegateQueue);
  impl.hasDelegate = delegate != nullptr;
  impl.taskDelegate = dynamic_cast<URLSessionTaskDelegate*>(delegate.get());
  impl.dataDelegate = dynamic_cast<URLSessionDataDelegate*>(delegate.get());
  impl.downloadDelegate = dynamic_cast<URLSessionDownloadDelegate*>(delegate.get());
  {
    dispatch::MutexLock lock(impl.mutex);
    impl.delegate = std::move(delegate);
  }
  const long maxPerHost = impl.configuration->HTTPMaximumConnectionsPerHost();
  impl.pool = poolFor(*impl.configuration);
  if (!impl.pool) impl.pool = loading::Pool::make(maxPerHost);
  // The trust a delegate decides is its own: its https connections are not shared.
  else if (impl.hasDelegate)
    impl.securePool = loading::Pool::make(maxPerHost);
  return session;
}

std::shared_ptr<URLSessionConfiguration> URLSession::configuration() const { return impl_->configuration->copy(); }

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const { return impl_->currentDelegate(); }

const std::shared_ptr<OperationQueue>& URLSession::delegateQueue() const { return impl_->queue; }

std::optional<std::string> URLSession::sessionDescription() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->description;
}

void URLSession::setSessionDescription(std::optional<std::string> description) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->description = std::move(description);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request) {
  return dataTaskWithRequest(request, nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    DataCompletion completion) {
  return makeDataTask(request, std::move(completion));
}

std::shared_ptr<URLSessionDataTask> URLSession::makeDataTask(URLRequest request, DataCompletion completion) {
  std::optional<URLRequest> current = request;
  auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::Data, std::move(request), std::move(current));
  task->impl_->dataCompletion = std::move(completion);
  impl_->add(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url) {
  return makeDataTask(URLRequest(url), nullptr);
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url, DataCompletion completion) {
  return makeDataTask(URLRequest(url), std::move(completion));
}

namespace {

// The request an upload sends: its own body goes, the task's body replaces it.
URLRequest withoutBody(URLRequest request) {
  request.setHTTPBody(std::nullopt);
  request.setHTTPBodyStream(nullptr);
  return request;
}

}  // namespace

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                        const URL& fromFile) {
  return uploadTaskWithRequest(request, fromFile, nullptr);
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request, const URL& fromFile,
                                                                        DataCompletion completion) {
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, request, withoutBody(request));
  task->impl_->extras->uploadFile = std::make_shared<const URL>(fromFile);
  struct stat st {};
  if (fromFile.path() && ::stat(fromFile.path()->c_str(), &st) == 0)
    task->impl_->expectedToSend = static_cast<std::int64_t>(st.st_size);
  task->impl_->dataCompletion = std::move(completion);
  impl_->add(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                                        const Data& fromData) {
  return uploadTaskWithRequest(request, fromData, nullptr);
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(const URLRequest& request, const Data& fromData,
                                                                        DataCompletion completion) {
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, request, withoutBody(request));
  task->impl_->extras->uploadData = fromData;
  task->impl_->expectedToSend = static_cast<std::int64_t>(fromData.size());
  task->impl_->dataCompletion = std::move(completion);
  impl_->add(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, request, request);
  task->impl_->expectedToSend = URLSessionTask::TransferSizeUnknown;
  impl_->add(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest& request) {
  return downloadTaskWithRequest(request, nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                                            DownloadCompletion completion) {
  auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, request, request);
  task->impl_->extras->downloadCompletion = std::move(completion);
  impl_->add(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const URL& url) {
  return downloadTaskWithRequest(URLRequest(url), nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Data& resumeData) {
  return downloadTaskWithResumeData(resumeData, nullptr);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Data& resumeData,
                                                                               DownloadCompletion completion) {
  auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, std::nullopt, std::nullopt);
  URLSessionTask::Impl& t = *task->impl_;
  t.extras->downloadCompletion = std::move(completion);
  const std::optional<Value> info = PropertyList::read(resumeData);
  const std::string* url = info ? (*info)["URL"].getString() : nullptr;
  const std::string* file = info ? (*info)["TemporaryFile"].getString() : nullptr;
  const std::int64_t bytes = info ? (*info)["BytesReceived"].getInt().value_or(0) : 0;
  std::optional<URL> parsed = url ? URL::URLWithString(*url) : std::nullopt;
  if (parsed && file && bytes > 0) {
    {
      dispatch::MutexLock lock(t.mutex);
      t.current = URLRequest(parsed);
    }
    t.extras->tempPath = *file;
    t.extras->resumeOffset = bytes;
    if (const std::string* validator = (*info)["Validator"].getString()) t.extras->resumeValidator = *validator;
    // The partial file must still be what the data describes.
    struct stat st {};
    if (::stat(file->c_str(), &st) != 0 || st.st_size != bytes) {
      t.extras->resumeFailure = Error::urlError(URLErrorCannotOpenFile, *url);
      t.extras->tempPath.clear();
    }
  } else {
    t.extras->resumeFailure = Error::urlError(URLErrorBadURL);
  }
  impl_->add(task);
  return task;
}

void URLSession::getTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>,
                                                                  std::vector<std::shared_ptr<URLSessionUploadTask>>,
                                                                  std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
                                                   completionHandler) {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    dispatch::MutexLock lock(impl_->mutex);
    tasks = impl_->tasksInOrder();
  }
  impl_->queue->addOperation(
      std::make_shared<DeliveryOperation>([tasks = std::move(tasks), completionHandler = std::move(completionHandler)] {
        std::vector<std::shared_ptr<URLSessionDataTask>> data;
        std::vector<std::shared_ptr<URLSessionUploadTask>> upload;
        std::vector<std::shared_ptr<URLSessionDownloadTask>> download;
        for (const auto& t : tasks) {
          if (t->state() == URLSessionTask::State::Completed) continue;
          if (auto u = std::dynamic_pointer_cast<URLSessionUploadTask>(t))
            upload.push_back(u);
          else if (auto d = std::dynamic_pointer_cast<URLSessionDataTask>(t))
            data.push_back(d);
          else if (auto dl = std::dynamic_pointer_cast<URLSessionDownloadTask>(t))
            download.push_back(dl);
        }
        if (completionHandler) completionHandler(std::move(data), std::move(upload), std::move(download));
      }));
}

void URLSession::finishTasksAndInvalidate() {
  if (impl_->isShared) return;
  bool send;
  {
    dispatch::MutexLock lock(impl_->mutex);
    impl_->invalidated = true;
    send = impl_->takeInvalidation();
  }
  if (send) impl_->sendInvalidation();
}

void URLSession::invalidateAndCancel() {
  if (impl_->isShared) return;
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    dispatch::MutexLock lock(impl_->mutex);
    impl_->invalidated = true;
    tasks = impl_->tasksInOrder();
  }
  for (const auto& t : tasks) t->cancel();
  bool send;
  {
    dispatch::MutexLock lock(impl_->mutex);
    send = impl_->takeInvalidation();
  }
  if (send) impl_->sendInvalidation();
}

}  // namespace ns
