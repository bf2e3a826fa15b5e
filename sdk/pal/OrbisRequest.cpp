/*
 * Sends an HTTP request and turns the reply into a result or an error for a weakly held delegate.
 * connect builds the request from the fields, connectWithRequest takes a finished one, and both
 * end in start, which creates the connection with a Loader that forwards its events. Body bytes
 * gather in responseText_ until didFinish lets go of the connection and passes them to
 * handleResponseData, which delivers them raw and then parsed. Request, connection and Loader hold
 * one another in a ring, which didFinish and didFail break by resetting connection_.
 */
#include "pal/OrbisRequest.h"

#include <unicode/ucnv.h>

#include <memory>
#include <utility>
#include <vector>

#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/NSStringOAURLEncodingAdditions.h"
#include "ui/Image.h"

namespace {

constexpr double kJPEGQuality = 0.4;

// A file upload: an image or raw bytes.
bool isFileValue(const ns::Value& value) {
  // This test decides between a form and a multipart body and keeps files out of queries. An
  // object of another class is no file and goes out as its text.
  return value.isData() || (value.isObject() && value.getObject<ui::Image>() != nullptr);
}

std::string textOf(const ns::Value& value) {
  if (const std::string* s = value.getString()) return *s;
  return value.stringValue();
}

// Bytes that are neither raw bytes nor an encodable image give an empty part.
ns::Data fileBytes(const ns::Value& value) {
  // Raw bytes pass through unconverted, although generatePostBody labels every file part
  // image/jpeg.
  if (const ns::Data* data = value.getData()) return *data;
  if (auto image = value.getObject<ui::Image>()) {
    if (auto jpeg = ui::imageJPEGRepresentation(image, kJPEGQuality)) return std::move(*jpeg);
  }
  return {};
}

std::optional<std::string> decodeGB18030(std::string_view bytes) {
  struct Close {
    void operator()(UConverter* c) const { ucnv_close(c); }
  };
  if (bytes.size() > 0x3fffffff) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, Close> from(ucnv_open("GB18030", &status));
  if (U_FAILURE(status)) return std::nullopt;
  // Refuse bytes that are not GB18030 instead of substituting.
  ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Two units per byte are more than GB18030 can yield, with room for the terminator. Two 2-byte
  // characters, for example, are 4 bytes: the buffer has 10 units and 2 are used.
  std::vector<UChar> wide(bytes.size() * 2 + 2);
  const std::int32_t units = ucnv_toUChars(from.get(), wide.data(), static_cast<std::int32_t>(wide.size()),
                                           bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::unique_ptr<UConverter, Close> to(ucnv_open("UTF-8", &status));
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit takes at most 3 bytes of UTF-8 (a surrogate pair takes 4 for its two units),
  // plus one for the terminator. For 2 units that is 7 bytes; resize then cuts the string to the
  // length really written.
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  const std::int32_t length =
      ucnv_fromUChars(to.get(), out.data(), static_cast<std::int32_t>(out.size()), wide.data(), units, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

ns::Error formError(std::int64_t code, ns::Value userInfo) {
  return ns::Error(OrbisErrorDomain, code, std::move(userInfo));
}

}  // namespace

// The connection's delegate. It holds the request while the connection holds it (from the
// start until the last callback), so that a request nobody else owns runs to its end.
class OrbisRequest::Loader : public ns::URLConnectionDelegate {
public:
  explicit Loader(std::shared_ptr<OrbisRequest> request) : request_(std::move(request)) {}

  void didSendBodyData(const std::shared_ptr<ns::URLConnection>& connection, std::int64_t written, std::int64_t total,
                       std::int64_t expected) override {
    // The raw pointer serves to tell whether the event belongs to the current connection; the
    // handlers compare it and do not dereference it.
    request_->didSendBodyData(connection.get(), written, total, expected);
  }
  void didReceiveResponse(const std::shared_ptr<ns::URLConnection>& connection,
                          const std::shared_ptr<ns::URLResponse>& response) override {
    request_->didReceiveResponse(connection.get(), response);
  }
  void didReceiveData(const std::shared_ptr<ns::URLConnection>& connection, const ns::Data& data) override {
    request_->didReceiveData(connection.get(), data);
  }
  std::shared_ptr<ns::CachedURLResponse> willCacheResponse(const std::shared_ptr<ns::URLConnection>&,
                                                           const std::shared_ptr<ns::CachedURLResponse>&) override {
    return nullptr;
  }
  void connectionDidFinishLoading(const std::shared_ptr<ns::URLConnection>& connection) override {
    request_->didFinish(connection.get());
  }
  void didFailWithError(const std::shared_ptr<ns::URLConnection>& connection, const ns::Error& error) override {
    request_->didFail(connection.get(), error);
  }

private:
  std::shared_ptr<OrbisRequest> request_;
};

std::shared_ptr<OrbisRequest> OrbisRequest::getRequestWithParams(const ns::Value& params, std::string httpMethod,
                                                                 std::weak_ptr<OrbisRequestDelegate> delegate,
                                                                 std::string requestURL) {
  // Passkey is private, so outside code has to come through here. That keeps every request in a
  // shared_ptr, which shared_from_this in connect and start depends on.
  auto request =
      std::make_shared<OrbisRequest>(Passkey{}, std::move(delegate), std::move(requestURL), std::move(httpMethod));
  if (const ns::Dictionary* entries = params.getDictionary()) request->params_ = *entries;
  return request;
}

OrbisRequest::OrbisRequest(Passkey, std::weak_ptr<OrbisRequestDelegate> delegate, std::string url,
                           std::string httpMethod)
    : delegate_(std::move(delegate)), url_(std::move(url)), httpMethod_(std::move(httpMethod)) {}

OrbisRequest::~OrbisRequest() {
  // cancel() leaves connection_ set, so this can be a second cancel of the same connection.
  if (connection_) connection_->cancel();
}

std::string OrbisRequest::serializeURL(const std::string& url, const ns::Dictionary& params,
                                       std::string_view httpMethod) {
  bool hasQuery = false;
  if (auto parsed = ns::URL::URLWithString(url)) {
    hasQuery = parsed->query().has_value();
  } else {
    // Text that does not parse as a URL still gets the right joining character, judged by whether
    // it contains a question mark.
    hasQuery = url.find('?') != std::string::npos;
  }
  std::string pairs;
  for (const auto& [key, value] : params) {
    if (isFileValue(value)) {
      if (httpMethod == "GET") ns::log("can not use GET to upload a file");
      // Skipped before the separator is written, so a left-out file leaves no stray "&" behind.
      continue;
    }
    if (!pairs.empty()) pairs += '&';
    pairs += key;
    pairs += '=';
    pairs += NSStringOAURLEncodingAdditions::URLEncodedString(textOf(value));
  }
  // With the parameter b=2, "/p" becomes "/p?b=2" and "/p?a=1" becomes "/p?a=1&b=2".
  return url + (hasQuery ? "&" : "?") + pairs;
}

std::optional<std::string> OrbisRequest::decodeText(const ns::Data& data) {
  const std::string_view bytes = data.view();
  // UTF-8 has to be tried first: many UTF-8 sequences are also valid GB18030 and would decode to
  // other characters without any failure.
  if (ns::isValidUTF8(bytes)) return std::string(bytes);
  return decodeGB18030(bytes);
}

ns::Value OrbisRequest::parseJsonResponse(const ns::Data& data, ns::Error* error) {
  if (auto text = decodeText(data)) {
    // The whole body must match exactly, so "true" followed by a line break goes on to the JSON
    // reader. The result holds the string "true", not a boolean.
    if (*text == "true") return ns::Value::dictionary({{"result", "true"}});
    if (*text == "false") {
      ns::setError(error, formError(OrbisErrorCode,
                                    ns::Value::dictionary({{"error_msg", "This operation can not be completed"}})));
      return {};
    }
  }
  auto result = ns::JSON::read(data, ns::JSON::MutableContainers);
  // The error stays unset here, so handleResponseData reports a load with a null result, not a
  // failure.
  if (!result) return {};
  if (result->isArray()) return std::move(*result);
  const ns::Dictionary* dictionary = result->getDictionary();
  if (!dictionary) return {};
  // The order of these checks matters: a reply with both "error" and "error_code" is reported as
  // 10000, not with its own code.
  if (dictionary->contains("error")) {
    ns::setError(error, formError(OrbisErrorCode, *result));
    return {};
  }
  // The presence of the key counts, not its value: a code of 0 takes this path too.
  if (const ns::Value* code = dictionary->find("error_code")) {
    // A code given as text counts as its number, as the platform reads one.
    std::int64_t number = code->integerValue();
    // strtoll reads leading digits and stops at the first other character: "110" gives 110, "12ab"
    // gives 12 and "abc" gives 0.
    if (const std::string* text = code->getString()) number = std::strtoll(text->c_str(), nullptr, 10);
    ns::setError(error, formError(number, *result));
    return {};
  }
  if (dictionary->contains("error_msg") || dictionary->contains("error_reason")) {
    ns::setError(error, formError(OrbisErrorCode, *result));
    return {};
  }
  return std::move(*result);
}

ns::Data OrbisRequest::generatePostBody() const {
  ns::MutableData body;
  // The opening boundary has no line break before it, while the separator starts with one that
  // ends the preceding part. With boundary B and two parts the body runs: --B, part, line break,
  // --B, part, line break, --B--.
  body.append(ns::format("--%@\r\n", OrbisRequestBoundary));
  const std::string separator = ns::format("\r\n--%@\r\n", OrbisRequestBoundary);
  bool first = true;
  // Files are set aside until the loop ends because "filename" may come after them in the
  // dictionary. The pointers stay valid since params_ is not changed in between.
  std::vector<const ns::Dictionary::Entry*> files;
  std::string fileName;
  for (const auto& entry : params_) {
    const auto& [key, value] = entry;
    if (isFileValue(value)) {
      files.push_back(&entry);
      continue;
    }
    // A string "filename" names the uploads and is not sent as a field, even when there are
    // several files, which then share it. One that is not a string is sent as an ordinary field.
    if (key == "filename" && value.isString()) {
      fileName = *value.getString();
      continue;
    }
    if (!first) body.append(separator);
    first = false;
    body.append(ns::format("Content-Disposition: form-data; name=\"%@\"\r\n\r\n", key));
    body.append(textOf(value));
  }
  if (fileName.empty()) fileName = "picture";
  for (const auto* entry : files) {
    // The flag carries over from the text loop: the first file needs a separator if a text part
    // came before it, and none if the opening boundary is directly above.
    if (!first) body.append(separator);
    first = false;
    body.append(ns::format("Content-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n", entry->first, fileName));
    body.append("Content-Type: image/jpeg\r\n\r\n");
    body.append(fileBytes(entry->second));
  }
  body.append(ns::format("\r\n--%@--\r\n", OrbisRequestBoundary));
  return ns::Data(std::move(body));
}

ns::Data OrbisRequest::generateOtherPostBody() const {
  std::string pairs;
  // Has no file check of its own: makeRequest comes here after finding no file among the
  // parameters. "filename" is an ordinary pair in this form.
  for (const auto& [key, value] : params_) {
    if (!pairs.empty()) pairs += '&';
    pairs += key;
    pairs += '=';
    pairs += NSStringOAURLEncodingAdditions::URLEncodedString(textOf(value));
  }
  return ns::Data::fromString(pairs);
}

ns::URLRequest OrbisRequest::makeRequest() const {
  // For a POST the parameters travel in the body, so the URL stays as given. Other methods send
  // the parameters in neither place.
  const std::string target = httpMethod_ == "GET" ? serializeURL(url_, params_, httpMethod_) : url_;
  ns::URLRequest request = ns::URLRequest::withString(target);
  request.setTimeoutInterval(OrbisRequestTimeout);
  request.setCachePolicy(ns::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  request.setValue(OrbisRequestUserAgent, "User-Agent");
  request.setHTTPMethod(httpMethod_);

  const ns::Value* skey = params_.find("skey");
  const ns::Value* uin = params_.find("uin");
  // Both values must be non-empty strings, or no cookie is set. A uin of "1" and a skey of "k"
  // give "_uin=1;_oskey=k;uin=1;skey=k;". Both also remain ordinary parameters.
  if (skey && uin && skey->isString() && uin->isString() && !skey->getString()->empty() && !uin->getString()->empty()) {
    request.setValue(ns::format("_uin=%@;_oskey=%@;uin=%@;skey=%@;", *uin->getString(), *skey->getString(),
                                *uin->getString(), *skey->getString()),
                     "Cookie");
  }
  for (const auto& [name, value] : httpHeaders_) {
    if (const std::string* text = value.getString()) request.setValue(*text, name);
  }
  if (httpMethod_ == "POST") {
    bool multipart = false;
    for (const auto& [key, value] : params_) multipart = multipart || isFileValue(value);
    if (multipart) {
      // Set after the extra headers, so it replaces a Content-Type given there; the boundary named
      // here must be the one generatePostBody writes.
      request.setValue(ns::format("multipart/form-data; boundary=%@", OrbisRequestBoundary), "Content-Type");
      request.setHTTPBody(generatePostBody());
    } else {
      request.setHTTPBody(generateOtherPostBody());
    }
  }
  return request;
}

void OrbisRequest::connect() {
  auto self = shared_from_this();
  // The delegate is told before makeRequest runs, so changes it makes to the parameters or headers
  // in this callback are still sent. The local self keeps the request alive if the delegate drops
  // its last reference.
  if (auto delegate = delegate_.lock()) delegate->requestLoading(self);
  start(makeRequest());
}

void OrbisRequest::connectWithRequest(const ns::URLRequest& request) {
  auto self = shared_from_this();
  if (auto delegate = delegate_.lock()) delegate->requestLoading(self);
  start(request);
}

void OrbisRequest::start(const ns::URLRequest& request) {
  responseText_.clear();
  // An earlier connection is let go of without being cancelled; its late events are dropped
  // because it is no longer the current one.
  ns::ReplyLimits limits = ns::ReplyLimits::standard();
  // The limit is read at this point; a later setMaximumResponseLength takes effect with the next
  // start.
  limits.maxBodyLength = static_cast<std::int64_t>(maximumResponseLength_);
  // connection_ changes when this call returns, so an event delivered during the call would not
  // match and would be dropped.
  connection_ = ns::URLConnection::connectionWithRequest(request, std::make_shared<Loader>(shared_from_this()), limits);
}

void OrbisRequest::cancel() {
  // Without a connection the delegate is kept, so cancelling an idle request changes nothing.
  if (!connection_) return;
  connection_->cancel();
  // A later connect reports to nobody until setDelegate is called again.
  delegate_.reset();
}

void OrbisRequest::didReceiveResponse(const ns::URLConnection* from, const std::shared_ptr<ns::URLResponse>& response) {
  if (from != connection_.get()) return;
  responseText_.clear();
  if (auto delegate = delegate_.lock()) delegate->requestDidReceiveResponse(shared_from_this(), response);
}

void OrbisRequest::didReceiveData(const ns::URLConnection* from, const ns::Data& data) {
  if (from != connection_.get()) return;
  // These are raw bytes in whatever encoding the server sent, possibly with zero bytes among them,
  // hence the explicit length.
  responseText_.append(reinterpret_cast<const char*>(data.bytes()), data.length());
}

void OrbisRequest::didSendBodyData(const ns::URLConnection* from, std::int64_t written, std::int64_t total,
                                   std::int64_t expected) {
  if (from != connection_.get()) return;
  if (auto delegate = delegate_.lock()) delegate->requestDidSendBodyData(shared_from_this(), written, total, expected);
}

void OrbisRequest::didFinish(const ns::URLConnection* from) {
  if (from != connection_.get()) return;
  // Taken before the reset, which may destroy the Loader and with it the last other reference to
  // this request.
  auto self = shared_from_this();
  // Reset ahead of the callbacks, so loading() is already false in them and the delegate may
  // connect again from there.
  connection_.reset();
  // The body is moved out first, so a new load started from a callback can clear responseText_
  // without touching the bytes being delivered.
  const ns::Data body = ns::Data::fromString(std::exchange(responseText_, {}));
  handleResponseData(body);
}

void OrbisRequest::didFail(const ns::URLConnection* from, const ns::Error& error) {
  if (from != connection_.get()) return;
  auto self = shared_from_this();
  connection_.reset();
  // A partly received body is discarded; the delegate gets the error without a raw response.
  responseText_.clear();
  if (auto delegate = delegate_.lock()) delegate->requestDidFailWithError(self, error);
}

void OrbisRequest::handleResponseData(const ns::Data& data) {
  auto self = shared_from_this();
  auto delegate = delegate_.lock();
  if (!delegate) return;
  delegate->requestDidLoadRawResponse(self, data);
  // The raw-reply callback may have handed the request to another delegate.
  delegate = delegate_.lock();
  if (!delegate) return;
  ns::Error error;
  ns::Value result = parseJsonResponse(data, &error);
  // The error decides, not the result, because a null result also stands for a body that is not
  // JSON.
  if (error) {
    delegate->requestDidFailWithError(self, error);
  } else {
    delegate->requestDidLoad(self, result, data);
  }
}
