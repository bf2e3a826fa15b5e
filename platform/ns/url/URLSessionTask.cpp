/*
 * Carries a URL session task from resume() to its completion. start() turns the request into a
 * loading::Load, the load reports back through URLSessionTaskLoadClient, and the reports are
 * queued as mailbox events that drain() later replays for delegates, completion handlers and
 * observers. didComplete() ends the path: it settles the download file, publishes the error and
 * the final state, delivers the result and then tells the session. `mailboxMutex` guards the queue
 * and its flags, while `mutex` guards the state, the load, the response and the current request;
 * the byte counters are atomics. Both locks are released before a load, delegate or observer is
 * called, because those may call straight back into the task.
 */
#include "ns/url/URLSessionTask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "dispatch/Check.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/InputStream.h"
#include "ns/NotificationCenter.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/url/URLSessionInternal.h"

// Invariants:
//  - Load events reach the task with the engine held (URLSessionTaskLoadClient) and are only queued
//    there: everything that talks to the delegate, the completion handlers and the
//    observers runs in drain(), on the session's delegate queue, one drain per task at a
//    time, in the order the events were queued.
//  - A task completes once: `completionSent` is set when the completion is queued (by the
//    load's finish, or by cancel() of a task that never started), and nothing is queued
//    after it: the drain that takes it delivers it after the events it took with it.
//  - A download's file descriptor is written by the engine while the load runs and
//    closed on the delegate queue once the load has finished (no write can follow).

namespace ns {

namespace {

// Shared by the tasks of all sessions in the process, so two tasks of different sessions do not
// get the same identifier either. The first task gets 1.
std::atomic<std::uint64_t> nextIdentifier{1};
// One observer for the whole process. It is atomic because resume() and suspend() read it on
// whatever thread they are called, without a lock.
std::atomic<URLSessionTask::StateObserver> stateObserver{nullptr};

const char* stateName(URLSessionTask::State state) {
  switch (state) {
    case URLSessionTask::State::Running:
      return "running";
    case URLSessionTask::State::Suspended:
      return "suspended";
    case URLSessionTask::State::Canceling:
      return "canceling";
    case URLSessionTask::State::Completed:
      return "completed";
  }
  return "unknown";
}

// The keys observers are asked about on every load, made once.
const dispatch::NoDestructor<const std::string> kStateKey("state");
const dispatch::NoDestructor<const std::string> kResponseKey("response");
const dispatch::NoDestructor<const std::string> kReceivedKey("countOfBytesReceived");
const dispatch::NoDestructor<const std::string> kSentKey("countOfBytesSent");
const dispatch::NoDestructor<const std::string> kExpectedToReceiveKey("countOfBytesExpectedToReceive");
const dispatch::NoDestructor<const std::string> kExpectedToSendKey("countOfBytesExpectedToSend");

// Changes an observable counter, telling observers only when there are any.
void setCounter(URLSessionTask& task, const std::string& key, std::atomic<std::int64_t>& counter, std::int64_t value) {
  // An unchanged value produces no notices. The comparison and the store are separate steps, not
  // one atomic update; that holds because the callers run inside the task's drain, one at a time.
  if (counter.load() == value) return;
  if (task.observerCount(key) == 0) {
    counter = value;
    return;
  }
  task.willChangeValueForKey(key);
  counter = value;
  task.didChangeValueForKey(key);
}

// PerformDefaultHandling and a value outside the enumeration both end up as DefaultHandling, so
// the load gets a usable answer for whatever the delegate passes.
loading::ChallengeAnswer toAnswer(URLSessionAuthChallengeDisposition disposition) {
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential:
      return loading::ChallengeAnswer::UseCredential;
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
      return loading::ChallengeAnswer::Cancel;
    case URLSessionAuthChallengeDisposition::RejectProtectionSpace:
      return loading::ChallengeAnswer::RejectProtectionSpace;
    case URLSessionAuthChallengeDisposition::PerformDefaultHandling:
      break;
  }
  return loading::ChallengeAnswer::DefaultHandling;
}

// Answers a completion handler once: delegates sometimes call twice by mistake.
template <class... Args>
std::function<void(Args...)> once(std::function<void(Args...)> fn) {
  // The flag lives behind a shared_ptr because std::function is copied freely: the copy given to a
  // delegate and the one kept for the fallback answer must see the same flag. exchange() lets
  // exactly one caller through, even when two threads answer together.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [fn = std::move(fn), called](Args... args) {
    if (!called->exchange(true)) fn(std::forward<Args>(args)...);
  };
}

// Resume data: a binary property list that names the URL, the partial file and what the
// server said the entity was.
constexpr const char* kResumeURL = "URL";
constexpr const char* kResumeFile = "TemporaryFile";
constexpr const char* kResumeBytes = "BytesReceived";
constexpr const char* kResumeValidator = "Validator";

}  // namespace

namespace {

// The delegate of the task's session, seen through one of the interfaces (null when the
// delegate does not implement it).
template <class D>
std::shared_ptr<D> delegateAs(const URLSessionTask::Impl& impl) {
  return impl.sessionDelegateAs<D>();
}

}  // namespace

// ---- mailbox ----

// From the engine, the drain is asked for once the engine's turn is over, so that the
// events of one turn (a response, its body, the end) go to the delegate queue together.
void URLSessionTask::Impl::scheduleDrain(bool question) {
  auto t = task();
  // The closure holds `t`, a strong reference, so the task outlives the wait until the drain has
  // been handed to the session.
  auto enqueue = [t, question] { t->impl_->session->impl_->scheduleDrain(t, question); };
  if (loading::Loader::shared().isCurrent())
    loading::Loader::shared().atTurnEnd(std::move(enqueue));
  else
    enqueue();
}

// Runs `add` under the mailbox lock and asks for a drain only when none is pending: three events
// queued before the drain runs cause one request. `add` returns false to refuse its event, and
// then nothing is scheduled. `question` counts only for the call that does the scheduling; with a
// drain already pending it has no effect. The scheduling itself happens after the lock is
// released.
template <class Add>
void URLSessionTask::Impl::enqueue(Add&& add, bool question) {
  bool schedule = false;
  {
    dispatch::MutexLock lock(mailboxMutex);
    if (!add()) return;
    schedule = !drainScheduled;
    drainScheduled = true;
  }
  if (schedule) scheduleDrain(question);
}

