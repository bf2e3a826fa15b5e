#pragma once

// The request serializer suites both HTTP clients run, typed over a side (HCTestSide,
// VVSocialTestSide). Included by one test source per program, which instantiates them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ns/Date.h"
#include "ns/JSON.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/RunLoop.h"
#include "ns/url/URLRequest.h"
#include "testkit/FormBody.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"

namespace {

using ns::Value;

std::string bodyText(const ns::URLRequest& request) {
  return request.HTTPBody() ? request.HTTPBody()->toString() : std::string("<no body>");
}

template <class Side>
class HTTPRequestSerializer : public ::testing::Test {};
TYPED_TEST_SUITE_P(HTTPRequestSerializer);

template <class Side>
class JSONAndPropertyListRequestSerializers : public ::testing::Test {};
TYPED_TEST_SUITE_P(JSONAndPropertyListRequestSerializers);

TYPED_TEST_P(HTTPRequestSerializer, ParametersGoToTheQueryOrTheBody) {
  using S = TypeParam;
  auto serializer = S::HTTPRequestSerializer::serializer();
  const Value params = Value::dictionary({{"q", "x y"}});
  struct Case {
    const char* method;
    const char* url;
    Value parameters;
    const char* expectedURL;
    const char* expectedBody;  // nullptr: none
  };
  const Case cases[] = {
      {"GET", "http://h/p", params, "http://h/p?q=x%20y", nullptr},
      {"get", "http://h/p", params, "http://h/p?q=x%20y", nullptr},
      {"GET", "http://h/p?a=1", params, "http://h/p?a=1&q=x%20y", nullptr},
      // An empty dictionary is parameters: the share client writes its empty query.
      {"GET", "http://h/p", Value::dictionary(), S::emptyQueryInURI ? "http://h/p?" : "http://h/p", nullptr},
      {"GET", "http://h/p?a=1", Value::dictionary(), S::emptyQueryInURI ? "http://h/p?a=1&" : "http://h/p?a=1",
       nullptr},
      {"HEAD", "http://h/p", params, "http://h/p?q=x%20y", nullptr},
      {"DELETE", "http://h/p", params, "http://h/p?q=x%20y", nullptr},
      {"POST", "http://h/p", params, "http://h/p", "q=x%20y"},
      {"POST", "http://h/p", Value::dictionary(), "http://h/p", ""},
      // No parameters: the share client leaves the request as it is.
      {"PUT", "http://h/p", Value(), "http://h/p", S::parameterlessRequestUnchanged ? nullptr : ""},
      {"PATCH", "http://h/p", params, "http://h/p", "q=x%20y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    // From the URL's text and from the URL already parsed: the same request.
    for (const bool parsed : {false, true}) {
      ns::Error error;
      auto request = parsed
                         ? serializer->requestWithMethod(c.method, *ns::URL::URLWithString(c.url), c.parameters, &error)
                         : serializer->requestWithMethod(c.method, c.url, c.parameters, &error);
      ASSERT_TRUE(request) << error;
      EXPECT_EQ(request->HTTPMethod(), c.method);
      EXPECT_EQ(request->url()->absoluteString(), c.expectedURL);
      EXPECT_FALSE(request->url()->baseURL());
      if (c.expectedBody) {
        EXPECT_EQ(bodyText(*request), c.expectedBody);
        EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
      } else {
        EXPECT_FALSE(request->HTTPBody());
        EXPECT_FALSE(request->valueForHTTPHeaderField("Content-Type"));
      }
    }
  }
  ns::Error error;
  EXPECT_FALSE(serializer->requestWithMethod("GET", "", Value(), &error));
  EXPECT_TRUE(error);
}

TYPED_TEST_P(HTTPRequestSerializer, RequestHeadersWinOverDefaults) {
  using S = TypeParam;
  auto serializer = S::HTTPRequestSerializer::serializer();
  serializer->setValue("default", "X-Thing");
  serializer->setAuthorizationHeaderFieldWithUsername("user", "pässword");
  EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjpww6Rzc3dvcmQ=");
  auto request = ns::URLRequest::withString("http://h/p");
  request.setHTTPMethod("POST");
  request.setValue("text/plain", "Content-Type");
  request.setValue("mine", "X-Thing");
  auto out = serializer->requestBySerializingRequest(request, Value::dictionary({{"a", 1}}), nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->valueForHTTPHeaderField("Content-Type"), "text/plain");
  EXPECT_EQ(out->valueForHTTPHeaderField("X-Thing"), "mine");
  EXPECT_EQ(out->valueForHTTPHeaderField("Authorization"), "Basic dXNlcjpww6Rzc3dvcmQ=");
  EXPECT_TRUE(out->valueForHTTPHeaderField("User-Agent"));
  serializer->clearAuthorizationHeader();
  serializer->setValue(std::nullopt, "X-Thing");
  EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
  EXPECT_FALSE(serializer->valueForHTTPHeaderField("X-Thing"));
}

TYPED_TEST_P(HTTPRequestSerializer, DefaultHeaderTexts) {
  using S = TypeParam;
  EXPECT_EQ(S::defaultAcceptLanguage({"zh-Hans-CN", "en-US", "fr", "de", "ja", "ko", "it"}),
            "zh-Hans-CN;q=1, en-US;q=0.9, fr;q=0.8, de;q=0.7, ja;q=0.6, ko;q=0.5");
  EXPECT_EQ(S::defaultAcceptLanguage({"en"}), "en;q=1");
  EXPECT_EQ(S::defaultAcceptLanguage({}), "");
  EXPECT_EQ(S::asciiTransliteration("Ünïcödé 北京/1.0 ☃"), "Unicode bei jing/1.0 ");

  const std::string agent = typename S::HTTPRequestSerializer().valueForHTTPHeaderField("User-Agent").value_or("");
  EXPECT_NE(agent.find("; iOS "), std::string::npos) << agent;
  EXPECT_NE(agent.find("; Scale/"), std::string::npos) << agent;
  EXPECT_TRUE(std::all_of(agent.begin(), agent.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
}

TYPED_TEST_P(HTTPRequestSerializer, DefaultHeadersFollowTheDevicesFacts) {
  using S = TypeParam;
  testkit::TempDevice device;
  const auto headersNow = [] {
    typename S::HTTPRequestSerializer serializer;
    return std::pair(serializer.valueForHTTPHeaderField("User-Agent").value_or(""),
                     serializer.valueForHTTPHeaderField("Accept-Language").value_or(""));
  };
  device.setProfileFact("screenScale", Value(3.0));
  device.setProfileFact("languages", Value::array({Value("fr-CA"), Value("de")}));
  auto [agent, languages] = headersNow();
  EXPECT_NE(agent.find("; Scale/3.00)"), std::string::npos) << agent;
  EXPECT_EQ(languages, "fr-CA;q=1, de;q=0.9");
  // A scale the device does not state counts as 1.
  device.setProfileFact("screenScale", Value(0.0));
  device.setProfileFact("languages", Value::array({Value("ja")}));
  std::tie(agent, languages) = headersNow();
  EXPECT_NE(agent.find("; Scale/1.00)"), std::string::npos) << agent;
  EXPECT_EQ(languages, "ja;q=1");
  // Another model and system at the same scale: a text made for the earlier facts is not
  // reused.
  device.setProfileFact("model", Value("iPad"));
  device.setProfileFact("systemVersion", Value("10.1"));
  std::tie(agent, languages) = headersNow();
  EXPECT_NE(agent.find(" (iPad; iOS 10.1; Scale/1.00)"), std::string::npos) << agent;
}

TYPED_TEST_P(HTTPRequestSerializer, ObservedPropertiesApplyOnlyOnceSet) {
  using S = TypeParam;
  auto serializer = S::HTTPRequestSerializer::serializer();
  auto plain = serializer->requestWithMethod("GET", "http://h/", Value(), nullptr);
  EXPECT_EQ(plain->timeoutInterval(), ns::URLRequest::DefaultTimeoutInterval);
  EXPECT_TRUE(plain->HTTPShouldHandleCookies());

  serializer->setTimeoutInterval(0);
  serializer->setHTTPShouldHandleCookies(false);
  for (int i = 0; i < 2; ++i) {
    auto request = serializer->requestWithMethod("GET", "http://h/", Value(), nullptr);
    EXPECT_EQ(request->timeoutInterval(), 0);
    EXPECT_FALSE(request->HTTPShouldHandleCookies());
  }
  EXPECT_EQ(serializer->observedChangedKeyPaths(),
            (std::set<std::string>{"timeoutInterval", "HTTPShouldHandleCookies"}));
}

TYPED_TEST_P(HTTPRequestSerializer, QueryStringStylesAndClosures) {
  using S = TypeParam;
  auto serializer = S::HTTPRequestSerializer::serializer();
  serializer->setQueryStringSerializationWithStyle(7);
  auto get = serializer->requestWithMethod("GET", "http://h/p", Value::dictionary({{"a", 1}}), nullptr);
  EXPECT_EQ(get->url()->absoluteString(), "http://h/p");
  auto post = serializer->requestWithMethod("POST", "http://h/p", Value::dictionary({{"a", 1}}), nullptr);
  EXPECT_EQ(bodyText(*post), "");

  serializer->setQueryStringSerializationWithBlock(
      [](const ns::URLRequest&, const Value& params, ns::Error*) -> std::optional<std::string> {
        return "custom=" + std::to_string(params.size());
      });
  get = serializer->requestWithMethod("GET", "http://h/p", Value::dictionary({{"a", 1}, {"b", 2}}), nullptr);
  EXPECT_EQ(get->url()->absoluteString(), "http://h/p?custom=2");

  serializer->setQueryStringSerializationWithBlock([](const ns::URLRequest&, const Value&, ns::Error* error) {
    ns::setError(error, ns::Error::withDescription("test", 9, "refused"));
    return std::optional<std::string>("ignored");
  });
  ns::Error error;
  EXPECT_FALSE(serializer->requestWithMethod("POST", "http://h/p", Value::dictionary({{"a", 1}}), &error));
  EXPECT_EQ(error.code(), 9);
  // Without parameters the closure is not asked.
  EXPECT_TRUE(serializer->requestWithMethod("POST", "http://h/p", Value(), nullptr));
}

TYPED_TEST_P(JSONAndPropertyListRequestSerializers, BodiesInTheirFormats) {
  using S = TypeParam;
  auto json = S::JSONRequestSerializer::serializer();
  const Value params = Value::dictionary({{"a", Value::array({1, "x"})}});
  auto post = json->requestWithMethod("POST", "http://h/p", params, nullptr);
  EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/json");
  EXPECT_EQ(ns::JSON::read(*post->HTTPBody()), params);
  auto empty = json->requestWithMethod("POST", "http://h/p", Value(), nullptr);
  EXPECT_FALSE(empty->HTTPBody());
  EXPECT_FALSE(empty->valueForHTTPHeaderField("Content-Type"));
  auto get = json->requestWithMethod("GET", "http://h/p", params, nullptr);
  EXPECT_EQ(get->url()->query(), "a%5B%5D=1&a%5B%5D=x");

  ns::Error error;
  auto bad = json->requestWithMethod("POST", "http://h/p", Value::dictionary({{"d", ns::Date()}}), &error);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->HTTPBody());
  EXPECT_EQ(error.code(), 3840);

  auto plist = S::PropertyListRequestSerializer::serializer();
  auto put = plist->requestWithMethod("PUT", "http://h/p", params, nullptr);
  EXPECT_EQ(put->valueForHTTPHeaderField("Content-Type"), "application/x-plist");
  EXPECT_NE(bodyText(*put).find("<plist"), std::string::npos);
}

TYPED_TEST_P(HTTPRequestSerializer, CopiesAndArchivesKeepHeadersStyleAndClosureOnly) {
  using S = TypeParam;
  auto json = S::JSONRequestSerializer::serializerWithWritingOptions(1);
  json->setValue("v", "X-Kept");
  json->setQueryStringSerializationWithStyle(3);
  json->setTimeoutInterval(5);
  json->setStringEncoding(1);
  json->setHTTPMethodsEncodingParametersInURI({"GET"});

  auto copy = std::dynamic_pointer_cast<typename S::JSONRequestSerializer>(json->copy());
  auto data = ns::KeyedArchiver::archivedData(Value(json));
  ASSERT_TRUE(data);
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, S::HTTPRequestSerializer::archiveClassNames());
  ASSERT_TRUE(value);
  auto restored = value->template getObject<typename S::JSONRequestSerializer>();
  for (const auto& s : {copy, restored}) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->writingOptions(), 1u);
    EXPECT_EQ(s->valueForHTTPHeaderField("X-Kept"), "v");
    EXPECT_EQ(s->queryStringSerializationStyle(), 3u);
    EXPECT_TRUE(s->observedChangedKeyPaths().empty());
    EXPECT_EQ(s->stringEncoding(), 4u);
    EXPECT_EQ(s->HTTPMethodsEncodingParametersInURI(), (std::set<std::string>{"GET", "HEAD", "DELETE"}));
  }
}

