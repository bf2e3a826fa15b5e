/*
 * Runs a URL load and hands its events to a delegate on a run loop's thread, or blocks the caller
 * until the load is done. In the delegate form, start() posts begin() to a mailbox, and drain()
 * empties that mailbox on the run loop's thread; begin() asks the delegate for the first request
 * and creates the load. The load's client turns each engine event into a mailbox entry, and the
 * delegate's answers go back to the load from inside those entries. silence() ends the exchange,
 * after the last callback or on cancel. The blocking form skips the mailbox: its client answers on
 * the engine's thread and wakes the waiting caller through a condition variable.
 */
#include "ns/url/URLConnection.h"

#include <chrono>
#include <deque>
#include <functional>

#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"
#include "ns/url/URLLoad.h"
#include "ns/url/URLLoader.h"

namespace ns {

std::shared_ptr<InputStream> URLConnectionDelegate::needNewBodyStream(const std::shared_ptr<URLConnection>&,
                                                                      const URLRequest& request) {
  // A stream that has been read cannot be sent a second time, so a copy is handed out; without a
  // stream the answer is null.
  return request.HTTPBodyStream() ? request.HTTPBodyStream()->copy() : nullptr;
}

namespace {

// Stands in when a connection has no delegate, so events still get the default answers. It is
// never deleted, so a run loop thread can still use it while the process exits.
URLConnectionDelegate& plainDelegate() {
  static auto* plain = new URLConnectionDelegate;
  return *plain;
}

// Folds ASCII letters only, so the result does not depend on the locale: "HTTPS" becomes "https".
// A request without a URL or scheme gives "", which canHandleRequest() matches to nothing.
std::string lowerScheme(const URLRequest& request) {
  std::string scheme = request.url() ? request.url()->scheme().value_or("") : "";
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme;
}

// What every load without a session uses: the shared stores.
loading::LoadOptions connectionOptions(const URLRequest& request, bool useCredentialStorage) {
  // Cookies and credentials stay unset in the options unless the request or the caller asks for
  // them.
  loading::LoadOptions options;
  options.idleTimeout = request.timeoutInterval();
  options.cache = URLCache::sharedURLCache();
  if (request.HTTPShouldHandleCookies()) options.cookies = HTTPCookieStorage::sharedHTTPCookieStorage();
  if (useCredentialStorage) options.credentials = URLCredentialStorage::sharedCredentialStorage();
  options.cancelledChallengeCode = URLErrorUserCancelledAuthentication;
  return options;
}

// Overwrites what the options already hold, so it must run after any default body length is set.
void applyLimits(loading::LoadOptions& options, const ReplyLimits& limits) {
  options.maxBodyLength = limits.maxBodyLength;
  options.resourceTimeout = limits.deadline;
}

}  // namespace

// State shared by the caller's threads, the engine and the run loop's thread. The two mutexes are
// never held together, and neither is held while the delegate or the load is called, so a callback
// may itself call cancel() or currentRequest().
struct URLConnection::Impl {
  using Call = std::function<void(const std::shared_ptr<URLConnection>&, URLConnectionDelegate&)>;
  struct Event {
    Call call;               // or, when empty, body pieces
    std::vector<Data> data;  // merged while waiting
  };

  // Needs no lock: it is written once, before connectionWithRequest() hands the connection out.
  URLRequest original;

  dispatch::Mutex mutex;
  URLRequest current GUARDED_BY(mutex);
  std::shared_ptr<URLConnectionDelegate> delegate GUARDED_BY(mutex);
  std::shared_ptr<RunLoop> runLoop GUARDED_BY(mutex);
  std::vector<RunLoopMode> modes GUARDED_BY(mutex);
  std::shared_ptr<loading::Load> load GUARDED_BY(mutex);
  // A deliberate cycle, connection to Impl and back, so the caller may drop its pointer while the
  // load runs. silence() must break it or the connection is never freed.
  std::shared_ptr<URLConnection> keepAlive GUARDED_BY(mutex);  // while loading
  bool started GUARDED_BY(mutex) = false;
  bool silenced GUARDED_BY(mutex) = false;  // cancelled, or the last callback made
  std::optional<ReplyLimits> limits GUARDED_BY(mutex);

