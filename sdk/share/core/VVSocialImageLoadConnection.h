#pragma once

// One picture download of the share SDK's image loader: a GET of the picture's address
// (returning cached data when there is some, "Accept-Encoding: gzip"), whose body
// collects in memory and whose progress, end and failure go to the delegate.
//
// The body is capped at VVSocialImageLoadMaxBodyBytes: a reply announcing more, or sending
// more, ends the download with URLErrorDataLengthExceedsMaximum, so a hostile server
// cannot fill the memory with one "picture"; a download longer than the standard deadline
// (ns::ReplyLimits) ends with URLErrorTimedOut.
//
// Threading: the download runs on the run loop of the thread that calls start() (the main
// thread in the SDK), and the delegate is called there. Every member may be called from any
// thread.

#include <cstdint>
#include <memory>

#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/url/URLConnection.h"

class VVSocialImageLoadConnection;

inline constexpr std::int64_t VVSocialImageLoadMaxBodyBytes = std::int64_t{32} << 20;
// What a picture's load may take: that length, and the standard deadline for the whole load.
inline constexpr ns::ReplyLimits VVSocialImageLoadLimits() {
  return {VVSocialImageLoadMaxBodyBytes, ns::ReplyLimits::standard().deadline};
}

class VVImageLoadConnectionDelegate {
public:
  virtual ~VVImageLoadConnectionDelegate() = default;
  // Received bytes over the expected length; negative when the length is not known.
  virtual void imageLoadConnectionDidReceivePercent(float percent,
                                                    const std::shared_ptr<VVSocialImageLoadConnection>& connection) {}
  virtual void imageLoadConnectionDidFinishLoading(const std::shared_ptr<VVSocialImageLoadConnection>& connection) {}
  virtual void imageLoadConnection(const std::shared_ptr<VVSocialImageLoadConnection>& connection,
                                   const ns::Error& error) {}
};

class VVSocialImageLoadConnection : public ns::Object,
                                    public std::enable_shared_from_this<VVSocialImageLoadConnection> {
public:
  static constexpr double kDefaultTimeoutInterval = 30;

  static std::shared_ptr<VVSocialImageLoadConnection> create(ns::URL imageURL,
                                                             std::weak_ptr<VVImageLoadConnectionDelegate> delegate);
  ~VVSocialImageLoadConnection() override;
  VVSocialImageLoadConnection(const VVSocialImageLoadConnection&) = delete;
  VVSocialImageLoadConnection& operator=(const VVSocialImageLoadConnection&) = delete;

  const ns::URL& imageURL() const { return imageURL_; }
  std::shared_ptr<ns::URLResponse> response() const;
  // The body so far.
  ns::Data responseData() const;
  double timeoutInterval() const;
  void setTimeoutInterval(double seconds);
  std::shared_ptr<VVImageLoadConnectionDelegate> delegate() const;
  void setDelegate(std::weak_ptr<VVImageLoadConnectionDelegate> delegate);

  // Starts the download at once; nothing after the first start or after cancel().
  void start();
  // Stops the download; the delegate hears nothing more.
  void cancel();

  std::string className() const override { return "VVSocialImageLoadConnection"; }

  // Public for make_shared; use create().
  VVSocialImageLoadConnection(ns::URL imageURL, std::weak_ptr<VVImageLoadConnectionDelegate> delegate);

private:
  class Events;
  friend class Events;

  // The delegate, unless `connection` is not this download's current connection.
  std::shared_ptr<VVImageLoadConnectionDelegate> delegateFor(
      const std::shared_ptr<ns::URLConnection>& connection) const;
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response);
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data);
  void didFinish(const std::shared_ptr<ns::URLConnection>& connection);
  void didFail(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error& error);
  // Ends an oversized download as a failure.
  void refuseOversized(const std::shared_ptr<ns::URLConnection>& connection);

  const ns::URL imageURL_;
  mutable dispatch::Mutex mutex_;
  std::weak_ptr<VVImageLoadConnectionDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<ns::URLConnection> connection_ GUARDED_BY(mutex_);
  std::shared_ptr<ns::URLResponse> response_ GUARDED_BY(mutex_);
  ns::MutableData responseData_ GUARDED_BY(mutex_);
  double timeoutInterval_ GUARDED_BY(mutex_) = kDefaultTimeoutInterval;
  bool started_ GUARDED_BY(mutex_) = false;
  bool cancelled_ GUARDED_BY(mutex_) = false;
};
