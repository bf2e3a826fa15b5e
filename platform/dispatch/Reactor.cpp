// The reactor: two threads that wait for descriptor readiness and for the earliest dispatch
// timer (one timerfd on the kernel's monotonic clock per table), and the two tables of timers
// themselves: those on the process clock and those on real time.
//
// The reactor only watches. Descriptors are registered one-shot: after an event the client
// decides when to watch again; that also lets a pool worker waiting for its next job take
// descriptor events itself (reactorPollOnce), each event going to exactly one thread. A
// client that reads its descriptor until empty may keep an edge-triggered registration
// instead (no call per event); its events can then come while it handles one, and the
// client holds them until it is done. Timer callbacks and descriptor
// clients are called with no reactor lock held; they must only hand work to queues. With the
// manual clock installed the timerfd is disarmed and Clock::advance fires what falls due
// instead.
//
// Descriptors sit in an epoll set of their own, which the reactor threads watch through a
// second set that also holds the timer descriptors (edge-triggered: no call per event). While
// pool workers poll the descriptor set themselves (a stream of socket events;
// reactorPollerBegin/End), the reactor stops watching it: otherwise the kernel would wake a
// reactor thread for every event a worker then takes, a second thread woken per message on
// the processors the stream needs. The last poller to leave watches it again; and pollers
// that stop polling (a long job, or a processor lost to other programs) have a reactor thread
// hand on the set's ready events within a fraction of a millisecond: a timer armed with the
// hand-over, which each poll pushes on, wakes a reactor thread only once no poller has polled
// for that long. It does so once a period while the stall lasts, and takes the set back only
// when the stall outlasts a few scheduler slices.
//
// Both reactor threads wait on that set at once, and the kernel wakes one of them per event.
// The one woken for descriptor events runs the first job they post itself (the drain of the
// source's queue: a job like any worker's, as an item of that queue) when the other still
// waits: so the thread the kernel woke runs the handler, where handing it to a worker would
// wake a second thread per event. The one still waiting watches everything else meanwhile.
// The thread running the job counts as a poller: the first event that wakes the other
// meanwhile hands the set over, and from then on the running thread takes the set's events
// between the job's items (a drain of a queue that many sockets share, such as a server's
// connections, goes on with their next requests), and the other sleeps until a timer falls
// due or the running thread stops polling. Were the other left watching, it would be woken
// for every arrival only to append it to the queue being drained. A thread that finds no
// other waiting hands its jobs to the workers, so it is back to waiting at once and at most
// one of the two runs a handler at a time.
//
// A thread whose handler is answered at once (a stream: a client that sends its next message
// as soon as it has the answer) follows the stream as a poller, sleeping on the descriptor
// set itself until the next event: one thread then takes the whole stream, and the kernel
// wakes that one for each message. Were both left waiting on the outer set, the client's next
// message would often wake the other (the one handling the last is not back yet), and the two
// would take turns, each wake-up crossing processors. With the set handed over, the follower
// sleeps without a time-out (a kernel timer armed and cancelled a message costs more than the
// rest of the reactor's work on a virtual machine): the stall timer, which is in the descriptor
// set too, ends the stream once it has been quiet that long; and should another thread take
// that expiry from the set first, the reactor takes the set back and wakes the sleeping
// follower through a descriptor of the set that only followers act on.

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "dispatch/Check.h"
#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Source.h"
#include "dispatch/Tuning.h"
#include "dispatch/Uncaught.h"

