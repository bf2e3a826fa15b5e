// The reactor: one thread that waits on an epoll instance for descriptor readiness and for
// the earliest dispatch timer (a timerfd on the kernel's monotonic clock), and the table of
// timers itself.
//
// The reactor only watches. Descriptors are registered one-shot: after an event the client
// decides when to watch again, so a source never fires while its handler is pending. Timer
// callbacks and descriptor clients are called on the reactor thread with no reactor lock
// held; they must only hand work to queues. With the manual clock installed the timerfd is
// disarmed and Clock::advance fires what falls due instead.

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "dispatch/Internal.h"
#include "dispatch/Source.h"

namespace dispatch::detail {
namespace {

constexpr std::uint64_t kTimerFdId = 1;

struct TimerEntry {
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration interval = Source::kNoRepeat;
  std::shared_ptr<TimerCallback> cb;
  std::multimap<Clock::time_point, std::uint64_t>::iterator pos;
  bool scheduled = false;
  bool transient = false;  // forgotten once fired (dispatch::after)
};

class Reactor {
public:
  Reactor() {
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epfd_ < 0 || timerFd_ < 0) {
      std::fprintf(stderr, "dispatch: cannot create the reactor: %s\n", std::strerror(errno));
      std::abort();
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTimerFdId;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, timerFd_, &ev);
    std::thread([this] { run(); }).detach();
  }

  std::uint64_t newId() {
    std::lock_guard lock(m_);
    return nextId_++;
  }

  bool add(int fd, std::uint64_t id, std::uint32_t events, std::weak_ptr<FdClient> client) {
    std::lock_guard lock(m_);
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

  void rearm(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
  }

  void remove(int fd, std::uint64_t id) {
    std::lock_guard lock(m_);
    clients_.erase(id);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  }

  // ---- timers ----

  std::uint64_t timerAdd(Clock::time_point deadline, Clock::duration interval, TimerCallback cb, bool transient) {
    std::lock_guard lock(tm_);
    std::uint64_t id = nextTimerId_++;
    auto& e = timers_[id];
    e.transient = transient;
    e.cb = std::make_shared<TimerCallback>(std::move(cb));
    scheduleLocked(id, e, deadline, interval);
    armLocked();
    return id;
  }

  void timerReset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval) {
    std::lock_guard lock(tm_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    scheduleLocked(id, it->second, deadline, interval);
    armLocked();
  }

  void timerRemove(std::uint64_t id) {
    std::lock_guard lock(tm_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    if (it->second.scheduled) byDeadline_.erase(it->second.pos);
    timers_.erase(it);
    armLocked();
  }

  void fireDue(Clock::time_point now, bool timerFdExpired = false) {
    std::vector<std::pair<std::shared_ptr<TimerCallback>, std::uint64_t>> due;
    {
      std::lock_guard lock(tm_);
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
        reportException("timer", std::current_exception());
      }
    }
  }

  void clockChanged() {
    std::lock_guard lock(tm_);
    armLocked(true);
  }

private:
  void scheduleLocked(std::uint64_t id, TimerEntry& e, Clock::time_point deadline, Clock::duration interval) {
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
  void armLocked(bool force = false) {
    itimerspec spec{};
    auto earliest = byDeadline_.empty() || Clock::isManual() ? Clock::time_point::max() : byDeadline_.begin()->first;
    if (!force && earliest >= armedFor_) return;
    armedFor_ = earliest;
    if (earliest != Clock::time_point::max()) {
      auto delay = earliest - Clock::now();
      auto when = std::chrono::steady_clock::now().time_since_epoch() +
                  (delay > Clock::duration::zero() ? delay : Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when).count();
      if (ns <= 0) ns = 1;
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    }
    ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::fprintf(stderr, "dispatch: epoll_wait failed: %s\n", std::strerror(errno));
        continue;
      }
      for (int i = 0; i < n; ++i) {
        std::uint64_t id = events[i].data.u64;
        if (id == kTimerFdId) {
          std::uint64_t expirations;
          while (::read(timerFd_, &expirations, sizeof expirations) > 0) {
          }
          if (!Clock::isManual()) fireDue(Clock::now(), true);
          continue;
        }
        std::shared_ptr<FdClient> client;
        {
          std::lock_guard lock(m_);
          auto it = clients_.find(id);
          if (it != clients_.end()) client = it->second.lock();
        }
        if (client) client->fdReady(events[i].events);
      }
    }
  }

  int epfd_ = -1;
  int timerFd_ = -1;

  std::mutex m_;
  std::uint64_t nextId_ = 2;
  std::unordered_map<std::uint64_t, std::weak_ptr<FdClient>> clients_;

  std::mutex tm_;
  std::uint64_t nextTimerId_ = 1;
  std::unordered_map<std::uint64_t, TimerEntry> timers_;
  std::multimap<Clock::time_point, std::uint64_t> byDeadline_;
  Clock::time_point armedFor_ = Clock::time_point::max();  // max: disarmed
};

Reactor& reactor() {
  static Reactor* r = new Reactor();
  return *r;
}

}  // namespace

std::uint64_t reactorNewId() { return reactor().newId(); }
bool reactorAdd(int fd, std::uint64_t id, std::uint32_t events, std::weak_ptr<FdClient> client) {
  return reactor().add(fd, id, events, std::move(client));
}
void reactorRearm(int fd, std::uint64_t id, std::uint32_t events) { reactor().rearm(fd, id, events); }
void reactorRemove(int fd, std::uint64_t id) { reactor().remove(fd, id); }

std::uint64_t timerAdd(Clock::time_point deadline, Clock::duration interval, TimerCallback cb, bool transient) {
  return reactor().timerAdd(deadline, interval, std::move(cb), transient);
}
void timerReset(std::uint64_t id, Clock::time_point deadline, Clock::duration interval) {
  reactor().timerReset(id, deadline, interval);
}
void timerRemove(std::uint64_t id) { reactor().timerRemove(id); }
void timersFireDue(Clock::time_point now) { reactor().fireDue(now); }
void timersClockChanged() { reactor().clockChanged(); }

}  // namespace dispatch::detail