  dispatch::Mutex mailboxMutex;
  std::deque<Event> mailbox GUARDED_BY(mailboxMutex);
  // True from the post that schedules a drain until a drain finds the mailbox empty. It stays true
  // while a batch runs, so a callback that spins the run loop does not get a second drain inside
  // the first.
  bool drainScheduled GUARDED_BY(mailboxMutex) = false;

  void post(const std::shared_ptr<URLConnection>& connection, Call call) {
    enqueue(connection, Event{std::move(call), {}});
  }

  // Appends to the last event if that one is also waiting data; a call at the back starts a new
  // event, which keeps the order. Pieces A and B followed by a finish become two events, {A, B}
  // and the finish, so the mutex is taken fewer times in drain().
  void postData(const std::shared_ptr<URLConnection>& connection, Data data) {
    bool schedule = false;
    {
      dispatch::MutexLock lock(mailboxMutex);
      if (mailbox.empty() || mailbox.back().call) mailbox.push_back(Event{});
      mailbox.back().data.push_back(std::move(data));
      schedule = !drainScheduled;
      drainScheduled = true;
    }
    if (schedule) scheduleDrain(connection);
  }

  void enqueue(const std::shared_ptr<URLConnection>& connection, Event event) {
    bool schedule = false;
    {
      dispatch::MutexLock lock(mailboxMutex);
      mailbox.push_back(std::move(event));
      schedule = !drainScheduled;
      drainScheduled = true;
    }
    if (schedule) scheduleDrain(connection);
  }

  // From the engine, once its turn is over, so that the events of one turn reach the run
  // loop together.
  void scheduleDrain(const std::shared_ptr<URLConnection>& connection) {
    // The lambda owns the connection, so the Impl outlives the wait. Loop and modes are copied
    // under the lock and used outside it, so a mode change takes effect with the next drain that
    // is scheduled.
    auto perform = [connection] {
      Impl& impl = *connection->impl_;
      std::shared_ptr<RunLoop> loop;
      std::vector<RunLoopMode> modes;
      {
        dispatch::MutexLock lock(impl.mutex);
        loop = impl.runLoop;
        modes = impl.modes;
      }
      if (!loop || !loop->perform([connection] { connection->impl_->drain(connection); }, modes)) {
        // The loop's thread has ended: nobody is left to hear the connection.
        connection->cancel();
      }
    };
    // start() and drain() also get here, usually from other threads; they have no engine turn to
    // wait for and go to the run loop at once.
    if (loading::Loader::shared().isCurrent())
      loading::Loader::shared().atTurnEnd(std::move(perform));
    else
      perform();
  }

  // On the run loop's thread.
  void drain(const std::shared_ptr<URLConnection>& connection) {
    std::deque<Event> batch;
    {
      dispatch::MutexLock lock(mailboxMutex);
      // Taking the whole queue lets callbacks run without the mailbox lock. Events posted
      // meanwhile land in the emptied mailbox and are seen by the check at the end.
      batch.swap(mailbox);
    }
    for (Event& event : batch) {
      std::shared_ptr<URLConnectionDelegate> d;
      std::shared_ptr<loading::Load> l;
      {
        dispatch::MutexLock lock(mutex);
        // Checked before each event, not once per batch, because a callback may cancel the
        // connection; the rest of the batch is then dropped.
        if (silenced) break;
        // These copies keep the delegate and the load alive through the callback even if silence()
        // lets go of them in the middle of it.
        d = delegate;
        l = load;
      }
      URLConnectionDelegate& to = d ? *d : plainDelegate();
      try {
        if (event.call) {
          event.call(connection, to);
        } else {
          // The load is told of the bytes only after the delegate has had every piece: pieces of
          // 1000 and 500 bytes give one consumed(1500). After a cancel there may be no load left
          // to tell.
          std::size_t n = 0;
          for (const Data& piece : event.data) {
            n += piece.size();
            to.didReceiveData(connection, piece);
          }
          if (l) l->consumed(n);
        }
      } catch (...) {
        // Caught here so that the exception does not unwind into the run loop.
        exceptionEscaped("ns::URLConnection", "a delegate callback");
      }
    }
    bool again;
    {
      // The emptiness check and the flag change share one lock. Otherwise a post between them
      // could see the flag still set, schedule nothing and leave its event stranded. Leftover
      // events get a new drain instead of a loop here, so the run loop can do other work between
      // batches.
      dispatch::MutexLock lock(mailboxMutex);
      again = !mailbox.empty();
      drainScheduled = again;
    }
    if (again) scheduleDrain(connection);
  }