// Queues an arbitrary call in the same mailbox as responses and data, which is what keeps it in
// order with them.
void URLSessionTask::Impl::post(std::function<void()> call, bool question) {
  enqueue(
      [&]() REQUIRES(mailboxMutex) {
        mailbox.emplace_back(std::move(call));
        return true;
      },
      question);
}

// Marked as a question when the load is going to wait for the delegate's disposition; otherwise it
// is an ordinary event.
void URLSessionTask::Impl::postResponse(const std::shared_ptr<URLResponse>& response) {
  enqueue(
      [&]() REQUIRES(mailboxMutex) {
        mailbox.emplace_back(response);
        return true;
      },
      decidesResponse.load());
}

// Joins data to the last event when that one is data too. A response followed by two pieces makes
// two events, the response and one Pieces holding both. Looking only at the back of the mailbox
// matters: joining an earlier Pieces would move the data ahead of whatever was queued in between.
void URLSessionTask::Impl::postData(Data data) {
  enqueue([&]() REQUIRES(mailboxMutex) {
    Pieces* pieces = mailbox.empty() ? nullptr : std::get_if<Pieces>(&mailbox.back());
    if (!pieces) pieces = &std::get<Pieces>(mailbox.emplace_back(Pieces()));
    pieces->push_back(std::move(data));
    return true;
  });
}

// Adjacent write reports are added up, so the delegate may hear less often than the engine writes:
// 100 bytes and then 50, with no other event between them, become one didWriteData of 150.
void URLSessionTask::Impl::postWrote(std::int64_t count) {
  enqueue([&]() REQUIRES(mailboxMutex) {
    if (Wrote* wrote = mailbox.empty() ? nullptr : std::get_if<Wrote>(&mailbox.back()))
      wrote->count += count;
    else
      mailbox.emplace_back(Wrote{count});
    return true;
  });
}

namespace {

// A delegate's exception must not unwind the delegate queue or stop the events after it.
template <class F>
void runGuarded(F&& f) {
  try {
    f();
  } catch (...) {
    exceptionEscaped("ns::URLSession", "a delegate callback");
  }
}

}  // namespace

// Runs what is queued now, then lets other work of the delegate queue go first.
void URLSessionTask::Impl::drain() {
  decltype(mailbox) batch;
  bool completes;
  {
    dispatch::MutexLock lock(mailboxMutex);
    // Takes the whole queue at once, so events that callbacks cause land in a later batch.
    // `drainScheduled` stays true while the batch runs; enqueue() therefore does not ask for a
    // second drain, and that is what keeps two drains of one task from overlapping. The completion
    // flag is taken under the same lock, so the events queued before the completion are in this
    // batch or an earlier one.
    batch = std::move(mailbox);
    completes = std::exchange(completionQueued, false);
  }
  auto t = task();
  const std::shared_ptr<URLSession>& s = session;  // set at creation; `t` holds it
  for (Event& event : batch) {
    runGuarded([&] {
      if (auto* call = std::get_if<std::function<void()>>(&event)) {
        (*call)();
      } else if (auto* response = std::get_if<std::shared_ptr<URLResponse>>(&event)) {
        didReceiveResponse(*response);
      } else if (auto* pieces = std::get_if<Pieces>(&event)) {
        std::size_t n = 0;
        // With a completion handler the body is collected for it, and the data delegate is not
        // told of the pieces.
        auto dataDelegate = dataCompletion ? nullptr : delegateAs<URLSessionDataDelegate>(*this);
        std::shared_ptr<URLSessionDataTask> dataTask;
        if (dataDelegate) dataTask = std::static_pointer_cast<URLSessionDataTask>(t);
        for (const Data& piece : *pieces) {
          n += piece.size();
          // Counted before the piece is handed over, so a delegate that reads
          // countOfBytesReceived() finds this piece included: with 100 bytes so far and a piece of
          // 50 it sees 150.
          setCounter(*self, *kReceivedKey, received, received.load() + static_cast<std::int64_t>(piece.size()));
          if (dataCompletion)
            appendBody(piece);
          else if (dataDelegate)
            dataDelegate->didReceiveData(s, dataTask, piece);
        }
        // The load is told once for the whole event, after the pieces were handed over. There may
        // be no load to tell.
        if (loading::Load* l = loadOnDelegateQueue()) l->consumed(n);
      } else {
        const std::int64_t count = std::get<Wrote>(event).count;
        // For a resumed download `received` already starts at the kept offset, set by
        // didReceiveResponse(). With an offset of 1000 and 200 new bytes the delegate hears a
        // count of 200 and a total of 1200.
        const std::int64_t total = received.load() + count;
        setCounter(*self, *kReceivedKey, received, total);
        if (auto d = delegateAs<URLSessionDownloadDelegate>(*this))
          d->didWriteData(s, std::static_pointer_cast<URLSessionDownloadTask>(t), count, total,
                          expectedToReceive.load());
      }
    });
  }
  // The completion is a flag and not a mailbox event, so it runs after the whole batch, and an
  // exception from one of the events does not prevent it.
  if (completes) runGuarded([&] { didComplete(); });
  bool again;
  {
    dispatch::MutexLock lock(mailboxMutex);
    // The emptiness check and the reset of `drainScheduled` share one critical section. An event
    // queued before it is seen here; one queued after it finds the flag false and schedules its
    // own drain. Split in two, an event could slip between them and wait with no drain coming.
    again = !mailbox.empty() || completionQueued;
    drainScheduled = again;
  }
  if (again) session->impl_->scheduleDrain(std::move(t));
}

