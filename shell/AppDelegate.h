#pragma once

// The application's delegate: the launch (console logger and local HTTP server, the
// configuration model, the SDK keys, the window with one navigation stack per tab), the
// local server following the application into the background (stopped) and back (started
// again), URLs opened by other applications, and the state pages share.
//
// The SDKs are reached through seams (SocialServices, Analytics), so that the launch runs
// with whichever are plugged in.
// Every operation runs on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ui/Application.h"
#include "ui/TabBarController.h"
#include "ui/Window.h"

class ConfigInfo;
class HTTPServer;

class AppDelegate : public ui::ApplicationDelegate {
public:
  static constexpr const char* kVVKey = "4c2e91b7a05d3f68e1b9c4a2";
  static constexpr const char* kKiteAppId = "kt3d7a0c94b2e1f658";
  static constexpr const char* kKiteAppSecret = "9b41e7c2d05a83f6b1e4c79d2a60f5e8";
  static constexpr const char* kPalAppId = "1107428619";
  static constexpr const char* kPalAppKey = "Tq7LmZ2vRw9XkP4s";

  // The analytics SDK's part of the launch; the messaging and share SDKs are reached through
  // SocialServices. An empty call is skipped. Plugged in: the analytics SDK (sdkAnalytics).
  struct Analytics {
    std::function<void(const std::string& appKey, int reportPolicy, const std::string& channelId)> startWithAppkey;
    std::function<void(bool enabled)> setCrashReportEnabled;
  };
  static Analytics& analytics();
  // The calls into the analytics SDK itself.
  static Analytics sdkAnalytics();

  // The server listens on serverPort (8888 for the application; tests pass a free one).
  explicit AppDelegate(std::uint16_t serverPort = 8888);
  ~AppDelegate() override;

  bool didFinishLaunching(ui::Application& application, const ns::Value& launchOptions) override;
  void didEnterBackground(ui::Application& application) override;
  void willEnterForeground(ui::Application& application) override;
  // Replies from Kite and Pal go to the share SDK; false when no share waits for one.
  std::optional<bool> openURL(ui::Application& application, const ns::URL& url, const std::string& sourceApplication,
                              const ns::Value& annotation) override;

  // Fills tabBarController with one navigation stack per configured tab item (the guide
  // screen also asks for it when it leaves).
  virtual void setupTabBarControllers();

  // Called instead of building the window when the configuration file cannot be used (with
  // a message naming what is wrong); the executable ends with a failure status.
  void setLaunchFailureHandler(std::function<void(const std::string& message)> handler) {
    launchFailureHandler_ = std::move(handler);
  }

  // Starts the server and logs the outcome; a failure is logged and nothing else happens.
  void startServer();
  // Why the last start failed; empty after a start that succeeded.
  const ns::Error& serverStartError() const { return serverStartError_; }

  // The server made at launch; null before.
  const std::shared_ptr<HTTPServer>& httpServer() const { return httpServer_; }

  // The configuration model the bars and pages read their settings from.
  const std::shared_ptr<ConfigInfo>& configInfo() const { return configInfo_; }
  void setConfigInfo(std::shared_ptr<ConfigInfo> configInfo) { configInfo_ = std::move(configInfo); }

  // The window's root controller, filled by setupTabBarControllers.
  const std::shared_ptr<ui::TabBarController>& tabBarController() const { return tabBarController_; }
  void setTabBarController(std::shared_ptr<ui::TabBarController> controller) {
    tabBarController_ = std::move(controller);
  }
  const std::shared_ptr<ui::Window>& window() const { return window_; }
  const std::string& vvKey() const { return vvKey_; }

  // State pages share, empty at every launch.
  // The ids of the collected items as a script array literal ("[1,2]"); none until set.
  const std::optional<std::string>& ids() const { return ids_; }
  void setIds(std::optional<std::string> ids) { ids_ = std::move(ids); }
  std::int64_t list_click_idx() const { return listClickIdx_; }
  void setList_click_idx(std::int64_t v) { listClickIdx_ = v; }
  std::int64_t list_click_idx2() const { return listClickIdx2_; }
  void setList_click_idx2(std::int64_t v) { listClickIdx2_ = v; }
  // The restricted-mode marker: none when off.
  const std::optional<std::string>& webchat() const { return webchat_; }
  void setWebchat(std::optional<std::string> v) { webchat_ = std::move(v); }

  // The shared application's delegate when it is this class; null otherwise.
  static std::shared_ptr<AppDelegate> shared();
  // Its configuration model; null without one.
  static std::shared_ptr<ConfigInfo> sharedConfigInfo();

private:
  std::uint16_t serverPort_;
  std::shared_ptr<HTTPServer> httpServer_;
  ns::Error serverStartError_;
  std::shared_ptr<ui::TabBarController> tabBarController_;
  std::shared_ptr<ui::Window> window_;
  std::string vvKey_;
  std::shared_ptr<ConfigInfo> configInfo_;
  std::optional<std::string> ids_;
  std::int64_t listClickIdx_ = 0;
  std::int64_t listClickIdx2_ = 0;
  std::optional<std::string> webchat_;
  std::function<void(const std::string&)> launchFailureHandler_;
};