  // After the last callback, or on cancel: lets go of the delegate, the load and itself.
  void silence() {
    // The members are moved into locals that die after the lock is released. Dropping them may run
    // the delegate's destructor or free the connection, and neither may happen while this mutex is
    // held. A second call finds them null and changes nothing.
    std::shared_ptr<URLConnectionDelegate> d;
    std::shared_ptr<URLConnection> self;
    std::shared_ptr<loading::Load> l;
    {
      dispatch::MutexLock lock(mutex);
      silenced = true;
      d = std::move(delegate);
      self = std::move(keepAlive);
      l = std::move(load);
    }
  }

  void begin(const std::shared_ptr<URLConnection>& connection, URLConnectionDelegate& d);
};

// Turns engine events into mailbox entries. Where the delegate's answer goes back to the load, the
// closure holds its own pointer to the load, since the connection may have dropped its own by
// then. The Impl reference stays valid because connection_ owns the Impl.
class URLConnectionLoadClient final : public loading::LoadClient {
public:
  explicit URLConnectionLoadClient(std::shared_ptr<URLConnection> connection, URLConnection::Impl& impl)
      : connection_(std::move(connection)), impl_(impl) {}

  void loadWillRedirect(loading::Load& load, const std::shared_ptr<HTTPURLResponse>& response,
                        const URLRequest& proposed) override {
    impl_.post(connection_, [l = load.shared_from_this(), response, proposed](const std::shared_ptr<URLConnection>& c,
                                                                              URLConnectionDelegate& d) {
      std::optional<URLRequest> next = d.willSendRequest(c, proposed, response);
      if (next) {
        dispatch::MutexLock lock(c->impl_->mutex);
        // Recorded before the load goes on, so that a later needNewBodyStream is given the
        // redirected request. A refusal leaves the current request as it was and passes nullopt
        // on.
        c->impl_->current = *next;
      }
      l->followRedirect(std::move(next));
    });
  }

  void loadDidReceiveChallenge(loading::Load& load,
                               const std::shared_ptr<URLAuthenticationChallenge>& challenge) override {
    impl_.post(connection_, [l = load.shared_from_this(), challenge](const std::shared_ptr<URLConnection>& c,
                                                                     URLConnectionDelegate& d) {
      // True means the delegate answers through the challenge's sender, so only false is answered
      // here; doing both would answer twice.
      if (!d.willSendRequestForAuthenticationChallenge(c, challenge))
        l->answerChallenge(loading::ChallengeAnswer::DefaultHandling, nullptr);
    });
  }

  void loadNeedsNewBodyStream(loading::Load& load) override {
    impl_.post(connection_,
               [l = load.shared_from_this()](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
                 l->provideBodyStream(d.needNewBodyStream(c, c->currentRequest()));
               });
  }

  void loadDidReceiveResponse(loading::Load&, const std::shared_ptr<URLResponse>& response) override {
    impl_.post(connection_, [response](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
      d.didReceiveResponse(c, response);
    });
  }

