/*
 * Carries one image request from start to its final call: memory cache, disk cache, then the
 * connection, ending with decoding and storing. The network thread runs the steps and handles the
 * connection, while disk reads, decoding and cache writes go to the image queues and post results
 * back. One recursive lock guards the state flags, the connection and the ordinary completion
 * calls; the slow steps run outside it and ask isCancelled() in between. The ways out are
 * finish(), cancelOperation() and the destructor.
 */
#include "imagekit/webimage/IKWebImageOperation.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Clock.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "imagekit/image/IKImage.h"
#include "imagekit/image/IKImageCoder.h"
#include "imagekit/image/IKImageDecoder.h"
#include "imagekit/image/IKImageType.h"
#include "imagekit/webimage/IKWebImageManager.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/url/URLProtectionSpace.h"
#include "ui/Screen.h"

// Invariants:
//  - Every completion call but a cancellation is made with lock_ held, after testing under
//    it that the operation is not cancelled; cancel() takes lock_, so once it returns only
//    the cancellation call is still to come.
//  - The cancellation call is made by cancelOperation() (performed once, by start() on a
//    cancelled operation or by cancel() on an executing one) or by the destructor of an
//    operation still executing; these exclude each other, so there is exactly one.
//  - activityCounted_ is set when the counter is raised and cleared by the one decrement.

namespace {

// Scoped hold on the recursive lock, annotated so that Clang's thread-safety analysis can follow
// it. Recursion is needed: cancel() holds the lock while it calls setters that take it again.
// Copying is off because a copy would unlock twice.
class SCOPED_CAPABILITY Hold {
public:
  explicit Hold(ns::RecursiveLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~Hold() RELEASE() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

private:
  ns::RecursiveLock& lock_;
};

// The first reservation for a download, whatever length the server announces.
constexpr std::size_t kMaxReserve = std::size_t{1} << 20;

// One thread serves all operations. The endless loop enters run() again whenever it returns, so
// the thread does not end when it has nothing to do. The loop's pointer is never freed and stays
// usable until exit.
ns::RunLoop& networkRunLoop() {
  static std::shared_ptr<ns::RunLoop>* loop = [] {
    auto thread = std::make_shared<ns::Thread>([] {
      for (;;) ns::RunLoop::current().run();
    });
    thread->setName("com.quendle.webimage.request");
    thread->setQualityOfService(ns::QualityOfService::Background);
    thread->start();
    return new std::shared_ptr<ns::RunLoop>(thread->runLoop());
  }();
  return **loop;
}

void onNetworkThread(std::function<void()> fn) { networkRunLoop().perform(std::move(fn)); }

// Spreads work over serial queues, so one job per queue runs at a time. hardware_concurrency() may
// report 0, which becomes 1 queue. With 4 queues, calls in turn get 1, 2, 3, 0; two jobs of the
// same operation can land on different queues and so keep no order between them.
dispatch::Queue imageQueue() {
  static const std::vector<dispatch::Queue>* queues = [] {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1u, 16u);
    auto* list = new std::vector<dispatch::Queue>;
    for (unsigned i = 0; i < count; ++i)
      list->push_back(dispatch::Queue::serial("com.quendle.image.decode", dispatch::QoS::Utility));
    return list;
  }();
  static std::atomic<std::uint32_t> counter{0};
  // Unsigned arithmetic keeps the index inside the list when the counter wraps.
  const std::uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return (*queues)[n % queues->size()];
}

// URLs that failed, shared by the operations of the process. Nothing here takes one out again, so
// an entry lasts until exit.
struct Blacklist {
  dispatch::Mutex mutex;
  std::set<std::string> urls GUARDED_BY(mutex);
};

Blacklist& blacklist() {
  static auto* list = new Blacklist;
  return *list;
}

double operationMainScale() {
  auto screen = ui::Screen::mainScreen();
  return screen ? screen->scale() : 1;
}

ns::Error blacklistError() {
  return ns::Error::withDescription(ns::URLErrorDomain, -1100, IKWebImageBlacklistErrorDescription);
}

}  // namespace

// The connection keeps its delegate alive; this one reaches the operation weakly, so a
// released operation is not kept by its connection and late callbacks are swallowed.
struct IKWebImageOperation::Delegate : ns::URLConnectionDelegate {
  explicit Delegate(std::weak_ptr<IKWebImageOperation> target) : target(std::move(target)) {}
  std::weak_ptr<IKWebImageOperation> target;

