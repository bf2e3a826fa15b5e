#pragma once

// The multipart form suites both HTTP clients run, typed over a side (HCTestSide,
// VVSocialTestSide), and the helpers their side-only tests share. Included by one test
// source per program, which instantiates the suites for its side.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "httpclient/tests/SuiteSupport.h"
#include "ns/InputStream.h"
#include "ns/RunLoop.h"
#include "ns/url/URLRequest.h"
#include "ns/url/URLSession.h"
#include "testkit/FormBody.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"

namespace {

ns::URLRequest postRequest(const std::string& url = "http://127.0.0.1/upload") {
  auto request = ns::URLRequest::withString(url);
  request.setHTTPMethod("POST");
  return request;
}

using suites::bytes;

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// Reads a stream to its end with reads of `chunk` bytes; nullopt when a read fails.
std::optional<std::string> drain(ns::InputStream& stream, std::size_t chunk, std::size_t* largestRead = nullptr) {
  stream.open();
  std::string out;
  std::vector<std::uint8_t> buffer(chunk);
  for (;;) {
    const long n = stream.read(buffer.data(), chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (largestRead) *largestRead = std::max(*largestRead, static_cast<std::size_t>(n));
    out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
  }
}

std::string bodyOf(const ns::URLRequest& request, std::size_t chunk = 4096) {
  auto copy = request.HTTPBodyStream()->copy();
  return drain(*copy, chunk).value_or("<read failed>");
}

template <class Side>
class MultipartFormData : public ::testing::Test {};
TYPED_TEST_SUITE_P(MultipartFormData);

template <class Side>
class MultipartBodyStream : public ::testing::Test {};
TYPED_TEST_SUITE_P(MultipartBodyStream);

TYPED_TEST_P(MultipartFormData, BoundaryIsRandomUpperCaseHex) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData a(postRequest(), 4), b(postRequest(), 4);
  EXPECT_TRUE(std::regex_match(a.boundary(), std::regex("Boundary\\+[0-9A-F]{16}")));
  EXPECT_NE(a.boundary(), b.boundary());
}

TYPED_TEST_P(MultipartFormData, FinalizingWithoutPartsLeavesTheRequestAlone) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  auto request = form.requestByFinalizingMultipartFormData();
  EXPECT_FALSE(request.HTTPBodyStream());
  EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Type"));
  EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Length"));
}

TYPED_TEST_P(MultipartFormData, OneFieldIsExactly107Bytes) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFormData(bytes("1"), "a");
  auto request = form.requestByFinalizingMultipartFormData();
  const std::string& b = form.boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b + "--\r\n";
  ASSERT_EQ(expected.size(), 107u);
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), "107");
  EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "multipart/form-data; boundary=" + b);
  // One byte at a time, ten at a time and all at once give the same bytes.
  for (std::size_t chunk : {1u, 10u, 4096u}) EXPECT_EQ(bodyOf(request, chunk), expected) << chunk;
}

TYPED_TEST_P(MultipartFormData, SeveralPartsOfEveryKindMatchTheirDeclaredLength) {
  using S = TypeParam;
  testkit::ScratchDirectory dir("multipart");
  const std::string filePath = dir.path() + "/photo.png";
  writeFile(filePath, std::string(5000, 'p'));
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFormData(bytes("value"), "field");
  ns::Error error;
  ASSERT_TRUE(form.appendPartWithFileURL(ns::URL::fileURLWithPath(filePath), "file", &error)) << error;
  form.appendPartWithFileData(bytes("{\"k\":1}"), "json", "j.json", "application/json");
  form.appendPartWithInputStream(ns::InputStream::inputStreamWithData(bytes("streamed")), "s", "s.txt", 8,
                                 std::nullopt);
  form.appendPartWithHeaders({{"X-Custom", "1"}}, bytes(""));
  auto request = form.requestByFinalizingMultipartFormData();
  const std::string body = bodyOf(request, 10);
  EXPECT_EQ(std::to_string(body.size()), request.valueForHTTPHeaderField("Content-Length"));

  auto parts = testkit::parseMultipart(body, form.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 5u);
  EXPECT_EQ((*parts)[0].name, "field");
  EXPECT_EQ((*parts)[0].body, "value");
  EXPECT_EQ((*parts)[1].fileName, "photo.png");
  EXPECT_EQ((*parts)[1].contentType, "image/png");
  EXPECT_EQ((*parts)[1].body, std::string(5000, 'p'));
  EXPECT_EQ((*parts)[2].contentType, "application/json");
  EXPECT_EQ((*parts)[3].body, "streamed");
  EXPECT_FALSE((*parts)[3].contentType);
  EXPECT_EQ((*parts)[4].header("X-Custom"), "1");
}

