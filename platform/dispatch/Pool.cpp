// The shared worker pool behind the global queues.
//
// Jobs wait in one FIFO per quality-of-service class; a free worker takes the oldest job of
// the highest non-empty class. The pool keeps about as many workers running as the process
// may use: it wakes an idle worker when a job arrives, or starts one when none is idle; and a
// job arriving while every running worker is busy with work of a lower class gets a worker of
// its own, so timers and user-initiated work do not wait behind background batches. The
// number of threads is bounded; workers beyond the core count leave after a while without
// work, and the others sleep without a deadline. The pool is never destroyed: detached
// workers may outlive static destructors.
//
// Jobs may block anywhere: in a dispatch wait, on a lock or condition of their own, in a
// file lock, SQLite's busy wait, a sleep or a read. A worker that blocks must not hold a
// core's share of the pool, or two such jobs on a two-core machine stop every other job,
// timer and source handler, and an operation queue runs fewer operations than its width.
// Workers in a dispatch wait (BlockingScope) say so. For every other way, a watcher thread
// looks at the workers every few milliseconds while jobs wait for one (and sleeps with the
// pool otherwise): a worker that has taken no job nor group of a drain's items since the last
// look and is not running on a processor (the kernel's state of the thread) counts as
// stalled, and so does one that has taken none for kLongJobLooks looks while the pool took
// no job at all (a long computation, or a wait that spins; no more of these than the pool's
// core count at a time, since a worker lent for a computation only shares the cores with it).
// A stalled worker counts as blocked: another is woken or started in its place, up to the
// thread cap, and it counts as running again once its job ends; the extra workers then leave
// after a while without work.
//
// Idle workers wait each on a slot of their own, and a job wakes the one that went idle
// last: its processor is likely still awake and its caches warm, where waking the longest
// idle one (what a shared condition variable does) moves every job to a cold worker.
//
// While jobs arrive as a stream (a socket's events, hops between queues), a worker that runs
// out of jobs spins a few microseconds before it sleeps, and a job that arrives
// meanwhile is left to it: a hand-off then costs no futex wake and no wake-up latency. At
// most one or two workers spin at a time, each only once per job it ran, so a quiet process
// goes to sleep at once. A spinning worker also takes descriptor events from the reactor's
// set, and for as long as it keeps doing so the reactor thread leaves them to it.
//
// A job whose last act submits more work (asyncAsLastAct) leaves that work to its own
// worker, which takes it as soon as the job has ended, instead of waking another worker for
// it: one wake-up fewer per hop. The work waits in the FIFO all the same, where any awake
// worker may take it; should the job go on after all (a serial queue's drain with more
// items, a wait in dispatch), a worker is woken for it then.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "dispatch/Check.h"
#include "dispatch/Internal.h"
#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Tuning.h"