  bool connectionShouldUseCredentialStorage(const std::shared_ptr<ns::URLConnection>&) override {
    auto op = target.lock();
    return op ? op->shouldUseCredentialStorage() : true;
  }
  bool willSendRequestForAuthenticationChallenge(
      const std::shared_ptr<ns::URLConnection>&,
      const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge) override {
    auto op = target.lock();
    return op ? op->onAuthenticationChallenge(challenge) : false;
  }
  std::shared_ptr<ns::CachedURLResponse> willCacheResponse(
      const std::shared_ptr<ns::URLConnection>&, const std::shared_ptr<ns::CachedURLResponse>& cached) override {
    auto op = target.lock();
    return op ? op->onWillCacheResponse(cached) : nullptr;
  }
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    if (auto op = target.lock()) op->onResponse(connection, response);
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override {
    if (auto op = target.lock()) op->onData(connection, data);
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override {
    if (auto op = target.lock()) op->onFinished();
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error& error) override {
    if (auto op = target.lock()) op->onFailed(error);
  }
};

// The operation must be owned by a shared_ptr, since start() and later steps call
// shared_from_this(), which fails without one.
std::shared_ptr<IKWebImageOperation> IKWebImageOperation::create(ns::URLRequest request, IKWebImageOptions options,
                                                                 std::shared_ptr<IKImageCache> cache,
                                                                 std::optional<std::string> cacheKey,
                                                                 IKWebImageProgressBlock progress,
                                                                 IKWebImageTransformBlock transform,
                                                                 IKWebImageCompletionBlock completion) {
  return std::make_shared<IKWebImageOperation>(Passkey{}, std::move(request), options, std::move(cache),
                                               std::move(cacheKey), std::move(progress), std::move(transform),
                                               std::move(completion));
}

// Without a key the URL's absolute string serves, and without a URL there is none, which turns the
// cache off. The URL is read from request_, as the parameter has been moved from by then, so
// request_ has to be declared before cacheKey_.
IKWebImageOperation::IKWebImageOperation(Passkey, ns::URLRequest request, IKWebImageOptions options,
                                         std::shared_ptr<IKImageCache> cache, std::optional<std::string> cacheKey,
                                         IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                                         IKWebImageCompletionBlock completion)
    : request_(std::move(request)),
      options_(options),
      cache_(std::move(cache)),
      cacheKey_(cacheKey
                    ? std::move(cacheKey)
                    : (request_.url() ? std::optional<std::string>(request_.url()->absoluteString()) : std::nullopt)),
      progress_(std::move(progress)),
      transform_(std::move(transform)),
      completion_(std::move(completion)) {}

IKWebImageOperation::~IKWebImageOperation() {
  // Released while executing (its connection and steps hold it only weakly): the caller
  // still gets its one cancellation call.
  Hold hold(lock_);
  endBackgroundTask();
  // Not executing: either the final call has been dealt with or the operation was never started.
  if (!executing_) return;
  // The flags are written directly: the setters would announce changes of an object that is being
  // destroyed.
  cancelled_ = true;
  finished_ = true;
  executing_ = false;
  if (connection_) {
    connection_->cancel();
    connection_.reset();
  }
  endActivity();
  if (completion_) completion_(nullptr, request_.url(), IKWebImageFromNone, IKWebImageStageCancelled, ns::Error());
}

std::shared_ptr<ns::URLResponse> IKWebImageOperation::response() const {
  Hold hold(lock_);
  return response_;
}

std::shared_ptr<ns::URLCredential> IKWebImageOperation::credential() const {
  Hold hold(lock_);
  return credential_;
}

void IKWebImageOperation::setCredential(std::shared_ptr<ns::URLCredential> credential) {
  Hold hold(lock_);
  credential_ = std::move(credential);
}

bool IKWebImageOperation::isExecuting() const {
  Hold hold(lock_);
  return executing_;
}

bool IKWebImageOperation::isFinished() const {
  Hold hold(lock_);
  return finished_;
}

bool IKWebImageOperation::isCancelled() const {
  Hold hold(lock_);
  return cancelled_;
}

// Announces a real change and nothing else. An operation queue follows isExecuting and isFinished
// through these notices, so writing the field alone would leave it waiting.
void IKWebImageOperation::setExecuting(bool value) {
  Hold hold(lock_);
  if (executing_ == value) return;
  willChangeValueForKey("isExecuting");
  executing_ = value;
  didChangeValueForKey("isExecuting");
}

void IKWebImageOperation::setFinished(bool value) {
  Hold hold(lock_);
  if (finished_ == value) return;
  willChangeValueForKey("isFinished");
  finished_ = value;
  didChangeValueForKey("isFinished");
}

void IKWebImageOperation::setCancelledFlag(bool value) {
  Hold hold(lock_);
  if (cancelled_ == value) return;
  willChangeValueForKey("isCancelled");
  cancelled_ = value;
  didChangeValueForKey("isCancelled");
}

std::string IKWebImageOperation::description() const {
  Hold hold(lock_);
  auto yes = [](bool b) { return b ? "YES" : "NO"; };
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<" + className() + ": " + address + " " + " executing:" + yes(executing_) + " finished:" + yes(finished_) +
         " cancelled:" + yes(cancelled_) + ">";
}

bool IKWebImageOperation::isFileURL() const { return request_.url() && request_.url()->isFileURL(); }

// Ordinary calls reach this with lock_ held, so the handler runs under it. It may call cancel() on
// the same thread because the lock is recursive, but other threads wait meanwhile for any method
// that takes lock_.
void IKWebImageOperation::complete(const ui::ImagePtr& image, IKWebImageFromType from, IKWebImageStage stage,
                                   const ns::Error& error) {
  if (completion_) completion_(image, request_.url(), from, stage, error);
}

void IKWebImageOperation::start() {
  Hold hold(lock_);
  started_ = true;
  auto self = std::static_pointer_cast<IKWebImageOperation>(shared_from_this());
  // Cancelled before it started: the caller is still owed its cancellation call, which goes
  // through the network thread, while the operation finishes now so that a queue can let it go.
  if (cancelled_) {
    onNetworkThread([self] { self->cancelOperation(); });
    setFinished(true);
    return;
  }
  if (isReady() && !finished_ && !executing_) {
    setExecuting(true);
    onNetworkThread([self] { self->startOperation(); });
    if (options_ & IKWebImageOptionBackgroundTask) {
      auto app = IKSharedApplication();
      if (app && taskID_ == ui::BackgroundTaskInvalid) {
        std::weak_ptr<IKWebImageOperation> weak = self;
        // Runs when the background time is used up. It holds the operation weakly, so a pending
        // task does not keep it alive; the step that cancel() posts ends the task.
        taskID_ = app->beginBackgroundTask([weak] {
          if (auto op = weak.lock()) {
            op->cancel();
            op->setFinished(true);
          }
        });
      }
    }
  }
}

void IKWebImageOperation::cancel() {
  Hold hold(lock_);
  if (cancelled_) return;
  ns::Operation::cancel();
  setCancelledFlag(true);
  // executing_ goes down before the call is posted, so neither the destructor nor a second
  // cancel() makes another. An operation that has already finished is not executing and gets no
  // cancellation call.
  if (executing_) {
    setExecuting(false);
    auto self = std::static_pointer_cast<IKWebImageOperation>(shared_from_this());
    onNetworkThread([self] { self->cancelOperation(); });
  }
  // One still waiting in a queue is not marked finished yet: start() will find it cancelled, post
  // the call and finish it, as a queue expects no finish before the start.
  if (started_) setFinished(true);
}

void IKWebImageOperation::startOperation() {
  if (isCancelled()) return;
  // URLCache and Reload skip the look-up but not the store in didReceiveImageFromWeb().
  const bool lookUp = cache_ && cacheKey_ && !(options_ & (IKWebImageOptionURLCache | IKWebImageOptionReload));
  if (lookUp) {
    if (auto image = cache_->getImageForKey(*cacheKey_, IKImageCacheTypeMemory)) {
      Hold hold(lock_);
      if (!cancelled_) complete(image, IKWebImageFromMemoryCache, IKWebImageStageFinished, ns::Error());
      finish();
      return;
    }
    if (!(options_ & IKWebImageOptionSkipDiskCache)) {
      std::weak_ptr<IKWebImageOperation> weak = std::static_pointer_cast<IKWebImageOperation>(shared_from_this());
      // The disk read leaves the network thread free. The weak pointer lets a released operation
      // end while the job waits in the queue; its destructor then makes the cancellation call.
      imageQueue().async([weak] {
        auto self = weak.lock();
        if (!self || self->isCancelled()) return;
        auto image = self->cache_->getImageForKey(*self->cacheKey_, IKImageCacheTypeDisk);
        if (image) {
          self->cache_->setImage(image, std::nullopt, *self->cacheKey_, IKImageCacheTypeMemory);
          onNetworkThread([self, image] { self->didReceiveImageFromDiskCache(image); });
        } else {
          onNetworkThread([self] { self->startRequest(); });
        }
      });
      return;
    }
  }
  startRequest();
}

void IKWebImageOperation::didReceiveImageFromDiskCache(const ui::ImagePtr& image) {
  Hold hold(lock_);
  if (cancelled_) return;
  if (image) {
    complete(image, IKWebImageFromDiskCache, IKWebImageStageFinished, ns::Error());
    finish();
  } else {
    startRequest();
  }
}

void IKWebImageOperation::startRequest() {
  if (isCancelled()) return;
  if ((options_ & IKWebImageOptionFailedURLBlacklist) && blacklistContains(request_.url())) {
    Hold hold(lock_);
    if (!cancelled_) complete(nullptr, IKWebImageFromNone, IKWebImageStageFinished, blacklistError());
    finish();
    return;
  }
  if (isFileURL()) {
    expectedSize_ = -1;
    if (auto path = request_.url()->path()) {
      if (auto attributes = ns::FileManager::defaultManager().attributesOfItemAtPath(*path)) {
        expectedSize_ = static_cast<std::int64_t>(attributes->size);
      }
    }
  }
  Hold hold(lock_);
  if (cancelled_) return;
  auto delegate = std::make_shared<Delegate>(std::static_pointer_cast<IKWebImageOperation>(shared_from_this()));
  connection_ = ns::URLConnection::connectionWithRequest(
      request_, delegate, ns::ReplyLimits{IKWebImageMaxBodyBytes, ns::ReplyLimits::standard().deadline});
  if (!isFileURL() && (options_ & IKWebImageOptionNetworkIndicator)) {
    DCHECK(!activityCounted_);  // raised once per operation
    // Raised under the same hold of lock_ that stored the connection, so a cancel from another
    // thread sees both or neither.
    activityCounted_ = true;
    IKWebImageManager::incrementNetworkActivityCount();
  }
}

// Callers hold lock_. Success, failure, cancellation and destruction all come here, and the flag
// lets the first of them lower the counter while the rest do nothing.
void IKWebImageOperation::endActivity() {
  if (!activityCounted_) return;
  activityCounted_ = false;
  IKWebImageManager::decrementNetworkActivityCount();
}

bool IKWebImageOperation::onAuthenticationChallenge(const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge) {
  const auto& space = challenge->protectionSpace();
  const auto& sender = challenge->sender();
  if (space && space->authenticationMethod() == ns::URLAuthenticationMethodServerTrust) {
    // Without the option the connection judges the trust itself.
    if (!(options_ & IKWebImageOptionTrustAnyServer) || !sender) return false;
    sender->useCredential(ns::URLCredential::credentialForTrust(space->serverTrust()), *challenge);
    return true;
  }
  if (!sender) return false;
  auto credential = this->credential();
  // The credential is offered on the first attempt and to the request's own origin, so a redirect
  // to another host does not receive it and a refused one is not repeated. Otherwise the request
  // goes on without one.
  if (challenge->previousFailureCount() == 0 && credential && space && request_.url() &&
      space->isOnOriginOf(*request_.url())) {
    sender->useCredential(credential, *challenge);
  } else {
    sender->continueWithoutCredential(*challenge);
  }
  return true;
}

std::shared_ptr<ns::CachedURLResponse> IKWebImageOperation::onWillCacheResponse(
    const std::shared_ptr<ns::CachedURLResponse>& cached) {
  return (options_ & IKWebImageOptionURLCache) ? cached : nullptr;
}

void IKWebImageOperation::onResponse(const std::shared_ptr<ns::URLConnection>& connection,
                                     const std::shared_ptr<ns::URLResponse>& response) {
  {
    Hold hold(lock_);
    response_ = response;
  }
  if (auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response)) {
    const long status = http->statusCode();
    // A 304 has no body to decode, so it counts as a failure like 4xx and 5xx. The status becomes
    // the error code: a 404 arrives as code 404 in the URL error domain.
    if (status > 399 || status == 304) {
      connection->cancel();
      onFailed(ns::Error(ns::URLErrorDomain, status));
      return;
    }
  }
  const std::int64_t announced = response ? response->expectedContentLength() : -1;
  // An announced 0 leaves the size as it was, such as the one startRequest() read for a file; a
  // negative length becomes -1.
  if (announced != 0) expectedSize_ = announced < 0 ? -1 : announced;
  data_.emplace();
  // An unknown length reserves nothing and an announced 5 MiB reserves 1 MiB; the buffer grows
  // past that as data arrives.
  data_->reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(expectedSize_, 0, kMaxReserve)));
  if (progress_) {
    Hold hold(lock_);
    if (!cancelled_) progress_(0, expectedSize_);
  }
}

