/*
 * Implements the copy-on-write side of a request, and the default answer to a redirect. Copies
 * point at one counted block of fields; a setter first makes sure the block belongs to this
 * request alone, through edit() or detach(), and then writes. Readers go through fields(), which
 * falls back to the shared defaults while a request has no block.
 */
#include "ns/url/URLRequest.h"

#include "ns/Format.h"
#include "ns/InputStream.h"

namespace ns {

URLRequest::URLRequest(std::optional<URL> url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : state_(new Shared()) {
  // The new block starts with a count of one, held by state_, so it can be written without edit().
  Fields& f = state_.get()->fields;
  f.url = std::move(url);
  f.cachePolicy = cachePolicy;
  f.timeoutInterval = timeoutInterval;
}

URLRequest URLRequest::withString(std::string_view urlText) { return URLRequest(URL::URLWithString(urlText)); }

const URLRequest::Fields& URLRequest::defaults() {
  // Never deleted, so references to it stay valid even during static destruction.
  static const Fields* const fields = new Fields();
  return *fields;
}

URLRequest::State URLRequest::detach() {
  const Shared* current = state_.get();
  // The copy is complete before the swap, so if it throws, the request keeps its old fields.
  State fresh(current ? new Shared(current->fields) : new Shared());
  std::swap(state_, fresh);
  return fresh;
}

void URLRequest::setValue(std::optional<std::string_view> value, std::string_view field) {
  // The views may point into the shared block, and another copy may drop its hold meanwhile;
  // previous keeps that block alive until the write is done.
  State previous = state_.unique() ? State() : detach();
  if (value)
    state_.get()->fields.headers.set(field, *value);
  else
    state_.get()->fields.headers.remove(field);
}

void URLRequest::addValue(std::string_view value, std::string_view field) {
  State previous = state_.unique() ? State() : detach();
  state_.get()->fields.headers.add(field, value);
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
  Fields& f = edit();
  f.body = std::move(body);
  // Clearing the body with nullopt leaves a stream in place.
  if (f.body) f.bodyStream.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  Fields& f = edit();
  f.bodyStream = std::move(stream);
  if (f.bodyStream) f.body.reset();
}

std::string URLRequest::description() const {
  const auto& url = fields().url;
  return format("<NSURLRequest: %p> { URL: %s }", static_cast<const void*>(this),
                url ? url->absoluteString().c_str() : "(null)");
}

bool URLRequest::isEqual(const Object& other) const {
  const auto* o = dynamic_cast<const URLRequest*>(&other);
  if (!o) return false;
  const Fields& a = fields();
  const Fields& b = o->fields();
  // Presence is compared first, so both URLs are dereferenced only when both exist.
  const bool sameURL = a.url.has_value() == b.url.has_value() && (!a.url || *a.url == *b.url);
  return sameURL && a.cachePolicy == b.cachePolicy && a.timeoutInterval == b.timeoutInterval && a.method == b.method &&
         a.headers == b.headers && a.body == b.body && a.bodyStream == b.bodyStream &&
         a.shouldHandleCookies == b.shouldHandleCookies && a.shouldUsePipelining == b.shouldUsePipelining &&
         a.allowsCellularAccess == b.allowsCellularAccess && a.networkServiceType == b.networkServiceType;
}

namespace {

std::string lowerScheme(const URL& url) { return lowercaseASCII(url.scheme().value_or("")); }

}  // namespace

std::optional<URLRequest> defaultRedirectAnswer(const URL& from, const URLRequest& proposed) {
  if (!proposed.url()) return proposed;
  const URL& to = *proposed.url();
  if (lowerScheme(from) == "https" && lowerScheme(to) == "http") return std::nullopt;
  // Empty data counts as no body, but a stream counts whatever it holds. A POST with 5 bytes
  // redirected to another host gives nullopt; with no body it is followed.
  const bool carriesBody = proposed.HTTPBodyStream() || (proposed.HTTPBody() && !proposed.HTTPBody()->empty());
  if (carriesBody && !isSameOrigin(from, to)) return std::nullopt;
  return proposed;
}

}  // namespace ns
