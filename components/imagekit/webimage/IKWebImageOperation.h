#pragma once

// Loads one image for one request: memory cache, then disk cache, then a URL connection.
// While data arrives it may hand partial images (plain, or blurred for progressive JPEG and
// interlaced PNG) to the completion with stage progress; when the download ends it decodes
// on a decode queue, applies the transform, fills the cache and calls the completion once
// with stage finished. Every operation ends with exactly one terminal completion call
// (finished or cancelled); after cancel() returns, only the cancellation call can follow.
//
// Connection work runs on one process-wide network thread ("com.quendle.webimage.request")
// with a run loop; decoding, the transform, disk look-ups and cache stores run on a small
// pool of serial queues "com.quendle.image.decode". The closures are called there; the
// view extensions move them to the main queue.
//
// A download may announce any length: the first reservation is capped and the body is
// bounded (a larger body fails with URLErrorDataLengthExceedsMaximum).
//
// Threading: start, cancel and the state getters from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "imagekit/cache/IKImageCache.h"
#include "imagekit/webimage/IKProgressiveImage.h"
#include "imagekit/webimage/IKWebImageOptions.h"
#include "ns/Lock.h"
#include "ns/Operation.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLCredential.h"
#include "ns/url/URLRequest.h"
#include "ui/Application.h"

// Error texts and codes handed to completions.
inline constexpr const char* IKWebImageBlacklistErrorDescription = "Failed to load URL, blacklisted.";
inline constexpr const char* IKWebImageErrorDomain = "com.quendle.image";
inline constexpr const char* IKWebImageDecodeErrorDescription = "Web image decode fail.";
// Bodies above this fail rather than grow without end: a picture, as large as the share
// SDK's picture loader takes. A load longer than the standard deadline (ns::ReplyLimits)
// fails with URLErrorTimedOut.
inline constexpr std::int64_t IKWebImageMaxBodyBytes = std::int64_t{32} << 20;

class IKWebImageOperation : public ns::Operation {
  struct Passkey {};

public:
  // cacheKey none: the request URL's absolute string.
  static std::shared_ptr<IKWebImageOperation> create(ns::URLRequest request, IKWebImageOptions options,
                                                     std::shared_ptr<IKImageCache> cache,
                                                     std::optional<std::string> cacheKey,
                                                     IKWebImageProgressBlock progress,
                                                     IKWebImageTransformBlock transform,
                                                     IKWebImageCompletionBlock completion);
  IKWebImageOperation(Passkey, ns::URLRequest request, IKWebImageOptions options, std::shared_ptr<IKImageCache> cache,
                      std::optional<std::string> cacheKey, IKWebImageProgressBlock progress,
                      IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);
  ~IKWebImageOperation() override;

  const ns::URLRequest& request() const { return request_; }
  std::shared_ptr<ns::URLResponse> response() const;
  const std::shared_ptr<IKImageCache>& cache() const { return cache_; }
  const std::optional<std::string>& cacheKey() const { return cacheKey_; }
  IKWebImageOptions options() const { return options_; }
  bool shouldUseCredentialStorage() const { return shouldUseCredentialStorage_.load(); }
  void setShouldUseCredentialStorage(bool use) { shouldUseCredentialStorage_.store(use); }
  std::shared_ptr<ns::URLCredential> credential() const;
  void setCredential(std::shared_ptr<ns::URLCredential> credential);

  void start() override;
  void cancel() override;
  bool isAsynchronous() const override { return true; }
  bool isExecuting() const override;
  bool isFinished() const override;
  bool isCancelled() const override;

  std::string className() const override { return "IKWebImageOperation"; }
  // "<IKWebImageOperation: 0x... executing:NO finished:NO cancelled:NO>"
  std::string description() const override;

  // The failed-URL set (process-wide; only grows).
  static bool blacklistContains(const std::optional<ns::URL>& url);
  static void blacklistAdd(const std::optional<ns::URL>& url);

  struct Delegate;

private:
  friend struct Delegate;
  void setExecuting(bool value);
  void setFinished(bool value);
  void setCancelledFlag(bool value);
  void startOperation();
  void startRequest();
  void didReceiveImageFromDiskCache(const ui::ImagePtr& image);
  void didReceiveImageFromWeb(const ui::ImagePtr& image, std::optional<ns::Data> data);
  void decodeFinal(std::optional<ns::Data> data);
  void cancelOperation();
  void finish();
  void endActivity();
  void endBackgroundTask();
  void complete(const ui::ImagePtr& image, IKWebImageFromType from, IKWebImageStage stage, const ns::Error& error);
  bool isFileURL() const;

  // Connection callbacks (network thread).
  bool onAuthenticationChallenge(const std::shared_ptr<ns::URLAuthenticationChallenge>& challenge);
  std::shared_ptr<ns::CachedURLResponse> onWillCacheResponse(const std::shared_ptr<ns::CachedURLResponse>& cached);
  void onResponse(const std::shared_ptr<ns::URLConnection>& connection,
                  const std::shared_ptr<ns::URLResponse>& response);
  void onData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& chunk);
  void onFinished();
  void onFailed(const ns::Error& error);
  void progressivePass(std::size_t chunkLength);

  const ns::URLRequest request_;
  const IKWebImageOptions options_;
  const std::shared_ptr<IKImageCache> cache_;
  const std::optional<std::string> cacheKey_;
  const IKWebImageProgressBlock progress_;
  const IKWebImageTransformBlock transform_;
  const IKWebImageCompletionBlock completion_;
  std::atomic<bool> shouldUseCredentialStorage_{true};

  // Guards the state and orders every closure call against cancel(); recursive because
  // the state notices call back into the getters.
  mutable ns::RecursiveLock lock_;
  bool started_ = false;
  bool executing_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool activityCounted_ = false;  // the activity counter was raised for this connection
  std::uint64_t taskID_ = ui::BackgroundTaskInvalid;
  std::shared_ptr<ns::URLCredential> credential_;
  std::shared_ptr<ns::URLConnection> connection_;
  std::shared_ptr<ns::URLResponse> response_;

  // Network thread only.
  std::optional<ns::MutableData> data_;
  std::int64_t expectedSize_ = 0;
  std::unique_ptr<IKProgressiveImage> progressive_;
};