TYPED_TEST_P(MultipartFormData, FileURLFailuresAppendNothing) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  ns::Error error;
  EXPECT_FALSE(form.appendPartWithFileURL(*ns::URL::URLWithString("http://127.0.0.1/x.png"), "f", &error));
  EXPECT_EQ(error.domain(), S::requestSerializationErrorDomain);
  EXPECT_EQ(error.code(), -1000);
  EXPECT_EQ(error.localizedFailureReason(), "Expected URL to be a file URL");
  EXPECT_FALSE(form.appendPartWithFileURL(ns::URL::fileURLWithPath("/nonexistent/dir/file.bin"), "f", &error));
  EXPECT_EQ(error.code(), -1000);
  EXPECT_EQ(error.localizedFailureReason(), "File URL not reachable.");
  EXPECT_FALSE(form.appendPartWithFileURL(ns::URL::fileURLWithPath("/nonexistent"), "f", nullptr));
  EXPECT_TRUE(form.bodyStream()->isEmpty());
}

TYPED_TEST_P(MultipartFormData, MIMETypeComesFromTheExtension) {
  using S = TypeParam;
  EXPECT_EQ(S::contentTypeForPathExtension("png"), "image/png");
  EXPECT_EQ(S::contentTypeForPathExtension("jpg"), "image/jpeg");
  EXPECT_EQ(S::contentTypeForPathExtension("html"), "text/html");
  EXPECT_EQ(S::contentTypeForPathExtension("zz-unknown-ext"), "application/octet-stream");
  EXPECT_EQ(S::contentTypeForPathExtension(""), "application/octet-stream");
}

TYPED_TEST_P(MultipartFormData, AFileThatChangedSizeFailsTheStream) {
  using S = TypeParam;
  testkit::ScratchDirectory dir("multipart");
  const std::string path = dir.path() + "/data.bin";
  for (const std::string& later : {std::string(10, 'x'), std::string(1000, 'y')}) {
    writeFile(path, std::string(100, 'a'));
    typename S::StreamingMultipartFormData form(postRequest(), 4);
    ASSERT_TRUE(form.appendPartWithFileURL(ns::URL::fileURLWithPath(path), "f", nullptr));
    writeFile(path, later);
    auto request = form.requestByFinalizingMultipartFormData();
    auto& stream = *request.HTTPBodyStream();
    EXPECT_FALSE(drain(stream, 64)) << later.size();
    EXPECT_EQ(stream.streamStatus(), ns::StreamStatus::Error);
    EXPECT_EQ(stream.streamError().domain(), S::requestSerializationErrorDomain);
  }
  // A file removed after appending: the file system's own error.
  writeFile(path, "abc");
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  ASSERT_TRUE(form.appendPartWithFileURL(ns::URL::fileURLWithPath(path), "f", nullptr));
  std::filesystem::remove(path);
  auto request = form.requestByFinalizingMultipartFormData();
  EXPECT_FALSE(drain(*request.HTTPBodyStream(), 64));
  EXPECT_EQ(request.HTTPBodyStream()->streamError().domain(), ns::POSIXErrorDomain);
}

TYPED_TEST_P(MultipartBodyStream, ThrottlingCapsEveryReadAndCopiesDropIt) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFormData(bytes(std::string(300, 'v')), "big");
  form.throttleBandwidthWithPacketSize(10, 0);
  auto request = form.requestByFinalizingMultipartFormData();
  const std::string whole = bodyOf(request);

  std::size_t largest = 0;
  EXPECT_EQ(drain(*request.HTTPBodyStream(), 4096, &largest), whole);
  EXPECT_EQ(largest, 10u);

  auto copy = std::static_pointer_cast<typename S::MultipartBodyStream>(request.HTTPBodyStream()->copy());
  EXPECT_EQ(copy->numberOfBytesInPacket, static_cast<std::uint64_t>(INT64_MAX));
  largest = 0;
  EXPECT_EQ(drain(*copy, 4096, &largest), whole);
  EXPECT_GT(largest, 10u);
}

TYPED_TEST_P(MultipartBodyStream, ClosedStreamsGiveNothingAndLatePartsGetTheClosingBoundary) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  form.appendPartWithFormData(bytes("1"), "a");
  auto first = form.requestByFinalizingMultipartFormData();
  form.appendPartWithFormData(bytes("2"), "b");
  auto second = form.requestByFinalizingMultipartFormData();
  const std::string body = bodyOf(second);
  auto parts = testkit::parseMultipart(body, form.boundary());
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].body, "2");

  // Before open() and after close() a read gives 0 bytes, as at the end.
  auto& stream = *second.HTTPBodyStream();
  std::uint8_t buffer[16];
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
  stream.open();
  EXPECT_EQ(stream.read(buffer, 2), 2);
  stream.close();
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0);
}