namespace dispatch::detail {
namespace {

// Ids in the reactor thread's own set.
constexpr std::uint64_t kDescriptorSetId = 0;  // the set of descriptor registrations
constexpr std::uint64_t kTimerFdId = 1;        // process-clock timers
constexpr std::uint64_t kRealTimerFdId = 2;    // real-time timers
constexpr std::uint64_t kStallTimerId = 3;     // pollers that stopped polling
constexpr std::uint64_t kWakeFollowersId = 4;  // the set was taken back from sleeping followers

constexpr int kReactorThreads = 2;

std::int64_t reactorNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// epoll_wait for at most `waitNs` (0: look without waiting; negative: no limit). Whole
// milliseconds, rounded up, where epoll_pwait2 is refused (kernels before 5.11, or a seccomp
// profile that predates the call).
int epollWaitNs(int epfd, epoll_event* events, int maxEvents, std::int64_t waitNs) {
  static std::atomic<bool> pwait2Refused{false};
  if (waitNs <= 0) return ::epoll_wait(epfd, events, maxEvents, waitNs < 0 ? -1 : 0);
  if (!pwait2Refused.load(std::memory_order_relaxed)) {
    const timespec wait{static_cast<time_t>(waitNs / 1'000'000'000), static_cast<long>(waitNs % 1'000'000'000)};
    const int n = ::epoll_pwait2(epfd, events, maxEvents, &wait, nullptr);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    pwait2Refused.store(true, std::memory_order_relaxed);
  }
  return ::epoll_wait(epfd, events, maxEvents,
                      static_cast<int>(std::min<std::int64_t>((waitNs + 999'999) / 1'000'000, INT32_MAX)));
}

struct TimerEntry {
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration interval = Source::kNoRepeat;
  std::shared_ptr<TimerCallback> cb;
  std::multimap<Clock::time_point, std::uint64_t>::iterator pos;
  bool scheduled = false;
  bool transient = false;  // forgotten once fired (dispatch::after)
};

// One table of timers and the timerfd that wakes the reactor for its earliest deadline.
// The process table reads dispatch::Clock (and leaves its timerfd disarmed while the
// manual clock is installed); the real table reads the kernel's monotonic clock directly,
// which is also what its timerfd measures.
class TimerTable {
public:
  TimerTable(TimerClock clock, int epfd, std::uint64_t epollId) : clock_(clock) {
    fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
      std::fprintf(stderr, "dispatch: cannot create a timer descriptor: %s\n", std::strerror(errno));
      std::abort();
    }
    // Edge-triggered: expired() reads the count until none is left, and a level-triggered
    // entry would also wake the second reactor thread for an expiry the first has taken.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = epollId;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd_, &ev);
  }

  Clock::time_point now() const { return clock_ == TimerClock::Real ? std::chrono::steady_clock::now() : Clock::now(); }

  std::uint64_t add(std::uint64_t id, Clock::time_point deadline, Clock::duration interval, TimerCallback cb,
                    bool transient) {
    MutexLock lock(m_);
    auto& e = timers_[id];
    e.transient = transient;
    e.cb = std::make_shared<TimerCallback>(std::move(cb));
    scheduleLocked(id, e, deadline, interval);
    armLocked();
    return id;
  }

  void reset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval) {
    MutexLock lock(m_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    scheduleLocked(id, it->second, deadline, interval);
    armLocked();
  }

  void remove(std::uint64_t id) {
    MutexLock lock(m_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    if (it->second.scheduled) byDeadline_.erase(it->second.pos);
    timers_.erase(it);
    armLocked();
  }

  // The reactor saw the timerfd expire.
  void expired() {
    std::uint64_t expirations;
    while (::read(fd_, &expirations, sizeof expirations) > 0) {
    }
    if (clock_ == TimerClock::Process && Clock::isManual()) return;
    fireDue(now(), true);
  }

  void fireDue(Clock::time_point now, bool timerFdExpired = false) {
    // One thread at a time collects and calls: timers that fall due one after the other are
    // handed on in that order, whichever thread saw each expiry.
    MutexLock firing(fireMutex_);
    fireDueLocked(now, timerFdExpired);
  }

  // Calls `late` (work whose deadline has passed) once every timer due by that deadline has
  // been handed on: the reactor may not have seen them due yet, and they go first.
  void fireDueThen(Clock::time_point deadline, const std::function<void()>& late) {
    MutexLock firing(fireMutex_);
    fireDueLocked(deadline, false);
    late();
  }

  void clockChanged() {
    MutexLock lock(m_);
    armLocked(true);
  }

private:
  void fireDueLocked(Clock::time_point now, bool timerFdExpired) REQUIRES(fireMutex_) {
    std::vector<std::pair<std::shared_ptr<TimerCallback>, std::uint64_t>> due;
    {
      MutexLock lock(m_);
      if (timerFdExpired) armedFor_ = Clock::time_point::max();
      while (!byDeadline_.empty() && byDeadline_.begin()->first <= now) {
        auto [deadline, id] = *byDeadline_.begin();
        byDeadline_.erase(byDeadline_.begin());
        auto& e = timers_[id];
        e.scheduled = false;
        std::uint64_t count = 1;
        if (e.interval > Clock::duration::zero() && e.interval != Source::kNoRepeat) {
          auto missed = static_cast<std::uint64_t>((now - deadline) / e.interval);
          count += missed;
          auto next = deadline + e.interval * static_cast<std::int64_t>(missed + 1);
          e.deadline = next;
          e.pos = byDeadline_.emplace(next, id);
          e.scheduled = true;
          due.emplace_back(e.cb, count);
        } else {
          due.emplace_back(e.cb, count);
          if (e.transient) timers_.erase(id);
        }
      }
      armLocked();
    }
    for (auto& [cb, count] : due) {
      try {
        (*cb)(count);
      } catch (...) {
        exceptionEscaped("dispatch", "a timer handler");
      }
    }
  }

  void scheduleLocked(std::uint64_t id, TimerEntry& e, Clock::time_point deadline, Clock::duration interval)
      REQUIRES(m_) {
    if (e.scheduled) byDeadline_.erase(e.pos);
    e.scheduled = false;
    e.deadline = deadline;
    e.interval = interval;
    if (deadline != Clock::time_point::max()) {
      e.pos = byDeadline_.emplace(deadline, id);
      e.scheduled = true;
    }
  }

  // The timerfd is only ever moved earlier. A timer that is removed or pushed back
  // leaves it armed for the old time; that wake-up finds nothing due and arms for the
  // next deadline. Timers that come and go without firing (every read time-out of a
  // busy connection) therefore cost no system call.
  void armLocked(bool force = false) REQUIRES(m_) {
    itimerspec spec{};
    const bool disarmed = byDeadline_.empty() || (clock_ == TimerClock::Process && Clock::isManual());
    auto earliest = disarmed ? Clock::time_point::max() : byDeadline_.begin()->first;
    if (!force && earliest >= armedFor_) return;
    armedFor_ = earliest;
    if (earliest != Clock::time_point::max()) {
      auto delay = earliest - now();
      auto when = std::chrono::steady_clock::now().time_since_epoch() +
                  (delay > Clock::duration::zero() ? delay : Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
      if (ns <= 0) ns = 1;
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  const TimerClock clock_;
  int fd_ = -1;
  Mutex fireMutex_;  // held by the thread firing the due timers, taken before m_
  Mutex m_;
  std::unordered_map<std::uint64_t, TimerEntry> timers_ GUARDED_BY(m_);
  std::multimap<Clock::time_point, std::uint64_t> byDeadline_ GUARDED_BY(m_);
  Clock::time_point armedFor_ GUARDED_BY(m_) = Clock::time_point::max();  // max: disarmed
};

class Reactor {
public:
  Reactor()
      : epfd_(createEpoll()),
        outerFd_(createEpoll()),
        processTimers_(TimerClock::Process, outerFd_, kTimerFdId),
        realTimers_(TimerClock::Real, outerFd_, kRealTimerFdId),
        stallFd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
        wakeFollowersFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = kDescriptorSetId;
    epoll_event stall{};
    stall.events = EPOLLIN | EPOLLET;
    stall.data.u64 = kStallTimerId;
    // Level-triggered: a thread that takes it from the set leaves it there for the followers.
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = kWakeFollowersId;
    // The stall timer is in the descriptor set as well: it wakes a stream's follower there.
    if (stallFd_ < 0 || wakeFollowersFd_ < 0 || ::epoll_ctl(outerFd_, EPOLL_CTL_ADD, epfd_, &ev) != 0 ||
        ::epoll_ctl(outerFd_, EPOLL_CTL_ADD, stallFd_, &stall) != 0 ||
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, stallFd_, &stall) != 0 ||
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFollowersFd_, &wake) != 0) {
      std::fprintf(stderr, "dispatch: cannot set up the descriptor set: %s\n", std::strerror(errno));
      std::abort();
    }
    for (int i = 0; i < kReactorThreads; ++i) startThread("dispatch", [this] { run(); });
  }

  std::uint64_t newId() {
    MutexLock lock(m_);
    return nextId_++;
  }

  bool add(int fd, std::uint64_t id, std::uint32_t events, std::weak_ptr<FdClient> client) {
    MutexLock lock(m_);
    clients_[id] = std::move(client);
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      clients_.erase(id);
      return false;
    }
    return true;
  }

  // Also re-reads readiness: a descriptor that is ready reports an event at once, edge or not.
  void rearm(int fd, std::uint64_t id, std::uint32_t events, bool edge) {
    epoll_event ev{};
    ev.events = events | (edge ? EPOLLET : EPOLLONESHOT);
    ev.data.u64 = id;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }

  void remove(int fd, std::uint64_t id) {
    MutexLock lock(m_);
    clients_.erase(id);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // Timer ids carry their table in the lowest bit.
  std::uint64_t timerAdd(TimerClock clock, Clock::time_point deadline, Clock::duration interval, TimerCallback cb,
                         bool transient) {
    std::uint64_t id = (nextTimerId_.fetch_add(1) << 1) | (clock == TimerClock::Real ? 1 : 0);
    return table(id).add(id, deadline, interval, std::move(cb), transient);
  }
  void timerReset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval) {
    table(id).reset(id, deadline, interval);
  }
  void timerRemove(std::uint64_t id) { table(id).remove(id); }
  void fireDue(Clock::time_point now) { processTimers_.fireDue(now); }
  void fireDueThen(Clock::time_point deadline, const std::function<void()>& late) {
    processTimers_.fireDueThen(deadline, late);
  }
  void clockChanged() { processTimers_.clockChanged(); }

private:
  static int createEpoll() {
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "dispatch: cannot create the reactor: %s\n", std::strerror(errno));
      std::abort();
    }
    return fd;
  }

  TimerTable& table(std::uint64_t timerId) { return (timerId & 1) ? realTimers_ : processTimers_; }

  void run() {
    ::pthread_setname_np(::pthread_self(), "dispatch.react");
    adoptProcessAffinity();
    blockSigpipeOnThisThread();
    epoll_event events[64];
    std::int64_t lastRunEndNs = 0;  // when the last job this thread ran itself ended
    for (;;) {
      waiting_.fetch_add(1, std::memory_order_seq_cst);
      const int n = epollWaitNs(outerFd_, events, 64, -1);
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      const std::int64_t wokeNs = reactorNowNs();
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "dispatch: epoll_wait failed: %s\n", std::strerror(errno));
        continue;
      }
      bool descriptorsReady = false;
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kTimerFdId) {
          processTimers_.expired();
        } else if (id == kRealTimerFdId) {
          realTimers_.expired();
        } else if (id == kStallTimerId) {
          stallTimerExpired();
        } else if (id == kDescriptorSetId) {
          descriptorsReady = true;
        }
      }
      if (!descriptorsReady) continue;
      KeptPoolJob kept;
      {
        // Only while the other thread waits: it then watches what comes meanwhile.
        std::optional<PoolJobKeeper> keeper;
        if (waiting_.load(std::memory_order_seq_cst) > 0) keeper.emplace(kept);
        deliverReady();
      }
      watchOrHandOver();
      if (!kept) continue;
      // Run here while the other still waits and the set is watched by the reactor: once it is
      // handed over, the workers polling it take this job at no wake-up's cost.
      if (waiting_.load(std::memory_order_seq_cst) == 0 || pollersOnly()) {
        kept.submit();
        continue;
      }
      // As a poller while it runs the job: an event that wakes the other thread meanwhile
      // hands the set over to this one, which then takes the set's events between the job's
      // items, and the other is not woken again for each.
      keepSetBegin(wokeNs);
      kept.runHere();
      // The event came soon after the last job this thread ran: a stream (a client answering
      // at once), which this thread follows.
      if (wokeNs - lastRunEndNs <= kReactorStreamGapNs) followStream();
      keepSetEnd();
      lastRunEndNs = reactorNowNs();
    }
  }

  // Follows a stream as a poller: takes the descriptor set's events, running the first job of
  // each here (while the other thread waits), until none has come for a while. Between events
  // it sleeps on the descriptor set itself, so the next event wakes this thread, the one whose
  // caches hold the stream; as a poller it has the set handed over, and the other thread is
  // not woken for these events. A wait that ends without a descriptor's event (the stall
  // timer or the take-back's wake-up once the set has been handed over, its time-out before)
  // ends the stream, and so do events whose work this thread does not run.
  void followStream() {
    for (bool polled = true; polled;) {
      KeptPoolJob kept;
      {
        PoolJobKeeper keeper(kept);
        polled = pollOnce(kReactorStreamWaitNs, true);
      }
      // The stream's work runs elsewhere now (its drain went to a worker, which keeps the set
      // as well): followed on, each event would wake this thread only to append it there.
      if (!kept) return;
      if (waiting_.load(std::memory_order_seq_cst) == 0) {
        kept.submit();
        return;
      }
      kept.runHere();
    }
  }

  // The descriptor set fired: leave it to the pollers while there are any. Otherwise it stays
  // watched (edge-triggered, so no call per event: each arrival in it wakes one waiting
  // thread). The set is watched exactly while it is not handed over; both change together
  // under setMutex_, and it stops being watched before the flag is set. The stall timer is
  // armed with the hand-over: pollers push it on as they poll, and it fires only when none
  // has polled for about kPollerStallNs.
  void watchOrHandOver() {
    if (!wantsHandOver(state_.load(std::memory_order_acquire))) return;
    MutexLock lock(setMutex_);
    std::uint32_t s = state_.load(std::memory_order_acquire);
    if (!wantsHandOver(s)) return;
    watchDescriptorSet(false);
    for (;;) {
      // The last poller left meanwhile: no one else would watch the set again.
      if (!wantsHandOver(s)) {
        watchDescriptorSet(true);
        return;
      }
      if (state_.compare_exchange_weak(s, s | kHandedOver, std::memory_order_seq_cst)) break;
    }
    DCHECK(schedulingAids());
    armStallTimer(reactorNowNs() + kPollerStallNs);
  }

  bool wantsHandOver(std::uint32_t s) const {
    // Pollers that stalled before keep the set with the reactor until one polls again.
    return schedulingAids() && !(s & kHandedOver) && (s & kPollerMask) != 0 &&
           pollGen_.load(std::memory_order_relaxed) != stalledAtGen_.load(std::memory_order_relaxed);
  }

  // Sets the stall timer for `deadlineNs` (0: disarmed).
  void armStallTimer(std::int64_t deadlineNs) {
    stallDeadlineNs_.store(deadlineNs, std::memory_order_relaxed);
    setStallTimer(deadlineNs);
  }
  void setStallTimer(std::int64_t deadlineNs) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(deadlineNs / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(deadlineNs % 1'000'000'000);
    ::timerfd_settime(stallFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  // A poller polls: the pollers are not stalled. Pushing the timer on every half period costs
  // one system call then, where a timer left to fire would wake a reactor thread instead.
  void pushStallTimer() {
    const std::int64_t now = reactorNowNs();
    if (stallDeadlineNs_.load(std::memory_order_relaxed) - now < kPollerStallNs / 2)
      armStallTimer(now + kPollerStallNs);
  }

  // The stall timer fired: the pollers have the set and none has polled for a while, unless one
  // pushed the timer on meanwhile. A poller that lost its processor to other programs (a
  // crowded machine) is back within a scheduler slice or two; one busy with a long job, or
  // blocked in it, may not be. For the first kStallPassNs the reactor only hands on what is
  // ready, once a period, and leaves the set with the pollers: taken back, the set would wake
  // a reactor thread for every arrival, mostly only to append it to the queue that the
  // preempted poller drains, and hand it over again once that poller is back. Past that, it
  // takes the set back until a poller polls again.
  void stallTimerExpired() {
    std::uint64_t expirations;
    while (::read(stallFd_, &expirations, sizeof expirations) > 0) {
    }
    const std::int64_t now = reactorNowNs();
    if (!pollersOnly()) return;
    // Two threads arming the timer at once may leave it set for the earlier deadline and the
    // later one recorded: set again for the one recorded, or it would never fire for it.
    if (const std::int64_t deadline = stallDeadlineNs_.load(std::memory_order_relaxed); now < deadline) {
      setStallTimer(deadline);
      return;
    }
    const std::uint64_t gen = pollGen_.load(std::memory_order_relaxed);
    // A poller asleep on the set (a stream's follower) is woken by the kernel for the next
    // event, and by this timer's copy in the set, which ends its stream: a pass would take
    // both from it whenever it waits for a processor, and hand each event to a worker.
    bool pass = setSleepers_.load(std::memory_order_relaxed) == 0;
    if (pass) {
      MutexLock lock(stallMutex_);
      if (gen != stallSinceGen_) {
        stallSinceGen_ = gen;
        stallSinceNs_ = now - kPollerStallNs;
      }
      pass = now - stallSinceNs_ < kStallPassNs;
    }
    if (pass) {
      armStallTimer(now + kPollerStallNs);
      deliverReady();
      return;
    }
    stalledAtGen_.store(gen, std::memory_order_relaxed);
    takeBack();
  }

  // A follower asleep on the set without a time-out (it chose so while the set was handed over,
  // after counting itself in setSleepers_) is woken: the stall timer's expiry that would have
  // ended its wait may have gone to this thread's look at the set. The wake-up stays until the
  // last sleeper has left, which may be before the write (a follower woken by the expiry
  // itself): wakeWritten_ is set before the sleepers are counted, so that each one counted
  // finds it set as it leaves (see clearWake).
  void takeBack() {
    MutexLock lock(setMutex_);
    std::uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (!(s & kHandedOver)) return;
      if (state_.compare_exchange_weak(s, s & ~kHandedOver, std::memory_order_seq_cst)) break;
    }
    watchDescriptorSet(true);
    wakeWritten_.store(true, std::memory_order_seq_cst);
    if (setSleepers_.load(std::memory_order_seq_cst) > 0) {
      const std::uint64_t one = 1;
      (void)!::write(wakeFollowersFd_, &one, sizeof one);
    } else {
      clearWakeLocked();
    }
  }

  // The last sleeper has left the set: a take-back's wake-up has no one left to wake. Left
  // readable, it would end the next follower's first wait, and wake a reactor thread each
  // time the set is watched again.
  void clearWake() {
    MutexLock lock(setMutex_);
    if (setSleepers_.load(std::memory_order_seq_cst) == 0) clearWakeLocked();
  }
  void clearWakeLocked() REQUIRES(setMutex_) {
    if (!wakeWritten_.load(std::memory_order_relaxed)) return;
    std::uint64_t count;
    (void)!::read(wakeFollowersFd_, &count, sizeof count);
    wakeWritten_.store(false, std::memory_order_relaxed);
  }

  // Watching again re-reads the set's readiness: events that came meanwhile fire at once.
  void watchDescriptorSet(bool watch) REQUIRES(setMutex_) {
    epoll_event ev{};
    ev.events = watch ? EPOLLIN | EPOLLET : 0;
    ev.data.u64 = kDescriptorSetId;
    ::epoll_ctl(outerFd_, EPOLL_CTL_MOD, epfd_, &ev);
  }

  void deliverReady() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, 0);
      for (int i = 0; i < n; ++i) deliver(events[i].data.u64, events[i].events);
      if (n < 64) return;
    }
  }