// A body that arrives in one piece (most small replies) is handed over without a copy.
void URLSessionTask::Impl::appendBody(const Data& piece) {
  // At most one of `bodyPiece` and `body` holds bytes: the first piece is parked in `bodyPiece`,
  // and the second moves both into `body`. didComplete() relies on this when it picks one of them
  // as the result. Empty pieces are dropped so that they do not count as the first.
  if (piece.empty()) return;
  if (bodyPiece.empty() && body.empty()) {
    bodyPiece = piece;
    return;
  }
  if (!bodyPiece.empty()) {
    // `bodyRoom` is the announced length capped at 16 << 20, that is 16,777,216 bytes, or whatever
    // it was before when no positive length was announced. With 10,000 announced and two pieces of
    // 4,000, room for 10,000 is reserved at once; with no larger hint, just the 8,000 needed now.
    body.reserve(std::max(bodyRoom, bodyPiece.size() + piece.size()));
    body.append(bodyPiece);
    bodyPiece = Data();
  }
  body.append(piece);
}

// ---- the load's events ----

void URLSessionTaskLoadClient::loadWillRedirect(loading::Load& load, const std::shared_ptr<HTTPURLResponse>& response,
                                                const URLRequest& proposed) {
  // The event runs after this call has returned and the delegate may answer later still, so the
  // closure needs its own strong reference to the load. The other questions below do the same.
  auto l = load.shared_from_this();
  impl_.post(
      [task = impl_.task(), l, response, proposed] {
        auto& impl = *task->impl_;
        auto answer = once(std::function<void(std::optional<URLRequest>)>([task, l](std::optional<URLRequest> request) {
          // The accepted request is stored before the load follows it, so currentRequest() already
          // names the new target when the load goes on. An empty answer leaves the current request
          // as it was and is passed to the load unchanged.
          if (request) {
            dispatch::MutexLock lock(task->impl_->mutex);
            task->impl_->current = *request;
          }
          l->followRedirect(std::move(request));
        }));
        // A delegate that returns true takes over the duty to call `answer`. Without a delegate,
        // or when it returns false, the default answer is given here, so the load is not left
        // waiting.
        auto d = delegateAs<URLSessionTaskDelegate>(impl);
        if (!d || !d->willPerformHTTPRedirection(impl.session, task, response, proposed, answer))
          answer(defaultRedirectAnswer(response->url(), proposed));
      },
      /*question=*/true);
}

void URLSessionTaskLoadClient::loadDidReceiveChallenge(loading::Load& load,
                                                       const std::shared_ptr<URLAuthenticationChallenge>& challenge) {
  auto l = load.shared_from_this();
  impl_.post(
      [task = impl_.task(), l, challenge] {
        auto& impl = *task->impl_;
        URLSessionChallengeCompletion answer = once(URLSessionChallengeCompletion(
            [l](URLSessionAuthChallengeDisposition disposition, std::shared_ptr<URLCredential> credential) {
              l->answerChallenge(toAnswer(disposition), std::move(credential));
            }));
        // A challenge of the connection (server trust, client certificates) goes to the
        // session's callback first and to the task's only when the session's does not take it;
        // a request's credentials go to the task's alone.
        const std::string& method = challenge->protectionSpace()->authenticationMethod();
        // Anything but these four methods counts as a challenge of the connection. A Basic
        // challenge therefore skips the session's callback and goes directly to the task's
        // delegate, while a server trust challenge is offered to the session's first.
        const bool connectionLevel =
            method != URLAuthenticationMethodHTTPBasic && method != URLAuthenticationMethodHTTPDigest &&
            method != URLAuthenticationMethodDefault && method != URLAuthenticationMethodHTMLForm;
        if (connectionLevel)
          if (auto d = impl.session->delegate())
            if (d->didReceiveChallenge(impl.session, challenge, answer)) return;
        if (auto d = delegateAs<URLSessionTaskDelegate>(impl))
          if (d->didReceiveChallenge(impl.session, task, challenge, answer)) return;
        // Reached when no delegate took the challenge. The load waits for an answer, so one must
        // be given even then.
        answer(URLSessionAuthChallengeDisposition::PerformDefaultHandling, nullptr);
      },
      /*question=*/true);
}

// Looks for a fresh body in a fixed order: the task's own upload file, then the delegate, then a
// copy of the original request's stream.
void URLSessionTaskLoadClient::loadNeedsNewBodyStream(loading::Load& load) {
  auto l = load.shared_from_this();
  impl_.post(
      [task = impl_.task(), l] {
        auto& impl = *task->impl_;
        // Bodies the task made itself are made again without asking.
        if (impl.extras && impl.extras->uploadFile) {
          l->provideBodyStream(InputStream::inputStreamWithURL(*impl.extras->uploadFile));
          return;
        }
        auto answer = once(std::function<void(std::shared_ptr<InputStream>)>(
            [l](std::shared_ptr<InputStream> stream) { l->provideBodyStream(std::move(stream)); }));
        if (auto d = delegateAs<URLSessionTaskDelegate>(impl))
          if (d->needNewBodyStream(impl.session, task, answer)) return;
        // Stays null when the original request has no body stream. The load still gets that null
        // as its answer instead of waiting for a stream.
        std::shared_ptr<InputStream> copy;
        if (impl.original && impl.original->HTTPBodyStream()) copy = impl.original->HTTPBodyStream()->copy();
        answer(copy);
      },
      /*question=*/true);
}

// A delegate that would not answer is not waited for.
bool URLSessionTaskLoadClient::loadAnswersResponse(loading::Load&) {
  auto d = delegateAs<URLSessionDataDelegate>(impl_);
  // Asked directly on the caller's thread, not through the mailbox. The result replaces the value
  // start() stored in `decidesResponse`, which postResponse() and didReceiveResponse() read later,
  // so it has to be settled before the response is queued.
  const bool answers = d && d->answersResponse(std::static_pointer_cast<URLSessionDataTask>(impl_.task()));
  impl_.decidesResponse.store(answers);
  return answers;
}

void URLSessionTaskLoadClient::loadDidReceiveResponse(loading::Load&, const std::shared_ptr<URLResponse>& response) {
  impl_.postResponse(response);
}

