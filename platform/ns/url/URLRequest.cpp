#include "ns/url/URLRequest.h"

#include "ns/Format.h"
#include "ns/InputStream.h"

namespace ns {

URLRequest::URLRequest(std::optional<URL> url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), cachePolicy_(cachePolicy), timeoutInterval_(timeoutInterval) {}

URLRequest URLRequest::withString(std::string_view urlText) { return URLRequest(URL::URLWithString(urlText)); }

void URLRequest::setValue(std::optional<std::string_view> value, std::string_view field) {
  if (value)
    headers_.set(field, *value);
  else
    headers_.remove(field);
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
  body_ = std::move(body);
  if (body_) bodyStream_.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  bodyStream_ = std::move(stream);
  if (bodyStream_) body_.reset();
}

std::string URLRequest::description() const {
  return format("<NSURLRequest: %p> { URL: %s }", static_cast<const void*>(this),
                url_ ? url_->absoluteString().c_str() : "(null)");
}

bool URLRequest::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const URLRequest*>(&other);
  if (!o) return false;
  const bool sameURL = url_.has_value() == o->url_.has_value() && (!url_ || *url_ == *o->url_);
  return sameURL && cachePolicy_ == o->cachePolicy_ && timeoutInterval_ == o->timeoutInterval_ &&
         method_ == o->method_ && headers_ == o->headers_ && body_ == o->body_ && bodyStream_ == o->bodyStream_ &&
         shouldHandleCookies_ == o->shouldHandleCookies_ && shouldUsePipelining_ == o->shouldUsePipelining_ &&
         allowsCellularAccess_ == o->allowsCellularAccess_ && networkServiceType_ == o->networkServiceType_;
}

}  // namespace ns