void IKWebImageOperation::onData(const std::shared_ptr<ns::URLConnection>&, const ns::Data& chunk) {
  if (isCancelled()) return;
  if (!data_) data_.emplace();
  data_->append(chunk);
  if (progress_) {
    Hold hold(lock_);
    if (!cancelled_) progress_(static_cast<std::int64_t>(data_->length()), expectedSize_);
  }
  // Outside the lock, because decoding takes time and cancel() would have to wait for it.
  progressivePass(chunk.length());
}

void IKWebImageOperation::onFinished() {
  Hold hold(lock_);
  connection_.reset();
  // The connection is done, so the counter goes down even when the operation was cancelled
  // meanwhile; cancelOperation() then finds nothing left to lower.
  endActivity();
  if (cancelled_) return;
  std::optional<ns::Data> data;
  if (data_) data = ns::Data(std::move(*data_));
  data_.reset();
  std::weak_ptr<IKWebImageOperation> weak = std::static_pointer_cast<IKWebImageOperation>(shared_from_this());
  imageQueue().async([weak, data = std::move(data)]() mutable {
    if (auto self = weak.lock()) self->decodeFinal(std::move(data));
  });
}

void IKWebImageOperation::onFailed(const ns::Error& error) {
  Hold hold(lock_);
  if (cancelled_) return;
  // The caller hears of the failure before finish() marks the operation done, since a queue may
  // let go of it and start others after that.
  complete(nullptr, IKWebImageFromNone, IKWebImageStageFinished, error);
  connection_.reset();
  data_.reset();
  endActivity();
  finish();
  if (options_ & IKWebImageOptionFailedURLBlacklist) {
    const auto code = error.code();
    // Being offline, a cancellation or a time-out says nothing lasting about the URL, so it can be
    // tried again; an HTTP status such as 404 puts it on the list.
    if (code != ns::URLErrorNotConnectedToInternet && code != ns::URLErrorCancelled && code != ns::URLErrorTimedOut &&
        code != ns::URLErrorUserCancelledAuthentication) {
      blacklistAdd(request_.url());
    }
  }
}

