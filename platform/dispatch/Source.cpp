// Sources.
//
// Every handler runs inside one "delivery" job on the source's queue; at most one delivery
// is queued or running at a time (inFlight_), which is what keeps the event handler from
// overlapping itself and puts the cancel handler after the last event handler. A delivery
// runs, in order: the registration handler (first delivery after activation only), the event
// handler (when an event is pending and the source is resumed), then either the cancel
// handler (cancelled) or re-arming (watch the descriptor again, or deliver pending timer and
// merged data).
//
// A read source whose owner says it read the descriptor until empty (noteDrained) moves to an
// edge-triggered registration that stays armed: every arrival then reports an event, so
// watching again (after the handler, or at resume) costs no system call while that still
// holds. An event that comes while the handler runs, or while the source is suspended, is
// kept as pending and delivered once afterwards. The claim ends when an event handler starts
// (it takes the pending arrivals and may leave some unread): without a new one, watching again
// re-reads the readiness as before, so a descriptor left readable fires again.
//
// A descriptor source watches its own duplicate of the caller's descriptor, closed at
// cancel(): the caller's descriptor number may be closed and reused in the cancel handler
// without the reactor ever watching the wrong file. An activated source holds itself alive
// (keepAlive_) until its cancel handler has run.

#include "dispatch/Source.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"
#include "dispatch/Uncaught.h"

namespace dispatch {
namespace detail {

struct SourceImpl : FdClient, std::enable_shared_from_this<SourceImpl> {
  SourceImpl(Source::Type t, int descriptor, Queue q, bool real = false)
      : type(t), fd(descriptor), queue(std::move(q)), realTime(real) {}

  ~SourceImpl() override {
    if (watchFd_ >= 0) {
      if (inReactor_) reactorRemove(watchFd_, reactorId_);
      ::close(watchFd_);
    }
    if (timerId_) timerRemove(timerId_);
  }

  // Returns 0, or the errno of taking a descriptor of its own.
  int setUpDescriptor(std::uintptr_t interest = 0) {
    MutexLock lock(m_);
    interest_ = interest;
    watchFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (watchFd_ < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      regularFile_ = S_ISREG(st.st_mode);
      fifo_ = S_ISFIFO(st.st_mode);
      socket_ = S_ISSOCK(st.st_mode);
    }
    if (socket_ && type == Source::Type::Read) {
      int accepting = 0;
      socklen_t len = sizeof accepting;
      listening_ = ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting;
    }
    reactorId_ = reactorNewId();
    return 0;
  }

  bool isDescriptor() const {
    return type == Source::Type::Read || type == Source::Type::Write || type == Source::Type::Watch;
  }
  std::uint32_t epollEvents() const REQUIRES(m_) {
    if (type == Source::Type::Watch) {
      return ((interest_ & Source::Readable) ? EPOLLIN : 0u) | ((interest_ & Source::Writable) ? EPOLLOUT : 0u);
    }
    // A read source also learns of the peer's close as such (closeSeen_).
    return type == Source::Type::Read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
  }

  // ---- handlers and state, from any thread ----

  void setHandler(std::shared_ptr<std::function<void()>> SourceImpl::*which, std::function<void()> fn) {
    MutexLock lock(m_);
    if (cancelHandlerTaken_) return;
    this->*which = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
  }

  void suspend() {
    MutexLock lock(m_);
    ++suspendCount_;
  }

  void resume() {
    bool post = false;
    {
      MutexLock lock(m_);
      if (suspendCount_ == 0) throw std::logic_error("dispatch::Source: resume without a matching suspend");
      if (--suspendCount_ > 0 || cancelled_) return;
      if (!activated_) {
        activated_ = true;
        keepAlive_ = shared_from_this();
        inFlight_ = true;
        post = true;
      } else if (!inFlight_) {
        post = continueLocked();
      }
    }
    if (post) postDelivery();
  }

