#include "ns/RunLoop.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "dispatch/Mutex.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"
#include "ns/Timer.h"

// Every run loop attaches one GSource of its own to its GLib context. That source carries
// all of the loop's own work: performed closures (FIFO, under Impl::mutex), the loop's
// timers (scheduled on the process clock, under Impl::mutex; each timer guards its own
// state and is never locked while it holds Impl::mutex... the other way round only), and,
// for the main loop, the main dispatch queue. Its prepare() tells GLib how long it may
// sleep: until the next timer on the real clock, never for timers on the manual clock
// (advancing the clock wakes every loop through the clock subscription), and at most a few
// milliseconds inside runUntil(), whose predicate may change without any wake-up.
//
// The run stack (mode and limit of each nested run) is only touched on the loop's thread,
// but currentMode() reads it from anywhere, so it is under the mutex too.

namespace ns {

namespace {

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

constexpr gint kPredicatePollMs = 5;

struct Waiter {
  bool done = false;
  bool ran = false;
};

struct LoopSource {
  GSource base;
  RunLoop::Impl* impl;
};

// Live loops, woken on every change of the process clock.
dispatch::Mutex& liveLoopsMutex() {
  static auto* m = new dispatch::Mutex;
  return *m;
}
std::vector<RunLoop::Impl*>& liveLoops() {
  static auto* r = new std::vector<RunLoop::Impl*>;
  return *r;
}

}  // namespace

struct RunLoop::Impl {
  GMainContext* context = nullptr;
  GSource* source = nullptr;
  bool isMain = false;
  std::atomic<pid_t> tid{0};

  struct Work {
    std::function<void()> fn;
    std::shared_ptr<Waiter> waiter;
  };
  struct Run {
    RunLoopMode mode;
    Clock::time_point limit;
    bool polls;
  };

  mutable dispatch::Mutex mutex;
  dispatch::CondVar waiterCondition;
  // Guarded by mutex: work, timers, runs, ended, and the waiters' flags.
  std::deque<Work> work GUARDED_BY(mutex);
  std::vector<std::shared_ptr<Timer>> timers GUARDED_BY(mutex);
  std::vector<Run> runs GUARDED_BY(mutex);
  bool ended GUARDED_BY(mutex) = false;

  std::atomic<bool> stopRequested{false};
  // Set when a drain ran nothing although work is pending: we are nested inside a
  // main-queue item (in one of our runs, or in a plain GLib loop that item spins), and
  // reporting the pending work as ready would only spin. Cleared when the drain that runs
  // that item returns, and when a run ends, so the outer level drains again.
  std::atomic<bool> mainStalled{false};
  // Loop thread only.
  bool inputHandled = false;
  bool ownDispatch = false;
  // When the source last found nothing to do or finished its work, and whether it runs
  // above its usual priority until its next dispatch (promoteOwnWorkIfHeldBack).
  std::chrono::steady_clock::time_point caughtUp;
  bool promoted = false;

  bool hasWork() {
    {
      dispatch::MutexLock guard(mutex);
      if (!work.empty()) return true;
    }
    return isMain && !mainStalled.load() && dispatch::mainQueueHasWork();
  }

  bool ready(gint* timeout) {
    if (timeout) *timeout = -1;
    // A stop only needs the poll to return (stop() wakes the context); reporting it as
    // ready would spin any other loop iterating this context.
    if (hasWork()) return true;
    const auto now = Clock::now();
    auto wake = Clock::time_point::max();
    bool polls = false;
    {
      dispatch::MutexLock guard(mutex);
      for (const auto& timer : timers) wake = std::min(wake, timer->fireTime());
      if (wake <= now) return true;
      if (!runs.empty()) {
        if (runs.back().limit <= now) return true;
        wake = std::min(wake, runs.back().limit);
        polls = runs.back().polls;
      }
    }
    if (timeout) {
      if (wake != Clock::time_point::max() && !Clock::isManual()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        *timeout = static_cast<gint>(std::clamp<long long>(ms, 0, INT_MAX));
      }
      if (polls) *timeout = *timeout < 0 ? kPredicatePollMs : std::min(*timeout, kPredicatePollMs);
    }
    return false;
  }