// Runs on an image queue without lock_. data carries the original bytes on to the cache as long as
// they still match the image and are worth storing.
void IKWebImageOperation::decodeFinal(std::optional<ns::Data> data) {
  const double scale = operationMainScale();
  const bool decode = !(options_ & IKWebImageOptionSkipDecoding);
  ui::ImagePtr image;
  bool animated = false;
  if (data) {
    if (!(options_ & IKWebImageOptionFirstFrameOnly)) {
      auto decoded = IKImage::imageWithData(*data, scale);
      if (decoded) {
        animated = decoded->animatedImageFrameCount() > 1;
        image = decode ? ik_imageByDecoded(decoded) : decoded;
      }
    } else if (auto decoder = IKImageDecoder::decoderWithData(*data, scale)) {
      if (auto frame = decoder->frameAtIndex(0, decode)) image = frame->image;
    }
    const IKImageType type = IKImageSniffType(*data);
    // A GIF with one frame loses its bytes, and the cache is then given the image alone; one with
    // several keeps them, as does a JPEG or PNG. With FirstFrameOnly animated stays false, so GIF
    // and WebP bytes go.
    const bool keep = type == IKImageTypeJPEG || type == IKImageTypePNG ||
                      ((type == IKImageTypeGIF || type == IKImageTypeWebP) && animated);
    if (!keep) data.reset();
  }
  if (isCancelled()) return;
  if (transform_ && image) {
    auto transformed = transform_(image, request_.url());
    if (transformed != image) {
      // The bytes no longer describe the image once the transform has returned another one;
      // storing them could bring back the untransformed picture.
      data.reset();
      image = std::move(transformed);
    }
    if (isCancelled()) return;
  }
  auto self = std::static_pointer_cast<IKWebImageOperation>(shared_from_this());
  onNetworkThread(
      [self, image, data = std::move(data)]() mutable { self->didReceiveImageFromWeb(image, std::move(data)); });
}