  void cancel() {
    bool post = false;
    {
      MutexLock lock(m_);
      if (cancelled_) return;
      cancelled_ = true;
      if (watchFd_ >= 0) {
        if (inReactor_) reactorRemove(watchFd_, reactorId_);
        inReactor_ = false;
        ::close(watchFd_);
        watchFd_ = -1;
      }
      if (timerId_) {
        timerRemove(timerId_);
        timerId_ = 0;
      }
      if (!inFlight_) {
        inFlight_ = true;
        post = true;
      }
    }
    if (post) postDelivery();
  }

  void setTimer(Time start, Clock::duration interval) {
    auto deadline = start.resolve();
    if (realTime && deadline != Clock::time_point::max()) {
      // The same delay from now, counted on real time.
      const auto delay = deadline - Clock::now();
      const auto now = std::chrono::steady_clock::now();
      deadline = delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
    }
    {
      MutexLock lock(m_);
      if (cancelled_) return;
      pendingData_ = 0;
      if (interval <= Clock::duration::zero()) interval = Source::kNoRepeat;
      if (timerId_ == 0) {
        std::weak_ptr<SourceImpl> weak = shared_from_this();
        auto fire = [weak](std::uint64_t count) {
          if (auto s = weak.lock()) s->addData(count);
        };
        timerId_ = realTime ? realTimerAdd(deadline, interval, fire) : timerAdd(deadline, interval, fire);
      } else {
        timerReset(timerId_, deadline, interval);
      }
    }
    // A start that has already passed is due now; the manual clock would otherwise hold
    // it until the next advance.
    if (!realTime && Clock::isManual()) {
      auto now = Clock::now();
      if (deadline <= now) timersFireDue(now);
    }
  }

  void addData(std::uintptr_t value) {
    if (value == 0) return;
    bool post = false;
    {
      MutexLock lock(m_);
      if (cancelled_) return;
      pendingData_ += value;
      if (activated_ && suspendCount_ == 0 && !inFlight_) post = inFlight_ = true;
    }
    if (post) postDelivery();
  }

  void setInterest(std::uintptr_t interest) {
    bool post = false;
    {
      MutexLock lock(m_);
      interest_ = interest & (Source::Readable | Source::Writable);
      if (cancelled_ || !activated_ || suspendCount_ > 0 || inFlight_) return;
      post = continueLocked();
    }
    if (post) postDelivery();
  }

  void fdReady(std::uint32_t events) override {
    bool post = false;
    {
      MutexLock lock(m_);
      if (cancelled_) return;
      readyPending_ = true;
      readyEvents_ |= events;
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) closeSeen_ = true;
      if (suspendCount_ == 0 && !inFlight_) post = inFlight_ = true;
    }
    if (post) postDelivery();
  }

  void noteDrained() {
    MutexLock lock(m_);
    if (type == Source::Type::Read) drainNoted_ = true;
  }

  // ---- delivery, on the queue ----

  // The job captures only the source's address, which std::function keeps without an
  // allocation; the reference that keeps the source alive until the job runs travels in
  // deliveryHold_ (one delivery at a time: inFlight_).
  void postDelivery() {
    deliveryHold_ = shared_from_this();
    queue.async([this] { deliver(std::move(deliveryHold_)); });
  }

