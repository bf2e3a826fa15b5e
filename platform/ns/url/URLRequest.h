#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/url/HTTPHeaderFields.h"

namespace ns {

class InputStream;

// Cache policies, with the platform's values.
enum class URLRequestCachePolicy : unsigned {
  UseProtocolCachePolicy = 0,
  ReloadIgnoringLocalCacheData = 1,
  ReturnCacheDataElseLoad = 2,
  ReturnCacheDataDontLoad = 3,
  ReloadIgnoringLocalAndRemoteCacheData = 4,
  ReloadRevalidatingCacheData = 5,
};

// Network service types, with the platform's values; recorded only (Linux has no traffic
// classes that would follow them).
enum class URLRequestNetworkServiceType : unsigned {
  Default = 0,
  VoIP = 1,
  Video = 2,
  Background = 3,
  Voice = 4,
  CallSignaling = 11,
};

// A URL load request: the URL, the HTTP method, header fields and a body (bytes or a
// stream), with the loading options of the platform.
//
// A plain value: copies are independent, except that a body stream is one shared object
// (a stream is read once; a loader that must send the body again asks for a new stream).
// Setting a body replaces the other kind of body. One thread at a time per object; copies
// are cheap and may be used on different threads: they share their fields until one of
// them is changed, which first gives it fields of its own.
//
// timeoutInterval is the longest idle time between bytes sent or received (not the whole
// load), 60 s by default; it follows the process clock, so tests can drive it with the
// manual clock.
class URLRequest : public Object {
public:
  static constexpr double DefaultTimeoutInterval = 60;

  URLRequest() = default;
  explicit URLRequest(std::optional<URL> url,
                      URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy,
                      double timeoutInterval = DefaultTimeoutInterval);
  // A request for the URL text; no URL when the text does not parse.
  static URLRequest withString(std::string_view urlText);

  const std::optional<URL>& url() const { return fields().url; }
  void setURL(std::optional<URL> url) { edit().url = std::move(url); }
  URLRequestCachePolicy cachePolicy() const { return fields().cachePolicy; }
  void setCachePolicy(URLRequestCachePolicy policy) { edit().cachePolicy = policy; }
  double timeoutInterval() const { return fields().timeoutInterval; }
  void setTimeoutInterval(double seconds) { edit().timeoutInterval = seconds; }
  // The URL that decides first-party cookie rules; recorded.
  const std::optional<URL>& mainDocumentURL() const { return fields().mainDocumentURL; }
  void setMainDocumentURL(std::optional<URL> url) { edit().mainDocumentURL = std::move(url); }
  URLRequestNetworkServiceType networkServiceType() const { return fields().networkServiceType; }
  void setNetworkServiceType(URLRequestNetworkServiceType type) { edit().networkServiceType = type; }
  bool allowsCellularAccess() const { return fields().allowsCellularAccess; }
  void setAllowsCellularAccess(bool allow) { edit().allowsCellularAccess = allow; }

  // "GET" unless set.
  const std::string& HTTPMethod() const { return fields().method; }
  void setHTTPMethod(std::string method) { edit().method = std::move(method); }
  const HTTPHeaderFields& allHTTPHeaderFields() const { return fields().headers; }
  // Replaces every field.
  void setAllHTTPHeaderFields(HTTPHeaderFields fields) { edit().headers = std::move(fields); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return fields().headers.value(name);
  }
  // Sets (replacing a field of the same name, ASCII case ignored) or, with nullopt, removes.
  void setValue(std::optional<std::string_view> value, std::string_view field);
  // Appends to an existing field with ", ", or sets it.
  void addValue(std::string_view value, std::string_view field);

  const std::optional<Data>& HTTPBody() const { return fields().body; }
  void setHTTPBody(std::optional<Data> body);
  const std::shared_ptr<InputStream>& HTTPBodyStream() const { return fields().bodyStream; }
  void setHTTPBodyStream(std::shared_ptr<InputStream> stream);

  bool HTTPShouldHandleCookies() const { return fields().shouldHandleCookies; }
  void setHTTPShouldHandleCookies(bool handle) { edit().shouldHandleCookies = handle; }
  // Recorded; the loader never pipelines HTTP/1.1 requests.
  bool HTTPShouldUsePipelining() const { return fields().shouldUsePipelining; }
  void setHTTPShouldUsePipelining(bool pipelining) { edit().shouldUsePipelining = pipelining; }

  std::string className() const override { return "NSURLRequest"; }
  // "<NSURLRequest: 0x...> { URL: <absolute URL> }"
  std::string description() const override;
  // Same URL, method, fields, body bytes (or the same stream object) and options.
  bool isEqual(const Object& other) const override;
  friend bool operator==(const URLRequest& a, const URLRequest& b) { return a.isEqual(b); }

private:
  struct Fields {
    std::optional<URL> url;
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::UseProtocolCachePolicy;
    double timeoutInterval = DefaultTimeoutInterval;
    std::optional<URL> mainDocumentURL;
    URLRequestNetworkServiceType networkServiceType = URLRequestNetworkServiceType::Default;
    bool allowsCellularAccess = true;
    std::string method = "GET";
    HTTPHeaderFields headers;
    std::optional<Data> body;
    std::shared_ptr<InputStream> bodyStream;
    bool shouldHandleCookies = true;
    bool shouldUsePipelining = false;
  };

  // Fields shared by copies, counted by hand so that the owner's check for being the only
  // one is an acquire load: a copy's last reads on another thread then happen before the
  // owner's writes.
  struct Shared {
    Fields fields;
    std::atomic<std::size_t> refs{1};
    Shared() = default;
    explicit Shared(const Fields& f) : fields(f) {}
  };

  class State {
  public:
    State() = default;
    explicit State(Shared* shared) : shared_(shared) {}
    State(const State& other) noexcept : shared_(other.shared_) {
      if (shared_) shared_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    State(State&& other) noexcept : shared_(std::exchange(other.shared_, nullptr)) {}
    State& operator=(State other) noexcept {
      std::swap(shared_, other.shared_);
      return *this;
    }
    ~State() {
      if (shared_ && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete shared_;
    }

    Shared* get() const { return shared_; }
    bool unique() const { return shared_ && shared_->refs.load(std::memory_order_acquire) == 1; }

  private:
    Shared* shared_ = nullptr;  // null: every field at its default
  };

  static const Fields& defaults();
  const Fields& fields() const { return state_.get() ? state_.get()->fields : defaults(); }
  // The fields to change, this request's own.
  Fields& edit() {
    if (!state_.unique()) (void)detach();
    return state_.get()->fields;
  }
  // Gives this request fields of its own; answers the state it let go of, which keeps
  // arguments that point into it alive until the caller is done.
  State detach();

  State state_;
};

// The platform's name for the request whose properties may be set; ours are all settable.
using MutableURLRequest = URLRequest;

// What a redirect from `from` to `proposed` is answered with when nobody decides it: the
// proposed request, unless following it would take an https load to plain http, or send a
// request body to another origin. Those are followed only when a delegate returns them.
std::optional<URLRequest> defaultRedirectAnswer(const URL& from, const URLRequest& proposed);

}  // namespace ns
