#pragma once

// Internal to ns: the state of URL sessions and their tasks, shared by URLSession.cpp and
// URLSessionTask.cpp.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/InlineVector.h"
#include "ns/Operation.h"
#include "ns/url/URLLoad.h"
#include "ns/url/URLLoader.h"
#include "ns/url/URLSession.h"
#include "ns/url/URLSessionDelegate.h"

namespace ns {

// An operation of the delegate queue that delivers what the session owes: tasks' events,
// the invalidation, a handler's answer. It cannot be cancelled (cancelAllOperations() of
// the queue passes it by): a delivery dropped would leave its tasks, and with a serial
// queue every later task of the session, without callbacks, or the delegate never let go.
class DeliveryOperation : public BlockOperation {
public:
  using BlockOperation::BlockOperation;
  void cancel() override {}
};

struct URLSession::Impl {
  URLSession* self = nullptr;
  std::shared_ptr<URLSessionConfiguration> configuration;  // the session's own copy
  std::shared_ptr<OperationQueue> queue;
  // Connections shared with the sessions of equal configuration, or the session's own;
  // https goes to securePool when set (the delegate answers server-trust challenges).
  std::shared_ptr<loading::Pool> pool;
  std::shared_ptr<loading::Pool> securePool;
  bool isShared = false;

  mutable dispatch::Mutex mutex;
  std::shared_ptr<URLSessionDelegate> delegate GUARDED_BY(mutex);  // null once let go
  std::optional<std::string> description GUARDED_BY(mutex);
  bool invalidated GUARDED_BY(mutex) = false;
  bool invalidationSent GUARDED_BY(mutex) = false;
  // Tasks made and not yet completed (the session keeps them, as the platform does), in
  // no particular order: tasksInOrder() gives them in the order they were made.
  std::vector<std::shared_ptr<URLSessionTask>> tasks GUARDED_BY(mutex);
  std::vector<std::shared_ptr<URLSessionTask>> tasksInOrder() const REQUIRES(mutex);

  // What start() asks of the delegate, known when the session is made: the delegate is
  // given then and let go of only once no task is left to start.
  bool hasDelegate = false;
  // The delegate seen through each interface, cast once when the session is made (a cast
  // through the virtual bases costs more than the rest of a callback's dispatch); null where
  // it does not implement one. Pointers only: they stay valid while `delegate` holds it.
  URLSessionTaskDelegate* taskDelegate = nullptr;
  URLSessionDataDelegate* dataDelegate = nullptr;
  URLSessionDownloadDelegate* downloadDelegate = nullptr;

  std::shared_ptr<URLSessionDelegate> currentDelegate() const {
    dispatch::MutexLock lock(mutex);
    return delegate;
  }
  // The delegate through interface D (one of the three above), or null: none, let go of, or
  // not implementing D.
  template <class D>
  std::shared_ptr<D> delegateAs() const {
    D* typed;
    if constexpr (std::is_same_v<D, URLSessionTaskDelegate>) {
      typed = taskDelegate;
    } else if constexpr (std::is_same_v<D, URLSessionDataDelegate>) {
      typed = dataDelegate;
    } else {
      static_assert(std::is_same_v<D, URLSessionDownloadDelegate>);
      typed = downloadDelegate;
    }
    if (!typed) return nullptr;
    std::shared_ptr<URLSessionDelegate> owner = currentDelegate();
    if (!owner) return nullptr;
    return std::shared_ptr<D>(std::move(owner), typed);
  }
  // Registers a new task; throws when the session is invalid.
  void add(const std::shared_ptr<URLSessionTask>& task);
  // On the delegate queue, after the task's last callback.
  void taskDidComplete(const std::shared_ptr<URLSessionTask>& task);
  // True, once, when the session is invalidated and no task is left: the caller then sends
  // didBecomeInvalidWithError (sendInvalidation) without the lock.
  bool takeInvalidation() REQUIRES(mutex);
  void sendInvalidation();
  loading::LoadOptions loadOptions(const URLRequest& request) const;