  void loadDidReceiveData(loading::Load&, Data data) override { impl_.postData(connection_, std::move(data)); }

  void loadDidSendBodyData(loading::Load&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                           std::int64_t totalBytesExpectedToSend) override {
    impl_.post(connection_, [=](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
      d.didSendBodyData(c, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    });
  }

  void loadWillCacheResponse(loading::Load& load, const std::shared_ptr<CachedURLResponse>& proposed) override {
    impl_.post(connection_, [l = load.shared_from_this(), proposed](const std::shared_ptr<URLConnection>& c,
                                                                    URLConnectionDelegate& d) {
      // A null answer makes no call to the load, so nothing is handed over for storing.
      if (auto answer = d.willCacheResponse(c, proposed)) l->storeCachedResponse(std::move(answer));
    });
  }

  void loadDidFinish(loading::Load&, const Error& error) override {
    impl_.post(connection_, [error](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
      if (error)
        d.didFailWithError(c, error);
      else
        d.connectionDidFinishLoading(c);
      // Comes after the callback because it releases the delegate; any event still queued behind
      // this one is dropped by drain().
      c->impl_->silence();
    });
  }

private:
  std::shared_ptr<URLConnection> connection_;
  URLConnection::Impl& impl_;
};

// On the run loop's thread: the first request goes by the delegate, then the load starts.
void URLConnection::Impl::begin(const std::shared_ptr<URLConnection>& connection, URLConnectionDelegate& d) {
  // The null redirect response is what tells the delegate that this is the first request.
  std::optional<URLRequest> request = d.willSendRequest(connection, original, nullptr);
  if (!request) {
    d.didFailWithError(connection, original.url() ? Error::urlError(URLErrorCancelled, *original.url())
                                                  : Error::urlError(URLErrorCancelled));
    silence();
    return;
  }
  const bool useStore = d.connectionShouldUseCredentialStorage(connection);
  loading::LoadOptions options = connectionOptions(*request, useStore);
  {
    dispatch::MutexLock lock(mutex);
    current = *request;
    // Questions go to the delegate only when there is one to ask.
    options.clientDecidesRedirects = options.clientDecidesTrust = delegate != nullptr;
    if (limits) applyLimits(options, *limits);
  }
  // didReceiveResponse returns nothing, so the delegate has no way to decide on a response.
  options.clientDecidesResponse = false;
  auto l =
      loading::Load::create(*request, std::move(options), std::make_shared<URLConnectionLoadClient>(connection, *this));
  {
    dispatch::MutexLock lock(mutex);
    // cancel() may have come during the callbacks above, when there was no load for it to stop, so
    // the new one is dropped unstarted. Otherwise the load is stored before start(), so that
    // cancel() and the data events find it.
    if (silenced) return;
    load = l;
  }
  l->start();
}

URLConnection::URLConnection() : impl_(std::make_shared<Impl>()) {}

URLConnection::~URLConnection() = default;

std::shared_ptr<URLConnection> URLConnection::connectionWithRequest(const URLRequest& request,
                                                                    std::shared_ptr<URLConnectionDelegate> delegate,
                                                                    bool startImmediately) {
  // The constructor is private, so std::make_shared cannot reach it.
  auto connection = std::shared_ptr<URLConnection>(new URLConnection());
  Impl& impl = *connection->impl_;
  impl.original = request;
  {
    dispatch::MutexLock lock(impl.mutex);
    impl.current = request;
    impl.delegate = std::move(delegate);
  }
  if (startImmediately) {
    connection->scheduleInRunLoop(RunLoop::current(), DefaultRunLoopMode);
    connection->start();
  }
  return connection;
}

std::shared_ptr<URLConnection> URLConnection::connectionWithRequest(const URLRequest& request,
                                                                    std::shared_ptr<URLConnectionDelegate> delegate,
                                                                    ReplyLimits limits) {
  // Created unstarted, because begin() reads the limits once and they must be in place before
  // start().
  auto connection = connectionWithRequest(request, std::move(delegate), false);
  connection->setReplyLimits(limits);
  connection->scheduleInRunLoop(RunLoop::current(), DefaultRunLoopMode);
  connection->start();
  return connection;
}

bool URLConnection::canHandleRequest(const URLRequest& request) {
  const std::string scheme = lowerScheme(request);
  return scheme == "http" || scheme == "https" || scheme == "file";
}

void URLConnection::setReplyLimits(ReplyLimits limits) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->limits = limits;
}

void URLConnection::scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode& mode) {
  dispatch::MutexLock lock(impl_->mutex);
  if (!impl_->runLoop) impl_->runLoop = runLoop.shared_from_this();
  // The first loop wins: a different one is ignored, mode included, and a mode already in the list
  // is not added again.
  if (impl_->runLoop.get() != &runLoop) return;
  for (const RunLoopMode& m : impl_->modes)
    if (m == mode) return;
  impl_->modes.push_back(mode);
}

