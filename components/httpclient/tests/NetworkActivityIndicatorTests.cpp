#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "dispatch/Clock.h"
#include "dispatch/Queue.h"
#include "httpclient/HCNetworkActivityIndicatorManager.h"
#include "httpclient/HCURLSessionManager.h"
#include "ns/RunLoop.h"
#include "ns/url/URLSession.h"
#include "ui/Application.h"

namespace {

using State = HCNetworkActivityIndicatorManager::State;

// Lets the main queue and the due timers run.
void drainMain() {
  bool reached = false;
  dispatch::Queue::main().async([&] { reached = true; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return reached; }, std::chrono::seconds(30)));
}

// A manager on the manual clock whose indicator changes and state changes are recorded
// with the time (in milliseconds from the start) at which they happened.
class IndicatorTimeline : public ::testing::Test {
protected:
  void SetUp() override {
    // Notices that earlier tests' tasks left on the main queue reach no manager of this test.
    drainMain();
    manager_ = HCNetworkActivityIndicatorManager::create();
    manager_->setNetworkingActivityActionWithBlock([this](bool visible) { shown_.push_back({now_, visible}); });
    observation_ = manager_->addObserver("currentState", ns::KeyValueObservingOptions::New,
                                         [this](auto&, const std::string&, const ns::KeyValueChange& change) {
                                           states_.push_back(static_cast<State>(change.newValue->intValue()));
                                         });
  }
  void TearDown() override { manager_->removeObserver(observation_); }

  // Runs the clock to `ms` in steps of 10 ms, applying the activity changes that fall due.
  void runTo(int ms, std::multimap<int, int> changes = {}) {
    for (; now_ <= ms; now_ += 10) {
      for (auto [it, end] = changes.equal_range(now_); it != end; ++it) {
        if (it->second > 0) manager_->incrementActivityCount();
        if (it->second < 0) manager_->decrementActivityCount();
      }
      drainMain();
      if (now_ < ms) dispatch::Clock::advance(std::chrono::milliseconds(10));
    }
    now_ = ms;
  }

  dispatch::Clock::ManualScope manual_;
  std::shared_ptr<HCNetworkActivityIndicatorManager> manager_;
  std::shared_ptr<ns::KeyValueObservation> observation_;
  int now_ = 0;
  std::vector<std::pair<int, bool>> shown_;
  std::vector<State> states_;
};

TEST_F(IndicatorTimeline, DelaysShowingAndHiding) {
  struct Case {
    const char* name;
    std::multimap<int, int> changes;  // ms -> +1 start / -1 end
    std::vector<std::pair<int, bool>> shown;
    std::vector<State> states;
  };
  const Case cases[] = {
      {"half a second", {{0, +1}, {500, -1}}, {}, {State::DelayingStart, State::NotActive}},
      {"three seconds",
       {{0, +1}, {3000, -1}},
       {{1000, true}, {3170, false}},
       {State::DelayingStart, State::Active, State::DelayingEnd, State::NotActive}},
      {"two back to back",
       {{0, +1}, {2000, -1}, {2100, +1}, {4100, -1}},
       {{1000, true}, {4270, false}},
       {State::DelayingStart, State::Active, State::DelayingEnd, State::Active, State::DelayingEnd, State::NotActive}},
  };
  manager_->setEnabled(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int start = now_;
    shown_.clear();
    states_.clear();
    std::multimap<int, int> changes;
    for (const auto& [ms, change] : c.changes) changes.emplace(start + ms, change);
    runTo(start + 6000, changes);
    ASSERT_EQ(shown_.size(), c.shown.size());
    for (std::size_t i = 0; i < shown_.size(); ++i) {
      EXPECT_EQ(shown_[i].second, c.shown[i].second);
      // A timer is due within the 10 ms step that reaches its time.
      EXPECT_GE(shown_[i].first - start, c.shown[i].first);
      EXPECT_LE(shown_[i].first - start, c.shown[i].first + 10);
    }
    EXPECT_EQ(states_, c.states);
    EXPECT_EQ(manager_->currentState(), State::NotActive);
  }
  EXPECT_FALSE(ui::Application::sharedApplication()->isNetworkActivityIndicatorVisible());
}

TEST_F(IndicatorTimeline, DisabledManagerCountsButNeverShows) {
  runTo(3000, {{0, +1}, {100, +1}, {2000, -1}});
  EXPECT_EQ(manager_->activityCount(), 1);
  EXPECT_TRUE(manager_->isNetworkActivityOccurring());
  EXPECT_TRUE(shown_.empty());
  EXPECT_TRUE(states_.empty());

  // Enabling acts on the next change of activity; disabling goes back to 0 at once.
  manager_->setEnabled(true);
  runTo(4000, {{3000, +1}});
  EXPECT_EQ(manager_->currentState(), State::Active);
  EXPECT_TRUE(manager_->isNetworkActivityIndicatorVisible());
  manager_->setEnabled(false);
  EXPECT_EQ(manager_->currentState(), State::NotActive);
  EXPECT_FALSE(manager_->isNetworkActivityIndicatorVisible());
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_FALSE(shown_[1].second);
}

TEST(NetworkActivityIndicator, CountsTaskNoticesOfTasksWithAURL) {
  auto manager = HCNetworkActivityIndicatorManager::create();
  auto& center = ns::NotificationCenter::defaultCenter();
  auto task = ns::URLSession::sharedSession()->dataTaskWithRequest(ns::URLRequest::withString("http://127.0.0.1:9/x"));
  auto noURL = ns::URLSession::sharedSession()->dataTaskWithRequest(ns::URLRequest());

  for (int i = 0; i < 3; ++i) center.post(std::string(HCNetworkingTaskDidCompleteNotification), task);
  EXPECT_EQ(manager->activityCount(), 0);
  center.post(std::string(HCNetworkingTaskDidResumeNotification), task);
  center.post(std::string(HCNetworkingTaskDidResumeNotification), task);
  center.post(std::string(HCNetworkingTaskDidResumeNotification), noURL);
  center.post(std::string(HCNetworkingTaskDidResumeNotification), nullptr);
  EXPECT_EQ(manager->activityCount(), 2);
  // A suspended task that then completes counts down twice; the floor absorbs it.
  center.post(std::string(HCNetworkingTaskDidSuspendNotification), task);
  center.post(std::string(HCNetworkingTaskDidCompleteNotification), task);
  center.post(std::string(HCNetworkingTaskDidCompleteNotification), task);
  EXPECT_EQ(manager->activityCount(), 0);
  drainMain();
}

TEST(NetworkActivityIndicator, WithoutAnActionTheApplicationsIndicatorFollows) {
  dispatch::Clock::ManualScope manual;
  drainMain();  // notices earlier tests' tasks left behind, before the manager listens
  auto manager = HCNetworkActivityIndicatorManager::create();
  manager->setEnabled(true);
  manager->setActivationDelay(0);
  auto application = ui::Application::sharedApplication();
  manager->incrementActivityCount();
  drainMain();
  dispatch::Clock::advance(0.01);
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return application->isNetworkActivityIndicatorVisible(); }));
  manager->setEnabled(false);
  EXPECT_FALSE(application->isNetworkActivityIndicatorVisible());
}

}  // namespace
