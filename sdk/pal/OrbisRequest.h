#pragma once

// The Pal SDK's HTTP request: one exchange at a time on the platform's URL connection,
// built from a URL, a method ("GET" or "POST") and parameters, with the SDK's fixed headers
// (User-Agent "OrbisConnect", the skey/uin cookie), a query, form or multipart body, and a
// reply parsed into a result or an error for the delegate.
//
//   auto request = OrbisRequest::getRequestWithParams(params, "POST", delegate, url);
//   request->connect();
//
// Parameter values are strings, or for a file upload an image (ui::Image as an object) or
// bytes (ns::Data); other values are written as their text. The HTTP status is not
// examined: an error page is parsed like any other body.
//
// Lifetime: while it loads, the connection keeps the request alive, so a request without an
// owner (a report) runs to its end. cancel() stops all delivery for good.
//
// Threading: use a request from one thread; its callbacks come on the run loop of the thread
// that called connect (the main thread in the SDK).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "ns/url/ReplyLimits.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLResponse.h"

inline constexpr const char* OrbisErrorDomain = "orbisErrDomain";
inline constexpr std::int64_t OrbisErrorCode = 10000;
inline constexpr const char* OrbisRequestUserAgent = "OrbisConnect";
inline constexpr const char* OrbisRequestBoundary = "3i2ndDfv2rTHiSisAbouNdArYfORhtTPEefj3q2f";
inline constexpr double OrbisRequestTimeout = 60;

class OrbisRequest;

// Every callback is optional.
class OrbisRequestDelegate {
public:
  using RequestPtr = std::shared_ptr<OrbisRequest>;

  virtual ~OrbisRequestDelegate() = default;
  // At the start of connect and connectWithRequest.
  virtual void requestLoading(const RequestPtr& request) {}
  // Each response head (a redirect's reply starts the body afresh).
  virtual void requestDidReceiveResponse(const RequestPtr& request, const std::shared_ptr<ns::URLResponse>& response) {}
  // The whole body, before it is parsed.
  virtual void requestDidLoadRawResponse(const RequestPtr& request, const ns::Data& data) {}
  // The parsed reply: a dictionary or an array, or null when the body is not JSON.
  virtual void requestDidLoad(const RequestPtr& request, const ns::Value& result, const ns::Data& data) {}
  // A transport failure (the loader's error, unchanged) or an error reply (orbisErrDomain).
  virtual void requestDidFailWithError(const RequestPtr& request, const ns::Error& error) {}
  virtual void requestDidSendBodyData(const RequestPtr& request, std::int64_t bytesWritten,
                                      std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {}
  // Part of the delegate's interface; the platform's connection never reports download
  // progress, so a request never calls it.
  virtual void requestDidWriteData(const RequestPtr& request, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t expectedTotalBytes) {}
};

class OrbisRequest : public ns::Object, public std::enable_shared_from_this<OrbisRequest> {
  struct Passkey {};

public:
  // A request with that delegate, URL and method whose parameters are a copy of `params`
  // (a dictionary, or null for none). Nothing is sent yet.
  static std::shared_ptr<OrbisRequest> getRequestWithParams(const ns::Value& params, std::string httpMethod,
                                                            std::weak_ptr<OrbisRequestDelegate> delegate,
                                                            std::string requestURL);

  // The URL with the parameters as a query: "&" after a URL that has a query, "?" after one
  // that has none (also when no pair follows); pairs in the dictionary's order, values
  // escaped as UTF-8 with "!*'();:@&=+$,/?%#[]" escaped too, keys as they are. Images and
  // bytes are left out (and a GET logs that it cannot upload a file).
  static std::string serializeURL(const std::string& url, const ns::Dictionary& params,
                                  std::string_view httpMethod = "GET");