public:
  // Takes the events that are ready, waiting up to `waitNs` for one (negative: until one
  // comes); whether a descriptor had one (the stall timer's expiry is none). A follower waits
  // without a limit while the set is handed over (the stall timer, or takeBack, ends it).
  bool pollOnce(std::int64_t waitNs = 0, bool follower = false) {
    if (pollersOnly()) pushStallTimer();
    epoll_event events[8];
    if (waitNs != 0) {
      setSleepers_.fetch_add(1, std::memory_order_seq_cst);
      if (follower && (state_.load(std::memory_order_seq_cst) & kHandedOver)) waitNs = -1;
    }
    int n = epollWaitNs(epfd_, events, 8, waitNs);
    // The last sleeper to leave clears a take-back's wake-up, whether or not it saw it; one
    // that comes later finds the set taken back (or handed over anew, when a later take-back
    // wakes it again).
    if (waitNs != 0 && setSleepers_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        wakeWritten_.load(std::memory_order_seq_cst))
      clearWake();
    pollGen_.fetch_add(1, std::memory_order_relaxed);
    if (tlsKeepsSet) tlsLastKeeperPollNs = reactorNowNs();
    bool delivered = false;
    for (int i = 0; i < n; ++i) {
      // The outer set's copy of the stall timer is the one acted on; the wake-up is the
      // followers' alone.
      if (events[i].data.u64 == kStallTimerId || events[i].data.u64 == kWakeFollowersId) continue;
      deliver(events[i].data.u64, events[i].events);
      delivered = true;
    }
    return delivered;
  }

  // Between the items of a job that a reactor thread runs as a poller, with the set handed
  // over: no other thread takes the set's events meanwhile. A short job polls none (the
  // thread polls when it ends); a long one every kKeeperPollNs.
  void pollBetweenItems() {
    if (!tlsKeepsSet) return;
    // The clock costs more than a short item (tens of nanoseconds on a virtual machine): while
    // the items are short it is read once every kKeeperLookStride of them. A late poll is
    // bounded all the same: the reactor takes the set back from a poller that stalls.
    if (++tlsItemsSinceLook < tlsLookEvery) return;
    tlsItemsSinceLook = 0;
    const std::int64_t now = reactorNowNs();
    tlsLookEvery = now - tlsLastLookNs < kKeeperPollNs / kKeeperLookStride ? kKeeperLookStride : 1;
    tlsLastLookNs = now;
    if (now - tlsLastKeeperPollNs < kKeeperPollNs) return;
    if (pollersOnly()) {
      pollOnce();
      return;
    }
    // The reactor took the set back (this thread had stopped polling: preempted, or a long
    // item). It is back: the next event may hand the set over again. Otherwise the other
    // thread, woken for every event, would feed this drain for as long as it lasts.
    tlsLastKeeperPollNs = now;
    pollGen_.fetch_add(1, std::memory_order_relaxed);
  }

  bool pollersOnly() const { return state_.load(std::memory_order_relaxed) & kHandedOver; }

  // This thread keeps the set as a poller that takes its events between a job's items, from
  // `nowNs`; false when it keeps it already.
  bool keepSetBegin(std::int64_t nowNs) {
    if (tlsKeepsSet) return false;
    pollerBegin();
    tlsKeepsSet = true;
    tlsLastKeeperPollNs = nowNs;
    tlsLastLookNs = nowNs;
    tlsLookEvery = 1;
    tlsItemsSinceLook = 0;
    return true;
  }

  void keepSetEnd() {
    DCHECK(tlsKeepsSet);
    tlsKeepsSet = false;
    pollerEnd();
  }

  void pollerBegin() { state_.fetch_add(1, std::memory_order_acq_rel); }

  void pollerEnd() {
    const std::uint32_t previous = state_.fetch_sub(1, std::memory_order_acq_rel);
    DCHECK((previous & kPollerMask) > 0);  // an End for every Begin
    if ((previous & kPollerMask) != 1 || !(previous & kHandedOver)) return;
    // The last poller left a set the reactor had handed over: give it back, unless a new
    // poller has come meanwhile (it will, when it leaves).
    MutexLock lock(setMutex_);
    std::uint32_t expected = kHandedOver;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      watchDescriptorSet(true);
      armStallTimer(0);
    }
  }