  // `self` keeps the source alive until the delivery has ended.
  void deliver(std::shared_ptr<SourceImpl> self) {
    std::shared_ptr<std::function<void()>> handler;
    {
      MutexLock lock(m_);
      if (!cancelled_ && activated_ && !registrationRun_) {
        registrationRun_ = true;
        handler = onRegistration_;
      }
    }
    call(handler);

    handler = nullptr;
    {
      MutexLock lock(m_);
      drainNoted_ = false;  // what the handler leaves unread was reported already
      if (!cancelled_ && suspendCount_ == 0) {
        if (type == Source::Type::Watch) {
          // The interest may have shrunk since the event; what is left of it may be nothing.
          const std::uintptr_t bits = watchBits();
          readyPending_ = false;
          readyEvents_ = 0;
          if (bits != 0) {
            currentData_.store(bits);
            handler = onEvent_;
          }
        } else if (isDescriptor()) {
          if (readyPending_) {
            readyPending_ = false;
            // Measured when the handler asks (data()): many never do, and each measure is a
            // system call or two per event.
            currentData_.store(kUnmeasured);
            handler = onEvent_;
          }
        } else if (pendingData_ > 0) {
          currentData_.store(pendingData_);
          pendingData_ = 0;
          handler = onEvent_;
        }
      }
    }
    call(handler);

    handler = nullptr;
    bool again = false;
    std::shared_ptr<SourceImpl> keep;
    {
      MutexLock lock(m_);
      if (cancelled_) {
        inFlight_ = false;
        if (!cancelHandlerTaken_) {
          cancelHandlerTaken_ = true;
          handler = std::move(onCancel_);
          onEvent_ = nullptr;
          onRegistration_ = nullptr;
          keep = std::move(keepAlive_);
        }
      } else if (suspendCount_ == 0) {
        again = continueLocked();
        inFlight_ = again;
      } else {
        inFlight_ = false;
      }
    }
    call(handler);
    if (again) postDelivery();
    // `keep` may hold the last reference; `self` still holds another.
  }

  // Resumed and idle: deliver what is pending, or watch the descriptor again. Returns
  // whether a delivery must be posted (inFlight_ is set by the caller).
  bool continueLocked() REQUIRES(m_) {
    if (isDescriptor()) {
      if (type == Source::Type::Watch && interest_ == 0) {
        // Even a disabled one-shot registration reports errors and hang-ups: leave epoll.
        readyPending_ = false;
        readyEvents_ = 0;
        if (inReactor_) reactorRemove(watchFd_, reactorId_);
        inReactor_ = false;
        return false;
      }
      if (readyPending_) return inFlight_ = true;
      if (alwaysReady_) {
        readyPending_ = true;
        readyEvents_ = EPOLLIN | EPOLLOUT;
        return inFlight_ = true;
      }
      if (!inReactor_) {
        if (reactorAdd(watchFd_, reactorId_, epollEvents(), weak_from_this())) {
          inReactor_ = true;
        } else {
          // epoll refuses regular files: they are always ready.
          alwaysReady_ = true;
          readyPending_ = true;
          readyEvents_ = EPOLLIN | EPOLLOUT;
          return inFlight_ = true;
        }
      } else if (!(drainNoted_ && edgeTriggered_ && !closeSeen_)) {
        // Re-arming re-reads the readiness (an edge registration's too), so bytes that came
        // while no edge could be seen fire now. Once the peer has closed, a read that came
        // short (or found no bytes) may have left the end of the stream unread, whose edge has
        // been seen already: the descriptor stays readable, and re-arming finds it so.
        if (drainNoted_) edgeTriggered_ = true;
        reactorRearm(watchFd_, reactorId_, epollEvents(), edgeTriggered_);
      }
      return false;
    }
    if (pendingData_ > 0) return inFlight_ = true;
    return false;
  }

  std::uintptr_t watchBits() const REQUIRES(m_) {
    std::uintptr_t bits = 0;
    if ((readyEvents_ & EPOLLIN) && (interest_ & Source::Readable)) bits |= Source::Readable;
    if ((readyEvents_ & EPOLLOUT) && (interest_ & Source::Writable)) bits |= Source::Writable;
    if (readyEvents_ & EPOLLERR) bits |= Source::Error;
    if (readyEvents_ & EPOLLHUP) bits |= Source::HangUp;
    return bits;
  }

  // data(): a descriptor's count is taken on first use within its event.
  std::uintptr_t data() {
    const std::uintptr_t value = currentData_.load();
    if (value != kUnmeasured || !isDescriptor()) return value;
    MutexLock lock(m_);
    std::uintptr_t measured = currentData_.load();
    if (measured != kUnmeasured) return measured;
    measured = watchFd_ >= 0 ? measure() : 0;
    currentData_.store(measured);
    return measured;
  }

