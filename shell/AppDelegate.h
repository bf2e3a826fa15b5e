#pragma once

// The application's delegate. For now it carries the head of the launch: the console
// logger and the local HTTP server, which serves the Documents directory and follows the
// application into the background (stopped) and back (started again).
//
// Every operation runs on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "ui/Application.h"
#include "ui/TabBarController.h"

class ConfigInfo;
class HTTPServer;

class AppDelegate : public ui::ApplicationDelegate {
public:
  // The server listens on serverPort (8888 for the application; tests pass a free one).
  explicit AppDelegate(std::uint16_t serverPort = 8888);
  ~AppDelegate() override;

  bool didFinishLaunching(ui::Application& application, const ns::Value& launchOptions) override;
  void didEnterBackground(ui::Application& application) override;
  void willEnterForeground(ui::Application& application) override;
  // Replies from Kite and Pal go to the share SDK; false when no share waits for one.
  std::optional<bool> openURL(ui::Application& application, const ns::URL& url, const std::string& sourceApplication,
                              const ns::Value& annotation) override;

  // Starts the server and logs the outcome; a failure is logged and nothing else happens.
  void startServer();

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
  // Builds the tab bar controller (the guide screen asks for it when it leaves). For now it
  // makes the controller without tabs; the tabs' page controllers fill it.
  virtual void setupTabBarControllers();

  // The shared application's delegate when it is this class; null otherwise.
  static std::shared_ptr<AppDelegate> shared();
  // Its configuration model; null without one.
  static std::shared_ptr<ConfigInfo> sharedConfigInfo();

private:
  std::uint16_t serverPort_;
  std::shared_ptr<HTTPServer> httpServer_;
  std::shared_ptr<ConfigInfo> configInfo_;
  std::shared_ptr<ui::TabBarController> tabBarController_;
};
