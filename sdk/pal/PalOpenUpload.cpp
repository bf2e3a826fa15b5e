/*
 * Compresses an image, posts it as a multipart form and passes a result dictionary to a weakly
 * held delegate. postUploadImage resets the reply state and prepares the data, and httpPost builds
 * the request and starts the connection. The connection's events come back through Loader to the
 * did... methods, which gather the reply and end in deliver. uploadConnection_ marks the current
 * upload: events from another connection are ignored. The credentials, options and image must be
 * set before postUploadImage is called, since they are read while the request is built.
 */
#include "pal/PalOpenUpload.h"

#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "ns/url/HTTPURLResponse.h"
#include "ns/url/URLRequest.h"
#include "pal/OBDataReport.h"
#include "pal/PalApiLog.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"
#include "ui/Image.h"

namespace {

constexpr double kDefaultQuality = 0.4;
constexpr double kDefaultTimeout = 90;
constexpr std::int32_t kUploadReportType = 24;

// Gives form fields and comparisons one text form, whether the option came as a string or a
// number; null becomes empty text.
std::string text(const ns::Value& value) {
  if (const std::string* s = value.getString()) return *s;
  return value.isNull() ? std::string() : value.stringValue();
}

std::optional<double> number(const ns::Value& value) {
  if (value.isNull()) return std::nullopt;
  if (const std::string* s = value.getString()) return ns::doubleValue(*s);
  return value.doubleValue();
}

}  // namespace

// Adapts the connection's delegate interface to the private methods of the uploader, so those
// callbacks stay out of its public interface. The connection is handed on as a raw pointer that
// serves only for the identity check.
class PalOpenUpload::Loader : public ns::URLConnectionDelegate {
public:
  explicit Loader(PalOpenUpload& owner) : owner_(owner) {}
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    owner_.didReceiveResponse(connection.get(), response);
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override {
    owner_.didReceiveData(connection.get(), data);
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>& connection) override {
    owner_.didFinish(connection.get());
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error& error) override {
    owner_.didFail(connection.get(), error);
  }

private:
  PalOpenUpload& owner_;  // process-wide, never destroyed
};

PalOpenUpload& PalOpenUpload::instance() {
  // Created on first use and never deleted, so the reference held by a Loader stays valid even
  // while the process exits.
  static auto* upload = new PalOpenUpload();
  return *upload;
}

// fetch_add returns the value before the increment, so the first caller gets 1.
std::uint32_t PalOpenUpload::getUploadID() { return nextUploadID_.fetch_add(1); }

bool PalOpenUpload::isGif(const ns::Data& data) {
  return data.length() >= 4 && std::string_view(reinterpret_cast<const char*>(data.bytes()), 3) == "GIF";
}

std::optional<ns::Data> PalOpenUpload::compressImage(const std::optional<ns::Data>& data,
                                                     const ns::Dictionary& options) {
  if (!data) return std::nullopt;
  // A GIF goes out untouched, since re-encoding it as a JPEG would lose its animation.
  if (isGif(*data)) return data;
  auto image = ui::Image::imageWithData(*data);
  // Bytes that can't be read as an image are sent as they came.
  if (!image) return data;
  double quality = kDefaultQuality;
  // Accepts values above 0 up to and including 1: 0.8 is used, while 0 or 80 leaves the default
  // 0.4.
  if (auto given = number(options["quality"]); given && *given > 0 && *given <= 1) quality = *given;
  if (auto jpeg = ui::imageJPEGRepresentation(image, quality)) return jpeg;
  if (auto png = ui::imagePNGRepresentation(image)) return png;
  PAL_API_LOG("openSDK Upload Fate error: ImageData is nil after compressed in JPEG/PNG format!");
  return data;
}

double PalOpenUpload::getTimeoutValue(const ns::Dictionary& options) {
  const ns::Value& value = options["timeout"];
  if (value.isNull()) return kDefaultTimeout;
  // Text and numbers are both read as whole seconds. 30 and 300 are accepted; 29 or 301 gives 90.
  const std::int64_t seconds = value.getString() ? ns::integerValue(*value.getString()) : value.integerValue();
  return seconds >= 30 && seconds <= 300 ? static_cast<double>(seconds) : kDefaultTimeout;
}

