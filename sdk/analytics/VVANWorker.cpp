/*
 * Sends the files of one batch in order, always working on the front of envelopeFilePaths_. main()
 * loops over postDataWithFile, which tries each service address through postDataToServer until one
 * call returns true; by then the front path has been erased, which is what moves the loop on. The
 * exchange itself is made synchronous by CappedLoad, which runs the calling thread's run loop
 * until its callbacks report an end or the deadline passes. The address list is shared by all
 * workers and guarded by a mutex, while the batch belongs to the operation alone.
 */
#include "analytics/VVANWorker.h"

#include <chrono>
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
#include "ns/RunLoop.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLConnection.h"

namespace {

// Allocated once and never destroyed, so a thread still running during exit can lock it.
dispatch::Mutex& urlsMutex() {
  static auto* mutex = new dispatch::Mutex;
  return *mutex;
}

// The caller must hold urlsMutex() for as long as it uses the reference.
std::vector<std::string>& urlsLocked() {
  static auto* urls = new std::vector<std::string>;
  return *urls;
}

std::vector<std::string> defaultURLs() {
  if (const char* configured = std::getenv("APP_LOG_SERVICE")) {
    std::vector<std::string> urls;
    // Two spaces in a row produce an empty part, which is skipped. A variable with nothing but
    // spaces therefore falls through to the built-in addresses.
    for (auto& part : ns::componentsSeparatedByString(configured, " "))
      if (!part.empty()) urls.push_back(part);
    if (!urls.empty()) return urls;
  }
  return {"http://127.0.0.1:8701/app_logs", "http://127.0.0.1:8702/app_logs"};
}

// One request loaded on the calling thread's run loop, given up as soon as the reply
// announces or delivers more than the cap.
class CappedLoad : public ns::URLConnectionDelegate {
public:
  struct Result {
    std::shared_ptr<ns::HTTPURLResponse> response;
    ns::Data body;
    ns::Error error;
    bool tooLarge = false;
    double elapsed = 0;
  };

  static Result load(const ns::URLRequest& request, std::size_t cap, double limit) {
    auto delegate = std::make_shared<CappedLoad>(cap);
    const auto started = std::chrono::steady_clock::now();
    ns::RunLoop& loop = ns::RunLoop::current();
    auto connection = ns::URLConnection::connectionWithRequest(request, delegate, false);
    // The connection is created unstarted, so that it is attached to this thread's loop before the
    // first callback can be due.
    connection->scheduleInRunLoop(loop, ns::DefaultRunLoopMode);
    connection->start();
    const bool finished = loop.runUntil([&delegate] { return delegate->done_; },
                                        started + std::chrono::milliseconds(static_cast<long>(limit * 1000)));
    // A load that ran out of time or was stopped at the cap may still be in progress. It is
    // cancelled before the delegate's fields are moved out below.
    if (!finished || delegate->result_.tooLarge) connection->cancel();
    Result result = std::move(delegate->result_);
    result.body = std::move(delegate->body_);
    // An error the connection itself reported takes precedence over the time-out made up here.
    if (!finished && result.error.empty())
      result.error = ns::Error("NSURLErrorDomain", -1001,
                               ns::Value::dictionary({{"NSLocalizedDescription", "The request timed out."}}));
    result.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
  }

  explicit CappedLoad(std::size_t cap) : cap_(cap) {}

  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>&,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    // A reply that is not HTTP leaves this null, and postDataToServer then counts the post as
    // failed.
    result_.response = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response);
    // The cap is converted to the signed type, so a negative length, which stands for an unknown
    // one, does not exceed it. Such a reply is measured in didReceiveData instead.
    if (response && response->expectedContentLength() > static_cast<std::int64_t>(cap_)) stop();
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>&, const ns::Data& data) override {
    // Data still delivered after the end was decided is ignored, so a stopped body does not grow
    // again.
    if (done_) return;
    // Tested before appending, so body_ stays within the cap. With a cap of 1048576, 1000000 bytes
    // held and 60000 arriving, the load stops and the new piece is dropped; a body of exactly the
    // cap passes.
    if (body_.length() + data.length() > cap_) {
      stop();
      return;
    }
    body_.append(data);
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>&) override { done_ = true; }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>&, const ns::Error& error) override {
    result_.error = error;
    done_ = true;
  }

private:
  void stop() {
    result_.tooLarge = true;
    done_ = true;
  }

  // Touched on the loading thread only (the callbacks run on its run loop).
  std::size_t cap_;
  Result result_;
  ns::MutableData body_;
  bool done_ = false;
};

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
  // An empty list means "use the defaults", so setting an empty list brings them back at the next
  // read. The caller gets a copy and can walk it without the lock.
  if (urlsLocked().empty()) urlsLocked() = defaultURLs();
  return urlsLocked();
}

