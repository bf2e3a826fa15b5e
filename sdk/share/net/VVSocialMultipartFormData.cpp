#include "share/net/VVSocialMultipartFormData.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/MIMEType.h"
#include "sec/Random.h"
#include "share/net/VVSocialNetworkingStrings.h"

// Invariants of a part: phase_ moves 1 -> 2 -> 3 -> 4 -> 1; phaseReadOffset_ counts the bytes
// of the current phase's fixed text already delivered; bodyBytesRead_ never exceeds
// bodyContentLength_ (a body that would deliver more is an error, not a longer request).

namespace {

constexpr const char* kCRLF = "\r\n";

// A CR or LF would end the header line early and let the text write headers of its own.
void requireSingleLine(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw ns::Exception(ns::InvalidArgumentException,
                        ns::format("Invalid parameter not satisfying: %@", "a part header without CR or LF"));
}

std::string makeBoundary() {
  std::uint32_t words[2] = {0, 0};
  sec::randomCopyBytes(sizeof words, words);
  char text[32];
  std::snprintf(text, sizeof text, "Boundary+%08X%08X", words[0], words[1]);
  return text;
}

ns::Error requestError(const std::string& reason) {
  return ns::Error(VVSocialURLRequestSerializationErrorDomain, ns::URLErrorBadURL,
                   ns::Value::dictionary({{ns::LocalizedFailureReasonErrorKey, VVSocialLocalizedString(reason)}}));
}

}  // namespace

std::string VVSocialMultipartFieldDisposition(const std::string& name) { return "form-data; name=\"" + name + "\""; }

std::string VVSocialMultipartFileDisposition(const std::string& name, const std::string& fileName) {
  return VVSocialMultipartFieldDisposition(name) + "; filename=\"" + fileName + "\"";
}

std::string VVSocialContentTypeForPathExtension(const std::string& extension) {
  return ns::MIMETypeForFilenameExtension(extension).value_or("application/octet-stream");
}

// --- body part --------------------------------------------------------------------------

VVSocialHTTPBodyPart::VVSocialHTTPBodyPart(std::uint64_t stringEncoding, std::string boundary,
                                           VVSocialPartHeaders headers, Body body, std::uint64_t bodyContentLength)
    : stringEncoding_(stringEncoding),
      headers_(std::move(headers)),
      boundary_(std::move(boundary)),
      body_(std::move(body)),
      bodyContentLength_(bodyContentLength) {
  transitionToNextPhase();
}

VVSocialHTTPBodyPart::~VVSocialHTTPBodyPart() {
  if (inputStream_) inputStream_->close();
}

std::unique_ptr<VVSocialHTTPBodyPart> VVSocialHTTPBodyPart::copy() const {
  return std::make_unique<VVSocialHTTPBodyPart>(stringEncoding_, boundary_, headers_, body_, bodyContentLength_);
}

ns::InputStream& VVSocialHTTPBodyPart::inputStream() {
  if (!inputStream_) {
    if (const auto* data = std::get_if<ns::Data>(&body_)) {
      inputStream_ = ns::InputStream::inputStreamWithData(*data);
    } else if (const auto* url = std::get_if<ns::URL>(&body_)) {
      inputStream_ = ns::InputStream::inputStreamWithURL(*url);
    } else if (const auto* stream = std::get_if<std::shared_ptr<ns::InputStream>>(&body_); stream && *stream) {
      inputStream_ = *stream;
    } else {
      inputStream_ = ns::InputStream::inputStreamWithData(ns::Data());
    }
  }
  return *inputStream_;
}

std::string VVSocialHTTPBodyPart::openingText() const {
  return (hasInitialBoundary ? std::string() : std::string(kCRLF)) + "--" + boundary_ + kCRLF;
}

std::string VVSocialHTTPBodyPart::closingText() const {
  return hasFinalBoundary ? std::string(kCRLF) + "--" + boundary_ + "--" + kCRLF : std::string();
}

std::string VVSocialHTTPBodyPart::stringForHeaders() const {
  std::string text;
  for (const auto& [name, value] : headers_) text += name + ": " + value + kCRLF;
  return text + kCRLF;
}

std::uint64_t VVSocialHTTPBodyPart::contentLength() const {
  return openingText().size() + stringForHeaders().size() + bodyContentLength_ + closingText().size();
}

bool VVSocialHTTPBodyPart::hasBytesAvailable() const {
  if (phase_ == FinalBoundary) return true;
  if (!inputStream_) return true;  // not opened yet
  return static_cast<unsigned>(inputStream_->streamStatus()) < static_cast<unsigned>(ns::StreamStatus::AtEnd);
}