// Runs inside drain(). It publishes the response and the expected length, then splits by kind: a
// download corrects its counters for resuming and is done, while another task may have to let the
// load continue, through the delegate or by a default answer.
void URLSessionTask::Impl::didReceiveResponse(const std::shared_ptr<URLResponse>& response) {
  const std::shared_ptr<URLSessionTask> task = this->task();
  Impl& impl = *this;
  {
    dispatch::MutexLock lock(impl.mutex);
    impl.response = response;
  }
  if (task->observerCount(*kResponseKey)) {
    task->willChangeValueForKey(*kResponseKey);
    task->didChangeValueForKey(*kResponseKey);
  }
  setCounter(*task, *kExpectedToReceiveKey, impl.expectedToReceive, response->expectedContentLength());
  // The announced length is the server's word: a bounded head start, never the whole.
  if (impl.dataCompletion && response->expectedContentLength() > 0)
    impl.bodyRoom = static_cast<std::size_t>(std::min<std::int64_t>(response->expectedContentLength(), 16 << 20));
  if (impl.kind == URLSessionTask::Kind::Download) {
    const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
    if (impl.extras->resumeOffset > 0 && http) {
      // Status 206 means the server sent just the rest; with another status the kept bytes do not
      // count. Resuming at 1000 with a 206 of 500 bytes gives offset 1000 and total 1500. A 200 of
      // 1500 bytes gives offset 0 and total 1500, and the delegate is told of that offset 0 as
      // well.
      const bool partial = http->statusCode() == 206;
      const std::int64_t offset = partial ? impl.extras->resumeOffset : 0;
      // An unknown length must stay -1. Adding the offset to it would turn -1 and 1000 into a
      // believable but false 999.
      const std::int64_t total =
          response->expectedContentLength() >= 0 ? response->expectedContentLength() + offset : -1;
      setCounter(*task, *kExpectedToReceiveKey, impl.expectedToReceive, total);
      // Sets the base to which later write reports are added in drain().
      setCounter(*task, *kReceivedKey, impl.received, offset);
      if (auto d = delegateAs<URLSessionDownloadDelegate>(impl))
        d->didResumeAtOffset(impl.session, std::static_pointer_cast<URLSessionDownloadTask>(task), offset, total);
    }
    // start() does not let the client decide the response of a download, so no answer is owed
    // here.
    return;
  }
  if (!impl.decidesResponse) return;  // the load goes on without an answer
  std::shared_ptr<loading::Load> l;
  {
    dispatch::MutexLock lock(impl.mutex);
    l = impl.load;  // made before the load started; let go of only by the completion
  }
  // BecomeDownload is treated like Allow: the load goes on and the task keeps its kind. Other
  // dispositions pass false.
  auto answer = once(std::function<void(URLSessionResponseDisposition)>([l](URLSessionResponseDisposition d) {
    l->continueAfterResponse(d == URLSessionResponseDisposition::Allow ||
                             d == URLSessionResponseDisposition::BecomeDownload);
  }));
  if (!impl.dataCompletion)
    if (auto d = delegateAs<URLSessionDataDelegate>(impl))
      if (d->didReceiveResponse(impl.session, std::static_pointer_cast<URLSessionDataTask>(task), response, answer))
        return;
  // Reached with a completion handler, without a data delegate, or when the delegate declined. The
  // load is waiting at this point, so leaving without an answer would stall it.
  answer(URLSessionResponseDisposition::Allow);
}

void URLSessionTaskLoadClient::loadDidReceiveData(loading::Load& load, Data data) {
  if (impl_.kind != URLSessionTask::Kind::Download) {
    impl_.postData(std::move(data));
    return;
  }
  // Downloads go to their file here; the delegate hears how much was written.
  URLSessionTask::Impl& impl = impl_;
  if (!impl.extras->resumeOffsetChecked) {
    impl.extras->resumeOffsetChecked = true;
    std::shared_ptr<URLResponse> response;
    {
      dispatch::MutexLock lock(impl.mutex);
      response = impl.response;
    }
    // A resumed download whose server sent the whole entity starts the file again.
    const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
    if (impl.extras->resumeOffset > 0 && (!http || http->statusCode() != 206) && impl.extras->fd >= 0) {
      if (::ftruncate(impl.extras->fd, 0) != 0 || ::lseek(impl.extras->fd, 0, SEEK_SET) < 0) {
        load.cancel(Error::urlError(URLErrorCannotWriteToFile));
        return;
      }
    }
  }
  std::size_t off = 0;
  // write() may take fewer bytes than offered: of 8192 bytes it may store 4096, and the next round
  // starts at offset 4096.
  while (off < data.size()) {
    const ssize_t n = ::write(impl.extras->fd, data.bytes() + off, data.size() - off);
    // Interrupted by a signal before anything was written: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too. `off` would not advance, and the loop would not end.
    if (n <= 0) {
      // The bytes are reported as consumed on the failure path as well, before the load is
      // cancelled, so that the load is not left counting them as outstanding.
      load.consumed(data.size());
      load.cancel(Error::urlError(URLErrorCannotWriteToFile));
      return;
    }
    off += static_cast<std::size_t>(n);
  }
  impl.extras->written += static_cast<std::int64_t>(data.size());
  // Told from here and not from drain(), because the bytes are already in the file and nothing
  // waits for the delegate. The delegate queue gets just the count.
  load.consumed(data.size());
  impl.postWrote(static_cast<std::int64_t>(data.size()));
}