  void dispatchOwn() {
    ownDispatch = true;
    if (isMain && !mainStalled.load() && dispatch::mainQueueHasWork()) {
      std::size_t ran = 0;
      try {
        ran = dispatch::drainMainQueue();
      } catch (...) {
        exceptionEscaped("ns::RunLoop", "the main queue");
      }
      if (ran > 0) {
        inputHandled = true;
        mainStalled.store(false);
      } else if (dispatch::mainQueueHasWork()) {
        mainStalled.store(true);
      }
    }

    std::size_t count;
    {
      dispatch::MutexLock guard(mutex);
      count = work.size();
    }
    for (std::size_t i = 0; i < count; ++i) {
      Work item;
      {
        dispatch::MutexLock guard(mutex);
        if (work.empty()) break;
        item = std::move(work.front());
        work.pop_front();
      }
      bool ran = true;
      try {
        item.fn();
      } catch (...) {
        exceptionEscaped("ns::RunLoop", "a performed closure");
      }
      item.fn = nullptr;
      inputHandled = true;
      if (item.waiter) {
        dispatch::MutexLock guard(mutex);
        item.waiter->done = true;
        item.waiter->ran = ran;
        waiterCondition.notifyAll();
      }
    }

    fireDueTimers();
  }

  void fireDueTimers() {
    const auto now = Clock::now();
    std::vector<std::pair<Clock::time_point, std::shared_ptr<Timer>>> due;
    {
      dispatch::MutexLock guard(mutex);
      for (const auto& timer : timers) {
        const auto when = timer->fireTime();
        if (when <= now) due.emplace_back(when, timer);
      }
    }
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [when, timer] : due) {
      try {
        timer->fireFromRunLoop(now);
      } catch (...) {
        exceptionEscaped("ns::RunLoop", "a timer");
      }
    }
  }

  static gboolean prepare(GSource* source, gint* timeout) {
    Impl* impl = reinterpret_cast<LoopSource*>(source)->impl;
    const bool ready = impl->ready(timeout);
    if (!ready) impl->caughtUp = std::chrono::steady_clock::now();
    return ready;
  }
  static gboolean check(GSource* source) { return reinterpret_cast<LoopSource*>(source)->impl->ready(nullptr); }
  static gboolean dispatchSource(GSource* source, GSourceFunc, gpointer) {
    Impl* impl = reinterpret_cast<LoopSource*>(source)->impl;
    if (impl->promoted) {
      impl->promoted = false;
      g_source_set_priority(source, RunLoop::kSourcePriority);
    }
    impl->dispatchOwn();
    impl->caughtUp = std::chrono::steady_clock::now();
    return G_SOURCE_CONTINUE;
  }
};

namespace {

GSourceFuncs loopSourceFuncs = {
    RunLoop::Impl::prepare, RunLoop::Impl::check, RunLoop::Impl::dispatchSource, nullptr, nullptr, nullptr,
};

void subscribeToClockOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    Clock::subscribe([] {
      dispatch::MutexLock guard(liveLoopsMutex());
      for (auto* impl : liveLoops()) g_main_context_wakeup(impl->context);
    });
  });
}

std::unique_ptr<RunLoop::Impl> makeImpl(GMainContext* context, bool isMain) {
  auto impl = std::make_unique<RunLoop::Impl>();
  impl->context = context;
  impl->isMain = isMain;
  GSource* source = g_source_new(&loopSourceFuncs, sizeof(LoopSource));
  reinterpret_cast<LoopSource*>(source)->impl = impl.get();
  g_source_set_can_recurse(source, TRUE);
  // Below GTK's redraw and input, so that a busy loop never starves painting and events.
  g_source_set_priority(source, RunLoop::kSourcePriority);
  g_source_set_name(source, "ns::RunLoop");
  g_source_attach(source, context);
  impl->source = source;
  subscribeToClockOnce();
  {
    dispatch::MutexLock guard(liveLoopsMutex());
    liveLoops().push_back(impl.get());
  }
  return impl;
}

}  // namespace

// The calling thread's loop; released (and told) when the thread ends.
struct RunLoopThreadHolder {
  std::shared_ptr<RunLoop> loop;
  ~RunLoopThreadHolder() {
    if (loop && !loop->isMain()) loop->threadEnded();
  }
};

namespace {
thread_local RunLoopThreadHolder threadLoop;
}

