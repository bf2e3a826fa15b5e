/*
 * Walks one application through launch, start, deactivation, reactivation and termination,
 * checking the session, the configuration and the event store after each step. Session starts and
 * ends take effect on the main loop, so pump() runs before their results are checked. Every step
 * builds on the state left by the one before, so the order matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "StatStoreFixture.h"
#include "analytics/VVStat.h"
#include "analytics/VVStatConfig.h"
#include "testkit/ConsoleLogCapture.h"
#include "ui/ApplicationDriver.h"

namespace {

using stattest::eventIds;
using stattest::pump;
using VVStatLifecycle = stattest::StatStore;

TEST_F(VVStatLifecycle, StartFollowsTheApplicationsLifeCycle) {
  session().setSessionStatus(0);
  auto driver = ui::ApplicationDriver::create(std::make_shared<ui::ApplicationDelegate>());
  driver->launch();
  pump();

  {
    testkit::ConsoleLogCapture log;
    VVStat::startWithAppkey(std::string("  "));
    pump();
    EXPECT_NE(log.text().find("VVLOG: appkey can not be found or not valid."), std::string::npos);
  }
  // A key of blanks only leaves nothing behind: no stored key, no observer, status still 0.
  EXPECT_TRUE(VVStatConfig::configureWithKey("appkey").isNull());
  EXPECT_FALSE(session().observerRegistered());
  EXPECT_EQ(session().sessionStatus(), 0);

  VVStat::startWithAppkey(std::string("key-1"), 6, std::string("store"));
  EXPECT_EQ(VVStatConfig::configureWithKey("appkey").stringValue(), "key-1");
  EXPECT_EQ(VVStatConfig::configureWithKey("umcReportPolicy").intValue(), 6);
  EXPECT_FALSE(VVStatConfig::configureWithKey("vvSeparatedTime").isNull());
  EXPECT_EQ(VVStatApp::sharedInstance().channel(), "store");
  EXPECT_EQ(VVStatApp::sharedInstance().appid(), "key-1");
  EXPECT_TRUE(session().observerRegistered());
  // The first session starts on the main loop, keeping the store's first id.
  const std::string firstId = store().sessionID();
  pump();
  EXPECT_EQ(session().sessionStatus(), 1);
  EXPECT_EQ(store().sessionID(), firstId);

  VVStat::event(std::string("first"));
  pump();
  advance(30);
  driver->resignActive();
  // Checked before pump(): the status and the background flag change within resignActive() itself.
  EXPECT_EQ(session().sessionStatus(), 2);
  EXPECT_TRUE(session().appInBackGround());
  pump();
  // The session ended on the main loop and went to the cache file.
  EXPECT_TRUE(store().events().empty());
  EXPECT_TRUE(store().terminates().empty());

  VVStat::event(std::string("while-inactive"));
  pump();
  EXPECT_EQ(store().tmpContainer().size(), 1u);

  driver->becomeActive();
  // The new id is there at once, while the cached events come back only with the pump below.
  EXPECT_NE(store().sessionID(), firstId);
  pump();
  // The event held while inactive comes ahead of the cached one, although it was recorded later.
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"while-inactive", "first"}));
  ASSERT_EQ(store().terminates().size(), 1u);
  EXPECT_EQ(store().terminates()[0]->duration, 30);
  EXPECT_EQ(store().terminates()[0]->session_id, firstId);

  driver->terminate();
  EXPECT_TRUE(session().appBeKilling());
  pump();
  store().reset();
  store().loadCache();
  EXPECT_EQ(eventIds(), (std::vector<std::string>{"while-inactive", "first"}));
}

}  // namespace
