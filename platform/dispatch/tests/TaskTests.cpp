/*
 * Checks how Task stores, moves, runs and destroys its closure, and that queues destroy an item's
 * captures right after running it. Most tests build their closures with loggingTask, which writes
 * a "run" line when called and, through its Capture, a "drop" line when destroyed. Comparing one
 * log with the expected lines therefore checks counts and order together. The log has no lock, so
 * it must be touched by one thread at a time: through the queue under test, or on the test's own
 * thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "dispatch/LastAct.h"
#include "dispatch/Queue.h"
#include "dispatch/Task.h"

using dispatch::Queue;
using dispatch::Task;
using dispatch::testing::eventually;
using dispatch::testing::flush;

namespace {

// A move-only capture that records its one real destruction (moved-from shells record none).
class Capture {
public:
  Capture(std::vector<std::string>* log, int id) : log_(log), id_(id) {}
  // The source's id becomes -1, which silences its destructor, so one chain of moves logs a single
  // drop. Ids passed in must therefore not be negative.
  Capture(Capture&& other) noexcept : log_(other.log_), id_(std::exchange(other.id_, -1)) {}
  Capture& operator=(Capture&&) = delete;
  Capture(const Capture&) = delete;
  ~Capture() {
    if (id_ >= 0) log_->push_back("drop " + std::to_string(id_));
  }
  int id() const { return id_; }

private:
  std::vector<std::string>* log_;
  int id_;
};

// A closure of about the given size that logs its run and, through its Capture, its end.
template <std::size_t Pad>
Task loggingTask(std::vector<std::string>* log, int id) {
  // Capture makes the closure move-only, so Task has to take it without copying. Pad steers the
  // storage: kInlineSize * 2 is past the inline limit by itself, whatever the other captures add.
  return [log, capture = Capture(log, id), pad = std::array<char, Pad>{}] {
    static_cast<void>(pad);
    log->push_back("run " + std::to_string(capture.id()));
  };
}

}  // namespace

TEST(Task, KeepsSmallClosuresInlineAndLargeOnesOnTheHeap) {
  auto small = [p = std::make_shared<int>(1), q = std::make_shared<int>(2)] {};
  // The array alone is one byte over the inline limit.
  auto large = [pad = std::array<char, Task::kInlineSize + 1>{}] { static_cast<void>(pad); };
  // Empty, yet its alignment also rounds its size up to 64. Such a closure has to go to the heap.
  struct alignas(64) OverAligned {
    void operator()() const {}
  };
  EXPECT_TRUE(Task::storesInline<decltype(small)>());
  EXPECT_TRUE(Task::storesInline<std::function<void()>>());
  EXPECT_FALSE(Task::storesInline<decltype(large)>());
  EXPECT_FALSE(Task::storesInline<OverAligned>());
}

TEST(Task, RunsMovesAndDestroysEachKindOfClosureOnce) {
  std::vector<std::string> log;
  struct Case {
    const char* name;
    std::function<Task(int)> make;
  };
  const std::vector<Case> cases = {
      {"inline", [&](int id) { return loggingTask<8>(&log, id); }},
      {"heap", [&](int id) { return loggingTask<Task::kInlineSize * 2>(&log, id); }},
      {"std::function around a shared capture",
       [&](int id) {
         // The local pointer and fn both end when make returns, leaving the Task's copy as the
         // sole owner. The drop is then logged when the Task lets go, as in the other cases.
         auto capture = std::make_shared<Capture>(&log, id);
         std::function<void()> fn = [&log, capture] { log.push_back("run " + std::to_string(capture->id())); };
         return Task(fn);  // a copy, sharing the capture with fn, which goes first
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    log.clear();
    const int id = static_cast<int>(i);
    Task task = cases[i].make(id);
    ASSERT_TRUE(task);
    // The closure goes through a move construction and then a move assignment. A drop logged by
    // either would show up in the comparison after the two runs.
    Task moved(std::move(task));
    EXPECT_FALSE(task);  // NOLINT(bugprone-use-after-move): moved-from is empty, as documented
    Task assigned;
    assigned = std::move(moved);
    assigned();
    assigned();
    // Calling does not use the closure up: for id 1 the log is "run 1", "run 1", with no drop yet.
    const std::vector<std::string> ran = {"run " + std::to_string(id), "run " + std::to_string(id)};
    EXPECT_EQ(log, ran);
    // Assigning null destroys the closure at once, which adds the one "drop" line.
    assigned = nullptr;
    EXPECT_FALSE(assigned);
    std::vector<std::string> expected = ran;
    expected.push_back("drop " + std::to_string(id));
    EXPECT_EQ(log, expected);
  }
  Task empty;
  EXPECT_THROW(empty(), std::bad_function_call);
}

TEST(Task, TakesMoveOnlyCapturesAndMutableClosures) {
  auto owned = std::make_unique<int>(41);
  int seen = 0;
  // The capture makes the closure uncopyable and mutable makes its call operator non-const; Task
  // must cope with both. The int goes from 41 to 42 through the moved Task.
  Task task = [owned = std::move(owned), &seen]() mutable { seen = ++*owned; };
  Task other = std::move(task);
  other();
  EXPECT_EQ(seen, 42);
}

// What an item captured goes right after it ran, before the next item runs, whichever way it
// was submitted and wherever its closure is kept.
TEST(TaskConcurrency, EachItemsCapturesGoRightAfterItRanInOrder) {
  struct Way {
    const char* name;
    std::function<void(const Queue&, Task)> submit;
  };
  const std::vector<Way> ways = {
      {"async", [](const Queue& q, Task t) { q.async(std::move(t)); }},
      {"asyncBarrier", [](const Queue& q, Task t) { q.asyncBarrier(std::move(t)); }},
      {"asyncAsLastAct", [](const Queue& q, Task t) { dispatch::asyncAsLastAct(q, std::move(t)); }},
      {"after", [](const Queue& q, Task t) { q.after(0.0, std::move(t)); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    Queue q("test.task");
    std::vector<std::string> log;
    std::vector<std::string> expected;
    q.sync([&] {
      // Submitted from the queue itself, so that they wait for one drain to take them together.
      for (int i = 0; i < 8; ++i) {
        // Odd ids live on the heap and even ones carry a small pad, so one drain meets both sizes
        // in turn.
        way.submit(q, i % 2 ? loggingTask<Task::kInlineSize * 2>(&log, i) : loggingTask<16>(&log, i));
        expected.push_back("run " + std::to_string(i));
        expected.push_back("drop " + std::to_string(i));
      }
    });
    // An item submitted through after may reach the queue later than a single flush would cover,
    // hence the polling. The size is read on the queue itself, because the log is unlocked.
    ASSERT_TRUE(eventually([&] {
      std::size_t n = 0;
      q.sync([&] { n = log.size(); });
      return n == expected.size();
    }));
    flush(q);
    EXPECT_EQ(log, expected);
  }
}

TEST(Task, MainQueueItemsDropTheirCapturesInOrder) {
  ASSERT_TRUE(dispatch::isMainThread());
  std::vector<std::string> log;
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    Queue::main().async(i % 2 ? loggingTask<Task::kInlineSize * 2>(&log, i) : loggingTask<16>(&log, i));
    // Run and drop alternate: "run 0", "drop 0", "run 1", "drop 1". A drain that ran the whole
    // batch before destroying it would fail.
    expected.push_back("run " + std::to_string(i));
    expected.push_back("drop " + std::to_string(i));
  }
  // Items run on this thread inside the drain, so the log can be read directly afterwards.
  dispatch::drainMainQueue();
  EXPECT_EQ(log, expected);
}