void IKWebImageOperation::didReceiveImageFromWeb(const ui::ImagePtr& image, std::optional<ns::Data> data) {
  Hold hold(lock_);
  if (cancelled_) return;
  if (cache_ && cacheKey_ && (image || (options_ & IKWebImageOptionReload))) {
    // Captures the cache and key instead of the operation, so the write can outlive it. It may
    // still be pending when the caller gets the image.
    imageQueue().async([cache = cache_, key = *cacheKey_, image, data = std::move(data)] {
      cache->setImage(image, data, key, IKImageCacheTypeAll);
    });
  }
  ns::Error error;
  if (!image) {
    error = ns::Error::withDescription(IKWebImageErrorDomain, -1, IKWebImageDecodeErrorDescription);
    if (options_ & IKWebImageOptionFailedURLBlacklist) {
      // Another request for the same URL may have failed while this one ran. The first failure
      // reports the decoding error and lists the URL, a later one reports the blacklist error.
      if (blacklistContains(request_.url())) {
        error = blacklistError();
      } else {
        blacklistAdd(request_.url());
      }
    }
  }
  complete(image, IKWebImageFromRemote, IKWebImageStageFinished, error);
  finish();
}

void IKWebImageOperation::finish() {
  // Executing ends before finished begins, so an observer does not see both set. Callers hold
  // lock_.
  setExecuting(false);
  setFinished(true);
  endBackgroundTask();
}

