#include "shell/AppDelegate.h"

#include "httpserver/server/HTTPServer.h"
#include "logging/LHLog.h"
#include "logging/LHTTYLogger.h"
#include "ns/FileManager.h"
#include "shell/ConfigInfo.h"
#include "shell/SocialServices.h"

namespace {

// The application's own lines: context 0, every flag passes.
constexpr int kLogLevel = LHLogLevelDetail;
constexpr int kLogContext = 0;

}  // namespace

AppDelegate::AppDelegate(std::uint16_t serverPort) : serverPort_(serverPort) {}

AppDelegate::~AppDelegate() = default;

std::shared_ptr<AppDelegate> AppDelegate::shared() {
  return std::dynamic_pointer_cast<AppDelegate>(ui::Application::sharedApplication()->delegate());
}

void AppDelegate::setupTabBarControllers() { tabBarController_ = std::make_shared<ui::TabBarController>(); }

std::shared_ptr<ConfigInfo> AppDelegate::sharedConfigInfo() {
  auto delegate = shared();
  return delegate ? delegate->configInfo() : nullptr;
}

bool AppDelegate::didFinishLaunching(ui::Application&, const ns::Value&) {
  LHLog::addLogger(LHTTYLogger::sharedInstance());

  httpServer_ = HTTPServer::create();
  httpServer_->setType("_http._tcp.");

  const std::string documentsPath = ns::searchPathForDirectory(ns::SearchPathDirectory::Documents);
  LHLogInfo(kLogLevel, kLogContext, "Setting document root: %@", documentsPath);

  // Both setters land on the server's queue before start() runs there.
  httpServer_->setPort(serverPort_);
  httpServer_->setDocumentRoot(documentsPath);
  startServer();

  // The rest of the launch (configuration, SDKs, window) follows here.
  return true;
}

void AppDelegate::startServer() {
  ns::Error error;
  if (httpServer_->start(&error)) {
    LHLogInfo(kLogLevel, kLogContext, "Started HTTP Server on port %hu", httpServer_->listeningPort());
  } else {
    LHLogError(kLogLevel, kLogContext, "Error starting HTTP Server: %@", error);
  }
}

void AppDelegate::didEnterBackground(ui::Application&) {
  if (httpServer_) httpServer_->stop();
}

void AppDelegate::willEnterForeground(ui::Application&) {
  if (httpServer_) startServer();
}

std::optional<bool> AppDelegate::openURL(ui::Application&, const ns::URL& url, const std::string&, const ns::Value&) {
  return SocialServices::shared()->handleOpenURL(url);
}
