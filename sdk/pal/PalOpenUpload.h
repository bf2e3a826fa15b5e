#pragma once

// Uploads the share image for the web share page: compresses it (GIF as it is, else JPEG at
// the page's quality or 0.4, PNG when JPEG fails), posts it as a multipart form to the share
// image upload service and hands the service's answer, or a failure record, to its delegate:
//
//   {"data": <the service's JSON object> | {"retcode", "msg", "httpcode"}, "context": ...}
//
// Failure codes: -8001 "upload data empty", -8002 "upload error response", -8003 "upload
// error json", or the connection error's own code and description.
//
// The page chooses the time-out (30-300 s, else 90), the JPEG quality and, through "url",
// the upload address, which is used only when it points at the configured upload service:
// the form carries the user's access token, so it never goes to a host the page names.
//
// One process-wide object; main thread only (the connection delivers to the main run
// loop), except getUploadID, which any thread may call.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "ns/url/URLConnection.h"

inline constexpr const char* PalOpenUploadBoundary = "cC1122iAaB0xlJc";
inline constexpr const char* PalOpenUploadPath = "/cgi-bin/qconn_share/upload_share_image";
inline constexpr std::int64_t PalOpenUploadErrorEmptyData = -8001;
inline constexpr std::int64_t PalOpenUploadErrorResponse = -8002;
inline constexpr std::int64_t PalOpenUploadErrorJSON = -8003;

class PalOpenUploadDelegate {
public:
  virtual ~PalOpenUploadDelegate() = default;
  virtual void onPalOpenUploadResult(const ns::Dictionary& result) {}
};

class PalOpenUpload {
public:
  static PalOpenUpload& instance();

  std::optional<std::string> accessToken, openId, appId;
  // The image to send; replaced by its compressed form when the upload starts.
  std::optional<ns::Data> uploadImageData;
  // Where to fetch the image when no data is given.
  std::optional<ns::URL> uploadImageUrl;
  std::weak_ptr<PalOpenUploadDelegate> uploadDelegate;
  // The page's options: "url", "timeout", "quality", "upload_opts", "context".
  ns::Dictionary uploadDict;
  // The HTTP status of the last reply; 200 until a response arrives.
  std::int64_t httpCode() const { return httpCode_; }

  // Starts an upload of the current data (a running one is let go of).
  void postUploadImage();
  // Stops the running upload and forgets the delegate, the data and the options.
  void cancelUpload();
  // 1, 2, ...: a process-wide counter.
  std::uint32_t getUploadID();
  // The value the next getUploadID answers.
  std::uint32_t peekUploadID() const { return nextUploadID_.load(); }

  // The steps of an upload, each on its own.
  static bool isGif(const ns::Data& data);
  // The bytes to send; nullopt for no data.
  static std::optional<ns::Data> compressImage(const std::optional<ns::Data>& data, const ns::Dictionary& options);
  static double getTimeoutValue(const ns::Dictionary& options);
  // The page's "url" (URL-decoded) when it is an address of the configured upload service,
  // else the service's upload path.
  static std::string getUploadURL(const ns::Dictionary& options);
  ns::Dictionary prePareParams() const;
  // The multipart body: the fields, then the image as "share_image".
  ns::Data packPostBody(const ns::Dictionary& fields) const;
  ns::Dictionary getResultDict(std::int64_t code, const std::string& message) const;

private:
  class Loader;
  PalOpenUpload() = default;

  void httpPost();
  void deliver(const ns::Dictionary& result);
  void didReceiveResponse(const ns::URLConnection* from, const std::shared_ptr<ns::URLResponse>& response);
  void didReceiveData(const ns::URLConnection* from, const ns::Data& data);
  void didFinish(const ns::URLConnection* from);
  void didFail(const ns::URLConnection* from, const ns::Error& error);

  std::shared_ptr<ns::URLConnection> uploadConnection_;
  std::int64_t httpCode_ = 200;
  std::string responseData_;
  std::atomic<std::uint32_t> nextUploadID_{1};
};
