// The SDK's local page on the real web engine: a story shown with its parameters, answered by
// the page's own buttons through the application's scheme.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ns/FileManager.h"
#include "ns/RunLoop.h"
#include "pal/OpenApi.h"
#include "pal/OrbisOAuth.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/ApplicationDriver.h"
#include "ui/HostWindow.h"

namespace {

// Keeps the story answers in order. handlesResponses() has to be true, or the login object would
// not pass the page's answer on.
class SocialWindowSession : public OrbisSessionDelegate {
public:
  std::vector<std::shared_ptr<APIResponse>> stories;
  bool handlesResponses() const override { return true; }
  bool sendStoryResponse(const std::shared_ptr<APIResponse>& r) override {
    stories.push_back(r);
    return true;
  }
};

TEST(OrbisOAuthSocialWindow, TheLocalPageAnswersThroughTheApplicationsScheme) {
  // A real window is needed for the engine to draw in, so the test is skipped where there is no
  // display.
  auto* host = ui::HostWindow::open();
  if (!host) GTEST_SKIP() << "no display";
  testkit::TempDevice::Options options;
  options.urlSchemes = {"orbis100"};
  testkit::TempDevice device(options);
  std::string root = TEST_FIXTURES_DIR;
  // Cuts the known tail off the fixtures path: "/r/sdk/pal/tests/fixtures" becomes "/r". The path
  // must end in exactly this text, since only its length is used.
  root.resize(root.size() - std::string_view("/sdk/pal/tests/fixtures").size());
  auto page =
      ns::FileManager::defaultManager().contentsAtPath(root + "/app/bundle/OrbisOpenApi_IOS_Bundle.bundle/local.html");
  ASSERT_TRUE(page);
  device.addResource("OrbisOpenApi_IOS_Bundle.bundle/local.html", *page);
  testkit::OpenPlatformPeer platform;
  platform.pointSDKHere();
  OpenApi::clearParam();
  auto driver = ui::ApplicationDriver::create(std::make_shared<ui::ApplicationDelegate>());
  driver->launch();

  auto session = std::make_shared<SocialWindowSession>();
  auto oauth = OrbisOAuth::create("100", session);
  oauth->setAccessToken("T");
  oauth->setOpenId("O");
  oauth->setExpirationDate(ns::Date::distantFuture());
  ns::Dictionary story;
  story.set("title", "周末一起爬山");
  // The tags must be visible as written. Had the page taken them as markup, textContent would lack
  // them and the search below would fail.
  story.set("summary", "<b>不是标签</b>");
  ASSERT_TRUE(oauth->sendStory(story, ns::Array{ns::Value("F1")}));
  ASSERT_TRUE(oauth->uiKit() && oauth->uiKit()->webViewKit());
  auto controller = oauth->uiKit()->webViewKit()->webViewController();
  ASSERT_TRUE(controller);

  // The page shows the request's texts as text.
  std::string shown;
  // The web view and the field are not there at first. The script gives '' until the element
  // exists, so the loop goes on until it has text, and a frame is pushed to the display on each
  // round.
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] {
        EXPECT_TRUE(host->flush()) << "no frame reached the display";
        if (!controller->webview) return false;
        shown = controller->webview->stringByEvaluatingJavaScriptFromString(
            "document.getElementById('fields') ? document.getElementById('fields').textContent : ''");
        return !shown.empty();
      },
      std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_NE(shown.find("周末一起爬山"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<b>不是标签</b>"), std::string::npos) << shown;

  // The page's own button makes it navigate to the application's scheme, so page and login object
  // are tested together.
  controller->webview->stringByEvaluatingJavaScriptFromString("document.getElementById('send').click()");
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !session->stories.empty(); },
                                           std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(session->stories[0]->retCode, 0);
  EXPECT_EQ(session->stories[0]->detailRetCode, 0);
  // The page answers with nothing but the name of its request.
  EXPECT_EQ(ns::Value(*session->stories[0]->jsonResponse), ns::Value::dictionary({{"iface", "SendStory"}}));
  // The page's window goes.
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return !oauth->uiKit()->webViewKit()->window(); },
                                           std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  oauth.reset();
  ASSERT_TRUE(ns::RunLoop::main().runUntilIdle()) << "the main loop did not go idle";
  OpenApi::clearParam();
}

}  // namespace