void VVANWorker::main() {
  VVStatApp& app = VVStatApp::sharedInstance();
  if (app.backgroundTaskEnabled()) app.activeBackgroundTask();
  while (!envelopeFilePaths_.empty()) {
    if (!postDataWithFile(envelopeFilePaths_.front())) break;
    // In the background without a background task the worker stops after the current file. The
    // remaining files are not deleted here.
    if (VVStatSession::sharedInstance().appInBackGround() && !app.backgroundTaskEnabled()) break;
  }
  // Every way out of the loop is a break or its condition, so the flag is cleared after a failure
  // too.
  VVStatJob::sharedInstance().setJobRunning(false);
}

bool VVANWorker::postDataWithFile(const std::string& path) {
  for (const auto& url : serviceURLs()) {
    if (postDataToServer(url, path)) return true;
    // Asked after each failed address, so during back-off the secondary address is not tried once
    // the primary has failed. At level 0 the files stay on disk when all addresses fail.
    if (VVStatJob::sharedInstance().defcon() != 0) {
      // No retries during back-off: the batch is given up.
      for (const auto& file : envelopeFilePaths_) VVStatUtility::removeFile(file);
      // When called from main(), path refers to an element of this vector and must not be used
      // after the clear.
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
  // Gives "iOS/3.6.7 name/version model/system digest". The application's name and version are
  // URL-encoded, so a space in them cannot be taken for a separator.
  const std::string sdk =
      ns::format("%@/%@ %@/%@ %@/%@ %@", VVANUtil::sdkTypeString(), VVANUtil::sdkVersionString(),
                 VVANUtil::urlEncode(VVANUtil::appDisplayNameString()),
                 VVANUtil::urlEncode(VVANUtil::appVersionString()), VVANUtil::deviceModelString(),
                 VVANUtil::osVersionString(), VVANUtil::md5(VVStatApp::sharedInstance().appid().value_or("")));
  request.setValue(sdk, "X-Vuved-Sdk");
  // Milliseconds as a whole number: 12.5 seconds is sent as "12500".
  request.setValue(std::to_string(static_cast<long long>(ns::Date::now().timeIntervalSince1970() * 1000)),
                   "X-Vuved-UTC");
  return request;
}

// True means that the front file is finished with and its path erased, not that the service
// confirmed it. False leaves file and path in place for the next address.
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
  // The idle time-out is the request's; the whole exchange gets a few times that.
  const CappedLoad::Result load = CappedLoad::load(request, kMaxReplyLength, 4 * kTimeout);
  const auto elapsedMs = static_cast<std::int32_t>(load.elapsed * 1000);
  // Recorded for each attempt that reached the network step, whatever its outcome.
  VVStatConfig::setLastPostDate();
  const auto contentType = load.response ? load.response->valueForHTTPHeaderField("Content-Type") : std::nullopt;
  // The type must match exactly; "application/thrift; charset=utf-8" is refused. An empty body is
  // refused as well, so the verification below has bytes to read.
  const bool accepted =
      load.response && !load.tooLarge && load.body.length() > 0 && contentType && *contentType == "application/thrift";
  if (!accepted) {
    VVStatConfig::incrementRequest(false, elapsedMs);
    if (!load.error.empty()) VVStatLog("(Error   Applog) %@", load.error.localizedDescription());
    if (load.tooLarge)
      VVStatLog("(Error   Applog) the reply exceeds %lu bytes", static_cast<unsigned long>(kMaxReplyLength));
    return false;
  }
  if (load.response->statusCode() != 200) {
    VVStatLog("(Response Applog) {\"fail\": \"statusCode\":%d}", static_cast<int>(load.response->statusCode()));
    VVStatConfig::incrementRequest(false, elapsedMs);
    return false;
  }
  // A reply that arrived whole but does not confirm the batch counts as a failed request, yet its
  // file is removed all the same and not sent again.
  const bool confirmed = VVStatThrift::verifyResponseData(load.body);
  if (confirmed) {
    VVStatLog("(Response Applog) {\"success\": \"ok\"}");
    VVStatThrift::saveIdTrackingOnMain();
  } else {
    VVStatLog("(Response Applog) {\"fail\": \"error\"}");
  }
  VVStatConfig::incrementRequest(confirmed, elapsedMs);
  // Remove the file first: path may refer to the very element that the erase destroys.
  VVStatUtility::removeFile(path);
  envelopeFilePaths_.erase(envelopeFilePaths_.begin());
  return true;
}