  // The reply body as the SDK reads it: {"result": "true"} for the text "true"; an error
  // (10000, {"error_msg": ...}) for "false"; else JSON: an array as it is, a dictionary
  // unless it carries "error" (error 10000), "error_code" (an error of that code), or
  // "error_msg" / "error_reason" (error 10000), the error's user information being the
  // dictionary. A body that is not JSON gives null and no error. Text is UTF-8, else GB18030.
  [[nodiscard]] static ns::Value parseJsonResponse(const ns::Data& data, ns::Error* error);
  // The bytes as text: UTF-8 when they are, else GB18030 (as UTF-8); nullopt for neither.
  static std::optional<std::string> decodeText(const ns::Data& data);

  OrbisRequest(Passkey, std::weak_ptr<OrbisRequestDelegate> delegate, std::string url, std::string httpMethod);
  ~OrbisRequest() override;
  OrbisRequest(const OrbisRequest&) = delete;
  OrbisRequest& operator=(const OrbisRequest&) = delete;

  // Builds the URL request from the fields and starts it; may be called again once a load
  // has ended, which sends the same request anew.
  void connect();
  // Starts exactly that request; nothing is added to it.
  void connectWithRequest(const ns::URLRequest& request);
  // When a connection is held: stops it and clears the delegate, so that nothing more is
  // reported.
  void cancel();
  // Whether a connection is held (from connect until the load ends, or after cancel).
  bool loading() const { return connection_ != nullptr; }

  std::shared_ptr<OrbisRequestDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<OrbisRequestDelegate> delegate) { delegate_ = std::move(delegate); }
  const std::string& url() const { return url_; }
  void setUrl(std::string url) { url_ = std::move(url); }
  // Compared case-sensitively: only "GET" serialises a query and only "POST" has a body.
  const std::string& httpMethod() const { return httpMethod_; }
  void setHttpMethod(std::string method) { httpMethod_ = std::move(method); }
  ns::Dictionary& params() { return params_; }
  const ns::Dictionary& params() const { return params_; }
  // Extra header fields, set after the fixed ones (so they win on the same name); entries
  // whose value is not a string are passed over.
  ns::Dictionary& httpHeaders() { return httpHeaders_; }
  const std::shared_ptr<ns::URLConnection>& connection() const { return connection_; }
  // A reply body longer than this (by default ns::ReplyLimits::standard()'s) ends the load
  // with URLErrorDataLengthExceedsMaximum; a load longer than that standard's deadline ends
  // with URLErrorTimedOut, however steadily the body comes.
  void setMaximumResponseLength(std::size_t length) { maximumResponseLength_ = length; }

  // The reply body collected so far.
  const std::string& responseText() const { return responseText_; }

  std::string className() const override { return "OrbisRequest"; }

private:
  class Loader;
  friend class Loader;

  ns::URLRequest makeRequest() const;
  void start(const ns::URLRequest& request);
  ns::Data generatePostBody() const;
  ns::Data generateOtherPostBody() const;
  void handleResponseData(const ns::Data& data);

  // Connection events; those of a connection that is no longer the current one are dropped.
  void didReceiveResponse(const ns::URLConnection* from, const std::shared_ptr<ns::URLResponse>& response);
  void didReceiveData(const ns::URLConnection* from, const ns::Data& data);
  void didSendBodyData(const ns::URLConnection* from, std::int64_t written, std::int64_t total, std::int64_t expected);
  void didFinish(const ns::URLConnection* from);
  void didFail(const ns::URLConnection* from, const ns::Error& error);

  std::weak_ptr<OrbisRequestDelegate> delegate_;
  std::string url_;
  std::string httpMethod_;
  ns::Dictionary params_;
  ns::Dictionary httpHeaders_;
  // Held from connect until the load ends; a cancelled one stays until the next connect.
  std::shared_ptr<ns::URLConnection> connection_;
  std::string responseText_;
  std::size_t maximumResponseLength_ = ns::ReplyLimits::standard().maxBodyLength;
};