TYPED_TEST_P(HTTPRequestSerializer, MultipartRequestCarriesParametersAsFields) {
  using S = TypeParam;
  auto serializer = S::HTTPRequestSerializer::serializer();
  ns::Error error;
  auto request = serializer->multipartFormRequestWithMethod(
      "POST", "http://h/upload", Value::dictionary({{"id", 7}, {"tags", Value::array({"a", "b"})}, {"none", Value()}}),
      [](typename S::MultipartFormData& form) {
        form.appendPartWithFileData(ns::Data::fromString("JPEG"), "pic", "p.jpg", "image/jpeg");
      },
      &error);
  ASSERT_TRUE(request) << error;
  auto boundary = testkit::multipartBoundary(request->valueForHTTPHeaderField("Content-Type").value_or(""));
  ASSERT_TRUE(boundary);
  auto stream = request->HTTPBodyStream()->copy();
  stream->open();
  std::string body;
  std::uint8_t buffer[512];
  for (long n; (n = stream->read(buffer, sizeof buffer)) > 0;) body.append(reinterpret_cast<char*>(buffer), n);
  EXPECT_EQ(std::to_string(body.size()), request->valueForHTTPHeaderField("Content-Length"));
  auto parts = testkit::parseMultipart(body, *boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 5u);
  EXPECT_EQ((*parts)[0].name, "id");
  EXPECT_EQ((*parts)[0].body, "7");
  EXPECT_EQ((*parts)[1].name, "none");
  EXPECT_EQ((*parts)[1].body, "");
  EXPECT_EQ((*parts)[2].name, "tags[]");
  EXPECT_EQ((*parts)[3].body, "b");
  EXPECT_EQ((*parts)[4].fileName, "p.jpg");
}

