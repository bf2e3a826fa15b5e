#pragma once

// A fresh device, the manual clock and an empty record store with a running session, for
// tests of the analytics store. Work events run when the test pumps the main loop. What the
// store sends goes to a service of the test's own that takes nothing, never to the default
// addresses, where another program on the machine (the log service's stand-in) may answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "analytics/VVANWorker.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatLocation.h"
#include "analytics/VVStatSession.h"
#include "dispatch/Clock.h"
#include "ns/Date.h"
#include "ns/RunLoop.h"
#include "testkit/HTTPPeer.h"
#include "testkit/TempDevice.h"

namespace stattest {

// Runs the main loop until everything queued to it before this call has run.
inline void pump() {
  auto done = std::make_shared<bool>(false);
  ns::RunLoop::main().perform([done] { *done = true; });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([done] { return *done; }, std::chrono::seconds(60)));
}

inline testkit::TempDevice::Options deviceOptions() {
  testkit::TempDevice::Options options;
  options.bundleIdentifier = "com.example.stats";
  options.info = ns::Value::dictionary({{"CFBundleVersion", "42"}});
  return options;
}

class StatStore : public ::testing::Test {
protected:
  StatStore() : device_(deviceOptions()) {
    noService_.setDefault([](const testkit::RecordedRequest&) { return testkit::Reply::status(503); });
  }

  void SetUp() override {
    VVANWorker::setServiceURLs({noService_.url("/app_logs")});
    pump();
    VVStatInternal::setServices({});
    VVStatJob::setGate(nullptr);
    VVStatJob::sharedInstance().setJobRunning(false);
    VVStatApp::setLogEnabled(false);
    VVStatApp::setBackgroundTaskEnabled(true);
    VVStatApp::sharedInstance().setAppVersionField("42");
    VVStatLocation::sharedInstance().takeFix();
    store().reset();
    session().setSessionStatus(1);
    session().setAppInBackGround(false);
    session().setAppCrashed(false);
    // A test that terminated the application leaves the session marked as being killed, which
    // stops every later send.
    session().setAppBeKilling(false);
    session().setLastLaunchTime(now());
  }

  void TearDown() override {
    // A test may have pointed the store at a peer of its own, gone with the test.
    VVANWorker::setServiceURLs({noService_.url("/app_logs")});
    pump();
    store().reset();
    VVStatInternal::setServices({});
    VVStatJob::setGate(nullptr);
    session().setSessionStatus(0);
    session().setAppInBackGround(false);
    VVANWorker::setServiceURLs({});
  }

  static VVStatInternal& store() { return VVStatInternal::sharedInstance(); }
  static VVStatSession& session() { return VVStatSession::sharedInstance(); }
  static double now() { return ns::Date::now().timeIntervalSince1970(); }
  static void advance(double seconds) { dispatch::Clock::advance(seconds); }

  testkit::TempDevice device_;
  testkit::HTTPPeer noService_;
  dispatch::Clock::ManualScope clock_;
};

// The ids of the events the shared statistics instance holds, oldest first.
inline std::vector<std::string> eventIds() {
  std::vector<std::string> ids;
  for (const auto& event : VVStatInternal::sharedInstance().events()) ids.push_back(event->event_id);
  return ids;
}

}  // namespace stattest
