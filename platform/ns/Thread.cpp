/*
 * Runs a body on a new kernel thread and keeps a shared object that reports its state, name and
 * run loop. start() marks the object as started and makes the run loop; entry() then records the
 * handle on the new thread, runs main() and signals the finish that join() waits for. Threads
 * begun elsewhere get an object when they first ask for current(), held in a thread-local pointer.
 * The changing state is under one mutex, and the name's change count can also be read without it.
 */
#include "ns/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "dispatch/Mutex.h"
#include "dispatch/PlatformThread.h"
#include "dispatch/Queue.h"
#include "ns/Exception.h"
#include "ns/RunLoop.h"

namespace ns {

namespace {

thread_local std::shared_ptr<Thread> currentThread;

}  // namespace

Thread::Thread(Body body) : body_(std::move(body)) {}

// Describes a thread that already runs, so it counts as started and executing from the outset. On
// Linux the main thread's number is the process id, so that object can be made from any thread,
// but its pthread handle is recorded only when the main thread itself makes it.
Thread::Thread(Adopt, bool isMain) : started_(true), executing_(true), ownThread_(false), isMain_(isMain) {
  tid_ = isMain ? ::getpid() : currentThreadId();
  if (!isMain || dispatch::isMainThread()) {
    handle_ = ::pthread_self();
    hasHandle_ = true;
  }
}

Thread::~Thread() = default;

pid_t Thread::currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::shared_ptr<Thread> Thread::mainThread() {
  // Not deleted at exit, so threads that are still running then can go on using it.
  static auto* main = new std::shared_ptr<Thread>(new Thread(Adopt{}, true));
  return *main;
}

std::shared_ptr<Thread> Thread::current() {
  if (!currentThread)
    currentThread = dispatch::isMainThread() ? mainThread() : std::shared_ptr<Thread>(new Thread(Adopt{}, false));
  return currentThread;
}

bool Thread::isMainThread() { return dispatch::isMainThread(); }

std::shared_ptr<Thread> Thread::detachNewThread(Body body, std::string name) {
  auto thread = std::make_shared<Thread>(std::move(body));
  if (!name.empty()) thread->setName(name);
  thread->start();
  return thread;
}

void Thread::sleepForTimeInterval(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string Thread::kernelName(const std::string& name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  // With 14 ASCII letters followed by a two-byte character the size is 16. name[15] is a
  // continuation byte, so the cut moves to 14 and the whole character is dropped.
  std::size_t cut = kMax;
  // Do not split a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void Thread::start() {
  {
    dispatch::MutexLock guard(mutex_);
    if (started_) throw Exception(InvalidArgumentException, "*** -[NSThread start]: attempt to start the thread again");
    started_ = true;
    runLoop_ = RunLoop::makeForThread();
  }
  // The captured shared pointer keeps this object alive until entry() has returned.
  dispatch::startThread("ns::Thread", [self = shared_from_this()] { self->entry(); });
}

void Thread::entry() {
  currentThread = shared_from_this();
  std::shared_ptr<RunLoop> loop;
  {
    dispatch::MutexLock guard(mutex_);
    tid_ = currentThreadId();
    handle_ = ::pthread_self();
    hasHandle_ = true;
    executing_ = true;
    // A name set before this point found executing_ false in setName() and was only stored, so it
    // is applied here. Later names are applied by setName(); the shared mutex leaves no gap
    // between the two.
    if (!name_.empty()) ::pthread_setname_np(handle_, kernelName(name_).c_str());
    loop = runLoop_;
  }
  loop->bindToCurrentThread();
  try {
    main();
  } catch (...) {
    exceptionEscaped("ns::Thread", "the thread body");
  }
  {
    dispatch::MutexLock guard(mutex_);
    executing_ = false;
    finished_ = true;
  }
  finishedCondition_.notifyAll();
}

void Thread::main() {
  if (body_) body_();
}

void Thread::cancel() {
  dispatch::MutexLock guard(mutex_);
  cancelled_ = true;
}

bool Thread::isCancelled() const {
  dispatch::MutexLock guard(mutex_);
  return cancelled_;
}

bool Thread::isExecuting() const {
  dispatch::MutexLock guard(mutex_);
  return executing_;
}

bool Thread::isFinished() const {
  dispatch::MutexLock guard(mutex_);
  return finished_;
}

bool Thread::isMain() const { return isMain_; }

bool Thread::join(std::chrono::steady_clock::duration timeout) {
  dispatch::MutexLock lock(mutex_);
  // An adopted thread does not pass through entry(), so nothing would signal the condition for it.
  // A thread that was not started may never do so either.
  if (!ownThread_ || !started_) return finished_;
  return finishedCondition_.waitFor(lock, timeout, [&]() REQUIRES(mutex_) { return finished_; });
}

std::string Thread::name() const {
  dispatch::MutexLock guard(mutex_);
  return name_;
}

void Thread::copyNameIfChanged(std::string& copy, std::uint64_t& seen) const {
  // The count starts at 1, so a caller that begins with 0 copies the name the first time.
  if (nameChanges_.load(std::memory_order_acquire) == seen) return;
  dispatch::MutexLock guard(mutex_);
  copy = name_;
  // Relaxed order is enough, because setName() changes name and count under this same mutex.
  seen = nameChanges_.load(std::memory_order_relaxed);
}

void Thread::setName(const std::string& name) {
  dispatch::MutexLock guard(mutex_);
  name_ = name;
  nameChanges_.fetch_add(1, std::memory_order_release);
  // The kernel name of another thread is only touched while we know it runs.
  if (hasHandle_ && executing_ && (ownThread_ || ::pthread_equal(handle_, ::pthread_self())))
    ::pthread_setname_np(handle_, kernelName(name).c_str());
}

pid_t Thread::threadId() const {
  dispatch::MutexLock guard(mutex_);
  return tid_;
}

std::shared_ptr<RunLoop> Thread::runLoop() const {
  if (isMain_) return RunLoop::main().shared_from_this();
  {
    dispatch::MutexLock guard(mutex_);
    // An adopted thread gets its loop on first use, and only by its own call, because
    // RunLoop::current() answers for the calling thread. Other threads see null until then.
    if (runLoop_ || ownThread_) return runLoop_;
    if (!(hasHandle_ && ::pthread_equal(handle_, ::pthread_self()))) return nullptr;
  }
  auto loop = RunLoop::current().shared_from_this();
  dispatch::MutexLock guard(mutex_);
  runLoop_ = loop;
  return runLoop_;
}

QualityOfService Thread::qualityOfService() const {
  dispatch::MutexLock guard(mutex_);
  return qos_;
}

void Thread::setQualityOfService(QualityOfService qos) {
  dispatch::MutexLock guard(mutex_);
  qos_ = qos;
}

std::string Thread::description() const {
  dispatch::MutexLock guard(mutex_);
  char buf[64];
  std::snprintf(buf, sizeof buf, "<NSThread: %p>{number = %d, name = ", static_cast<const void*>(this),
                static_cast<int>(tid_));
  // The name is joined outside the fixed buffer, so a long one is not cut.
  return buf + (name_.empty() ? std::string("(null)") : name_) + "}";
}

}  // namespace ns