void URLSessionTaskLoadClient::loadDidSendBodyData(loading::Load&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                                                   std::int64_t totalBytesExpectedToSend) {
  impl_.post([task = impl_.task(), bytesSent, totalBytesSent, totalBytesExpectedToSend] {
    auto& impl = *task->impl_;
    // The expected total is set before the sent count, so an observer of the sent count that works
    // out progress finds the matching total in place.
    setCounter(*task, *kExpectedToSendKey, impl.expectedToSend, totalBytesExpectedToSend);
    setCounter(*task, *kSentKey, impl.sent, totalBytesSent);
    if (auto d = delegateAs<URLSessionTaskDelegate>(impl))
      d->didSendBodyData(impl.session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
  });
}

void URLSessionTaskLoadClient::loadWillCacheResponse(loading::Load& load,
                                                     const std::shared_ptr<CachedURLResponse>& proposed) {
  auto d = impl_.asksWillCache ? delegateAs<URLSessionDataDelegate>(impl_) : nullptr;
  // A delegate that would not answer is recognised here, which saves a trip through the delegate
  // queue. `asksWillCache` is false for downloads and for tasks with a completion handler, so
  // those store the proposal directly.
  if (!d || !d->answersWillCacheResponse(std::static_pointer_cast<URLSessionDataTask>(impl_.task()))) {
    // Nobody to ask: the proposal is what is stored.
    load.storeCachedResponse(proposed);
    return;
  }
  auto l = load.shared_from_this();
  impl_.post([task = impl_.task(), l, proposed] {
    auto& impl = *task->impl_;
    auto answer = once(std::function<void(std::shared_ptr<CachedURLResponse>)>(
        [l](std::shared_ptr<CachedURLResponse> response) { l->storeCachedResponse(std::move(response)); }));
    if (auto d = delegateAs<URLSessionDataDelegate>(impl))
      if (d->willCacheResponse(impl.session, std::static_pointer_cast<URLSessionDataTask>(task), proposed, answer))
        return;
    answer(proposed);
  });
}

void URLSessionTaskLoadClient::loadDidFinish(loading::Load&, const Error& error) { impl_.complete(error); }

void URLSessionTask::Impl::complete(const Error& error) {
  enqueue([&]() REQUIRES(mailboxMutex) {
    // A cancel() and the load's own end can both get here. The first one fixes the error, and the
    // later one is dropped along with its error. Relaxed ordering is enough because `mailboxMutex`
    // already orders these accesses.
    if (completionSent.load(std::memory_order_relaxed)) return false;
    completionSent.store(true, std::memory_order_relaxed);
    completionError = error;
    completionQueued = true;
    return true;
  });
}

// Ends the task in an order that callers can rely on: a download's file is closed, resume data is
// handed out, the finished file is shown to the delegate, the error and the completed state are
// published, and then the completion handler or the delegate is called. By that last step state()
// reports Completed and error() returns the final error.
void URLSessionTask::Impl::didComplete() {
  DCHECK(completionSent.load(std::memory_order_relaxed));
  const std::shared_ptr<URLSessionTask> task = this->task();
  Impl& impl = *this;
  const std::shared_ptr<URLSession>& session = impl.session;  // set at creation; `task` holds it
  const bool download = impl.kind == URLSessionTask::Kind::Download;
  // A download's delegate may start observing in its callbacks: asked after them.
  bool observed = !download && task->observerCount(*kStateKey) > 0;
  const Error& error = impl.settledError();  // fixed since the completion was queued
  std::function<void(std::optional<Data>)> resumeHandler;
  std::shared_ptr<URLResponse> response;  // set on this queue only: final by now
  bool stateChanges = false;
  std::shared_ptr<loading::Load> ended;  // let go of outside the lock
  // The error becomes the task's, and, unobserved, the state completed: at once for a data
  // task, after the download's own callbacks for a download.
  auto publish = [&]() REQUIRES(impl.mutex) {
    // Until this is set error() returns an empty error, even though the real one has been known
    // since the completion was queued.
    impl.errorPublished = true;
    stateChanges = impl.state != URLSessionTask::State::Completed;
    if (stateChanges && !observed) {
      impl.state = URLSessionTask::State::Completed;
      // The load was given a client that shares ownership of the task, and the task holds the
      // load. Moving the load out here, or below when the state is observed, breaks that cycle.
      ended = std::move(impl.load);
    }
  };
  {
    dispatch::MutexLock lock(impl.mutex);
    // Taken under the lock because cancelByProducingResumeData() stores it from the caller's
    // thread.
    resumeHandler = std::move(impl.resumeDataHandler);
    response = impl.response;
    if (!download) publish();
  }
  bool keepFile = false;
  if (download) {
    // Closed before the path is handed to anyone. The -1 keeps the destructor from closing the
    // same number again, which could by then belong to another file.
    if (impl.extras->fd >= 0) {
      ::close(impl.extras->fd);
      impl.extras->fd = -1;
    }
    if (resumeHandler) {
      std::optional<Data> resumeData;
      const auto* http = dynamic_cast<const HTTPURLResponse*>(response.get());
      std::optional<std::string> validator;
      if (http) {
        validator = http->valueForHTTPHeaderField("ETag");
        // ETag is preferred and Last-Modified is the substitute. With neither, resume data is
        // still made, just without a validator.
        if (!validator) validator = http->valueForHTTPHeaderField("Last-Modified");
      }
      // Exact by now, because the write reports were drained before the completion. For a resumed
      // download it includes the offset kept from the earlier attempt.
      const std::int64_t bytes = impl.received.load();
      auto request = task->currentRequest();
      // Resume data needs a download that really ended in an error, some bytes on disk, a URL to
      // ask again, and a 200 or 206. A 404 page cut off halfway does not qualify, and neither does
      // a download that finished before the cancellation reached it: the handler then gets an
      // empty value.
      if (error && bytes > 0 && !impl.extras->tempPath.empty() && request && request->url() && http &&
          (http->statusCode() == 200 || http->statusCode() == 206)) {
        Dictionary info;
        info.set(kResumeURL, request->url()->absoluteString());
        // The resume data holds the file's path and not its bytes, so the partial file has to
        // outlive the task.
        info.set(kResumeFile, impl.extras->tempPath);
        info.set(kResumeBytes, bytes);
        if (validator) info.set(kResumeValidator, *validator);
        resumeData = PropertyList::write(Value(std::move(info)), PropertyList::BinaryFormat_v1_0);
        // If the property list could not be written, nobody would know of the partial file, so it
        // is removed like the others.
        keepFile = resumeData.has_value();
      }
      resumeHandler(resumeData);
    }
    if (!error) {
      const URL location = URL::fileURLWithPath(impl.extras->tempPath, false);
      if (impl.extras->downloadCompletion) {
        // Reported below, with the completion.
      } else if (auto d = delegateAs<URLSessionDownloadDelegate>(impl)) {
        d->didFinishDownloadingToURL(session, std::static_pointer_cast<URLSessionDownloadTask>(task), location);
      }
    }
  }
  // The file lives as long as the callback that is handed it: the delegate's is over by
  // now, a completion handler's after the completion below.
  const bool removeFile = download && !keepFile && !impl.extras->tempPath.empty();
  const bool handlerGetsFile = impl.extras && impl.extras->downloadCompletion;
  // A delegate that wants to keep the file has to move it during its callback. The path is then
  // gone and unlink() merely fails, which is why its result is ignored.
  if (removeFile && !handlerGetsFile) ::unlink(impl.extras->tempPath.c_str());
  if (download) {
    observed = task->observerCount(*kStateKey) > 0;
    dispatch::MutexLock lock(impl.mutex);
    publish();
  }
  if (stateChanges && observed) {
    // The notices are sent without the lock, so an observer may call state() from inside them. It
    // reads the old state in the first and Completed in the second.
    task->willChangeValueForKey(*kStateKey);
    {
      dispatch::MutexLock lock(impl.mutex);
      impl.state = URLSessionTask::State::Completed;
      ended = std::move(impl.load);
    }
    task->didChangeValueForKey(*kStateKey);
  }
  ended.reset();
  if (impl.dataCompletion) {
    std::optional<Data> data;
    // Success with an empty body gives an empty Data, while an error gives no value at all, so a
    // handler can tell the two apart. Bytes received before an error are discarded.
    if (!error) data = impl.bodyPiece.empty() ? Data(std::move(impl.body)) : std::move(impl.bodyPiece);
    impl.bodyPiece = Data();
    impl.body = MutableData();
    // Moved out and cleared before the call, so the task no longer holds the handler or what it
    // captured, and a reference cycle through the handler ends here.
    auto completion = std::move(impl.dataCompletion);
    impl.dataCompletion = nullptr;
    completion(std::move(data), std::move(response), error);
  } else if (impl.extras && impl.extras->downloadCompletion) {
    std::optional<URL> location;
    if (!error) location = URL::fileURLWithPath(impl.extras->tempPath, false);
    auto completion = std::move(impl.extras->downloadCompletion);
    impl.extras->downloadCompletion = nullptr;
    completion(location, std::move(response), error);
  } else if (auto d = delegateAs<URLSessionTaskDelegate>(impl)) {
    d->didCompleteWithError(session, task, error);
  }
  if (removeFile && handlerGetsFile) ::unlink(impl.extras->tempPath.c_str());
  // Comes last, after the handler or the delegate has been told.
  session->impl_->taskDidComplete(task);
}

// ---- starting ----

void URLSessionTask::Impl::start(std::optional<URLRequest> request) {
  Error failure;
  if (extras) failure = extras->resumeFailure;
  // A missing request outranks a resume failure. The steps below test `failure` before they touch
  // `*request`, so an empty request is not dereferenced.
  if (!request) failure = Error::urlError(URLErrorBadURL);
  if (!failure && extras && extras->uploadData) request->setHTTPBody(*extras->uploadData);
  if (!failure && extras && extras->uploadFile) {
    const std::optional<std::string> path = extras->uploadFile->path();
    if (!path || ::access(path->c_str(), R_OK) != 0)
      failure = Error::urlError(URLErrorFileDoesNotExist, *extras->uploadFile);
    else
      request->setHTTPBodyStream(InputStream::inputStreamWithURL(*extras->uploadFile));
  }
  if (!failure && kind == Kind::Download) {
    Extras& x = *extras;
    if (x.tempPath.empty()) {
      // A separator is added only where it is missing: "/tmp" and "/tmp/" lead to the same
      // pattern.
      std::string pattern = temporaryDirectory();
      if (!pattern.empty() && pattern.back() != '/') pattern += '/';
      pattern += "URLSessionDownload_XXXXXX.tmp";
      // mkstemps() replaces the six X in place, creates the file and opens it. The 4 is the length
      // of the ".tmp" suffix it must leave alone. `pattern` holds the real name only afterwards,
      // so the path is copied after the call.
      x.fd = ::mkstemps(pattern.data(), 4);
      if (x.fd < 0) failure = Error::urlError(URLErrorCannotCreateFile);
      x.tempPath = pattern;
    } else {
      // A path that is already set comes from resume data. O_APPEND puts the new bytes after the
      // kept ones, and without O_CREAT a partial file that has vanished is an error instead of a
      // silent new start.
      x.fd = ::open(x.tempPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (x.fd < 0) failure = Error::urlError(URLErrorCannotOpenFile);
    }
  }
  if (failure) {
    // Failures take the ordinary completion path through the mailbox, so resume() does not report
    // them to the delegate from within its own call.
    finishWithoutLoad(failure);
    return;
  }
  loading::LoadOptions options = session->impl_->loadOptions(*request);
  if (extras) {
    options.resumeOffset = extras->resumeOffset;
    if (extras->uploadFile) {
      // The size lets the load know the length of a body that it receives as a stream. If stat()
      // fails, `bodyLength` keeps the value it had.
      struct stat st {};
      if (::stat(extras->uploadFile->path()->c_str(), &st) == 0)
        options.bodyLength = static_cast<std::int64_t>(st.st_size);
    }
    options.resumeValidator = extras->resumeValidator;
  }
  // This bound applies to bodies collected in memory for a completion handler. Limits set with
  // setReplyLimits() replace it below, and they apply to the other tasks as well.
  if (dataCompletion) options.maxBodyLength = loading::defaultMaxBodyLength();
  std::optional<ReplyLimits> bounds;
  {
    dispatch::MutexLock lock(mutex);
    bounds = limits;
  }
  if (bounds) {
    options.maxBodyLength = bounds->maxBodyLength;
    // The shorter time wins, and a timeout of zero or less counts as none. With a deadline of 30,
    // timeouts of 0 and 60 both become 30, while a timeout of 10 stays.
    if (options.resourceTimeout <= 0 || bounds->deadline < options.resourceTimeout)
      options.resourceTimeout = bounds->deadline;
  }
  // Questions only the delegate can answer are asked of it; the rest is answered by the
  // load itself, without a trip through the delegate queue.
  const URLSession::Impl& s = *session->impl_;
  options.clientDecidesRedirects = s.taskDelegate != nullptr;
  options.clientDecidesTrust = s.hasDelegate;
  options.clientDecidesResponse = kind != Kind::Download && !dataCompletion && s.dataDelegate != nullptr;
  // This and `asksWillCache` are read by the load's events, so both must be set before the load
  // starts.
  decidesResponse.store(options.clientDecidesResponse);
  asksWillCache = kind != Kind::Download && !dataCompletion && s.dataDelegate != nullptr;
  options.cancelledChallengeCode = URLErrorCancelled;
  // The load's client keeps the task alive, as the task's own part.
  auto l = loading::Load::create(std::move(*request), std::move(options),
                                 std::shared_ptr<loading::LoadClient>(task(), &loadClient));
  bool suspendedMeanwhile;
  {
    dispatch::MutexLock lock(mutex);
    load = l;
    // A suspend() that came after resume() set Running but before the load was stored here found
    // no load to stop. Its state is picked up under the same lock that stores the load, and the
    // load is suspended before it starts; a later resume() finds the load and continues it.
    suspendedMeanwhile = state == State::Suspended;
  }
  // Loads may run their work on this thread: never call them with the task's lock held.
  if (suspendedMeanwhile) l->suspend();
  l->start();
}

void URLSessionTask::Impl::finishWithoutLoad(const Error& error) { complete(error); }

// ---- URLSessionTask ----

URLSessionTask::URLSessionTask(Impl& impl, Kind kind, std::shared_ptr<URLSession> session) : impl_(&impl) {
  impl_->self = this;
  impl_->kind = kind;
  // Uploads and downloads have extras and data tasks do not. Download code above uses `extras`
  // unchecked on the strength of this.
  if (kind != Kind::Data) impl_->extras = std::make_unique<Impl::Extras>();
  impl_->identifier = nextIdentifier.fetch_add(1);
  impl_->session = std::move(session);
}

URLSessionTask::~URLSessionTask() {
  // For a download that goes away without having passed through didComplete(), which otherwise
  // closes the file and leaves -1.
  if (impl_->extras && impl_->extras->fd >= 0) ::close(impl_->extras->fd);
}

std::uint64_t URLSessionTask::taskIdentifier() const { return impl_->identifier; }

std::optional<URLRequest> URLSessionTask::originalRequest() const {
  if (!impl_->original) return std::nullopt;
  return *impl_->original;
}

std::optional<URLRequest> URLSessionTask::currentRequest() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->current;
}

std::shared_ptr<URLResponse> URLSessionTask::response() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->response;
}