  // Tasks with events for the delegate queue. A serial delegate queue gets one operation
  // that drains every such task, so a burst of completions (one engine turn finishing many
  // loads) costs one trip through the queue instead of one per task.
  dispatch::Mutex readyMutex;
  std::vector<std::shared_ptr<URLSessionTask>> ready GUARDED_BY(readyMutex);
  bool readyScheduled GUARDED_BY(readyMutex) = false;
  // Has the task's drain run on the delegate queue. From the loader's turn that finished
  // the task, the drain may run on the loader thread itself when the queue is idle.
  // `question`: the task's events ask something its load waits on.
  void scheduleDrain(std::shared_ptr<URLSessionTask> task, bool question = false);
  void drainReady(bool asOperation);
  void drainReadyAsOperation() { drainReady(true); }
  // Queues a drainReady() pass that holds `session` (this session) while queued: started at
  // once when the queue is idle, else as an operation of the queue.
  void addDrainOperation(std::shared_ptr<URLSession> session);
};

// Hands a task's load events to the task's mailbox (engine held; never blocks). Part of the
// task's Impl; the load holds it through a pointer that shares the task's ownership.
class URLSessionTaskLoadClient final : public loading::LoadClient {
public:
  explicit URLSessionTaskLoadClient(URLSessionTask::Impl& impl) : impl_(impl) {}

  void loadWillRedirect(loading::Load& load, const std::shared_ptr<HTTPURLResponse>& response,
                        const URLRequest& proposed) override;
  void loadDidReceiveChallenge(loading::Load& load,
                               const std::shared_ptr<URLAuthenticationChallenge>& challenge) override;
  void loadNeedsNewBodyStream(loading::Load& load) override;
  bool loadAnswersResponse(loading::Load& load) override;
  void loadDidReceiveResponse(loading::Load& load, const std::shared_ptr<URLResponse>& response) override;
  void loadDidReceiveData(loading::Load& load, Data data) override;
  void loadDidSendBodyData(loading::Load& load, std::int64_t bytesSent, std::int64_t totalBytesSent,
                           std::int64_t totalBytesExpectedToSend) override;
  void loadWillCacheResponse(loading::Load& load, const std::shared_ptr<CachedURLResponse>& proposed) override;
  void loadDidFinish(loading::Load& load, const Error& error) override;

private:
  URLSessionTask::Impl& impl_;
};

struct URLSessionTask::Impl {
  Impl(std::optional<URLRequest> originalRequest, std::optional<URLRequest> currentRequest)
      : original(std::move(originalRequest)), current(std::move(currentRequest)) {}

  URLSessionTask* self = nullptr;
  Kind kind = Kind::Data;
  std::uint64_t identifier = 0;
  std::shared_ptr<URLSession> session;
  // The session's delegate through interface D, or null.
  template <class D>
  std::shared_ptr<D> sessionDelegateAs() const {
    return session->impl_->delegateAs<D>();
  }

  mutable dispatch::Mutex mutex;
  State state GUARDED_BY(mutex) = State::Suspended;
  // Held inline: copies of a request share its fields.
  std::optional<URLRequest> original;  // set at creation
  std::optional<URLRequest> current GUARDED_BY(mutex);
  std::shared_ptr<URLResponse> response GUARDED_BY(mutex);
  std::optional<std::string> description GUARDED_BY(mutex);
  float priority GUARDED_BY(mutex) = DefaultPriority;
  std::shared_ptr<loading::Load> load GUARDED_BY(mutex);  // made by the first resume()
  std::optional<ReplyLimits> limits GUARDED_BY(mutex);
  // The load, as the delegate queue sees it without the lock: it is set before the load
  // starts (so before any of its events are delivered) and let go of only by the
  // completion, on the delegate queue itself.
  loading::Load* loadOnDelegateQueue() const NO_THREAD_SAFETY_ANALYSIS { return load.get(); }
  // Set (under `mailboxMutex`) as the completion is queued; read without the lock by
  // whoever only wants to know whether the task is finishing.
  std::atomic<bool> completionSent{false};
  // What the completion event reports; the task's error() once the completion has run.
  // Set once, with the completion queued; fixed from then on, so the completion, and
  // error() once it is published, read it without the mailbox's lock.
  Error completionError GUARDED_BY(mailboxMutex);
  const Error& settledError() const NO_THREAD_SAFETY_ANALYSIS { return completionError; }
  bool errorPublished GUARDED_BY(mutex) = false;