void URLConnection::unscheduleFromRunLoop(RunLoop& runLoop, const RunLoopMode& mode) {
  dispatch::MutexLock lock(impl_->mutex);
  if (impl_->runLoop.get() != &runLoop) return;
  std::erase(impl_->modes, mode);
  // Before start(), removing the last mode also forgets the loop, so the connection can then be
  // scheduled in another one. Once started, the loop is kept.
  if (impl_->modes.empty() && !impl_->started) impl_->runLoop.reset();
}

void URLConnection::start() {
  Impl& impl = *impl_;
  {
    dispatch::MutexLock lock(impl.mutex);
    if (impl.started || impl.silenced) return;
    impl.started = true;
    if (!impl.runLoop) impl.runLoop = RunLoop::current().shared_from_this();
    if (impl.modes.empty()) impl.modes.push_back(DefaultRunLoopMode);
    // Set under the same lock as started, so a cancel() from another thread comes either before
    // both or after both and can always release it.
    impl.keepAlive = shared_from_this();
  }
  // begin() goes through the mailbox instead of being called here, so that the delegate is first
  // asked on the run loop's thread, whichever thread called start().
  impl.post(shared_from_this(),
            [](const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) { c->impl_->begin(c, d); });
}

void URLConnection::cancel() {
  std::shared_ptr<loading::Load> l;
  {
    dispatch::MutexLock lock(impl_->mutex);
    if (impl_->silenced) return;
    // Must be read before silence(), which clears it. It is null when begin() has not stored a
    // load yet; the silenced flag then stops the start, in drain() or in begin().
    l = impl_->load;
  }
  // Silencing comes before the load is cancelled, so a finish event that the cancel causes finds
  // the flag set and never reaches the delegate.
  impl_->silence();
  const URLRequest& original = impl_->original;
  if (l)
    l->cancel(original.url() ? Error::urlError(URLErrorCancelled, *original.url())
                             : Error::urlError(URLErrorCancelled));
}

URLRequest URLConnection::originalRequest() const { return impl_->original; }

URLRequest URLConnection::currentRequest() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->current;
}

// ---- synchronous loads ----

namespace {

// Shared by the waiting caller and the load's client through a shared_ptr, so it lasts as long as
// either holds it.
struct SyncState {
  dispatch::Mutex mutex;
  dispatch::CondVar done;
  bool finished GUARDED_BY(mutex) = false;
  SynchronousLoad result GUARDED_BY(mutex);
  MutableData body GUARDED_BY(mutex);
};

// Answers every question the default way, on the engine's thread (nothing here runs a
// caller's code).
class SyncLoadClient final : public loading::LoadClient {
public:
  explicit SyncLoadClient(std::shared_ptr<SyncState> state, URLRequest request)
      : state_(std::move(state)), request_(std::move(request)) {}