TYPED_TEST_P(MultipartBodyStream, KeepsItsDelegate) {
  using S = TypeParam;
  typename S::StreamingMultipartFormData form(postRequest(), 4);
  auto delegate = std::make_shared<ns::StreamDelegate>();
  form.bodyStream()->setDelegate(delegate);
  EXPECT_EQ(form.bodyStream()->delegate(), delegate);
  delegate.reset();
  EXPECT_FALSE(form.bodyStream()->delegate());
}

// Boundaries and header lines go out in the builder's string encoding; bodies as they are.
TYPED_TEST_P(MultipartFormData, BoundariesAndHeadersInTheStringEncoding) {
  using S = TypeParam;
  struct Case {
    std::uint64_t encoding;
    std::string name;
    std::string (*encode)(const std::string&);
  };
  const auto utf16be = +[](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string(1, '\0') + c;
    return out;
  };
  const auto latin1 = +[](const std::string& text) {
    std::string out = text;
    for (std::size_t at; (at = out.find("\xC3\xBC")) != std::string::npos;) out.replace(at, 2, "\xFC");
    return out;
  };
  const auto same = +[](const std::string& text) { return text; };
  // A header the encoding cannot write (ASCII: the name's u-umlaut) goes as UTF-8 rather
  // than lose characters.
  for (const Case& c : {Case{0x90000100, "n", utf16be}, Case{5, "n\xC3\xBC", latin1}, Case{1, "n\xC3\xBC", same}}) {
    SCOPED_TRACE(c.encoding);
    typename S::StreamingMultipartFormData form(postRequest(), c.encoding);
    const std::string& name = c.name;
    form.appendPartWithFormData(bytes("\xC3\xBC"), name);
    auto request = form.requestByFinalizingMultipartFormData();
    const std::string expected =
        c.encode("--" + form.boundary() + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n") +
        "\xC3\xBC" + c.encode("\r\n--" + form.boundary() + "--\r\n");
    EXPECT_EQ(bodyOf(request, 7), expected);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
  }
}

TYPED_TEST_P(MultipartFormData, UploadIsParsedByThePeer) {
  using S = TypeParam;
  testkit::HTTPPeer peer;
  peer.route("/upload", [](const testkit::RecordedRequest&) { return testkit::Reply::ok("done"); });
  testkit::ScratchDirectory dir("multipart");
  const std::string filePath = dir.path() + "/notes.txt";
  writeFile(filePath, std::string(200000, 'n'));

  typename S::StreamingMultipartFormData form(postRequest(peer.url("/upload")), 4);
  form.appendPartWithFormData(bytes("42"), "id");
  ASSERT_TRUE(form.appendPartWithFileURL(ns::URL::fileURLWithPath(filePath), "notes", nullptr));
  auto request = form.requestByFinalizingMultipartFormData();

  std::atomic<bool> finished = false;
  ns::Error failure;
  auto task = ns::URLSession::sharedSession()->dataTaskWithRequest(
      request, [&](std::optional<ns::Data>, std::shared_ptr<ns::URLResponse>, ns::Error error) {
        failure = error;
        finished = true;
      });
  task->resume();
  ASSERT_TRUE(ns::RunLoop::main().runUntil([&] { return finished.load(); }));
  EXPECT_FALSE(failure) << failure;

  ASSERT_EQ(peer.requests().size(), 1u);
  const auto received = peer.requests()[0];
  EXPECT_EQ(received.header("Content-Length"), request.valueForHTTPHeaderField("Content-Length"));
  auto boundary = testkit::multipartBoundary(received.header("Content-Type").value_or(""));
  ASSERT_EQ(boundary, form.boundary());
  auto parts = testkit::parseMultipart(received.body, *boundary);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].body, "42");
  EXPECT_EQ((*parts)[1].fileName, "notes.txt");
  EXPECT_EQ((*parts)[1].contentType, "text/plain");
  EXPECT_EQ((*parts)[1].body.size(), 200000u);
}

REGISTER_TYPED_TEST_SUITE_P(MultipartFormData, BoundaryIsRandomUpperCaseHex,
                            FinalizingWithoutPartsLeavesTheRequestAlone, OneFieldIsExactly107Bytes,
                            SeveralPartsOfEveryKindMatchTheirDeclaredLength, FileURLFailuresAppendNothing,
                            MIMETypeComesFromTheExtension, AFileThatChangedSizeFailsTheStream, UploadIsParsedByThePeer,
                            BoundariesAndHeadersInTheStringEncoding);

REGISTER_TYPED_TEST_SUITE_P(MultipartBodyStream, ThrottlingCapsEveryReadAndCopiesDropIt,
                            ClosedStreamsGiveNothingAndLatePartsGetTheClosingBoundary, KeepsItsDelegate);

}  // namespace