private:
  static thread_local bool tlsKeepsSet;
  static thread_local std::int64_t tlsLastKeeperPollNs;
  // The keeper's looks at the clock between items: when, and after how many items the next.
  static thread_local std::int64_t tlsLastLookNs;
  static thread_local std::uint32_t tlsLookEvery;
  static thread_local std::uint32_t tlsItemsSinceLook;
  void deliver(std::uint64_t id, std::uint32_t events) {
    std::shared_ptr<FdClient> client;
    {
      MutexLock lock(m_);
      auto it = clients_.find(id);
      if (it != clients_.end()) client = it->second.lock();
    }
    if (client) client->fdReady(events);
  }

  const int epfd_;     // descriptor registrations
  const int outerFd_;  // what the reactor thread waits on: the timers and epfd_
  TimerTable processTimers_;
  TimerTable realTimers_;

  Mutex m_;
  std::uint64_t nextId_ GUARDED_BY(m_) = 5;  // below: the set's own descriptors
  std::unordered_map<std::uint64_t, std::weak_ptr<FdClient>> clients_ GUARDED_BY(m_);

  std::atomic<std::uint64_t> nextTimerId_{1};

  // Threads polling epfd_ (low bits), and whether the reactor has stopped watching epfd_ for
  // them (set only by a reactor thread, after epfd_ fired; cleared by whoever watches again).
  static constexpr std::uint32_t kHandedOver = 1u << 31;
  static constexpr std::uint32_t kPollerMask = kHandedOver - 1;
  std::atomic<std::uint32_t> state_{0};
  Mutex setMutex_;                         // watching the set and the hand-over flag change together
  std::atomic<std::uint64_t> pollGen_{0};  // polls of epfd_ by pollers
  std::atomic<std::uint64_t> stalledAtGen_{~std::uint64_t{0}};
  std::atomic<int> setSleepers_{0};  // pollers waiting on epfd_ for an event
  Mutex stallMutex_;
  std::uint64_t stallSinceGen_ GUARDED_BY(stallMutex_) = ~std::uint64_t{0};  // pollGen_ when the stall began
  std::int64_t stallSinceNs_ GUARDED_BY(stallMutex_) = 0;
  const int stallFd_;                             // fires when pollers stop polling
  const int wakeFollowersFd_;                     // readable: followers asleep on the set leave
  std::atomic<bool> wakeWritten_{false};          // wakeFollowersFd_ may be readable (set under setMutex_)
  std::atomic<std::int64_t> stallDeadlineNs_{0};  // what stallFd_ is armed for (0: disarmed)
  // Reactor threads in (or about to enter) their wait.
  std::atomic<int> waiting_{0};
};

