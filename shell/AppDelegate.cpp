/*
 * Runs the application's launch and keeps a local HTTP server in step with the foreground state.
 * The launch goes in a fixed order: logger, server, configuration, SDK keys, then the window,
 * whose tabs are built from the configuration. A configuration that throws an ns::Exception ends
 * the launch before any SDK gets its key, while a server that cannot start is only logged.
 * Entering the background stops the server made at launch, and returning starts that same object
 * again.
 */
#include "shell/AppDelegate.h"

#include "analytics/VVStat.h"
#include "httpserver/server/HTTPServer.h"
#include "logging/LHLog.h"
#include "logging/LHTTYLogger.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "shell/CWCInfo.h"
#include "shell/ConfigInfo.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/PageScripts.h"
#include "shell/SocialServices.h"
#include "ui/NavigationController.h"
#include "ui/Screen.h"

namespace {

// The application's own lines: context 0, every flag passes.
constexpr int kLogLevel = LHLogLevelDetail;
constexpr int kLogContext = 0;

}  // namespace

AppDelegate::Analytics AppDelegate::sdkAnalytics() {
  Analytics analytics;
  analytics.startWithAppkey = [](const std::string& appKey, int reportPolicy, const std::string& channelId) {
    VVStat::startWithAppkey(appKey, reportPolicy, channelId);
  };
  analytics.setCrashReportEnabled = [](bool enabled) { VVStat::setCrashReportEnabled(enabled); };
  return analytics;
}

// The table is built on the first call and never destroyed. The reference is mutable, so a
// replacement must be assigned before didFinishLaunching reads it.
AppDelegate::Analytics& AppDelegate::analytics() {
  static auto* analytics = new Analytics(sdkAnalytics());
  return *analytics;
}

AppDelegate::AppDelegate(std::uint16_t serverPort) : serverPort_(serverPort) {}

AppDelegate::~AppDelegate() = default;

std::shared_ptr<AppDelegate> AppDelegate::shared() {
  return std::dynamic_pointer_cast<AppDelegate>(ui::Application::sharedApplication()->delegate());
}

std::shared_ptr<ConfigInfo> AppDelegate::sharedConfigInfo() {
  auto delegate = shared();
  return delegate ? delegate->configInfo() : nullptr;
}

bool AppDelegate::didFinishLaunching(ui::Application&, const ns::Value&) {
  // Added first, so that the document root and server messages below have a logger to reach.
  LHLog::addLogger(LHTTYLogger::sharedInstance());

  httpServer_ = HTTPServer::create();
  httpServer_->setType("_http._tcp.");

  const std::string documentsPath = ns::searchPathForDirectory(ns::SearchPathDirectory::Documents);
  LHLogInfo(kLogLevel, kLogContext, "Setting document root: %@", documentsPath);

  // Both setters land on the server's queue before start() runs there.
  httpServer_->setPort(serverPort_);
  httpServer_->setDocumentRoot(documentsPath);
  startServer();

  vvKey_ = kVVKey;
  try {
    // If the constructor throws, the assignment never happens and configInfo_ keeps its earlier
    // value, null on a first launch.
    configInfo_ = std::make_shared<ConfigInfo>();
  } catch (const ns::Exception& e) {
    const std::string message = "the configuration file cannot be used: " + e.reason();
    ns::log("%@", message);
    if (launchFailureHandler_) launchFailureHandler_(message);
    return false;
  }
  const auto social = SocialServices::shared();
  const Analytics& stat = analytics();
  // The content server's site, as the share messages link it.
  const std::string& site = page_scripts::siteAddress();
  social->setAppKey(vvKey_);
  // Calling an empty std::function throws std::bad_function_call, hence the test before each call.
  if (stat.startWithAppkey) stat.startWithAppkey(vvKey_, 1, "apple");
  if (stat.setCrashReportEnabled) stat.setCrashReportEnabled(true);
  social->setKTAppId(kKiteAppId, kKiteAppSecret, site);
  social->setPalWithAppId(kPalAppId, kPalAppKey, site);
  social->hiddenNotInstallPlatforms(
      std::vector<std::string>{SocialServices::kShareToPal, SocialServices::kShareToPalSpace,
                               SocialServices::kShareToKiteSession, SocialServices::kShareToKiteTimeline});
  social->placeFinishToasts(ui::Screen::mainScreen()->bounds());

  window_ = ui::Window::create();
  // Must come before the next line: it creates the tabBarController_ that becomes the window's
  // root. An override has to leave that member set too.
  setupTabBarControllers();
  window_->setRootViewController(tabBarController_);
  window_->makeKeyAndVisible();
  return true;
}

// Each call makes a new tab bar controller instead of refilling the old one, so a window already
// showing keeps its earlier root until the caller sets the new one. Without a configuration or tab
// info the new controller gets an empty list.
void AppDelegate::setupTabBarControllers() {
  std::vector<ui::ViewControllerPtr> controllers;
  const auto tabInfo = configInfo_ ? configInfo_->tabInfo() : nullptr;
  if (tabInfo) {
    std::int64_t position = 0;
    for (const auto& item : tabInfo->tabItems()) {
      auto info = std::make_shared<CWCInfo>();
      info->setOrignUrlStr(item->url());
      info->setTitle(item->name());
      info->setUrlStr(item->url());
      info->setLevel(0);
      auto page = CustomWkWebViewController::create(info);
      // No item is skipped, so the index equals the page's place in controllers: three items get
      // 0, 1 and 2.
      page->setTabIndex(position++);
      controllers.push_back(std::make_shared<ui::NavigationController>(page));
    }
  }
  tabBarController_ = std::make_shared<ui::TabBarController>();
  tabBarController_->setViewControllers(std::move(controllers));
}

std::optional<bool> AppDelegate::openURL(ui::Application&, const ns::URL& url, const std::string&, const ns::Value&) {
  return SocialServices::shared()->handleOpenURL(url);
}

// Needs httpServer_, which is null until the launch creates it; willEnterForeground therefore
// tests it first.
void AppDelegate::startServer() {
  ns::Error error;
  const bool started = httpServer_->start(&error);
  // Stored on success as well, so a restart that works replaces the error of an earlier failure.
  serverStartError_ = error;
  if (started) {
    LHLogInfo(kLogLevel, kLogContext, "Started HTTP Server on port %hu", httpServer_->listeningPort());
  } else {
    LHLogError(kLogLevel, kLogContext, "Error starting HTTP Server: %@", error);
  }
}

void AppDelegate::didEnterBackground(ui::Application&) {
  if (httpServer_) httpServer_->stop();
}

void AppDelegate::willEnterForeground(ui::Application&) {
  // The port and document root are not set again here; the restart relies on those given to the
  // server at launch.
  if (httpServer_) startServer();
}