std::optional<std::string> URLSessionTask::taskDescription() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->description;
}

void URLSessionTask::setTaskDescription(std::optional<std::string> description) {
  // Asked once and remembered, so the two notices come as a pair even if an observer is added or
  // removed in between. setPriority() does the same.
  const bool observed = observerCount("taskDescription") > 0;
  if (observed) willChangeValueForKey("taskDescription");
  {
    dispatch::MutexLock lock(impl_->mutex);
    impl_->description = std::move(description);
  }
  if (observed) didChangeValueForKey("taskDescription");
}

URLSessionTask::State URLSessionTask::state() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->state;
}

Error URLSessionTask::error() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->errorPublished ? impl_->settledError() : Error();
}

float URLSessionTask::priority() const {
  dispatch::MutexLock lock(impl_->mutex);
  return impl_->priority;
}

void URLSessionTask::setPriority(float priority) {
  const bool observed = observerCount("priority") > 0;
  if (observed) willChangeValueForKey("priority");
  {
    dispatch::MutexLock lock(impl_->mutex);
    // Out-of-range values are pulled to the nearest end: 1.5 becomes 1 and -0.2 becomes 0. A load
    // that is already running is not told.
    impl_->priority = std::clamp(priority, 0.0f, 1.0f);
  }
  if (observed) didChangeValueForKey("priority");
}

