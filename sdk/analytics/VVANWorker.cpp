#include "analytics/VVANWorker.h"

#include <cstdlib>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatJob.h"
#include "analytics/VVStatLog.h"
#include "analytics/VVStatSession.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "dispatch/Mutex.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "ns/url/URLConnection.h"

namespace {

dispatch::Mutex& urlsMutex() {
  static auto* mutex = new dispatch::Mutex;
  return *mutex;
}

std::vector<std::string>& urlsLocked() {
  static auto* urls = new std::vector<std::string>;
  return *urls;
}

std::vector<std::string> defaultURLs() {
  if (const char* configured = std::getenv("APP_LOG_SERVICE")) {
    std::vector<std::string> urls;
    for (auto& part : ns::componentsSeparatedByString(configured, " "))
      if (!part.empty()) urls.push_back(part);
    if (!urls.empty()) return urls;
  }
  return {"http://127.0.0.1:8701/app_logs", "http://127.0.0.1:8702/app_logs"};
}

}  // namespace

std::shared_ptr<VVANWorker> VVANWorker::create(std::vector<std::string> envelopeFilePaths) {
  return std::shared_ptr<VVANWorker>(new VVANWorker(std::move(envelopeFilePaths)));
}

void VVANWorker::setServiceURLs(std::vector<std::string> urls) {
  dispatch::MutexLock lock(urlsMutex());
  urlsLocked() = std::move(urls);
}

std::vector<std::string> VVANWorker::serviceURLs() {
  dispatch::MutexLock lock(urlsMutex());
  if (urlsLocked().empty()) urlsLocked() = defaultURLs();
  return urlsLocked();
}

void VVANWorker::main() {
  VVStatApp& app = VVStatApp::sharedInstance();
  if (app.backgroundTaskEnabled()) app.activeBackgroundTask();
  while (!envelopeFilePaths_.empty()) {
    if (!postDataWithFile(envelopeFilePaths_.front())) break;
    if (VVStatSession::sharedInstance().appInBackGround() && !app.backgroundTaskEnabled()) break;
  }
  VVStatJob::sharedInstance().setJobRunning(false);
}

bool VVANWorker::postDataWithFile(const std::string& path) {
  for (const auto& url : serviceURLs()) {
    if (postDataToServer(url, path)) return true;
    if (VVStatJob::sharedInstance().defcon() != 0) {
      // No retries during back-off: the batch is given up.
      for (const auto& file : envelopeFilePaths_) VVStatUtility::removeFile(file);
      envelopeFilePaths_.clear();
      return false;
    }
  }
  return false;
}

ns::URLRequest VVANWorker::setupRequest(const std::string& url) {
  ns::URLRequest request(ns::URL::URLWithString(url), ns::URLRequestCachePolicy::ReloadIgnoringLocalAndRemoteCacheData,
                         kTimeout);
  request.setHTTPMethod("POST");
  request.setValue("envelope", "Msg-Type");
  request.setValue("envelope", "Content-Type");
  const std::string sdk =
      ns::format("%@/%@ %@/%@ %@/%@ %@", VVANUtil::sdkTypeString(), VVANUtil::sdkVersionString(),
                 VVANUtil::urlEncode(VVANUtil::appDisplayNameString()),
                 VVANUtil::urlEncode(VVANUtil::appVersionString()), VVANUtil::deviceModelString(),
                 VVANUtil::osVersionString(), VVANUtil::md5(VVStatApp::sharedInstance().appid().value_or("")));
  request.setValue(sdk, "X-Vuved-Sdk");
  request.setValue(std::to_string(static_cast<long long>(ns::Date::now().timeIntervalSince1970() * 1000)),
                   "X-Vuved-UTC");
  return request;
}

bool VVANWorker::postDataToServer(const std::string& url, const std::string& path) {
  ns::Error readError;
  auto body = ns::readFile(path, &readError);
  if (!body) {
    // A file that vanished or cannot be read is not sent again.
    VVStatLog("(Error   Applog) %@", readError.localizedDescription());
    envelopeFilePaths_.erase(envelopeFilePaths_.begin());
    return true;
  }
  ns::URLRequest request = setupRequest(url);
  request.setHTTPBody(*body);
  const ns::SynchronousLoad load = ns::URLConnection::sendSynchronousRequest(request, kTimeout);
  const auto elapsedMs = static_cast<std::int32_t>(load.elapsed * 1000);
  VVStatConfig::setLastPostDate();
  const auto contentType = load.headerFields.value("Content-Type");
  const bool accepted = load.response && load.body.length() > 0 && load.body.length() <= kMaxReplyLength &&
                        contentType && *contentType == "application/thrift";
  if (!accepted) {
    VVStatConfig::incrementRequest(false, elapsedMs);
    if (!load.error.empty()) VVStatLog("(Error   Applog) %@", load.error.localizedDescription());
    return false;
  }
  if (load.statusCode != 200) {
    VVStatLog("(Response Applog) {\"fail\": \"statusCode\":%d}", static_cast<int>(load.statusCode));
    VVStatConfig::incrementRequest(false, elapsedMs);
    return false;
  }
  const bool confirmed = VVStatThrift::verifyResponseData(load.body);
  if (confirmed) {
    VVStatLog("(Response Applog) {\"success\": \"ok\"}");
    VVStatThrift::saveIdTrackingOnMain();
  } else {
    VVStatLog("(Response Applog) {\"fail\": \"error\"}");
  }
  VVStatConfig::incrementRequest(confirmed, elapsedMs);
  VVStatUtility::removeFile(path);
  envelopeFilePaths_.erase(envelopeFilePaths_.begin());
  return true;
}