long VVSocialHTTPBodyPart::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::size_t total = 0;
  if (phase_ == EncapsulationBoundary) total += readFixed(openingText(), buffer, maxLength);
  if (phase_ == Header) total += readFixed(stringForHeaders(), buffer + total, maxLength - total);
  if (phase_ == BodyPhase) {
    const long n = readBody(buffer + total, maxLength - total);
    if (n < 0) return -1;
    total += static_cast<std::size_t>(n);
  }
  if (phase_ == FinalBoundary) total += readFixed(closingText(), buffer + total, maxLength - total);
  return static_cast<long>(total);
}

long VVSocialHTTPBodyPart::readFixed(const std::string& text, std::uint8_t* buffer, std::size_t maxLength) {
  const std::size_t offset = static_cast<std::size_t>(phaseReadOffset_);
  const std::size_t n = std::min(text.size() - offset, maxLength);
  if (n) std::memcpy(buffer, text.data() + offset, n);
  phaseReadOffset_ += n;
  if (phaseReadOffset_ >= text.size()) transitionToNextPhase();
  return static_cast<long>(n);
}

long VVSocialHTTPBodyPart::readBody(std::uint8_t* buffer, std::size_t maxLength) {
  ns::InputStream& stream = inputStream();
  if (maxLength == 0) return 0;
  const std::uint64_t remaining = bodyContentLength_ - bodyBytesRead_;
  long n;
  if (remaining > 0) {
    n = stream.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, maxLength)));
  } else {
    // Everything declared has come; the body must end here.
    std::uint8_t probe;
    n = stream.read(&probe, 1);
    if (n > 0) {
      error_ = requestError("The body of a part is longer than when it was appended.");
      return -1;
    }
  }
  if (n < 0) {
    error_ = stream.streamError();
    if (!error_) error_ = requestError("The body of a part cannot be read.");
    return -1;
  }
  bodyBytesRead_ += static_cast<std::uint64_t>(n);
  if (static_cast<unsigned>(stream.streamStatus()) >= static_cast<unsigned>(ns::StreamStatus::AtEnd)) {
    if (bodyBytesRead_ != bodyContentLength_) {
      error_ = requestError("The body of a part is shorter than when it was appended.");
      return -1;
    }
    transitionToNextPhase();
  }
  return n > 0 ? n : 0;
}

void VVSocialHTTPBodyPart::transitionToNextPhase() {
  switch (phase_) {
    case BodyPhase:
      if (inputStream_) inputStream_->close();
      phase_ = FinalBoundary;
      break;
    case Header:
      inputStream().open();
      phase_ = BodyPhase;
      break;
    case EncapsulationBoundary:
      phase_ = Header;
      break;
    default:
      phase_ = EncapsulationBoundary;
      break;
  }
  phaseReadOffset_ = 0;
}

// --- body stream ------------------------------------------------------------------------

VVSocialMultipartBodyStream::VVSocialMultipartBodyStream(std::uint64_t stringEncoding)
    : stringEncoding_(stringEncoding) {}

VVSocialMultipartBodyStream::~VVSocialMultipartBodyStream() = default;

void VVSocialMultipartBodyStream::appendHTTPBodyPart(std::unique_ptr<VVSocialHTTPBodyPart> part) {
  parts_.push_back(std::move(part));
}

void VVSocialMultipartBodyStream::setInitialAndFinalBoundaries() {
  for (auto& part : parts_) part->hasInitialBoundary = part->hasFinalBoundary = false;
  if (!parts_.empty()) {
    parts_.front()->hasInitialBoundary = true;
    parts_.back()->hasFinalBoundary = true;
  }
}

std::uint64_t VVSocialMultipartBodyStream::contentLength() const {
  std::uint64_t length = 0;
  for (const auto& part : parts_) length += part->contentLength();
  return length;
}

std::shared_ptr<ns::InputStream> VVSocialMultipartBodyStream::copy() const {
  auto copy = std::make_shared<VVSocialMultipartBodyStream>(stringEncoding_);
  for (const auto& part : parts_) copy->appendHTTPBodyPart(part->copy());
  copy->setInitialAndFinalBoundaries();
  return copy;
}

ns::Error VVSocialMultipartBodyStream::openSource() {
  setInitialAndFinalBoundaries();
  nextPart_ = 0;
  currentPart_ = nullptr;
  return {};
}