std::int64_t URLSessionTask::countOfBytesReceived() const { return impl_->received.load(); }
std::int64_t URLSessionTask::countOfBytesSent() const { return impl_->sent.load(); }
std::int64_t URLSessionTask::countOfBytesExpectedToSend() const { return impl_->expectedToSend.load(); }
std::int64_t URLSessionTask::countOfBytesExpectedToReceive() const { return impl_->expectedToReceive.load(); }

// start() copies the limits when it builds the load, so they have to be set before the first
// resume(); later changes do not reach that load.
void URLSessionTask::setReplyLimits(ReplyLimits limits) {
  dispatch::MutexLock lock(impl_->mutex);
  impl_->limits = limits;
}

void URLSessionTask::resume() {
  State before;
  bool start = false;
  std::shared_ptr<loading::Load> l;
  std::optional<URLRequest> request;
  const bool observed = observerCount(*kStateKey) > 0;
  auto run = [&]() REQUIRES(impl_->mutex) {
    // In the observed case the lock was released after `before` was read, and another thread may
    // have changed the state since. Then nothing is changed here, `start` stays false and `l`
    // stays null, so the steps below do nothing either.
    if (impl_->state != State::Suspended) return;
    impl_->state = State::Running;
    l = impl_->load;
    // No load yet means this is the first resume: the request is copied under the same lock and
    // the load is built. Otherwise the existing load goes on.
    start = !l;
    if (start) request = impl_->current;
  };
  {
    dispatch::MutexLock lock(impl_->mutex);
    before = impl_->state;
    // Unobserved, the change needs no notices around it and is made at once.
    if (!observed) run();
  }
  if (before == State::Suspended) {
    if (observed) {
      willChangeValueForKey(*kStateKey);
      {
        dispatch::MutexLock lock(impl_->mutex);
        run();
      }
      didChangeValueForKey(*kStateKey);
    }
    if (start)
      impl_->start(std::move(request));
    else if (l)
      l->resume();
  }
  // Depends on the state found on entry, so the observer is also told when resume() is called on a
  // cancelled or completed task, although nothing starts.
  if (before != State::Running)
    if (StateObserver observer = stateObserver.load()) observer(shared_from_this(), true);
}

