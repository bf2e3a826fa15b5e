#pragma once

// The upload operation: posts the envelope files one after the other to the log service's
// primary and then its secondary "/app_logs" address, deletes each file the service accepted
// (status 200 with a body of exactly "application/thrift"), hands the reply to the log-entry
// builder, and stops at the first file that is not delivered. At a non-zero defcon level a
// failure discards the rest of the batch. When it ends it clears the scheduler's job flag.
//
// Each request has a time-out of its own, and a reply larger than kMaxReplyLength is not
// accepted.
//
// Threading: runs on the record store's width-1 send queue; the service addresses may be
// set from any thread.

#include <memory>
#include <string>
#include <vector>

#include "ns/Operation.h"
#include "ns/url/URLRequest.h"

class VVANWorker : public ns::Operation {
public:
  static constexpr double kTimeout = 30;
  static constexpr std::size_t kMaxReplyLength = 1 << 20;

  static std::shared_ptr<VVANWorker> create(std::vector<std::string> envelopeFilePaths);

  // The primary and secondary addresses (full URLs ending in "/app_logs"). Defaults: the
  // addresses in $APP_LOG_SERVICE (separated by a space), else the local stand-in at
  // http://127.0.0.1:8701/app_logs and http://127.0.0.1:8702/app_logs.
  static void setServiceURLs(std::vector<std::string> urls);
  static std::vector<std::string> serviceURLs();

  void main() override;
  [[nodiscard]] bool postDataWithFile(const std::string& path);
  [[nodiscard]] bool postDataToServer(const std::string& url, const std::string& path);
  static ns::URLRequest setupRequest(const std::string& url);

  const std::vector<std::string>& envelopeFilePaths() const { return envelopeFilePaths_; }
  std::string className() const override { return "VVANWorker"; }

private:
  explicit VVANWorker(std::vector<std::string> envelopeFilePaths) : envelopeFilePaths_(std::move(envelopeFilePaths)) {}

  // Touched only by the operation's thread once queued.
  std::vector<std::string> envelopeFilePaths_;
};
