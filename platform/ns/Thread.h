#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dispatch/Mutex.h"
#include "ns/Object.h"

namespace ns {

class RunLoop;

// Quality-of-service classes of threads and operations, with the platform's values.
enum class QualityOfService : int {
  UserInteractive = 0x21,
  UserInitiated = 0x19,
  Utility = 0x11,
  Background = 0x09,
  Default = -1,
};

// A thread of the process.
//
// A Thread made here runs its body (or an overriding main()) on a new kernel thread once
// started, with its own run loop ready: runLoop() is available from start() on, so other
// threads may perform work on it at once, and the body typically finishes by running that
// loop. The Thread object stays alive while the thread runs.
//
// current() also answers on threads this class did not start (the main thread, dispatch
// workers): a Thread object then describes the calling thread and lives as long as it.
//
// Names: name() keeps the whole name as given. The kernel keeps 15 bytes, so the kernel
// thread name (what ps and debuggers show) is the name cut to at most 15 bytes at a UTF-8
// character boundary. A name set before start() is applied when the thread starts; on a
// running thread it is applied at once when set from that thread or for a thread started
// here.
//
// Make threads with std::make_shared (start() hands the thread a shared pointer to itself).
//
// Threading: every member may be called from any thread.
class Thread : public Object, public std::enable_shared_from_this<Thread> {
public:
  using Body = std::function<void()>;

  explicit Thread(Body body = {});
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // The calling thread's Thread object.
  static std::shared_ptr<Thread> current();
  static std::shared_ptr<Thread> mainThread();
  static bool isMainThread();
  // Kernel thread number of the caller (gettid).
  static pid_t currentThreadId();
  // Makes and starts a thread running body.
  static std::shared_ptr<Thread> detachNewThread(Body body, std::string name = {});
  // Sleeps for real time (not the process clock).
  static void sleepForTimeInterval(double seconds);

  // Starts the thread; throws ns::Exception when it was started before.
  void start();
  // Sets the cancelled flag; the body decides what to do with it.
  void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  bool isMain() const;

  // Waits until a thread started here has finished; false when the time ran out. Never
  // call it on the thread itself.
  bool join(std::chrono::steady_clock::duration timeout = std::chrono::hours(24 * 365));

  std::string name() const;
  void setName(const std::string& name);
  // For callers that read the name very often: copies it into `copy` only when it changed
  // since the change count `seen` (start with 0), which it updates.
  void copyNameIfChanged(std::string& copy, std::uint64_t& seen) const;
  // The kernel thread number; 0 before the thread has started.
  pid_t threadId() const;
  // The thread's run loop: set from start() on for threads started here, and on first use
  // for others. Null before start().
  std::shared_ptr<RunLoop> runLoop() const;

  QualityOfService qualityOfService() const;
  void setQualityOfService(QualityOfService qos);

  // The kernel's form of a thread name: at most 15 bytes, cut at a character boundary.
  static std::string kernelName(const std::string& name);

  std::string className() const override { return "NSThread"; }
  std::string description() const override;

protected:
  // Runs the body; subclasses may override it instead of passing a body.
  virtual void main();

private:
  struct Adopt {};
  Thread(Adopt, bool isMain);
  void entry();

  mutable dispatch::Mutex mutex_;
  dispatch::CondVar finishedCondition_;
  Body body_;  // set before the thread starts
  std::string name_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> nameChanges_{1};  // 1 + the times the name was set
  QualityOfService qos_ GUARDED_BY(mutex_) = QualityOfService::Default;
  pid_t tid_ GUARDED_BY(mutex_) = 0;
  pthread_t handle_ GUARDED_BY(mutex_){};
  bool started_ GUARDED_BY(mutex_) = false;
  bool executing_ GUARDED_BY(mutex_) = false;
  bool finished_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  bool ownThread_ = true;
  bool isMain_ = false;
  bool hasHandle_ GUARDED_BY(mutex_) = false;
  mutable std::shared_ptr<RunLoop> runLoop_ GUARDED_BY(mutex_);
};

}  // namespace ns