RunLoop::RunLoop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RunLoop::~RunLoop() {
  {
    dispatch::MutexLock guard(liveLoopsMutex());
    auto& r = liveLoops();
    r.erase(std::remove(r.begin(), r.end(), impl_.get()), r.end());
  }
  g_source_destroy(impl_->source);
  g_source_unref(impl_->source);
  g_main_context_unref(impl_->context);
}

RunLoop& RunLoop::main() {
  // Leaked on purpose: the main loop outlives every static that might still post to it.
  static auto* holder = [] {
    auto impl = makeImpl(g_main_context_ref(g_main_context_default()), true);
    impl->tid.store(::getpid());
    GMainContext* context = impl->context;
    auto* loop = new std::shared_ptr<RunLoop>(new RunLoop(std::move(impl)));
    dispatch::setMainQueueWakeup([context] { g_main_context_wakeup(context); });
    return loop;
  }();
  return **holder;
}

RunLoop& RunLoop::current() {
  if (!threadLoop.loop) {
    if (dispatch::isMainThread()) {
      threadLoop.loop = main().shared_from_this();
    } else {
      threadLoop.loop = makeForThread();
      threadLoop.loop->impl_->tid.store(currentTid());
    }
  }
  return *threadLoop.loop;
}

std::shared_ptr<RunLoop> RunLoop::makeForThread() {
  return std::shared_ptr<RunLoop>(new RunLoop(makeImpl(g_main_context_new(), false)));
}

void RunLoop::bindToCurrentThread() {
  impl_->tid.store(currentTid());
  threadLoop.loop = shared_from_this();
}

void RunLoop::threadEnded() {
  std::deque<Impl::Work> dropped;
  std::vector<std::shared_ptr<Timer>> timers;
  {
    dispatch::MutexLock guard(impl_->mutex);
    impl_->ended = true;
    dropped.swap(impl_->work);
    timers.swap(impl_->timers);
    for (auto& item : dropped)
      if (item.waiter) item.waiter->done = true;
    impl_->waiterCondition.notifyAll();
  }
}

namespace {

// Runs the loop until `until` says so; shared by every form of run.
void checkOwnThread(const RunLoop::Impl& impl) {
  if (impl.tid.load() != currentTid())
    throw Exception(InternalInconsistencyException, "A run loop can only be run on its own thread");
}

template <class Until>
void runLoopWhile(RunLoop::Impl& impl, const RunLoopMode& mode, Clock::time_point limit, bool polls, Until until) {
  checkOwnThread(impl);
  if (!impl.isMain) g_main_context_push_thread_default(impl.context);
  {
    dispatch::MutexLock guard(impl.mutex);
    impl.runs.push_back({mode, limit, polls});
  }
  struct Epilogue {
    RunLoop::Impl& impl;
    ~Epilogue() {
      {
        dispatch::MutexLock guard(impl.mutex);
        impl.runs.pop_back();
      }
      impl.mainStalled.store(false);
      if (!impl.isMain) g_main_context_pop_thread_default(impl.context);
    }
  } epilogue{impl};

  for (;;) {
    if (impl.stopRequested.exchange(false)) return;
    if (Clock::now() >= limit) return;
    impl.inputHandled = false;
    impl.ownDispatch = false;
    const bool dispatched = g_main_context_iteration(impl.context, TRUE);
    // Another source ran when GLib dispatched something and ours did not.
    const bool input = impl.inputHandled || (dispatched && !impl.ownDispatch);
    if (until(input)) return;
  }
}

}  // namespace

void RunLoop::run() {
  runLoopWhile(*impl_, DefaultRunLoopMode, Clock::time_point::max(), false, [](bool) { return false; });
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::steady_clock::time_point deadline) {
  checkOwnThread(*impl_);
  if (predicate()) return true;
  bool satisfied = false;
  runLoopWhile(*impl_, DefaultRunLoopMode, Clock::time_point::max(), true, [&](bool) {
    satisfied = predicate();
    return satisfied || std::chrono::steady_clock::now() >= deadline;
  });
  return satisfied || predicate();
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, std::chrono::steady_clock::duration timeout) {
  return runUntil(predicate, std::chrono::steady_clock::now() + timeout);
}