void IKWebImageOperation::endBackgroundTask() {
  Hold hold(lock_);
  if (taskID_ == ui::BackgroundTaskInvalid) return;
  if (auto app = IKSharedApplication()) app->endBackgroundTask(taskID_);
  taskID_ = ui::BackgroundTaskInvalid;
}

void IKWebImageOperation::cancelOperation() {
  std::shared_ptr<ns::URLConnection> connection;
  {
    Hold hold(lock_);
    // Taken out under the lock but cancelled outside it, so the connection is not called with
    // lock_ held.
    connection = std::move(connection_);
    connection_.reset();
    endActivity();
  }
  if (connection) connection->cancel();
  // Made without lock_: cancelled_ is set by now, which stops the other calls, and this step is
  // posted once.
  complete(nullptr, IKWebImageFromNone, IKWebImageStageCancelled, ns::Error());
  endBackgroundTask();
}

void IKWebImageOperation::progressivePass(std::size_t chunkLength) {
  if (!completion_) return;
  const bool blurred = options_ & IKWebImageOptionProgressiveBlurDisplay;
  if (!blurred && !(options_ & IKWebImageOptionProgressiveDisplay)) return;
  if (!progressive_) progressive_ = std::make_unique<IKProgressiveImage>(blurred);
  const double now = dispatch::Clock::nowSeconds();
  auto image = progressive_->pass(data_->span(), chunkLength, expectedSize_, now, [this] { return isCancelled(); });
  if (!image) return;
  Hold hold(lock_);
  if (cancelled_) return;
  complete(image, IKWebImageFromRemote, IKWebImageStageProgress, ns::Error());
  // now was taken before decoding, so the wait for the next image counts from the start of this
  // pass. A pass that handed nothing over does not start a new wait.
  progressive_->delivered(now);
}

// Compares absolute strings, so two addresses that differ in the query are separate entries.
// Without a URL nothing counts as listed.
bool IKWebImageOperation::blacklistContains(const std::optional<ns::URL>& url) {
  if (!url) return false;
  auto& list = blacklist();
  dispatch::MutexLock lock(list.mutex);
  return list.urls.count(url->absoluteString()) > 0;
}

void IKWebImageOperation::blacklistAdd(const std::optional<ns::URL>& url) {
  if (!url) return;
  auto& list = blacklist();
  dispatch::MutexLock lock(list.mutex);
  list.urls.insert(url->absoluteString());
}
