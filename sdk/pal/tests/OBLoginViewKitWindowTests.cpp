// The web login on the real web engine: the open platform's stand-in serves the authorisation
// page, whose form sends the page to the redirect with the token.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "ns/RunLoop.h"
#include "pal/OBLoginViewKit.h"
#include "testkit/peers/OpenPlatformPeer.h"
#include "ui/HostWindow.h"

namespace {

// Counts the calls instead of setting a flag, so a login reported twice would fail the test.
class LoginCounter : public OBLoginViewDelegate {
public:
  int succeeded = 0, failed = 0;
  std::optional<std::string> serial;
  void loginViewKitDidSucceedLogin(OBLoginViewKit&, const std::optional<std::string>& s) override {
    ++succeeded;
    serial = s;
  }
  void loginViewKitDidFailuredWithError(OBLoginViewKit&, const std::optional<ns::Error>&,
                                        const std::optional<std::string>&) override {
    ++failed;
  }
};

TEST(OBLoginViewKitWindow, LogsInThroughTheAuthorisationPage) {
  auto* host = ui::HostWindow::open();
  // The real engine needs a window to live in; without one the test is skipped and not failed.
  if (!host) GTEST_SKIP() << "no display";
  testkit::OpenPlatformPeer platform;
  platform.pointSDKHere();

  auto recorder = std::make_shared<LoginCounter>();
  auto kit = OBLoginViewKit::create("100", std::nullopt, {"get_user_info"}, recorder);
  kit->serial = "12";
  ASSERT_TRUE(kit->openWithExtraParams({}));
  // Fetches the controller on each call, because it can go while the loop runs; a missing page
  // reads as an empty string.
  auto evaluate = [&](const std::string& script) {
    auto controller = kit->webViewController();
    return controller && controller->webview ? controller->webview->stringByEvaluatingJavaScriptFromString(script)
                                             : std::string();
  };
  // A function, so that each wait gets its own 60 seconds from the moment it starts.
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(60); };
  ASSERT_TRUE(ns::RunLoop::main().runUntil(
      [&] { return evaluate("document.getElementById('authorize') ? 'ready' : ''") == "ready"; }, deadline()));
  EXPECT_EQ(evaluate("document.forms[0].elements['redirect_uri'].value"), "auth://www.pal.example");
  // The trailing 'sent' gives the script a plain string as its result.
  evaluate("document.getElementById('authorize').submit(); 'sent'");

  // Waits for either outcome, so a failed login ends the wait at once instead of running into the
  // deadline.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return recorder->succeeded + recorder->failed > 0; }, deadline()));
  EXPECT_EQ(recorder->succeeded, 1);
  EXPECT_EQ(recorder->serial, "12");
  EXPECT_EQ(kit->accessToken(), "PEERTOKEN100");
  EXPECT_EQ(kit->openId(), "PEEROPENID");
  ASSERT_TRUE(kit->expirationDate());
  // 7000000 seconds is about 81 days, so a lost or zero expiry would fail here.
  EXPECT_GT(kit->expirationDate()->timeIntervalSinceNow(), 7000000);
  EXPECT_EQ((*kit->passData())["pay_token"], ns::Value("PEERPAY"));
  EXPECT_EQ(platform.requestsTo("/oauth2.0/m_authorize_submit").size(), 1u);
  // The success may be reported while the window is still up, so its closing is waited for
  // separately.
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return !kit->window(); }, deadline()));
  host->close();
}

}  // namespace
