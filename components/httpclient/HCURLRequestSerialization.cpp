#include "httpclient/HCURLRequestSerialization.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>

#include "cg/ImageContext.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/Locale.h"
#include "ns/OutputStream.h"
#include "ns/PropertyList.h"
#include "ns/StringUtils.h"
#include "ui/Device.h"

namespace {

const bool kRegistered = [] {
  ns::KeyedUnarchiver::registerClass<HCHTTPRequestSerializer>("HCHTTPRequestSerializer");
  ns::KeyedUnarchiver::registerClass<HCJSONRequestSerializer>("HCJSONRequestSerializer");
  ns::KeyedUnarchiver::registerClass<HCPropertyListRequestSerializer>("HCPropertyListRequestSerializer");
  return true;
}();

std::string describe(const ns::Value& value) { return ns::format("%@", value); }

bool isASCII(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

std::string HCDefaultUserAgent() {
  auto bundle = ns::Bundle::mainBundle();
  auto info = [&](const char* key) -> std::optional<std::string> {
    if (!bundle) return std::nullopt;
    const ns::Value value = bundle->objectForInfoDictionaryKey(key);
    if (!value.isString()) return std::nullopt;
    return *value.getString();
  };
  const ns::Value name = ns::Value(info("CFBundleExecutable").value_or(info("CFBundleIdentifier").value_or("")));
  const auto version = info("CFBundleShortVersionString");
  const ns::Value versionValue = version ? ns::Value(*version) : ns::Value(info("CFBundleVersion").value_or(""));
  auto device = ui::Device::currentDevice();
  std::string text = ns::format("%@/%@ (%@; iOS %@; Scale/%0.2f)", name, versionValue, device->model(),
                                device->systemVersion(), cg::mainScreenScale());
  if (!isASCII(text)) text = HCASCIITransliteration(text);
  return text;
}

// --- form encoding ----------------------------------------------------------------------

std::string HCEscapedQueryComponent(const std::string& text) {
  // Percent-encoding works byte by byte on UTF-8, so no character or surrogate pair is
  // ever split, whatever the length of the text.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string HCQueryStringPair::URLEncodedStringValue() const {
  if (value.isNull()) return HCEscapedQueryComponent(field);
  return HCEscapedQueryComponent(field) + "=" + HCEscapedQueryComponent(describe(value));
}

std::vector<HCQueryStringPair> HCFlattenedQueryPairs(const std::optional<std::string>& key, const ns::Value& value) {
  std::vector<HCQueryStringPair> pairs;
  if (const ns::Dictionary* dict = value.getDictionary()) {
    for (const std::string& nested : dict->sortedKeys()) {
      const std::string field = key ? ns::format("%@[%@]", *key, nested) : nested;
      auto inner = HCFlattenedQueryPairs(field, (*dict)[nested]);
      pairs.insert(pairs.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  } else if (const ns::Array* items = value.getArray()) {
    const std::string field = ns::format("%@[]", key ? ns::Value(*key) : ns::Value());
    for (const auto& item : *items) {
      auto inner = HCFlattenedQueryPairs(field, item);
      pairs.insert(pairs.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
    }
  } else {
    pairs.push_back({key ? *key : describe(ns::Value()), value});
  }
  return pairs;
}

std::string HCFormEncodedQuery(const ns::Value& parameters) {
  std::string query;
  for (const auto& pair : HCFlattenedQueryPairs(std::nullopt, parameters)) {
    if (!query.empty()) query += '&';
    query += pair.URLEncodedStringValue();
  }
  return query;
}

const std::vector<std::string>& HCObservedRequestProperties() {
  static const auto* names =
      new std::vector<std::string>{"allowsCellularAccess",    "cachePolicy",        "HTTPShouldHandleCookies",
                                   "HTTPShouldUsePipelining", "networkServiceType", "timeoutInterval"};
  return *names;
}

std::string HCDefaultAcceptLanguage(const std::vector<std::string>& preferredLanguages) {
  std::string header;
  for (std::size_t i = 0; i < preferredLanguages.size(); ++i) {
    const float q = 1.0f - 0.1f * static_cast<float>(i);
    char qText[16];
    std::snprintf(qText, sizeof qText, "%0.1g", static_cast<double>(q));
    if (!header.empty()) header += ", ";
    header += preferredLanguages[i] + ";q=" + qText;
    if (q <= 0.5f) break;
  }
  return header;
}

std::string HCASCIITransliteration(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Transliterator> transform(
      icu::Transliterator::createInstance("Any-Latin; Latin-ASCII; [:^ASCII:] Remove", UTRANS_FORWARD, status));
  if (U_FAILURE(status) || !transform) return text;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  transform->transliterate(unicode);
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

void HCApplyQuery(ns::URLRequest& request, const std::optional<std::string>& query, bool inURI) {
  if (inURI) {
    if (query && !query->empty() && request.url()) {
      const std::string text = request.url()->absoluteString() + (request.url()->query() ? "&" : "?") + *query;
      if (auto url = ns::URL::URLWithString(text)) request.setURL(*url);
    }
  } else {
    if (!request.valueForHTTPHeaderField("Content-Type"))
      request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.setHTTPBody(ns::Data::fromString(query.value_or("")));
  }
}

void HCAppendFormParameters(HCMultipartFormData& form, const ns::Value& parameters) {
  if (parameters.isNull()) return;
  for (const auto& pair : HCFlattenedQueryPairs(std::nullopt, parameters)) {
    ns::Data data;
    if (const ns::Data* bytes = pair.value.getData()) {
      data = *bytes;
    } else if (!pair.value.isNull()) {
      data = ns::Data::fromString(describe(pair.value));
    }
    form.appendPartWithFormData(data, pair.field);
  }
}

ns::URLRequest HCRequestWritingBodyStreamToFile(const ns::URLRequest& request, const ns::URL& fileURL,
                                                std::function<void(const ns::Error&)> completion) {
  std::shared_ptr<ns::InputStream> input = request.HTTPBodyStream();
  const auto path = fileURL.path();
  std::shared_ptr<ns::OutputStream> output =
      fileURL.isFileURL() && path ? ns::OutputStream::outputStreamToFileAtPath(*path, false) : nullptr;
  dispatch::Queue::global().async([input, output, fileURL, completion] {
    ns::Error error;
    if (!input || !output) {
      error = ns::Error::urlError(ns::URLErrorCannotCreateFile, fileURL);
    } else {
      input->open();
      output->open();
      std::uint8_t buffer[1024];
      while (input->hasBytesAvailable() && output->hasSpaceAvailable()) {
        const long read = input->read(buffer, sizeof buffer);
        if (read < 0 || input->streamError()) {
          error = input->streamError();
          break;
        }
        long written = 0;
        if (read > 0) written = output->write(buffer, static_cast<std::size_t>(read));
        if (written < 0 || output->streamError()) {
          error = output->streamError();
          break;
        }
        if (read == 0 && written == 0) break;
      }
      output->close();
      input->close();
    }
    if (completion) dispatch::Queue::main().async([completion, error] { completion(error); });
  });
  ns::URLRequest copy = request;
  copy.setHTTPBodyStream(nullptr);
  return copy;
}

// --- base serializer --------------------------------------------------------------------

HCHTTPRequestSerializer::HCHTTPRequestSerializer() {
  headers_["Accept-Language"] = HCDefaultAcceptLanguage(ns::Locale::preferredLanguages());
  const std::string agent = HCDefaultUserAgent();
  if (!agent.empty()) headers_["User-Agent"] = agent;
}

void HCHTTPRequestSerializer::setAllowsCellularAccess(bool allow) {
  allowsCellularAccess_ = allow;
  changed("allowsCellularAccess");
}
void HCHTTPRequestSerializer::setCachePolicy(ns::URLRequestCachePolicy policy) {
  cachePolicy_ = policy;
  changed("cachePolicy");
}
void HCHTTPRequestSerializer::setHTTPShouldHandleCookies(bool handle) {
  shouldHandleCookies_ = handle;
  changed("HTTPShouldHandleCookies");
}
void HCHTTPRequestSerializer::setHTTPShouldUsePipelining(bool pipelining) {
  shouldUsePipelining_ = pipelining;
  changed("HTTPShouldUsePipelining");
}
void HCHTTPRequestSerializer::setNetworkServiceType(ns::URLRequestNetworkServiceType type) {
  networkServiceType_ = type;
  changed("networkServiceType");
}
void HCHTTPRequestSerializer::setTimeoutInterval(double seconds) {
  timeoutInterval_ = seconds;
  changed("timeoutInterval");
}

void HCHTTPRequestSerializer::setValue(const std::optional<std::string>& value, const std::string& field) {
  if (value) {
    headers_[field] = *value;
  } else {
    headers_.erase(field);
  }
}

std::optional<std::string> HCHTTPRequestSerializer::valueForHTTPHeaderField(const std::string& field) const {
  auto it = headers_.find(field);
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void HCHTTPRequestSerializer::setAuthorizationHeaderFieldWithUsername(const std::string& username,
                                                                      const std::string& password) {
  const ns::Data credentials = ns::Data::fromString(username + ":" + password);
  setValue("Basic " + credentials.base64EncodedString(), "Authorization");
}

void HCHTTPRequestSerializer::clearAuthorizationHeader() { headers_.erase("Authorization"); }

void HCHTTPRequestSerializer::setQueryStringSerializationWithStyle(std::uint64_t style) {
  style_ = style;
  queryStringSerialization_ = nullptr;
}

std::optional<ns::URLRequest> HCHTTPRequestSerializer::requestWithMethod(const std::string& method,
                                                                         const std::string& URLString,
                                                                         const ns::Value& parameters,
                                                                         ns::Error* error) const {
  auto url = ns::URL::URLWithString(URLString);
  if (!url) {
    ns::setError(error, ns::Error::urlError(ns::URLErrorBadURL, URLString));
    return std::nullopt;
  }
  ns::URLRequest request(*url);
  request.setHTTPMethod(method);
  for (const auto& keyPath : HCObservedRequestProperties()) {
    if (!changedKeyPaths_.contains(keyPath)) continue;
    if (keyPath == "allowsCellularAccess") request.setAllowsCellularAccess(allowsCellularAccess_);
    if (keyPath == "cachePolicy") request.setCachePolicy(cachePolicy_);
    if (keyPath == "HTTPShouldHandleCookies") request.setHTTPShouldHandleCookies(shouldHandleCookies_);
    if (keyPath == "HTTPShouldUsePipelining") request.setHTTPShouldUsePipelining(shouldUsePipelining_);
    if (keyPath == "networkServiceType") request.setNetworkServiceType(networkServiceType_);
    if (keyPath == "timeoutInterval") request.setTimeoutInterval(timeoutInterval_);
  }
  return requestBySerializingRequest(request, parameters, error);
}

ns::URLRequest HCHTTPRequestSerializer::requestWithDefaultHeaders(const ns::URLRequest& request) const {
  ns::URLRequest copy = request;
  for (const auto& [field, value] : headers_)
    if (!copy.valueForHTTPHeaderField(field)) copy.setValue(value, field);
  return copy;
}

bool HCHTTPRequestSerializer::encodesParametersInURI(const ns::URLRequest& request) const {
  return URIMethods_.contains(upper(request.HTTPMethod()));
}

std::optional<ns::URLRequest> HCHTTPRequestSerializer::requestBySerializingRequest(const ns::URLRequest& request,
                                                                                   const ns::Value& parameters,
                                                                                   ns::Error* error) const {
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  std::optional<std::string> query;
  if (!parameters.isNull()) {
    if (queryStringSerialization_) {
      ns::Error serializationError;
      query = queryStringSerialization_(copy, parameters, &serializationError);
      if (serializationError) {
        ns::setError(error, serializationError);
        return std::nullopt;
      }
    } else if (style_ == HCHTTPRequestQueryStringDefaultStyle) {
      query = HCFormEncodedQuery(parameters);
    }
  }
  HCApplyQuery(copy, query, encodesParametersInURI(copy));
  return copy;
}

std::optional<ns::URLRequest> HCHTTPRequestSerializer::multipartFormRequestWithMethod(const std::string& method,
                                                                                      const std::string& URLString,
                                                                                      const ns::Value& parameters,
                                                                                      const ConstructingBody& block,
                                                                                      ns::Error* error) const {
  auto request = requestWithMethod(method, URLString, ns::Value(), error);
  if (!request) return std::nullopt;
  request->setHTTPBody(std::nullopt);
  HCStreamingMultipartFormData form(*request, 4);
  HCAppendFormParameters(form, parameters);
  if (block) block(form);
  return form.requestByFinalizingMultipartFormData();
}

ns::URLRequest HCHTTPRequestSerializer::requestWithMultipartFormRequest(const ns::URLRequest& request,
                                                                        const ns::URL& fileURL,
                                                                        WriteCompletion completion) const {
  return HCRequestWritingBodyStreamToFile(request, fileURL, std::move(completion));
}

void HCHTTPRequestSerializer::copyBaseTo(HCHTTPRequestSerializer& copy) const {
  copy.headers_ = headers_;
  copy.style_ = style_;
  copy.queryStringSerialization_ = queryStringSerialization_;
}

std::shared_ptr<HCHTTPRequestSerializer> HCHTTPRequestSerializer::copy() const {
  auto copy = std::make_shared<HCHTTPRequestSerializer>();
  copyBaseTo(*copy);
  return copy;
}

void HCHTTPRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  ns::Dictionary headers;
  for (const auto& [field, value] : headers_) headers.set(field, value);
  coder.encodeObject(ns::Value(std::move(headers)), "mutableHTTPRequestHeaders");
  coder.encodeInteger(static_cast<std::int64_t>(style_), "queryStringSerializationStyle");
}

void HCHTTPRequestSerializer::decodeBase(ns::KeyedUnarchiver& coder) {
  const ns::Value headers = coder.decodeObject("mutableHTTPRequestHeaders");
  if (const ns::Dictionary* dict = headers.getDictionary()) {
    headers_.clear();
    for (const auto& [field, value] : *dict)
      if (value.isString()) headers_[field] = *value.getString();
  }
  style_ = static_cast<std::uint64_t>(coder.decodeInteger("queryStringSerializationStyle"));
}

std::shared_ptr<HCHTTPRequestSerializer> HCHTTPRequestSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCHTTPRequestSerializer>();
  s->decodeBase(coder);
  return s;
}

std::vector<std::string> HCHTTPRequestSerializer::archiveClassNames() {
  return {"HCHTTPRequestSerializer",
          "HCJSONRequestSerializer",
          "HCPropertyListRequestSerializer",
          "NSDictionary",
          "NSMutableDictionary",
          "NSString",
          "NSNumber"};
}

// --- JSON -------------------------------------------------------------------------------

std::shared_ptr<HCJSONRequestSerializer> HCJSONRequestSerializer::serializerWithWritingOptions(unsigned options) {
  auto s = std::make_shared<HCJSONRequestSerializer>();
  s->writingOptions_ = options;
  return s;
}

std::optional<ns::URLRequest> HCJSONRequestSerializer::requestBySerializingRequest(const ns::URLRequest& request,
                                                                                   const ns::Value& parameters,
                                                                                   ns::Error* error) const {
  if (encodesParametersInURI(request))
    return HCHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/json", "Content-Type");
    ns::Error writeError;
    auto body = ns::JSON::writeData(parameters, writingOptions_, &writeError);
    if (body) {
      copy.setHTTPBody(std::move(*body));
    } else {
      ns::setError(error, writeError);
    }
  }
  return copy;
}

std::shared_ptr<HCHTTPRequestSerializer> HCJSONRequestSerializer::copy() const {
  auto copy = serializerWithWritingOptions(writingOptions_);
  copyBaseTo(*copy);
  return copy;
}

void HCJSONRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPRequestSerializer::encodeWithCoder(coder);
  coder.encodeInteger(writingOptions_, "writingOptions");
}

std::shared_ptr<HCJSONRequestSerializer> HCJSONRequestSerializer::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCJSONRequestSerializer>();
  s->decodeBase(coder);
  s->writingOptions_ = static_cast<unsigned>(coder.decodeInteger("writingOptions"));
  return s;
}

// --- property list ----------------------------------------------------------------------

std::shared_ptr<HCPropertyListRequestSerializer> HCPropertyListRequestSerializer::serializerWithFormat(
    unsigned format, unsigned writeOptions) {
  auto s = std::make_shared<HCPropertyListRequestSerializer>();
  s->format_ = format;
  s->writeOptions_ = writeOptions;
  return s;
}

std::optional<ns::URLRequest> HCPropertyListRequestSerializer::requestBySerializingRequest(
    const ns::URLRequest& request, const ns::Value& parameters, ns::Error* error) const {
  if (encodesParametersInURI(request))
    return HCHTTPRequestSerializer::requestBySerializingRequest(request, parameters, error);
  ns::URLRequest copy = requestWithDefaultHeaders(request);
  if (!parameters.isNull()) {
    if (!copy.valueForHTTPHeaderField("Content-Type")) copy.setValue("application/x-plist", "Content-Type");
    ns::Error writeError;
    auto body =
        ns::PropertyList::write(parameters, static_cast<ns::PropertyList::Format>(format_), writeOptions_, &writeError);
    if (body) {
      copy.setHTTPBody(std::move(*body));
    } else {
      ns::setError(error, writeError);
    }
  }
  return copy;
}

std::shared_ptr<HCHTTPRequestSerializer> HCPropertyListRequestSerializer::copy() const {
  auto copy = serializerWithFormat(format_, writeOptions_);
  copyBaseTo(*copy);
  return copy;
}

void HCPropertyListRequestSerializer::encodeWithCoder(ns::KeyedArchiver& coder) const {
  HCHTTPRequestSerializer::encodeWithCoder(coder);
  coder.encodeInteger(format_, "format");
  coder.encodeObject(ns::Value(static_cast<std::uint64_t>(writeOptions_)), "writeOptions");
}

std::shared_ptr<HCPropertyListRequestSerializer> HCPropertyListRequestSerializer::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto s = std::make_shared<HCPropertyListRequestSerializer>();
  s->decodeBase(coder);
  s->format_ = static_cast<unsigned>(coder.decodeInteger("format"));
  s->writeOptions_ = static_cast<unsigned>(coder.decodeObject("writeOptions").unsignedValue());
  return s;
}