void RunLoop::runFor(std::chrono::steady_clock::duration duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  runLoopWhile(*impl_, DefaultRunLoopMode, Clock::time_point::max(), true,
               [&](bool) { return std::chrono::steady_clock::now() >= deadline; });
}

bool RunLoop::runUntilIdle(std::chrono::steady_clock::duration timeout) {
  checkOwnThread(*impl_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop's own source is ready while work, a due timer or a main-queue item waits.
  auto idle = [this] { return !g_main_context_pending(impl_->context); };
  if (idle()) return true;
  bool reached = false;
  runLoopWhile(*impl_, DefaultRunLoopMode, Clock::time_point::max(), true, [&](bool) {
    reached = idle();
    return reached || std::chrono::steady_clock::now() >= deadline;
  });
  return reached;
}

bool RunLoop::runMode(const RunLoopMode& mode, const Date& limitDate) {
  runLoopWhile(*impl_, mode, clockTimeFromDate(limitDate), false, [](bool input) { return input; });
  return true;
}

void RunLoop::runUntilDate(const Date& limitDate, const RunLoopMode& mode) {
  runLoopWhile(*impl_, mode, clockTimeFromDate(limitDate), false, [](bool) { return false; });
}

void RunLoop::stop() {
  impl_->stopRequested.store(true);
  wakeUp();
}

std::optional<RunLoopMode> RunLoop::currentMode() const {
  dispatch::MutexLock guard(impl_->mutex);
  if (impl_->runs.empty()) return std::nullopt;
  return impl_->runs.back().mode;
}

bool RunLoop::isRunning() const {
  dispatch::MutexLock guard(impl_->mutex);
  return !impl_->runs.empty();
}

bool RunLoop::perform(std::function<void()> fn) {
  if (!fn) return false;
  {
    dispatch::MutexLock guard(impl_->mutex);
    if (impl_->ended) return false;
    impl_->work.push_back({std::move(fn), nullptr});
  }
  wakeUp();
  return true;
}

bool RunLoop::perform(std::function<void()> fn, const std::vector<RunLoopMode>&) { return perform(std::move(fn)); }

bool RunLoop::performAndWait(std::function<void()> fn) {
  if (!fn) return false;
  if (impl_->tid.load() == currentTid()) {
    try {
      fn();
    } catch (...) {
      exceptionEscaped("ns::RunLoop", "a performed closure");
    }
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    dispatch::MutexLock guard(impl_->mutex);
    if (impl_->ended) return false;
    impl_->work.push_back({std::move(fn), waiter});
  }
  wakeUp();
  dispatch::MutexLock lock(impl_->mutex);
  impl_->waiterCondition.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer, const RunLoopMode& mode) {
  if (!timer || !timer->attach(shared_from_this(), mode)) return;
  {
    dispatch::MutexLock guard(impl_->mutex);
    if (impl_->ended) return;
    if (std::find(impl_->timers.begin(), impl_->timers.end(), timer) == impl_->timers.end())
      impl_->timers.push_back(timer);
  }
  wakeUp();
}

void RunLoop::removeTimer(const Timer* timer) {
  std::shared_ptr<Timer> removed;
  {
    dispatch::MutexLock guard(impl_->mutex);
    auto& timers = impl_->timers;
    auto it = std::find_if(timers.begin(), timers.end(), [&](const auto& t) { return t.get() == timer; });
    if (it != timers.end()) {
      removed = std::move(*it);
      timers.erase(it);
    }
  }
}

std::size_t RunLoop::timerCount() const {
  dispatch::MutexLock guard(impl_->mutex);
  return impl_->timers.size();
}

void RunLoop::wakeUp() { g_main_context_wakeup(impl_->context); }

void RunLoop::promoteOwnWorkIfHeldBack(std::chrono::steady_clock::duration patience) {
  checkOwnThread(*impl_);
  Impl& impl = *impl_;
  if (impl.promoted || std::chrono::steady_clock::now() - impl.caughtUp < patience || !impl.ready(nullptr)) return;
  impl.promoted = true;
  // Above resizing and redrawing, still below input events.
  g_source_set_priority(impl.source, G_PRIORITY_HIGH_IDLE);
}

bool RunLoop::isMain() const { return impl_->isMain; }

pid_t RunLoop::threadId() const { return impl_->tid.load(); }

GMainContext* RunLoop::context() const { return impl_->context; }

}  // namespace ns
