/*
 * Pins down the delivery rules of ns::NotificationCenter: which posts reach an observer, on which
 * thread and in what order, and when a registration ends. Observers are registered in two ways,
 * with a token that is handed back or on behalf of an owner, and removal, lifetime and counting
 * are checked for both. Delivery is either inline on the poster's thread or through an operation
 * queue. Most tests use a center of their own, so registrations do not leak between them; the last
 * one lets observers come and go while several threads post.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NSTestSupport.h"
#include "dispatch/Queue.h"
#include "ns/Notification.h"
#include "ns/NotificationCenter.h"
#include "ns/OperationQueue.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"

using namespace std::chrono_literals;

namespace {

using nstest::kDeadline;

// The tag appears in description(), so a test can tell from a notification's text that the
// sender's own description was used.
class Sender : public ns::Object {
public:
  explicit Sender(std::string tag) : tag(std::move(tag)) {}
  std::string description() const override { return "<Sender " + tag + ">"; }
  std::string tag;
};

// An owner of observations, as the system's managers are.
class Owner : public std::enable_shared_from_this<Owner> {
public:
  std::vector<std::string> received;
};

}  // namespace

TEST(NotificationCenter, NameAndSenderFiltersDecideDelivery) {
  auto a = std::make_shared<Sender>("a");
  auto b = std::make_shared<Sender>("b");
  struct Case {
    const char* what;
    std::optional<std::string> filterName;
    std::shared_ptr<ns::Object> filterObject;
    std::string postName;
    std::shared_ptr<ns::Object> postObject;
    bool delivered;
  };
  // An empty filter name means any name and a null filter object any sender. The two filters are
  // combined with "and", and a sender filter also refuses a post that has no sender.
  const std::vector<Case> cases = {
      {"any name, any sender", std::nullopt, nullptr, "x", a, true},
      {"any name, any sender, no sender", std::nullopt, nullptr, "x", nullptr, true},
      {"name matches", "x", nullptr, "x", b, true},
      {"name differs", "x", nullptr, "y", a, false},
      {"sender matches", std::nullopt, a, "y", a, true},
      {"sender differs", std::nullopt, a, "y", b, false},
      {"sender filter, none posted", std::nullopt, a, "y", nullptr, false},
      {"both match", "x", a, "x", a, true},
      {"name matches, sender differs", "x", a, "x", b, false},
      {"sender matches, name differs", "x", a, "z", a, false},
  };
  for (const auto& c : cases) {
    // A new center for each case, so that an observer of an earlier case cannot answer this post.
    ns::NotificationCenter center;
    int count = 0;
    auto token = center.addObserver(c.filterName, c.filterObject, [&](const ns::Notification& n) {
      ++count;
      EXPECT_EQ(n.name(), c.postName);
      EXPECT_EQ(n.object(), c.postObject);
    });
    center.post(c.postName, c.postObject, ns::Value::dictionary({{"k", ns::Value(1)}}));
    EXPECT_EQ(count, c.delivered ? 1 : 0) << c.what;
  }
}

// The observers append to plain vectors without a lock. That works because they run inside post()
// on the one posting thread, and the test reads the vectors after joining it.
TEST(NotificationCenter, DeliversSynchronouslyOnThePostersThreadInRegistrationOrder) {
  ns::NotificationCenter center;
  std::vector<std::string> order;
  pid_t posterTid = 0;
  std::vector<pid_t> observerTids;
  auto first = center.addObserver("n", nullptr, [&](const ns::Notification& n) {
    order.push_back("first");
    observerTids.push_back(ns::Thread::currentThreadId());
    EXPECT_EQ(n.userInfo()["key"].stringValue(), "value");
  });
  // The observer without a name filter still takes its place by registration, after the named one.
  auto second = center.addObserver(std::nullopt, nullptr, [&](const ns::Notification&) {
    order.push_back("second");
    observerTids.push_back(ns::Thread::currentThreadId());
  });
  auto thread = ns::Thread::detachNewThread([&] {
    posterTid = ns::Thread::currentThreadId();
    center.post("n", nullptr, ns::Value::dictionary({{"key", ns::Value("value")}}));
    // Being last in the list shows that post() did not return before both observers had run.
    order.push_back("post returned");
  });
  ASSERT_TRUE(thread->join(kDeadline));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "post returned"}));
  EXPECT_EQ(observerTids, (std::vector<pid_t>{posterTid, posterTid}));
}

TEST(NotificationCenter, ObjectAsGivesTheSenderWhenItHasThatType) {
  auto sender = std::make_shared<Sender>("typed");
  ns::Notification n("n", sender);
  ASSERT_NE(n.objectAs<Sender>(), nullptr);
  EXPECT_EQ(n.objectAs<Sender>()->tag, "typed");
  // The sender is no Notification, so asking for that type gives null rather than a wrongly typed
  // pointer.
  EXPECT_EQ(n.objectAs<ns::Notification>(), nullptr);
  EXPECT_NE(n.description().find("name = n"), std::string::npos);
  EXPECT_NE(n.description().find("<Sender typed>"), std::string::npos);
}

// The set of observers for a post is fixed when it begins, but a removal still counts while it
// runs. So a is called, c is skipped although it was registered in time, and the one added by b
// waits for the next post.
TEST(NotificationCenter, RemovalByTokenAndDuringAPost) {
  ns::NotificationCenter center;
  std::vector<std::string> calls;
  // Declared before the callbacks are made, because the first one captures c by reference and c is
  // assigned only later.
  std::shared_ptr<ns::NotificationObserver> a, b, c;
  a = center.addObserver("n", nullptr, [&](const ns::Notification&) {
    calls.push_back("a");
    // Removes a later observer and itself while the post is under way.
    center.removeObserver(c);
    center.removeObserver(a);
  });
  b = center.addObserver("n", nullptr, [&](const ns::Notification&) {
    calls.push_back("b");
    // Registered during the post: not part of it.
    center.addObserver("n", nullptr, [&](const ns::Notification&) { calls.push_back("late"); });
  });
  c = center.addObserver("n", nullptr, [&](const ns::Notification&) { calls.push_back("c"); });
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(a->isActive());
  EXPECT_FALSE(c->isActive());
  EXPECT_TRUE(b->isActive());

  calls.clear();
  // Without this, b would run again in the next post and register another late observer, and the
  // count below would be 2 instead of 1.
  center.removeObserver(b);
  center.post("n");
  // The token of the late observer was dropped at once, yet it is called: a token registration
  // lasts until it is removed, not as long as its token is held.
  EXPECT_EQ(calls, (std::vector<std::string>{"late"}));
  EXPECT_EQ(center.observerCount(), 1u);
  center.removeObserver(nullptr);  // harmless
}

// Four registrations are made: two by owner, one by other and one by token. The removals by owner
// take away the first two in separate steps, which leaves 2.
TEST(NotificationCenter, OwnerRemovalTouchesOnlyTheOwnersRegistrations) {
  ns::NotificationCenter center;
  auto owner = std::make_shared<Owner>();
  auto other = std::make_shared<Owner>();
  auto sender = std::make_shared<Sender>("s");
  center.addObserver(
      owner, [&](const ns::Notification& n) { owner->received.push_back("owner " + n.name()); }, "x");
  center.addObserver(
      owner, [&](const ns::Notification& n) { owner->received.push_back("owner " + n.name()); }, "y", sender);
  center.addObserver(
      other, [&](const ns::Notification& n) { other->received.push_back("other " + n.name()); }, "x");
  // A token registration made by the owner's code is not the owner's to remove.
  std::vector<std::string> tokenCalls;
  auto token = center.addObserver("x", nullptr, [&](const ns::Notification& n) { tokenCalls.push_back(n.name()); });

  // Removes by name alone, although the registration for y also had a sender filter. The post
  // below uses that very sender, so silence can only come from the removal.
  center.removeObserver(owner, std::string("y"));
  center.post("y", sender);
  EXPECT_TRUE(owner->received.empty());

  center.removeObserver(owner);
  center.post("x");
  EXPECT_TRUE(owner->received.empty());
  EXPECT_EQ(other->received, (std::vector<std::string>{"other x"}));
  EXPECT_EQ(tokenCalls, (std::vector<std::string>{"x"}));
  EXPECT_EQ(center.observerCount(), 2u);
}

// A registration made for an owner does not keep it alive and ends with it. The callbacks capture
// calls and not their owner, since a captured shared pointer would hold the owner and defeat the
// test.
TEST(NotificationCenter, AnOwnerThatEndsStopsReceivingAndRemovesNothingElse) {
  ns::NotificationCenter center;
  std::vector<std::string> calls;
  auto survivor = std::make_shared<Owner>();
  {
    auto shortLived = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = shortLived;
    center.addObserver(
        shortLived, [&calls](const ns::Notification&) { calls.push_back("gone"); }, "n");
    center.addObserver(
        survivor, [&calls](const ns::Notification&) { calls.push_back("survivor"); }, "n");
    center.post("n");
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"gone", "survivor"}));
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, (std::vector<std::string>{"survivor"}));
  // The ended owner's registration is no longer counted, though nobody removed it by hand.
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, OwnerRemovingItselfOnTheWayOutMatchesItsRegistrations) {
  ns::NotificationCenter center;
  struct SelfRemoving : std::enable_shared_from_this<SelfRemoving> {
    ns::NotificationCenter* center = nullptr;
    // When the destructor runs, the last strong reference is gone and this weak pointer can no
    // longer be locked. The center therefore has to match registrations by the pointer's identity,
    // not by locking it.
    ~SelfRemoving() { center->removeObserver(weak_from_this()); }
  };
  auto keep = std::make_shared<Owner>();
  center.addObserver(
      keep, [](const ns::Notification&) {}, "n");
  {
    auto leaving = std::make_shared<SelfRemoving>();
    // Must be set before the scope ends, because the destructor uses the pointer without a check.
    leaving->center = &center;
    center.addObserver(
        leaving, [](const ns::Notification&) {}, "n");
    center.addObserver(
        leaving, [](const ns::Notification&) {}, "m");
    EXPECT_EQ(center.observerCount(), 3u);
  }
  // Both names go with one call, 3 down to 1, and without a post in between.
  EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenter, TheSenderFilterDoesNotKeepTheSenderAlive) {
  ns::NotificationCenter center;
  auto sender = std::make_shared<Sender>("s");
  std::weak_ptr<Sender> weak = sender;
  int count = 0;
  auto token = center.addObserver("n", sender, [&](const ns::Notification&) { ++count; });
  // The test holds the one strong reference, so the sender ends here unless the filter kept it.
  sender.reset();
  EXPECT_TRUE(weak.expired());
  // A new object, possibly at the same address, is not the filtered sender.
  auto next = std::make_shared<Sender>("t");
  center.post("n", next);
  EXPECT_EQ(count, 0);
}

TEST(NotificationCenter, DeliveryOnAnOperationQueue) {
  ns::NotificationCenter center;
  auto queue = std::make_shared<ns::OperationQueue>();
  // Suspending the queue first makes the order certain: nothing can run between the post and the
  // checks that follow it.
  queue->setSuspended(true);
  std::atomic<int> delivered{0};
  std::atomic<bool> onQueue{false};
  auto token = center.addObserver("n", nullptr, queue, [&](const ns::Notification& n) {
    onQueue = ns::OperationQueue::currentQueue() == queue;
    EXPECT_EQ(n.userInfo()["i"].integerValue(), 7);
    ++delivered;
  });
  // The post returns although the queue cannot run anything yet.
  center.post("n", nullptr, ns::Value::dictionary({{"i", ns::Value(7)}}));
  EXPECT_EQ(delivered.load(), 0);
  // The pending delivery is an ordinary operation of the queue, so it is counted and can be waited
  // for like others.
  EXPECT_EQ(queue->operationCount(), 1u);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_TRUE(onQueue);
}

// The delivery is already queued when the observer is removed. The operation still runs and leaves
// the queue, but the callback must not be called, so whether the observer is active has to be
// looked at on delivery and not just when posting.
TEST(NotificationCenter, QueuedDeliveryIsSkippedAfterRemoval) {
  ns::NotificationCenter center;
  auto queue = std::make_shared<ns::OperationQueue>();
  queue->setSuspended(true);
  std::atomic<int> delivered{0};
  auto token = center.addObserver("n", nullptr, queue, [&](const ns::Notification&) { ++delivered; });
  center.post("n");
  center.removeObserver(token);
  queue->setSuspended(false);
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(delivered.load(), 0);
}

TEST(NotificationCenter, MainQueueObserverRunsOnTheMainThread) {
  ns::NotificationCenter center;
  std::vector<std::string> calls;  // main thread only
  auto token = center.addObserver("n", nullptr, ns::OperationQueue::mainQueue(), [&](const ns::Notification& n) {
    EXPECT_TRUE(ns::Thread::isMainThread());
    calls.push_back(n.userInfo()["from"].stringValue());
  });
  // Posted on the main thread: the main queue is current, so it is delivered inline.
  center.post("n", nullptr, ns::Value::dictionary({{"from", ns::Value("main")}}));
  // Checked before the main loop is run, so this call can only have come from inside post().
  EXPECT_EQ(calls, (std::vector<std::string>{"main"}));
  // Posted from a worker: it arrives through the main run loop.
  dispatch::Queue::global().async([&] {
    center.post("n", nullptr, ns::Value::dictionary({{"from", ns::Value("worker")}}));
  });
  // Running the loop here is what lets the second delivery happen. The condition reads calls
  // without a lock because the observer runs on this same thread.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return calls.size() == 2; }, kDeadline));
  EXPECT_EQ(calls[1], "worker");
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
  EXPECT_EQ(&ns::NotificationCenter::defaultCenter(), &ns::NotificationCenter::defaultCenter());
  int count = 0;
  auto token = ns::NotificationCenter::defaultCenter().addObserver("com.example.notification.test", nullptr,
                                                                   [&](const ns::Notification&) { ++count; });
  ns::NotificationCenter::defaultCenter().post("com.example.notification.test");
  // This center outlives the test, and the callback refers to the local count, so the observer has
  // to be gone before the test returns.
  ns::NotificationCenter::defaultCenter().removeObserver(token);
  ns::NotificationCenter::defaultCenter().post("com.example.notification.test");
  EXPECT_EQ(count, 1);
}

// A steady observer must hear each post exactly once, 4 posters times 1000 posts making 4000,
// while another thread keeps changing the list of observers.
TEST(NotificationConcurrency, PostersAndChangingObservers) {
  ns::NotificationCenter center;
  std::atomic<long> stable{0};
  std::atomic<bool> stop{false};
  auto steady = center.addObserver("n", nullptr, [&](const ns::Notification&) { ++stable; });
  constexpr int kPosters = 4;
  constexpr int kPosts = 1000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kPosters; ++p)
    threads.emplace_back([&] {
      for (int i = 0; i < kPosts; ++i) center.post("n");
    });
  // Uses both kinds of registration in each round. The flag is looked at only between rounds, so a
  // round that has begun also removes what it added, which is why one observer is left at the end.
  std::thread churn([&] {
    auto owner = std::make_shared<Owner>();
    while (!stop) {
      auto token = center.addObserver("n", nullptr, [](const ns::Notification&) {});
      center.addObserver(
          owner, [](const ns::Notification&) {}, "n");
      center.removeObserver(token);
      center.removeObserver(owner);
    }
  });
  for (auto& t : threads) t.join();
  // Set after the posters are joined, so that the list can keep changing for as long as anyone
  // posts.
  stop = true;
  churn.join();
  EXPECT_EQ(stable.load(), kPosters * kPosts);
  EXPECT_EQ(center.observerCount(), 1u);
}
