/*
 * Checks the handler that stands in for Facebook and Twitter sharing: it supplies the platform
 * records, but a tap on either only raises an alert that sharing is not supported. The first test
 * looks records up by name and checks that the hub returns the same shared handler. The second
 * calls the registered click handlers directly, closes each alert and then checks that the
 * delegate received no result.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ShareCoreTestSupport.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialData.h"
#include "share/core/VVSocialFacebookSnsHandler.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "testkit/TempDevice.h"
#include "testkit/share/ShareCoreFakes.h"
#include "ui/Alert.h"
#include "ui/Window.h"

namespace {

// The share types are 20 for facebook and 21 for twitter. A name the handler does not serve gives
// null, so a caller can tell that it belongs elsewhere.
TEST(FacebookSnsHandler, RecordsForFacebookAndTwitterOnly) {
  const auto handler = VVSocialFacebookSnsHandler::shareInstance();
  struct Case {
    const char* name;
    std::int32_t type;
    const char* display;
  };
  for (const Case& c : {Case{"facebook", 20, "Facebook"}, Case{"twitter", 21, "Twitter"}}) {
    const auto platform = handler->getFacebookTwitterPlatform(c.name);
    // Stops the test here, because the checks that follow dereference the record.
    ASSERT_TRUE(platform) << c.name;
    EXPECT_EQ(platform->shareToType(), c.type);
    EXPECT_EQ(platform->displayName(), c.display);
  }
  EXPECT_EQ(handler->getFacebookTwitterPlatform("email"), nullptr);
  EXPECT_EQ(VVSocialSnsHandler::shareInstance()->getSocialSnsHandler("twitter"), handler);
}

// Runs the whole path from registered platform to alert for both names, with one service and one
// delegate across the loop.
TEST(FacebookSnsHandler, ATapShowsTheNotSupportedAlertAndSharesNothing) {
  testkit::TempDevice device;
  share_test::ScopedShareParts parts;
  const auto window = std::make_shared<ui::Window>(ui::Rect(0, 0, 320, 480));
  window->makeKeyAndVisible();
  // The hub finds the handler without anyone making it first.
  const auto data = std::make_shared<VVSocialData>("fb-item");
  data->setShareText(std::string("hello"));
  const auto service = VVSocialControllerService::create(data);
  const auto delegate = std::make_shared<ResultsDelegate>();
  service->setSocialUIDelegate(delegate);

  for (const char* name : {"facebook", "twitter"}) {
    SCOPED_TRACE(name);
    const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
    ASSERT_TRUE(platform && platform->snsClickHandler());
    // Calls the handler as a tap would, with null as its first argument, so it must cope without
    // that object.
    platform->snsClickHandler()(nullptr, service, false);
    const auto alert = ui::visibleAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "系统不支持");
    EXPECT_EQ(alert->message, "您的iOS系统版本过低，不支持分享到该平台");
    EXPECT_EQ(alert->buttons, std::vector<std::string>{"好"});
    // The tap also has to close the alert. Otherwise the second pass could find the alert of the
    // first and pass without raising its own.
    EXPECT_TRUE(ui::tapAlertButton("好"));
    EXPECT_FALSE(ui::visibleAlert());
  }
  // Checked once after both taps, so a result reported for either platform would show.
  EXPECT_TRUE(delegate->results.empty());
  window->setHidden(true);
}

}  // namespace