std::string PalOpenUpload::getUploadURL(const ns::Dictionary& options) {
  const std::string service = PalServiceAddress(PalService::ShareUpload);
  const std::string fallback = service + PalOpenUploadPath;
  const std::string given = text(options["url"]);
  if (!ns::hasPrefix(given, "http")) return fallback;
  auto decoded = ns::removingPercentEncoding(given);
  if (!decoded) return fallback;
  const auto serviceURL = ns::URL::URLWithString(service);
  const auto givenURL = ns::URL::URLWithString(*decoded);
  // The comparison is made on the decoded text, which is also the text returned, so what was
  // checked is what gets used. An encoded address can't pass as one host and be opened as another.
  if (!serviceURL || !givenURL || !ns::isSameOrigin(*givenURL, *serviceURL)) {
    PAL_API_LOG("upload url refused, not the upload service: %@", *decoded);
    return fallback;
  }
  return *decoded;
}

ns::Dictionary PalOpenUpload::prePareParams() const {
  ns::Dictionary fields;
  // A missing credential is sent as empty text, so these three fields are present in each form.
  fields.set("appid", appId.value_or(""));
  fields.set("openid", openId.value_or(""));
  fields.set("accesstoken", accessToken.value_or(""));
  if (const ns::Value* options = uploadDict.find("upload_opts")) fields.set("upload_opts", text(*options));
  for (const auto& [key, value] : TcApiTool::SDKInfo()) fields.set(key, text(value));
  return fields;
}

ns::Data PalOpenUpload::packPostBody(const ns::Dictionary& fields) const {
  const std::string boundary = PalOpenUploadBoundary;
  std::string body;
  for (const auto& [key, value] : fields) {
    // A part is the boundary line, its headers, an empty line and the value. The boundary must be
    // the one httpPost names in Content-Type, or the service can't split the body.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
    body += text(value) + "\r\n";
  }
  // peekUploadID reads the counter without advancing it, so building a body uses up no number.
  const std::string fileName = ns::format("%@_%u_image.jpg", openId.value_or(""), peekUploadID()) + ".jpg";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"share_image\"; filename=\"" + fileName + "\"\r\n";
  body += "Content-Type: image/jpg\r\n\r\n";
  // Appended with an explicit length, because image bytes may contain zeros that would end a C
  // string.
  if (uploadImageData) body.append(reinterpret_cast<const char*>(uploadImageData->bytes()), uploadImageData->length());
  body += "\r\n--" + boundary + "--";
  return ns::Data::fromString(body);
}

ns::Dictionary PalOpenUpload::getResultDict(std::int64_t code, const std::string& message) const {
  ns::Dictionary data;
  // Both codes are stored as text, so -8001 arrives as "-8001".
  data.set("retcode", std::to_string(code));
  data.set("msg", message);
  data.set("httpcode", std::to_string(httpCode_));
  ns::Dictionary result;
  result.set("data", std::move(data));
  if (const ns::Value* context = uploadDict.find("context")) result.set("context", *context);
  // Building a failure record also reports it. Callers that pass a nonzero code must not report
  // again, and calling this without delivering the result would still count as a failure.
  if (code != 0) OBDataReport::cgiStatisticReport(1, kUploadReportType);
  return result;
}

void PalOpenUpload::postUploadImage() {
  // Reset before the checks, so that a failure record made before a response arrives carries 200
  // and no bytes of an earlier reply are kept.
  httpCode_ = 200;
  responseData_.clear();
  // The compressed bytes replace the input, so a second call without new data would compress them
  // again.
  uploadImageData = compressImage(uploadImageData, uploadDict);
  if (!uploadImageData || uploadImageData->length() == 0) {
    PAL_API_LOG("httpPost failed, file data is empty");
    // The delegate is called here directly, before postUploadImage returns.
    deliver(getResultDict(PalOpenUploadErrorEmptyData, "upload data empty"));
    return;
  }
  httpPost();
}