// Field values go in the serializer's string encoding (data as it is); a value the encoding
// cannot write is left out. Part headers stay UTF-8, the builder's encoding.
TYPED_TEST_P(HTTPRequestSerializer, MultipartFieldValuesInTheStringEncoding) {
  using S = TypeParam;
  struct Case {
    std::uint64_t encoding;
    std::vector<std::pair<std::string, std::string>> fields;  // name, body
  };
  const Case cases[] = {
      {4, {{"d", "\xC3\xBC!"}, {"t", "\xC3\xBC"}, {"z", "\xE4\xB8\xAD"}}},
      {5, {{"d", "\xC3\xBC!"}, {"t", "\xFC"}}},
      {0x80000632, {{"d", "\xC3\xBC!"}, {"t", "\xA8\xB9"}, {"z", "\xD6\xD0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto serializer = S::HTTPRequestSerializer::serializer();
    serializer->setStringEncoding(c.encoding);
    auto request = serializer->multipartFormRequestWithMethod(
        "POST", "http://h/upload",
        Value::dictionary({{"t", "\xC3\xBC"}, {"z", "\xE4\xB8\xAD"}, {"d", Value::data("\xC3\xBC!")}}), nullptr,
        nullptr);
    ASSERT_TRUE(request);
    auto boundary = testkit::multipartBoundary(request->valueForHTTPHeaderField("Content-Type").value_or(""));
    ASSERT_TRUE(boundary);
    auto stream = request->HTTPBodyStream()->copy();
    stream->open();
    std::string body;
    std::uint8_t buffer[512];
    for (long n; (n = stream->read(buffer, sizeof buffer)) > 0;) body.append(reinterpret_cast<char*>(buffer), n);
    auto parts = testkit::parseMultipart(body, *boundary);
    ASSERT_TRUE(parts);
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& part : *parts) fields.emplace_back(part.name, part.body);
    EXPECT_EQ(fields, c.fields);
  }
}

TYPED_TEST_P(HTTPRequestSerializer, MultipartBodyWrittenToAFile) {
  using S = TypeParam;
  testkit::ScratchDirectory dir("request-serializer");
  auto serializer = S::HTTPRequestSerializer::serializer();
  const std::string big(50000, 'z');
  auto request = serializer->multipartFormRequestWithMethod(
      "POST", "http://h/upload", Value::dictionary({{"id", 7}}),
      [&](typename S::MultipartFormData& form) {
        form.appendPartWithFileData(ns::Data::fromString(big), "f", "f.bin", {});
      },
      nullptr);
  ASSERT_TRUE(request);
  const std::string out = dir.path() + "/body.bin";
  bool done = false;
  ns::Error result = ns::Error::withDescription("unset", 1, "");
  auto stripped =
      serializer->requestWithMultipartFormRequest(*request, ns::URL::fileURLWithPath(out), [&](const ns::Error& error) {
        result = error;
        done = true;
      });
  EXPECT_FALSE(stripped.HTTPBodyStream());
  EXPECT_EQ(stripped.valueForHTTPHeaderField("Content-Length"), request->valueForHTTPHeaderField("Content-Length"));
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done; }));
  EXPECT_FALSE(result) << result;
  std::stringstream written;
  written << std::ifstream(out, std::ios::binary).rdbuf();
  EXPECT_EQ(std::to_string(written.str().size()), request->valueForHTTPHeaderField("Content-Length"));
  EXPECT_NE(written.str().find(big), std::string::npos);

  // A file part whose file is gone by the time the body is written: the stream's error.
  const std::string source = dir.path() + "/gone.bin";
  std::ofstream(source) << "data";
  auto failing = serializer->multipartFormRequestWithMethod(
      "POST", "http://h/upload", Value(),
      [&](typename S::MultipartFormData& form) {
        EXPECT_TRUE(form.appendPartWithFileURL(ns::URL::fileURLWithPath(source), "f", nullptr));
      },
      nullptr);
  std::filesystem::remove(source);
  done = false;
  serializer->requestWithMultipartFormRequest(*failing, ns::URL::fileURLWithPath(dir.path() + "/b2.bin"),
                                              [&](const ns::Error& error) {
                                                result = error;
                                                done = true;
                                              });
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return done; }));
  EXPECT_TRUE(result);
}

REGISTER_TYPED_TEST_SUITE_P(HTTPRequestSerializer, ParametersGoToTheQueryOrTheBody, RequestHeadersWinOverDefaults,
                            DefaultHeaderTexts, DefaultHeadersFollowTheDevicesFacts, ObservedPropertiesApplyOnlyOnceSet,
                            QueryStringStylesAndClosures, CopiesAndArchivesKeepHeadersStyleAndClosureOnly,
                            MultipartRequestCarriesParametersAsFields, MultipartFieldValuesInTheStringEncoding,
                            MultipartBodyWrittenToAFile);

REGISTER_TYPED_TEST_SUITE_P(JSONAndPropertyListRequestSerializers, BodiesInTheirFormats);

}  // namespace