void URLSessionTask::suspend() {
  State before;
  std::shared_ptr<loading::Load> l;
  const bool observed = observerCount(*kStateKey) > 0;
  {
    dispatch::MutexLock lock(impl_->mutex);
    before = impl_->state;
  }
  if (before == State::Running) {
    if (observed) willChangeValueForKey(*kStateKey);
    {
      dispatch::MutexLock lock(impl_->mutex);
      // Checked again because the lock was released for the notice: a task that was cancelled or
      // completed meanwhile must not go back to Suspended.
      if (impl_->state == State::Running) {
        impl_->state = State::Suspended;
        // May be null while start() is still building the load; start() then sees the Suspended
        // state and suspends the load itself.
        l = impl_->load;
      }
    }
    if (observed) didChangeValueForKey(*kStateKey);
    if (l) l->suspend();
  }
  if (before != State::Suspended)
    if (StateObserver observer = stateObserver.load()) observer(shared_from_this(), false);
}

void URLSessionTask::cancel() {
  std::shared_ptr<loading::Load> l;
  bool neverStarted = false;
  const bool observed = observerCount(*kStateKey) > 0;
  {
    dispatch::MutexLock lock(impl_->mutex);
    // A task that is already cancelling or done returns before the notices, so a repeated cancel()
    // has no effect.
    if (impl_->state != State::Running && impl_->state != State::Suspended) return;
  }
  if (observed) willChangeValueForKey(*kStateKey);
  {
    dispatch::MutexLock lock(impl_->mutex);
    // If the task completed between the two locks, `l` stays null and `neverStarted` stays false,
    // and nothing is cancelled below.
    if (impl_->state == State::Running || impl_->state == State::Suspended) {
      impl_->state = State::Canceling;
      l = impl_->load;
      neverStarted = !l;
    }
  }
  if (observed) didChangeValueForKey(*kStateKey);
  // The current request is used, so after a redirect the error names the redirected URL and not
  // the original one.
  std::optional<URL> url = currentRequest() ? currentRequest()->url() : std::nullopt;
  Error cancelled = url ? Error::urlError(URLErrorCancelled, *url) : Error::urlError(URLErrorCancelled);
  if (l) {
    // The load may be suspended. It is let go on first, so that the cancellation does not meet a
    // suspended load.
    l->resume();
    l->cancel(cancelled);
  } else if (neverStarted) {
    // Without a load there will be no loadDidFinish(), so the completion is queued from here.
    // didComplete() then moves the task from Canceling to Completed.
    impl_->finishWithoutLoad(cancelled);
  }
}

// Key-value access for observers. An unset description, a missing or not yet published error and
// an unknown key all give an empty Value, and the state is given as its number.
Value URLSessionTask::valueForKey(const std::string& key) const {
  if (key == "state") return Value(static_cast<long>(state()));
  if (key == "countOfBytesReceived") return Value(countOfBytesReceived());
  if (key == "countOfBytesSent") return Value(countOfBytesSent());
  if (key == "countOfBytesExpectedToSend") return Value(countOfBytesExpectedToSend());
  if (key == "countOfBytesExpectedToReceive") return Value(countOfBytesExpectedToReceive());
  if (key == "taskIdentifier") return Value(taskIdentifier());
  if (key == "priority") return Value(priority());
  if (key == "taskDescription") {
    auto d = taskDescription();
    return d ? Value(*d) : Value();
  }
  if (key == "response") return Value(response());
  if (key == "error") {
    Error e = error();
    return e ? Value(std::make_shared<Error>(e)) : Value();
  }
  return Value();
}

std::string URLSessionTask::className() const { return "NSURLSessionTask"; }

// For task 7 while it runs, the text ends in "{ taskIdentifier: 7 } { running }".
std::string URLSessionTask::description() const {
  return format("<%s: %p> { taskIdentifier: %llu } { %s }", className().c_str(), static_cast<const void*>(this),
                static_cast<unsigned long long>(taskIdentifier()), stateName(state()));
}

// The first non-null observer wins and stays for the life of the process. A null observer and
// later attempts return false and change nothing.
bool URLSessionTask::installStateObserver(StateObserver observer) {
  StateObserver expected = nullptr;
  return observer && stateObserver.compare_exchange_strong(expected, observer);
}

void URLSessionTask::installStateNotices() {
  // False when an observer is installed already (the notices' own, or another): that one stays.
  (void)installStateObserver([](const std::shared_ptr<URLSessionTask>& task, bool resumed) {
    // Posted on the thread that called resume() or suspend(), not on the session's delegate queue.
    NotificationCenter::defaultCenter().post(resumed ? URLSessionTaskResumeNotice : URLSessionTaskSuspendNotice, task);
  });
}

// ---- downloads ----

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler) {
  bool running;
  {
    dispatch::MutexLock lock(impl_->mutex);
    // Needs a load as well: a task that is suspended because it was never resumed has received
    // nothing, so there is nothing to resume from.
    running = (impl_->state == State::Running || impl_->state == State::Suspended) && impl_->load;
    // Stored before cancel() is called, because the completion that picks it up may run on the
    // delegate queue as soon as the load ends.
    if (running) impl_->resumeDataHandler = std::move(completionHandler);
  }
  if (running) {
    cancel();
    return;
  }
  // With nothing to resume the handler still hears back, with an empty value and on the delegate
  // queue, not from within this call.
  if (completionHandler)
    impl_->session->impl_->queue->addOperation(
        std::make_shared<DeliveryOperation>([completionHandler] { completionHandler(std::nullopt); }));
  // Still needed for a task that was never started, which completes as cancelled. For one that is
  // already cancelling or done it returns at once.
  cancel();
}

}  // namespace ns