  std::atomic<std::int64_t> received{0};
  std::atomic<std::int64_t> sent{0};
  std::atomic<std::int64_t> expectedToSend{0};
  std::atomic<std::int64_t> expectedToReceive{TransferSizeUnknown};

  // Whether the load waits for an answer to the response (set before the load starts, and
  // again by the loading thread as the response arrives, before the response is posted), and
  // whether the delegate may be asked what to cache (set before the load starts; the
  // delegate stays while tasks run).
  std::atomic<bool> decidesResponse{false};
  bool asksWillCache = false;

  // What only upload and download tasks need, made with them (null for data tasks): the
  // task's state stays small enough for the allocator's per-thread cache.
  struct Extras {
    // What to send: set at creation (neither for a streamed upload, whose delegate gives
    // the stream).
    std::optional<Data> uploadData;
    std::shared_ptr<const URL> uploadFile;

    URLSession::DownloadCompletion downloadCompletion;
    // Downloads. The file is written by the engine while loading; read on the
    // delegate queue after the load finished.
    int fd = -1;
    std::string tempPath;
    std::int64_t resumeOffset = 0;
    std::optional<std::string> resumeValidator;
    Error resumeFailure;               // resume data that cannot be used
    std::int64_t written = 0;          // engine held
    bool resumeOffsetChecked = false;  // engine held
  };
  std::unique_ptr<Extras> extras;

  // Completion handlers (tasks made with one report only to it).
  URLSession::DataCompletion dataCompletion;
  // Delegate queue only: the body for dataCompletion. While it is one piece, the piece
  // itself (handed over as it is); from the second on, the pieces gathered in `body`, made
  // with room for `bodyRoom` bytes.
  Data bodyPiece;
  MutableData body;
  std::size_t bodyRoom = 0;
  void appendBody(const Data& piece);

  std::function<void(std::optional<Data>)> resumeDataHandler GUARDED_BY(mutex);

  // Events for the delegate queue, in order; consecutive body pieces gather in one event.
  // Those of every load (its response, its body) are plain values, not calls.
  // The alternative held says what an event is: a call, the response, body pieces, or the
  // bytes a download wrote. One at a time, so an event stays small and cheap to move.
  struct Wrote {
    std::int64_t count;
  };
  using Pieces = util::InlineVector<Data, 1>;
  using Event = std::variant<std::function<void()>, std::shared_ptr<URLResponse>, Pieces, Wrote>;
  dispatch::Mutex mailboxMutex;
  // A load's events come a few at a time (its response, a body, a question): room for them in place.
  util::InlineVector<Event, 3> mailbox GUARDED_BY(mailboxMutex);
  // The completion, queued after every event (nothing is queued after it): delivered by the
  // drain that takes it, once that drain's events have been.
  bool completionQueued GUARDED_BY(mailboxMutex) = false;
  bool drainScheduled GUARDED_BY(mailboxMutex) = false;

  // Adds to the mailbox with `add` (under the mailbox's lock; false: it added nothing) and
  // has the drain scheduled.
  // `question`: the load waits for the delegate's answer to what is added.
  template <class Add>
  void enqueue(Add&& add, bool question = false);
  void post(std::function<void()> call, bool question = false);
  void postResponse(const std::shared_ptr<URLResponse>& response);
  void scheduleDrain(bool question);
  void postData(Data data);
  void postWrote(std::int64_t count);
  void drain();
  // On the delegate queue, from drain().
  void didReceiveResponse(const std::shared_ptr<URLResponse>& response);
  void didComplete();

  URLSessionTaskLoadClient loadClient{*this};

  std::shared_ptr<URLSessionTask> task() const { return self->shared_from_this(); }
  // From resume(), with the request it found current.
  void start(std::optional<URLRequest> request);
  // Queues the completion (once): the delegate's or the handler's last callback.
  void complete(const Error& error);
  void finishWithoutLoad(const Error& error);
};

}  // namespace ns