namespace dispatch::detail {
namespace {

thread_local bool tlsIsWorker = false;
// Set while the worker runs a job taken from the pool.
thread_local bool tlsRunningJob = false;
// The next submit comes from a job's last act (asyncAsLastAct).
thread_local bool tlsLastActSubmit = false;
// This worker left a job it submitted unannounced, to take it itself when its job ends; it
// owes a wake-up should its job go on after all (releaseHandOff).
thread_local bool tlsHandOffOwed = false;
thread_local std::size_t tlsHandOffClass = 0;  // the class of the job it left for itself
// Where the next job this thread submits is kept instead (PoolJobKeeper), while empty.
thread_local KeptPoolJob* tlsKeepNextJob = nullptr;
// Submits this thread made without reading the clock (Pool::submit).
thread_local std::uint32_t tlsUntimedSubmits = 0;

constexpr std::size_t kClasses = 5;

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::size_t classIndex(QoS qos) {
  auto i = static_cast<std::size_t>(qos);
  return i >= kClasses ? static_cast<std::size_t>(QoS::Default) : i;
}

struct Job {
  Job(QueueImpl* f, Task&& t) : frame(f), fn(std::move(t)) {}
  QueueImpl* frame;  // root queue to run it as an item of (immortal); first, as Item's fields
  Task fn;
};

// A worker's record, where it waits when idle and what the watcher knows of it. Records
// outlive their workers (a leaving worker hands its record to the next one), so a waker or
// the watcher that let go of the pool's lock may still touch one. Fields but `progress` are
// guarded by the pool's mutex.
struct Slot {
  CondVar cv;
  bool woken = false;
  pid_t tid = 0;
  // Running a job taken from the pool: set under the pool's lock, cleared by the worker as
  // the job ends, before it takes the lock again (a wait for the lock is no stall).
  std::atomic<bool> onJob{false};
  bool stalled = false;  // counted in stalled_ (the watcher found it stuck in its job)
  bool longJob = false;  // stalled on its processor (counted in longJobs_ as well)
  int blockDepth = 0;    // nested dispatch waits (BlockingScope); counted once in blocked_
  // Jobs and drain groups taken, bumped by the worker itself (noteWorkerProgress); never
  // reset, so a record handed to the next worker never looks as it did at the watcher's last
  // look.
  std::atomic<std::uint64_t> progress{0};
  std::uint64_t seenProgress = 0;  // at the watcher's last look
  unsigned sameLooks = 0;          // looks in a row that found no progress
};

thread_local Slot* tlsSlot = nullptr;

// The scheduler's state of one of this process's threads ('R' running or runnable, 'S'
// sleeping, 'D' in an uninterruptible wait...), or 0 when it cannot be read.
char threadState(pid_t tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[512];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return 0;
  // "tid (name) S ...": the name may hold anything, so the state follows its last ')'.
  const std::string_view line(buf, static_cast<std::size_t>(n));
  const std::size_t close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

class Pool {
public:
  Pool() {
    // The cores this process may run on, not the machine's: more running workers than that
    // only take turns on the same cores.
    const unsigned cores = usableCores();
    target_ = cores < 2 ? 2 : cores;
    max_ = target_ * 4 < 64 ? 64 : target_ * 4;
    maxSpinners_ = !schedulingAids() ? 0 : cores >= 4 ? 2 : 1;
  }

  void submit(QoS qos, QueueImpl* frame, Task&& fn) {
    const bool lastAct = std::exchange(tlsLastActSubmit, false);
    std::size_t c = classIndex(qos);
    // The clock costs a submit about as much as the rest of it (a virtual machine's clock):
    // while jobs wait no worker is about to decide whether to spin, and a stream of them is
    // told by every 32nd submit of a thread (kPoolStreamGapNs is far longer than 32 submits).
    const bool timed = pendingHint_.load(std::memory_order_relaxed) == 0 || (++tlsUntimedSubmits & 31) == 0;
    const std::int64_t now = timed ? monotonicNs() : 0;
    // A worker's next job is often its own submit's (a hop between queues): only another
    // thread's processor says whether a spinner would wait for a thread that cannot run.
    const int cpu = tlsIsWorker ? -1 : currentProcessor();
    MutexLock lock(m_);
    jobs_[c].emplace_back(frame, std::move(fn));
    ++pending_;
    pendingHint_.store(pending_, std::memory_order_release);
    if (timed) {
      previousSubmitNs_.store(lastSubmitNs_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      lastSubmitNs_.store(now, std::memory_order_relaxed);
    }
    lastSubmitCpu_.store(cpu, std::memory_order_relaxed);
    // A spinning worker not yet counted on for a job takes this one.
    if (spinners_ > promised_) {
      ++promised_;
      return;
    }
    // Wake (or start) a worker only when it would take the job: waking one that must
    // decline it would only cost the running workers the lock. The job waits for a running
    // worker then, and the watcher sees that it gets one should they all be stuck.
    if (running() >= target_ && !lowerClassRunning(c)) {
      watchLocked();
      return;
    }
    // The submitting worker is about to end its job and look for the next one: this one.
    // Should the job block on its way out after all, the watcher lends a worker for it.
    if (lastAct && tlsRunningJob && !tlsHandOffOwed && schedulingAids()) {
      tlsHandOffOwed = true;
      tlsHandOffClass = c;
      watchLocked();
      return;
    }
    // One worker on its way to the jobs at a time: it wakes the next as it takes one and
    // others still wait, so a burst of small jobs wakes workers only as fast as they come.
    if (signalled_ > 0) return;
    if (Slot* slot = wakeOrSpawnLocked()) {
      lock.unlock();
      slot->cv.notifyOne();
    }
  }

  // Whether any job waits for a worker (a hint: read without the lock).
  bool hasWaitingJobs() const { return pendingHint_.load(std::memory_order_acquire) > 0; }

  // The calling worker's job goes on after leaving a job for itself (a drain's next item):
  // the job gets the wake-up submit() would have given it.
  void releaseHandOff() {
    if (!std::exchange(tlsHandOffOwed, false)) return;
    MutexLock lock(m_);
    if (pending_ == 0) return;
    if (spinners_ > promised_) {
      ++promised_;
      return;
    }
    if (running() >= target_ && !lowerClassRunning(tlsHandOffClass)) {
      watchLocked();
      return;
    }
    if (Slot* slot = wakeOrSpawnLocked()) {
      lock.unlock();
      slot->cv.notifyOne();
    }
  }

  // A worker that blocks leaves room for one more running worker: if jobs wait, one of
  // them gets it now rather than when an idle worker's wait times out.
  void blockBegin() {
    // The wake-up below also serves a job this worker left for itself, as submit() would have.
    const bool owed = std::exchange(tlsHandOffOwed, false);
    Slot* self = tlsSlot;
    MutexLock lock(m_);
    if (self->blockDepth++ > 0) return;
    if (self->stalled) {
      unstallLocked(self);
    }
    ++blocked_;
    checkInvariantsLocked();
    if (pending_ > 0 && (running() < target_ || (owed && lowerClassRunning(tlsHandOffClass)))) {
      if (Slot* slot = wakeOrSpawnLocked()) {
        lock.unlock();
        slot->cv.notifyOne();
      }
    }
  }

  void blockEnd() {
    Slot* self = tlsSlot;
    MutexLock lock(m_);
    if (--self->blockDepth == 0) --blocked_;
    checkInvariantsLocked();
  }

private:
  // Workers that are neither idle, nor blocked in a wait, nor stalled. Woken workers count as
  // running.
  std::size_t running() const REQUIRES(m_) { return threads_ - blocked_ - stalled_ - (idle_ - signalled_); }

  // What the comments of the fields say, checked in debug builds.
  void checkInvariantsLocked() const REQUIRES(m_) {
    DCHECK(promised_ <= spinners_);
    DCHECK(spinners_ <= maxSpinners_);
    DCHECK(signalled_ <= idle_);
    DCHECK(idle_ == sleepers_.size() + signalled_);
    DCHECK(blocked_ + stalled_ + idle_ <= threads_);
    DCHECK(longJobs_ <= stalled_ && longJobs_ <= target_);
    DCHECK(threads_ <= max_);
    DCHECK(workers_.size() <= threads_);
    DCHECK(pendingHint_.load(std::memory_order_relaxed) == pending_);
#if DCHECK_IS_ON()
    std::size_t queued = 0;
    for (const auto& fifo : jobs_) queued += fifo.size();
    DCHECK(queued == pending_);
#endif
  }

  // Jobs wait for a running worker: the watcher looks at the workers from now on, until none
  // waits.
  void watchLocked() REQUIRES(m_) {
    if (watching_) return;
    watching_ = true;
    if (!watcherStarted_) {
      watcherStarted_ = true;
      startThread("dispatch", [this] { watch(); });
    } else {
      watcherCv_.notifyOne();
    }
  }

  struct Look {
    Slot* slot;
    std::uint64_t progress;
    pid_t tid;
    bool longJob;  // stuck for kLongJobLooks looks while the pool took no job
    bool stuck;
  };

  void watch() {
    ::pthread_setname_np(::pthread_self(), "dispatch.watch");
    adoptProcessAffinity();
    blockSigpipeOnThisThread();
    std::vector<Look> looks;
    std::vector<Slot*> wake;
    MutexLock lock(m_);
    for (;;) {
      watcherCv_.wait(lock, [this]() REQUIRES(m_) { return watching_; });
      (void)watcherCv_.waitFor(lock, kWatchEvery);
      if (pending_ == 0) {
        // Back to sleep with the pool until jobs wait again.
        watching_ = false;
        stillLooks_ = 0;
        for (Slot* w : workers_) w->sameLooks = 0;
        continue;
      }
      collectLooksLocked(looks);
      if (!looks.empty()) {
        // The kernel's word on each, read without the lock.
        lock.unlock();
        for (Look& l : looks) {
          if (l.stuck) continue;
          const char state = threadState(l.tid);
          l.stuck = state != 0 && state != 'R';
        }
        lock.lock();
      }
      stallAndWakeLocked(looks, wake);
      if (wake.empty()) continue;
      lock.unlock();
      for (Slot* slot : wake) slot->cv.notifyOne();
      lock.lock();
    }
  }

  // One look at the workers: those that made no progress since the last look, in their job.
  void collectLooksLocked(std::vector<Look>& looks) REQUIRES(m_) {
    if (jobsTaken_ != seenJobsTaken_) {
      seenJobsTaken_ = jobsTaken_;
      stillLooks_ = 0;
    } else {
      ++stillLooks_;
    }
    looks.clear();
    for (Slot* w : workers_) {
      const std::uint64_t progress = w->progress.load(std::memory_order_relaxed);
      if (!w->onJob.load(std::memory_order_relaxed) || w->blockDepth > 0 || w->stalled || progress != w->seenProgress) {
        w->seenProgress = progress;
        w->sameLooks = 0;
        continue;
      }
      // One look without progress may be a moment's wait (for a lock, a page); two are not.
      if (++w->sameLooks < kStuckLooks) continue;
      const bool longJob = w->sameLooks >= kLongJobLooks && stillLooks_ >= kLongJobLooks;
      looks.push_back({w, progress, w->tid, longJob, longJob});
    }
  }

  // Those still stuck count as stalled, and the jobs that wait get the room they leave: the
  // workers to notify go to `wake`.
  void stallAndWakeLocked(const std::vector<Look>& looks, std::vector<Slot*>& wake) REQUIRES(m_) {
    for (const Look& l : looks) {
      Slot* w = l.slot;
      if (!l.stuck || !w->onJob.load(std::memory_order_relaxed) || w->blockDepth > 0 || w->stalled ||
          w->progress.load(std::memory_order_relaxed) != l.progress)
        continue;
      // A computation is lent a worker at most once every kLongJobLooks looks: a flood of
      // long jobs grows the pool slowly, not at every look.
      // Nor more of them than the cores: workers lent for computations only share the cores
      // with them, so a backlog of computations would otherwise grow the pool at every turn.
      if (l.longJob) {
        if (stillLooks_ < kLongJobLooks || longJobs_ >= target_) continue;
        stillLooks_ = 0;
        w->longJob = true;
        ++longJobs_;
      }
      w->stalled = true;
      ++stalled_;
    }
    checkInvariantsLocked();
    // As many workers as jobs wait for, within the room the running ones leave.
    wake.clear();
    std::size_t want = pending_ > signalled_ ? pending_ - signalled_ : 0;
    while (want > 0 && running() < target_) {
      --want;
      if (Slot* slot = wakeOrSpawnLocked()) {
        wake.push_back(slot);
      } else if (threads_ >= max_) {
        break;
      }
    }
  }

  void unstallLocked(Slot* w) REQUIRES(m_) {
    w->stalled = false;
    --stalled_;
    if (std::exchange(w->longJob, false)) --longJobs_;
  }

  bool lowerClassRunning(std::size_t c) const REQUIRES(m_) {
    for (std::size_t lower = c + 1; lower < kClasses; ++lower) {
      if (runningByClass_[lower] > 0) return true;
    }
    return false;
  }

  // The idle worker that went idle last takes the next job (its slot: the caller notifies
  // it after letting go of the lock); without one, a new worker starts.
  Slot* wakeOrSpawnLocked() REQUIRES(m_) {
    if (!sleepers_.empty()) {
      Slot* slot = sleepers_.back();
      sleepers_.pop_back();
      slot->woken = true;
      ++signalled_;
      return slot;
    }
    spawnLocked();
    return nullptr;
  }

  // Jobs that submit() left to a worker on its way, once it has taken its own: they get what
  // submit() would have given them, a worker started if none is idle, one beyond the core
  // count for work that outranks something running, and the watcher should none have room.
  Slot* wakeForLeftJobsLocked() REQUIRES(m_) {
    std::size_t c = 0;
    while (jobs_[c].empty()) ++c;
    if (running() >= target_ && !lowerClassRunning(c)) {
      watchLocked();
      return nullptr;
    }
    return wakeOrSpawnLocked();
  }

  void spawnLocked() REQUIRES(m_) {
    if (threads_ >= max_) {
      // The job waits for a worker to come back (and the watcher for one to stall).
      watchLocked();
      return;
    }
    ++threads_;
    startThread("dispatch", [this] { run(); });
  }

  void run() {
    tlsIsWorker = true;
    ::pthread_setname_np(::pthread_self(), "dispatch.worker");
    adoptProcessAffinity();
    blockSigpipeOnThisThread();
    const pid_t tid = ::gettid();
    MutexLock lock(m_);
    Slot* slot;
    if (spareSlots_.empty()) {
      slot = new Slot();
    } else {
      slot = spareSlots_.back();
      spareSlots_.pop_back();
    }
    slot->tid = tid;
    slot->sameLooks = 0;
    workers_.push_back(slot);
    tlsSlot = slot;
    tlsWorkerProgress = &slot->progress;
    bool timedOut = false;
    bool ranJob = false;
    // Polling the reactor's descriptors: from the first spin of a stream until the worker
    // sleeps or takes a job it did not spin for (the stream has turned into a backlog).
    bool polling = false;
    bool spun = false;
    for (;;) {
      std::size_t c = 0;
      while (c < kClasses && jobs_[c].empty()) ++c;
      // A worker beyond the core count only serves work that outranks something running;
      // otherwise it would turn into one more worker of the lower class.
      if (c < kClasses && (running() <= target_ || lowerClassRunning(c))) {
        Job job = std::move(jobs_[c].front());
        jobs_[c].pop_front();
        --pending_;
        pendingHint_.store(pending_, std::memory_order_relaxed);
        ++runningByClass_[c];
        ++jobsTaken_;
        slot->onJob.store(true, std::memory_order_relaxed);
        noteWorkerProgress();
        Slot* next = nullptr;
        if (pending_ > 0 && signalled_ == 0 && spinners_ <= promised_) next = wakeForLeftJobsLocked();
        lock.unlock();
        if (next) next->cv.notifyOne();
        if (polling && !spun) {
          polling = false;
          reactorPollerEnd();
        }
        spun = false;
        tlsRunningJob = true;
        {
          FrameScope frame(job.frame, false);
          runItem(job.fn, job.frame);
        }
        job.fn = nullptr;  // captured state goes before the lock is retaken
        tlsRunningJob = false;
        tlsHandOffOwed = false;  // what it left for itself is in jobs_, looked at next
        slot->onJob.store(false, std::memory_order_relaxed);
        lock.lock();
        --runningByClass_[c];
        if (slot->stalled) {
          unstallLocked(slot);
        }
        checkInvariantsLocked();
        timedOut = false;
        ranJob = true;
        continue;
      }
      // Woken for a job that a worker back from a wait now counts against: the job is left to
      // the running workers, and the watcher sees that it gets one should they all be stuck.
      if (c < kClasses) watchLocked();
      std::chrono::nanoseconds budget{0};
      if (ranJob && c == kClasses && spinners_ < maxSpinners_ && inStream() &&
          !onProcessor(lastSubmitCpu_.load(std::memory_order_relaxed)) && (budget = spin_.take()).count() > 0) {
        ranJob = false;
        ++spinners_;
        lock.unlock();
        if (!polling) {
          polling = true;
          reactorPollerBegin();
        }
        spinForJob(budget);
        spun = true;
        lock.lock();
        --spinners_;
        // A job left to a spinner is this one's to look for now, taken or not.
        if (promised_ > 0) --promised_;
        continue;
      }
      ranJob = false;
      spun = false;
      if (polling) {
        polling = false;
        lock.unlock();
        reactorPollerEnd();
        lock.lock();
        continue;
      }
      // A worker beyond the core count leaves once it has had nothing to do for a while,
      // unless it stands in for one that is still blocked.
      if (timedOut && threads_ - blocked_ - stalled_ > target_) {
        --threads_;
        std::erase(workers_, slot);
        spareSlots_.push_back(slot);
        // The thread's own destructors still run after this and may wait in dispatch: as
        // any other thread's, from now on.
        tlsIsWorker = false;
        tlsSlot = nullptr;
        tlsWorkerProgress = nullptr;
        return;
      }
      ++idle_;
      slot->woken = false;
      sleepers_.push_back(slot);
      // Only a worker beyond the core count has a reason to wake without a job (to leave):
      // the others sleep until one arrives, so that a process at rest is not woken by its
      // pool every few seconds.
      if (threads_ > target_) {
        const auto deadline = std::chrono::steady_clock::now() + kSpareWorkerLeavesAfter;
        timedOut = !slot->cv.waitUntil(lock, deadline, [slot] { return slot->woken; });
      } else {
        slot->cv.wait(lock, [slot] { return slot->woken; });
        timedOut = false;
      }
      --idle_;
      if (slot->woken) {
        --signalled_;
      } else {
        std::erase(sleepers_, slot);
      }
    }
  }

  bool inStream() const {
    const std::int64_t now = monotonicNs();
    return now - previousSubmitNs_.load(std::memory_order_relaxed) <= 2 * kPoolStreamGapNs &&
           now - lastSubmitNs_.load(std::memory_order_relaxed) <= kPoolStreamGapNs;
  }

  // Looks for a job without the lock for `budget` (spinners_ counts the caller). A job
  // submitted meanwhile is left to it (promised_); it takes the lock again either way and
  // looks at the jobs.
  void spinForJob(std::chrono::nanoseconds budget) {
    auto looked = std::chrono::steady_clock::now();
    const auto until = looked + budget;
    for (;;) {
      for (int i = 0; i < 32; ++i) {
        if (pendingHint_.load(std::memory_order_acquire) > 0) {
          spin_.spun(budget, true);
          return;
        }
        cpuRelax();
      }
      // A spin that lost its processor between two looks at the clock gives up, and so do the
      // spins after it (an event's delivery below is not counted as such a gap).
      const auto now = std::chrono::steady_clock::now();
      if (now - looked >= kSpinDescheduled) {
        spin_.preempted();
        return;
      }
      if (now >= until) {
        spin_.spun(budget, pendingHint_.load(std::memory_order_acquire) > 0);
        return;
      }
      // The next job is often a descriptor's event: taking it here saves the reactor's
      // hand-off, and the job it posts is left to this worker.
      looked = reactorPollOnce() ? std::chrono::steady_clock::now() : now;
    }
  }

  Mutex m_;
  std::vector<Slot*> sleepers_ GUARDED_BY(m_);    // idle workers not yet woken, the latest last
  std::vector<Slot*> spareSlots_ GUARDED_BY(m_);  // of workers that left
  std::array<Fifo<Job>, kClasses> jobs_ GUARDED_BY(m_);
  std::array<std::size_t, kClasses> runningByClass_ GUARDED_BY(m_){};
  std::size_t pending_ GUARDED_BY(m_) = 0;
  std::size_t threads_ GUARDED_BY(m_) = 0;
  std::size_t idle_ GUARDED_BY(m_) = 0;
  std::size_t signalled_ GUARDED_BY(m_) = 0;   // idle workers woken for a job, not yet running it
  std::size_t blocked_ GUARDED_BY(m_) = 0;     // workers in a dispatch wait
  std::size_t stalled_ GUARDED_BY(m_) = 0;     // workers the watcher found stuck in their job
  std::vector<Slot*> workers_ GUARDED_BY(m_);  // of the workers there are now
  std::uint64_t jobsTaken_ GUARDED_BY(m_) = 0;
  // The watcher: looking while jobs wait, and what it saw at its last look.
  CondVar watcherCv_;
  bool watching_ GUARDED_BY(m_) = false;
  bool watcherStarted_ GUARDED_BY(m_) = false;
  std::uint64_t seenJobsTaken_ GUARDED_BY(m_) = 0;
  unsigned stillLooks_ GUARDED_BY(m_) = 0;   // looks in a row that found no job taken
  std::size_t longJobs_ GUARDED_BY(m_) = 0;  // stalled workers that kept their processor
  std::size_t spinners_ GUARDED_BY(m_) = 0;  // workers spinning for the next job
  std::size_t promised_ GUARDED_BY(m_) = 0;  // jobs left to spinners (never more than spinners_)
  std::atomic<std::size_t> pendingHint_{0};  // pending_, for spinners (written under m_)
  std::atomic<std::int64_t> lastSubmitNs_{0}, previousSubmitNs_{0};
  std::atomic<int> lastSubmitCpu_{-1};  // of the last job's submitter, unless a worker
  SpinBudget spin_{kPoolSpinFor};
  std::size_t maxSpinners_ = 1;
  std::size_t target_;
  std::size_t max_;
};

Pool& pool() {
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void adoptProcessAffinity() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(::getpid(), sizeof set, &set) == 0) (void)::sched_setaffinity(0, sizeof set, &set);
}

bool schedulingAids() noexcept {
  static const bool on = [] {
    const char* plain = std::getenv("DISPATCH_PLAIN_SCHEDULING");
    return !plain || !*plain || std::string_view(plain) == "0";
  }();
  return on;
}

void poolSubmit(QoS qos, QueueImpl* frame, Task&& job) {
  if (KeptPoolJob* keep = tlsKeepNextJob; keep && !*keep) {
    *keep = KeptPoolJob{std::move(job), frame, qos};
    return;
  }
  pool().submit(qos, frame, std::move(job));
}

void KeptPoolJob::runHere() {
  {
    FrameScope scope(frame, false);
    runItem(fn, frame);
  }
  fn = nullptr;
}

void KeptPoolJob::submit() { pool().submit(qos, frame, std::move(fn)); }

PoolJobKeeper::PoolJobKeeper(KeptPoolJob& into) : saved_(std::exchange(tlsKeepNextJob, &into)) {}
PoolJobKeeper::~PoolJobKeeper() { tlsKeepNextJob = saved_; }

int currentProcessor() noexcept { return ::sched_getcpu(); }

// asyncAsLastAct's side (declared in Queue.cpp).
bool poolWorkerRunningJob() { return tlsRunningJob; }
bool poolHasWaitingJobs() { return pool().hasWaitingJobs(); }
void poolNextSubmitIsLastAct(bool lastAct) { tlsLastActSubmit = lastAct; }
bool poolHandOffOwed() { return tlsHandOffOwed; }
void poolReleaseHandOff() { pool().releaseHandOff(); }

BlockingScope::BlockingScope() : active_(tlsSlot != nullptr) {
  if (active_) pool().blockBegin();
}

BlockingScope::~BlockingScope() {
  if (active_) pool().blockEnd();
}

}  // namespace dispatch::detail