  void loadWillRedirect(loading::Load& load, const std::shared_ptr<HTTPURLResponse>& response,
                        const URLRequest& proposed) override {
    // The same rule as the delegate's default, so both forms of loading treat redirects alike.
    load.followRedirect(defaultRedirectAnswer(response->url(), proposed));
  }
  void loadDidReceiveChallenge(loading::Load& load, const std::shared_ptr<URLAuthenticationChallenge>&) override {
    load.answerChallenge(loading::ChallengeAnswer::DefaultHandling, nullptr);
  }
  void loadNeedsNewBodyStream(loading::Load& load) override {
    load.provideBodyStream(request_.HTTPBodyStream() ? request_.HTTPBodyStream()->copy() : nullptr);
  }
  void loadDidReceiveResponse(loading::Load&, const std::shared_ptr<URLResponse>& response) override {
    dispatch::MutexLock lock(state_->mutex);
    state_->result.response = response;
    // A new response starts its body afresh, so bytes that came with an earlier one do not end up
    // in the result.
    state_->body.clear();
  }
  void loadDidReceiveData(loading::Load& load, Data data) override {
    {
      dispatch::MutexLock lock(state_->mutex);
      state_->body.append(data);
    }
    // The bytes are already copied into the body, so they are reported at once, outside the lock.
    load.consumed(data.size());
  }
  void loadDidSendBodyData(loading::Load&, std::int64_t, std::int64_t, std::int64_t) override {}
  void loadWillCacheResponse(loading::Load& load, const std::shared_ptr<CachedURLResponse>& proposed) override {
    load.storeCachedResponse(proposed);
  }
  void loadDidFinish(loading::Load&, const Error& error) override {
    dispatch::MutexLock lock(state_->mutex);
    state_->result.error = error;
    state_->finished = true;
    state_->done.notifyAll();
  }

private:
  std::shared_ptr<SyncState> state_;
  URLRequest request_;
};

}  // namespace

SynchronousLoad URLConnection::sendSynchronousRequest(URLRequest request, std::optional<double> timeout,
                                                      std::optional<ReplyLimits> limits) {
  DCHECK(!dispatch::isMainThread());  // the call blocks
  const auto begin = std::chrono::steady_clock::now();
  // Must come before the options are built, since they copy the request's interval as the idle
  // time-out.
  if (timeout) request.setTimeoutInterval(*timeout);
  auto state = std::make_shared<SyncState>();
  loading::LoadOptions options = connectionOptions(request, true);
  options.clientDecidesResponse = false;
  // The default applies first, and limits given by the caller then replace it.
  options.maxBodyLength = loading::defaultMaxBodyLength();
  if (limits) applyLimits(options, *limits);
  auto load = loading::Load::create(request, std::move(options), std::make_shared<SyncLoadClient>(state, request));
  load->start();
  SynchronousLoad result;
  {
    dispatch::MutexLock lock(state->mutex);
    // The predicate covers both a spurious wake-up and a load that finished before the wait began.
    state->done.wait(lock, [&]() REQUIRES(state->mutex) { return state->finished; });
    result = std::move(state->result);
    // A failed load drops the partial body but keeps its response, so a status of 200 can stand
    // beside an error.
    if (!result.error) result.body = Data(std::move(state->body));
  }
  // The cast gives null for a missing response as well as for a non-HTTP one, such as a file's;
  // status and headers then keep their empty defaults.
  if (const auto* http = dynamic_cast<const HTTPURLResponse*>(result.response.get())) {
    result.statusCode = http->statusCode();
    result.headerFields = http->allHeaderFields();
  }
  result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  return result;
}

std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::shared_ptr<URLResponse>* response, Error* error) {
  SynchronousLoad result = sendSynchronousRequest(request);
  // Either pointer may be null. Both are filled before the error check, so the caller gets the
  // response of a failed load too, and an empty error on success.
  if (response) *response = result.response;
  if (error) *error = result.error;
  if (result.error) return std::nullopt;
  return std::move(result.body);
}

}  // namespace ns