  std::uintptr_t measure() const REQUIRES(m_) {
    if (type == Source::Type::Read) {
      if (listening_) return 1;
      if (regularFile_) {
        struct stat st {};
        off_t pos = ::lseek(watchFd_, 0, SEEK_CUR);
        if (::fstat(watchFd_, &st) != 0 || pos < 0 || st.st_size <= pos) return 0;
        return static_cast<std::uintptr_t>(st.st_size - pos);
      }
      int n = 0;
      if (::ioctl(watchFd_, FIONREAD, &n) != 0 || n < 0) return 0;
      return static_cast<std::uintptr_t>(n);
    }
    long room = 1;
    if (socket_) {
      int sndbuf = 0, queued = 0;
      socklen_t len = sizeof sndbuf;
      if (::getsockopt(watchFd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 &&
          ::ioctl(watchFd_, SIOCOUTQ, &queued) == 0) {
        room = static_cast<long>(sndbuf) - queued;
      }
    } else if (fifo_) {
      int size = ::fcntl(watchFd_, F_GETPIPE_SZ);
      int queued = 0;
      if (size > 0 && ::ioctl(watchFd_, FIONREAD, &queued) == 0) room = static_cast<long>(size) - queued;
    }
    return static_cast<std::uintptr_t>(room > 0 ? room : 1);
  }

  void call(const std::shared_ptr<std::function<void()>>& handler) {
    if (!handler || !*handler) return;
    try {
      (*handler)();
    } catch (...) {
      exceptionEscaped("dispatch", ("a source handler on queue \"" + queue.label() + "\"").c_str());
    }
  }

  const Source::Type type;
  const int fd;
  const Queue queue;
  const bool realTime;  // timers: on the kernel's clock instead of the process clock
  static constexpr std::uintptr_t kUnmeasured = ~std::uintptr_t{0};
  std::atomic<std::uintptr_t> currentData_{0};

  Mutex m_;
  std::shared_ptr<std::function<void()>> onEvent_ GUARDED_BY(m_), onCancel_ GUARDED_BY(m_),
      onRegistration_ GUARDED_BY(m_);
  int suspendCount_ GUARDED_BY(m_) = 1;
  bool activated_ GUARDED_BY(m_) = false;
  bool registrationRun_ GUARDED_BY(m_) = false;
  bool cancelled_ GUARDED_BY(m_) = false;
  bool cancelHandlerTaken_ GUARDED_BY(m_) = false;
  bool inFlight_ GUARDED_BY(m_) = false;
  bool readyPending_ GUARDED_BY(m_) = false;
  std::uint32_t readyEvents_ GUARDED_BY(m_) = 0;  // epoll bits since the last delivery (watch sources)
  std::uintptr_t interest_ GUARDED_BY(m_) = 0;    // watch sources
  std::uintptr_t pendingData_ GUARDED_BY(m_) = 0;
  std::shared_ptr<SourceImpl> keepAlive_ GUARDED_BY(m_);
  // Set by postDelivery and taken by the delivery it posts, never touched by two threads at
  // once: the queue hands it over with the job.
  std::shared_ptr<SourceImpl> deliveryHold_;

  int watchFd_ GUARDED_BY(m_) = -1;
  std::uint64_t reactorId_ = 0;  // set before the source is shared
  bool inReactor_ GUARDED_BY(m_) = false;
  bool alwaysReady_ GUARDED_BY(m_) = false;
  bool drainNoted_ GUARDED_BY(m_) = false;     // read until empty since the last handler started
  bool edgeTriggered_ GUARDED_BY(m_) = false;  // registered edge-triggered and kept armed
  bool closeSeen_ GUARDED_BY(m_) = false;      // an event told of the peer's close (or an error)
  // Set before the source is shared.
  bool regularFile_ = false, fifo_ = false, socket_ = false, listening_ = false;
  std::uint64_t timerId_ GUARDED_BY(m_) = 0;
};

}  // namespace detail

using detail::SourceImpl;

namespace {

void requireQueue(const Queue& q) {
  if (!q) throw std::invalid_argument("dispatch::Source: null queue");
}

}  // namespace

Source Source::descriptorSource(Type type, int fd, std::uintptr_t interest, const Queue& queue, int* error) {
  requireQueue(queue);
  auto impl = std::make_shared<SourceImpl>(type, fd, queue);
  const int failure = impl->setUpDescriptor(interest);
  if (error) *error = failure;
  if (failure != 0) return Source();
  return Source(std::move(impl));
}

Source Source::read(int fd, const Queue& queue, int* error) {
  return descriptorSource(Type::Read, fd, 0, queue, error);
}

Source Source::write(int fd, const Queue& queue, int* error) {
  return descriptorSource(Type::Write, fd, 0, queue, error);
}

Source Source::watch(int fd, std::uintptr_t interest, const Queue& queue, int* error) {
  return descriptorSource(Type::Watch, fd, interest & (Readable | Writable), queue, error);
}

Source Source::timer(const Queue& queue) {
  requireQueue(queue);
  return Source(std::make_shared<SourceImpl>(Type::Timer, -1, queue));
}

Source Source::realTimer(const Queue& queue) {
  requireQueue(queue);
  return Source(std::make_shared<SourceImpl>(Type::Timer, -1, queue, true));
}

Source Source::dataAdd(const Queue& queue) {
  requireQueue(queue);
  return Source(std::make_shared<SourceImpl>(Type::DataAdd, -1, queue));
}

SourceImpl& Source::impl() const {
  if (!impl_) throw std::logic_error("dispatch: use of a null source");
  return *impl_;
}

Source::Type Source::type() const { return impl().type; }
int Source::handle() const { return impl().fd; }
Queue Source::queue() const { return impl().queue; }

void Source::setEventHandler(std::function<void()> handler) const {
  impl().setHandler(&SourceImpl::onEvent_, std::move(handler));
}
void Source::setCancelHandler(std::function<void()> handler) const {
  impl().setHandler(&SourceImpl::onCancel_, std::move(handler));
}
void Source::setRegistrationHandler(std::function<void()> handler) const {
  impl().setHandler(&SourceImpl::onRegistration_, std::move(handler));
}

void Source::setTimer(Time start, Clock::duration interval, Clock::duration) const {
  auto& s = impl();
  if (s.type != Type::Timer) throw std::logic_error("dispatch::Source::setTimer on a source that is not a timer");
  s.setTimer(start, interval);
}

void Source::setTimer(double startSecondsFromNow, double intervalSeconds, double leewaySeconds) const {
  setTimer(Time::fromNow(startSecondsFromNow), intervalSeconds > 0 ? toDuration(intervalSeconds) : kNoRepeat,
           toDuration(leewaySeconds));
}

bool Source::isRealTime() const { return impl().realTime; }

void Source::setInterest(std::uintptr_t interest) const {
  auto& s = impl();
  if (s.type != Type::Watch) throw std::logic_error("dispatch::Source::setInterest on a source that is not a watch");
  s.setInterest(interest);
}

std::uintptr_t Source::interest() const {
  auto& s = impl();
  MutexLock lock(s.m_);
  return s.interest_;
}

void Source::mergeData(std::uintptr_t value) const {
  auto& s = impl();
  if (s.type != Type::DataAdd)
    throw std::logic_error("dispatch::Source::mergeData on a source that is not a data source");
  s.addData(value);
}

std::uintptr_t Source::data() const { return impl().data(); }

void Source::noteDrained() const { impl().noteDrained(); }

void Source::suspend() const { impl().suspend(); }
void Source::resume() const { impl().resume(); }

bool Source::isSuspended() const {
  auto& s = impl();
  MutexLock lock(s.m_);
  return s.suspendCount_ > 0;
}

void Source::cancel() const { impl().cancel(); }

bool Source::isCancelled() const {
  auto& s = impl();
  MutexLock lock(s.m_);
  return s.cancelled_;
}

}  // namespace dispatch
