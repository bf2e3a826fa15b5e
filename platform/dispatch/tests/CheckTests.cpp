#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

#include "dispatch/Check.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "dispatch/Queue.h"
#include "dispatch/QueueChecker.h"
#include "dispatch/Semaphore.h"

TEST(DCheck, AFailedCheckNamesTheConditionAndTheQueueThenAborts) {
  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch::Queue queue("dcheck.q");
  queue.sync([&] {
    DCHECK(1 + 1 == 2);
    DCHECK_ON_QUEUE(queue);
  });
  EXPECT_DEATH(queue.sync([] { DCHECK(1 + 1 == 3); }), "DCHECK failed: 1 \\+ 1 == 3 \\(queue \"dcheck.q\"");
  EXPECT_DEATH(DCHECK_ON_QUEUE(queue), "DCHECK failed: \\(queue\\).isCurrent\\(\\)");
}

namespace {

// State that lives on one queue, as the analysis and the run-time check see it.
class Counter {
public:
  explicit Counter(dispatch::Queue queue) : queue_(std::move(queue)), onQueue_(queue_, &kMarker) {}
  void bump() {
    DCHECK_CALLED_ON_QUEUE(onQueue_);
    ++count_;
  }
  int count() {
    DCHECK_CALLED_ON_QUEUE(onQueue_);
    return count_;
  }
  const dispatch::Queue& queue() const { return queue_; }
  static const char kMarker;

private:
  dispatch::Queue queue_;
  dispatch::QueueChecker onQueue_;
  int count_ GUARDED_BY(onQueue_) = 0;
};

const char Counter::kMarker = 0;

}  // namespace

TEST(QueueChecker, PassesOnTheQueueAndWhatTargetsOrStandsForItAndAbortsElsewhere) {
  dispatch::Queue queue("checked.q");
  Counter counter(queue);
  queue.sync([&] { counter.bump(); });
  // A queue that targets it, and a marked queue that runs the owner's work inline.
  dispatch::Queue inner("checked.inner", dispatch::Queue::Kind::Serial, dispatch::QoS::Unspecified, queue);
  inner.sync([&] { counter.bump(); });
  dispatch::Queue standIn("checked.stand-in");
  standIn.setSpecific(&Counter::kMarker, &counter);
  standIn.sync([&] { counter.bump(); });
  EXPECT_EQ(queue.sync([&] { return counter.count(); }), 3);

  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch::Queue other("checked.other");
  EXPECT_DEATH(other.sync([&] { counter.bump(); }),
               "DCHECK failed: onQueue_ called on queue \"checked.q\" \\(queue \"checked.other\"");
  EXPECT_DEATH(counter.bump(), "DCHECK failed: onQueue_ called on queue \"checked.q\"");
}

TEST(Mutex, AssertHeldPassesForTheHolderOnlyAlsoAfterAWait) {
  dispatch::Mutex mutex;
  dispatch::CondVar never;
  {
    dispatch::MutexLock lock(mutex);
    mutex.assertHeld();
    EXPECT_FALSE(never.waitFor(lock, std::chrono::milliseconds(1), [] { return false; }));
    mutex.assertHeld();  // the wait gave it back
  }
  ASSERT_TRUE(mutex.try_lock());
  mutex.assertHeld();
  mutex.unlock();

  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(mutex.assertHeld(), "DCHECK failed: owner_");
  EXPECT_DEATH(
      {
        // Held, but by another thread.
        std::thread([&]() NO_THREAD_SAFETY_ANALYSIS { mutex.lock(); }).join();
        mutex.assertHeld();
      },
      "DCHECK failed: owner_");
}

namespace {

// Stands for an entry point of a main-thread-only class.
void touchMainThreadState() { DCHECK_CALLED_ON_MAIN_THREAD(); }

}  // namespace

TEST(MainThreadChecker, PassesOnTheMainThreadAndAbortsOnAnyOtherNamingTheCaller) {
  // The test's own thread is the process's main thread, also inside a sync onto another
  // queue (which runs inline while the main thread waits).
  touchMainThreadState();
  dispatch::Queue queue("main-thread.worker");
  queue.sync([] { touchMainThreadState(); });

  if (!DCHECK_IS_ON()) GTEST_SKIP() << "checks are off in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* expected =
      "touchMainThreadState: DCHECK failed: called on the main thread \\(queue \"main-thread.worker\"\\)";
  EXPECT_DEATH(
      {
        dispatch::Semaphore never;
        queue.async([] { touchMainThreadState(); });
        never.wait();
      },
      expected);
  EXPECT_DEATH(std::thread(touchMainThreadState).join(),
               "touchMainThreadState: DCHECK failed: called on the main thread");
}

namespace {

// Ends the process with a code of its own should its destructor ever run.
struct ExitsWhenDestroyed {
  int value = 7;
  ~ExitsWhenDestroyed() { std::_Exit(3); }
};

}  // namespace

TEST(NoDestructor, TheObjectOutlivesExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static dispatch::NoDestructor<ExitsWhenDestroyed> kept;
        static const dispatch::NoDestructor<std::string> text("made once");
        std::exit(kept->value == 7 && *text == "made once" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