long VVSocialMultipartBodyStream::readBytes(std::uint8_t* buffer, std::size_t maxLength) {
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, numberOfBytesInPacket));
  std::size_t total = 0;
  while (total < limit) {
    if (!currentPart_ || !currentPart_->hasBytesAvailable()) {
      if (nextPart_ >= parts_.size()) break;
      currentPart_ = parts_[nextPart_++].get();
      continue;
    }
    const long n = currentPart_->read(buffer + total, limit - total);
    if (n < 0) {
      // A failed part fails the whole body: a short upload must not pass for a complete one.
      fail(currentPart_->error());
      return -1;
    }
    total += static_cast<std::size_t>(n);
    if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  return static_cast<long>(total);
}

// --- builder ----------------------------------------------------------------------------

VVSocialStreamingMultipartFormData::VVSocialStreamingMultipartFormData(const ns::URLRequest& request,
                                                                       std::uint64_t stringEncoding)
    : request_(request),
      stringEncoding_(stringEncoding),
      boundary_(makeBoundary()),
      bodyStream_(std::make_shared<VVSocialMultipartBodyStream>(stringEncoding)) {}

void VVSocialStreamingMultipartFormData::appendPart(VVSocialPartHeaders headers, VVSocialHTTPBodyPart::Body body,
                                                    std::uint64_t length) {
  for (const auto& [field, value] : headers) {
    requireSingleLine(field);
    requireSingleLine(value);
  }
  bodyStream_->appendHTTPBodyPart(
      std::make_unique<VVSocialHTTPBodyPart>(stringEncoding_, boundary_, std::move(headers), std::move(body), length));
}

bool VVSocialStreamingMultipartFormData::appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                               ns::Error* error) {
  return appendPartWithFileURL(fileURL, name, fileURL.lastPathComponent(),
                               VVSocialContentTypeForPathExtension(fileURL.pathExtension()), error);
}

bool VVSocialStreamingMultipartFormData::appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                               const std::string& fileName,
                                                               const std::optional<std::string>& mimeType,
                                                               ns::Error* error) {
  const auto path = fileURL.isFileURL() ? fileURL.path() : std::nullopt;
  if (!path) {
    ns::setError(error, requestError("Expected URL to be a file URL"));
    return false;
  }
  auto& files = ns::FileManager::defaultManager();
  if (!files.fileExistsAtPath(*path)) {
    ns::setError(error, requestError("File URL not reachable."));
    return false;
  }
  ns::Error attributesError;
  auto attributes = files.attributesOfItemAtPath(*path, &attributesError);
  if (!attributes) {
    ns::setError(error, attributesError);
    return false;
  }
  VVSocialPartHeaders headers{{"Content-Disposition", VVSocialMultipartFileDisposition(name, fileName)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  appendPart(std::move(headers), fileURL, attributes->size);
  return true;
}

void VVSocialStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream,
                                                                   const std::string& name, const std::string& fileName,
                                                                   std::int64_t length,
                                                                   const std::optional<std::string>& mimeType) {
  VVSocialPartHeaders headers{{"Content-Disposition", VVSocialMultipartFileDisposition(name, fileName)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  appendPart(std::move(headers), std::move(inputStream), static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)));
}

void VVSocialStreamingMultipartFormData::appendPartWithFileData(const ns::Data& data, const std::string& name,
                                                                const std::string& fileName,
                                                                const std::optional<std::string>& mimeType) {
  VVSocialPartHeaders headers{{"Content-Disposition", VVSocialMultipartFileDisposition(name, fileName)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  appendPartWithHeaders(headers, data);
}

void VVSocialStreamingMultipartFormData::appendPartWithFormData(const ns::Data& data, const std::string& name) {
  appendPartWithHeaders({{"Content-Disposition", VVSocialMultipartFieldDisposition(name)}}, data);
}

void VVSocialStreamingMultipartFormData::appendPartWithHeaders(const VVSocialPartHeaders& headers,
                                                               const ns::Data& body) {
  appendPart(headers, body, body.length());
}

void VVSocialStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) {
  bodyStream_->numberOfBytesInPacket = numberOfBytes;
  bodyStream_->delay = delay;
}

ns::URLRequest VVSocialStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
  if (bodyStream_->isEmpty()) return request_;
  bodyStream_->setInitialAndFinalBoundaries();
  request_.setHTTPBodyStream(bodyStream_);
  request_.setValue("multipart/form-data; boundary=" + boundary_, "Content-Type");
  request_.setValue(std::to_string(bodyStream_->contentLength()), "Content-Length");
  return request_;
}