thread_local bool Reactor::tlsKeepsSet = false;
thread_local std::int64_t Reactor::tlsLastKeeperPollNs = 0;
thread_local std::int64_t Reactor::tlsLastLookNs = 0;
thread_local std::uint32_t Reactor::tlsLookEvery = 1;
thread_local std::uint32_t Reactor::tlsItemsSinceLook = 0;

Reactor& reactor() {
  static Reactor* r = new Reactor();
  return *r;
}

}  // namespace

std::uint64_t reactorNewId() { return reactor().newId(); }
bool reactorAdd(int fd, std::uint64_t id, std::uint32_t events, std::weak_ptr<FdClient> client) {
  return reactor().add(fd, id, events, std::move(client));
}
void reactorRearm(int fd, std::uint64_t id, std::uint32_t events, bool edge) { reactor().rearm(fd, id, events, edge); }
void reactorRemove(int fd, std::uint64_t id) { reactor().remove(fd, id); }
bool reactorPollOnce() { return reactor().pollOnce(); }
void reactorPollerBegin() { reactor().pollerBegin(); }
void reactorPollerEnd() { reactor().pollerEnd(); }
bool reactorPollersOnly() { return reactor().pollersOnly(); }
void reactorPollBetweenItems() { reactor().pollBetweenItems(); }
bool reactorKeepSetBegin() { return reactor().keepSetBegin(reactorNowNs()); }
void reactorKeepSetEnd() { reactor().keepSetEnd(); }

std::uint64_t timerAdd(Clock::time_point deadline, Clock::duration interval, TimerCallback cb, bool transient) {
  return reactor().timerAdd(TimerClock::Process, deadline, interval, std::move(cb), transient);
}
std::uint64_t realTimerAdd(std::chrono::steady_clock::time_point deadline, Clock::duration interval, TimerCallback cb) {
  return reactor().timerAdd(TimerClock::Real, deadline, interval, std::move(cb), false);
}
void timerReset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval) {
  reactor().timerReset(id, deadline, interval);
}
void timerRemove(std::uint64_t id) { reactor().timerRemove(id); }
void timersFireDue(Clock::time_point now) { reactor().fireDue(now); }
void timersFireDueThen(Clock::time_point deadline, const std::function<void()>& late) {
  reactor().fireDueThen(deadline, late);
}
void timersClockChanged() { reactor().clockChanged(); }

}  // namespace dispatch::detail