void PalOpenUpload::httpPost() {
  const std::string address = getUploadURL(uploadDict);
  auto url = ns::URL::URLWithString(address);
  // Built before the headers, because Content-Length needs the size of the finished body.
  const ns::Data body = packPostBody(prePareParams());
  ns::URLRequest request(url, ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, getTimeoutValue(uploadDict));
  request.setHTTPMethod("POST");
  if (url && url->host()) request.setValue(*url->host(), "Host");
  request.setValue(ns::format("multipart/form-data; boundary=%@", PalOpenUploadBoundary), "Content-Type");
  request.setValue(std::to_string(body.length()), "Content-Length");
  request.setHTTPBody(body);
  uploadConnection_.reset();
  if (url && ns::URLConnection::canHandleRequest(request)) {
    uploadConnection_ =
        ns::URLConnection::connectionWithRequest(request, std::make_shared<Loader>(*this), ns::ReplyLimits::standard());
  }
  if (!uploadConnection_) PAL_API_LOG("httpPost Fatal error: Create connection failed!");
}

void PalOpenUpload::cancelUpload() {
  if (uploadConnection_) uploadConnection_->cancel();
  // With the pointer cleared, a late event from the cancelled connection fails the identity check.
  // The three credentials and uploadImageUrl stay set.
  uploadConnection_.reset();
  uploadDelegate.reset();
  uploadImageData.reset();
  uploadDict.clear();
}

void PalOpenUpload::deliver(const ns::Dictionary& result) {
  // Locking keeps the delegate alive for the call; if it is already gone, the result is dropped.
  if (auto delegate = uploadDelegate.lock()) delegate->onPalOpenUploadResult(result);
}

void PalOpenUpload::didReceiveResponse(const ns::URLConnection* from,
                                       const std::shared_ptr<ns::URLResponse>& response) {
  // A connection that was replaced or cancelled may still have events on the way; this keeps them
  // out of the current upload.
  if (from != uploadConnection_.get()) return;
  if (auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(response)) {
    // Another status than 200 is noted but doesn't end the upload: the body is still gathered and
    // judged in didFinish.
    httpCode_ = http->statusCode();
    if (httpCode_ != 200) PAL_API_LOG("httpStatusCode = %ld", static_cast<long>(httpCode_));
  }
}

void PalOpenUpload::didReceiveData(const ns::URLConnection* from, const ns::Data& data) {
  if (from != uploadConnection_.get()) return;
  // A reply may come in several pieces, so it is joined here and parsed only once the connection
  // has finished.
  responseData_.append(reinterpret_cast<const char*>(data.bytes()), data.length());
}

void PalOpenUpload::didFinish(const ns::URLConnection* from) {
  if (from != uploadConnection_.get()) return;
  // The connection and the buffer are released before deliver, so a delegate that starts another
  // upload from its callback doesn't have its new state cleared here.
  uploadConnection_.reset();
  const std::string reply = std::exchange(responseData_, {});
  if (reply.empty()) {
    deliver(getResultDict(PalOpenUploadErrorResponse, "upload error response"));
    return;
  }
  ns::Error error;
  auto parsed = ns::JSON::read(reply, ns::JSON::MutableContainers, &error);
  if (!parsed || !parsed->isDictionary()) {
    PAL_API_LOG("errcode = %ld, msg = %@", static_cast<long>(error.code()), error.localizedDescription());
    deliver(getResultDict(PalOpenUploadErrorJSON, "upload error json"));
    return;
  }
  const ns::Value& retcode = (*parsed)["retcode"];
  // The retcode may be a number or text; a missing one counts as failure. The delegate gets the
  // service's answer either way, and the outcome only decides the report.
  const bool succeeded = !retcode.isNull() && text(retcode) == "0";
  ns::Dictionary result;
  result.set("data", *parsed);
  if (const ns::Value* context = uploadDict.find("context")) result.set("context", *context);
  deliver(result);
  OBDataReport::cgiStatisticReport(succeeded ? 0 : 1, kUploadReportType);
}

void PalOpenUpload::didFail(const ns::URLConnection* from, const ns::Error& error) {
  if (from != uploadConnection_.get()) return;
  uploadConnection_.reset();
  responseData_.clear();
  PAL_API_LOG("http post image failed, didFailWithError, code = %ld, msg = %@", static_cast<long>(error.code()),
              error.localizedDescription());
  // The connection's own code goes into the record, and getResultDict reports it when it isn't 0.
  deliver(getResultDict(error.code(), error.localizedDescription()));
}
