#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "URLTestSupport.h"
#include "ns/InputStream.h"
#include "ns/url/URLRequest.h"

namespace {

using ns::URLRequest;

using urltest::url;

URLRequest original() {
  URLRequest request(url("http://h/a"));
  request.setValue("1", "X-Kept");
  request.setHTTPBody(ns::Data::fromString("body"));
  return request;
}

// Copies share their fields until one changes; every setter must give the changed request
// fields of its own, whichever side of the copy it is on, and from the default state too.
TEST(URLRequest, ACopyAndItsOriginalChangeIndependently) {
  const auto stream = ns::InputStream::inputStreamWithData(ns::Data::fromString("s"));
  struct Edit {
    const char* name;
    std::function<void(URLRequest&)> apply;
    std::function<bool(const URLRequest&)> shows;
  };
  const std::vector<Edit> edits = {
      {"URL", [](auto& r) { r.setURL(url("http://h/b")); },
       [](auto& r) { return r.url() && r.url()->absoluteString() == "http://h/b"; }},
      {"cache policy", [](auto& r) { r.setCachePolicy(ns::URLRequestCachePolicy::ReturnCacheDataDontLoad); },
       [](auto& r) { return r.cachePolicy() == ns::URLRequestCachePolicy::ReturnCacheDataDontLoad; }},
      {"time-out", [](auto& r) { r.setTimeoutInterval(5); }, [](auto& r) { return r.timeoutInterval() == 5; }},
      {"main document URL", [](auto& r) { r.setMainDocumentURL(url("http://m/")); },
       [](auto& r) { return r.mainDocumentURL().has_value(); }},
      {"service type", [](auto& r) { r.setNetworkServiceType(ns::URLRequestNetworkServiceType::Video); },
       [](auto& r) { return r.networkServiceType() == ns::URLRequestNetworkServiceType::Video; }},
      {"cellular", [](auto& r) { r.setAllowsCellularAccess(false); },
       [](auto& r) { return !r.allowsCellularAccess(); }},
      {"method", [](auto& r) { r.setHTTPMethod("PUT"); }, [](auto& r) { return r.HTTPMethod() == "PUT"; }},
      {"all fields",
       [](auto& r) {
         r.setAllHTTPHeaderFields({{"X-Only", "o"}});
       },
       [](auto& r) { return r.allHTTPHeaderFields().size() == 1 && r.valueForHTTPHeaderField("X-Only"); }},
      {"set field", [](auto& r) { r.setValue("2", "x-kept"); },
       [](auto& r) { return r.valueForHTTPHeaderField("X-Kept") == "2"; }},
      {"remove field", [](auto& r) { r.setValue(std::nullopt, "X-Kept"); },
       [](auto& r) { return !r.valueForHTTPHeaderField("X-Kept"); }},
      {"add field", [](auto& r) { r.addValue("3", "X-Kept"); },
       [](auto& r) { return r.valueForHTTPHeaderField("X-Kept").value_or("").ends_with("3"); }},
      {"body", [](auto& r) { r.setHTTPBody(ns::Data::fromString("other")); },
       [](auto& r) { return r.HTTPBody() && r.HTTPBody()->toString() == "other"; }},
      {"body stream", [&](auto& r) { r.setHTTPBodyStream(stream); },
       [&](auto& r) { return r.HTTPBodyStream() == stream && !r.HTTPBody(); }},
      {"cookies", [](auto& r) { r.setHTTPShouldHandleCookies(false); },
       [](auto& r) { return !r.HTTPShouldHandleCookies(); }},
      {"pipelining", [](auto& r) { r.setHTTPShouldUsePipelining(true); },
       [](auto& r) { return r.HTTPShouldUsePipelining(); }},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    for (const bool fromDefault : {false, true}) {
      const URLRequest pristine = fromDefault ? URLRequest() : original();
      if (edit.shows(pristine)) continue;  // removing a field a default request lacks
      URLRequest a = fromDefault ? URLRequest() : original();
      URLRequest b = a;
      edit.apply(b);
      EXPECT_TRUE(edit.shows(b));
      EXPECT_FALSE(edit.shows(a));
      EXPECT_TRUE(a == pristine);

      URLRequest c = a;
      edit.apply(a);
      EXPECT_TRUE(edit.shows(a));
      EXPECT_FALSE(edit.shows(c));
      EXPECT_TRUE(c == pristine);
    }
  }
}

// Each reader thread holds a copy taken at one step and must see that step's fields while
// the original goes on changing. On odd steps the original changes while the copy is read
// (it must take fields of its own); on even steps it waits until the reader has let go of
// its copy and then changes its fields in place. That wait is on a relaxed flag on purpose:
// the request's own count must order the reader's reads before the writes (ThreadSanitizer
// checks it).
TEST(URLRequestConcurrency, CopiesReadOnOtherThreadsKeepTheirFieldsWhileTheOriginalChanges) {
  URLRequest request(url("http://h/0"));
  request.setValue("0", "X-Step");
  constexpr int kSteps = 64;
  std::vector<std::atomic<bool>> released(kSteps + 1);
  std::vector<std::thread> readers;
  for (int step = 1; step <= kSteps; ++step) {
    readers.emplace_back([copy = std::optional<URLRequest>(request), step, &released]() mutable {
      const std::string expected = std::to_string(step - 1);
      for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(copy->valueForHTTPHeaderField("X-Step"), expected);
        EXPECT_EQ(copy->url()->absoluteString(), "http://h/" + expected);
      }
      copy.reset();
      released[step].store(true, std::memory_order_relaxed);
    });
    if (step % 2 == 0)
      while (!released[step].load(std::memory_order_relaxed)) std::this_thread::yield();
    for (int i = 0; i < 10; ++i) request.addValue("x", "X-Noise");
    request.setValue(std::to_string(step), "X-Step");
    request.setURL(url("http://h/" + std::to_string(step)));
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(request.valueForHTTPHeaderField("X-Step"), std::to_string(kSteps));
}

}  // namespace
