/*
 * Builds "multipart/form-data" bodies as a chain of parts and streams them on demand. The builder
 * turns each append into a part with a header block, a body source and a declared length, and
 * finalizing hangs the stream holding those parts on the request. Reading runs the other way: the
 * stream asks its current part for bytes, and the part walks through its phases, taking fixed text
 * from strings and the body from an input stream. Content-Length is computed before any body is
 * read, so the reader holds every body to its declared length and fails the stream on a mismatch.
 * The boundary flags shape both that length and the bytes sent, so they are set before either is
 * produced.
 */
#include "httpclient/HCMultipartFormData.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "dispatch/Check.h"
#include "httpclient/HCNetworkingStrings.h"
#include "httpclient/HCStringEncoding.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/MIMEType.h"
#include "sec/Random.h"

// Invariants of a part: phase_ moves 1 -> 2 -> 3 -> 4 -> 1; phaseReadOffset_ counts the bytes
// of the current phase's fixed text already delivered; bodyBytesRead_ never exceeds
// bodyContentLength_ (a body that would deliver more is an error, not a longer request).

namespace {

constexpr const char* kCRLF = "\r\n";

// Turns a"b followed by CR LF into a%22b%0D%0A. A percent sign passes through as it is, and so do
// multi-byte UTF-8 characters, whose bytes never equal these three ASCII characters.
std::string quotedValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// A CR or LF would end the header line early and let the text write headers of its own.
void requireSingleLine(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos)
    throw ns::Exception(ns::InvalidArgumentException,
                        ns::format("Invalid parameter not satisfying: %@", "a part header without CR or LF"));
}

std::string makeBoundary() {
  std::uint32_t words[2] = {0, 0};
  // Fails only on a kernel without the generator: a boundary of zeros then, still one the
  // parts are written around.
  (void)sec::randomCopyBytes(sizeof words, words);
  // "Boundary+" takes 9 characters, the two words 8 hex digits each and the terminator 1, 26 in
  // all. The zero padding keeps the boundary at 25 characters whatever the random words are.
  char text[32];
  std::snprintf(text, sizeof text, "Boundary+%08X%08X", words[0], words[1]);
  return text;
}

// Appends that are turned down and bodies that fail while being read share this domain and code;
// only the failure reason tells them apart.
ns::Error requestError(const std::string& reason) {
  return ns::Error(HCURLRequestSerializationErrorDomain, ns::URLErrorBadURL,
                   ns::Value::dictionary({{ns::LocalizedFailureReasonErrorKey, HCLocalizedString(reason)}}));
}

}  // namespace

std::string HCMultipartDisposition(const std::string& name, const std::string* fileName,
                                   HCPartHeaderLineBreaks lineBreaks) {
  // Under Refuse the names go in untouched, quotes included, because appendPart checks the
  // finished header value for CR and LF. Under Escape the name a"b gives form-data; name="a%22b".
  const bool escape = lineBreaks == HCPartHeaderLineBreaks::Escape;
  std::string text = "form-data; name=\"" + (escape ? quotedValue(name) : name) + "\"";
  if (fileName) text += "; filename=\"" + (escape ? quotedValue(*fileName) : *fileName) + "\"";
  return text;
}

std::string HCMultipartFieldDisposition(const std::string& name) {
  return HCMultipartDisposition(name, nullptr, HCPartHeaderLineBreaks::Escape);
}

std::string HCMultipartFileDisposition(const std::string& name, const std::string& fileName) {
  return HCMultipartDisposition(name, &fileName, HCPartHeaderLineBreaks::Escape);
}

std::string HCContentTypeForPathExtension(const std::string& extension) {
  return ns::MIMETypeForFilenameExtension(extension).value_or("application/octet-stream");
}

// --- body part --------------------------------------------------------------------------

HCHTTPBodyPart::HCHTTPBodyPart(std::uint64_t stringEncoding, std::string boundary, HCPartHeaders headers, Body body,
                               std::uint64_t bodyContentLength)
    : stringEncoding_(stringEncoding),
      headers_(std::move(headers)),
      boundary_(std::move(boundary)),
      body_(std::move(body)),
      bodyContentLength_(bodyContentLength),
      headerBytes_(encoded(stringForHeaders())) {
  // Leaves Initial for the opening boundary. The header block was encoded once in the initializer
  // list, which works because headerBytes_ is declared after stringEncoding_ and headers_ and is
  // therefore initialized after them.
  transitionToNextPhase();
}

// inputStream_ is still null if the part never got as far as its body, and then a caller's stream
// is left alone.
HCHTTPBodyPart::~HCHTTPBodyPart() {
  if (inputStream_) inputStream_->close();
}

// Copies the body source, not inputStream_, so bytes and files are read afresh. The boundary flags
// stay false in the copy; the stream that takes it in sets them.
std::unique_ptr<HCHTTPBodyPart> HCHTTPBodyPart::copy() const {
  return std::make_unique<HCHTTPBodyPart>(stringEncoding_, boundary_, headers_, body_, bodyContentLength_);
}

// Made on first need and kept, since body_ holds only the source. For a file this puts off
// creating the stream until the headers have gone out.
ns::InputStream& HCHTTPBodyPart::inputStream() {
  if (!inputStream_) {
    if (const auto* data = std::get_if<ns::Data>(&body_)) {
      inputStream_ = ns::InputStream::inputStreamWithData(*data);
    } else if (const auto* url = std::get_if<ns::URL>(&body_)) {
      inputStream_ = ns::InputStream::inputStreamWithURL(*url);
    } else if (const auto* stream = std::get_if<std::shared_ptr<ns::InputStream>>(&body_); stream && *stream) {
      inputStream_ = *stream;
    } else {
      // A part without a body, or with a null stream, reads as empty. That fits a declared length
      // of 0; any other length ends in the "shorter" error.
      inputStream_ = ns::InputStream::inputStreamWithData(ns::Data());
    }
  }
  return *inputStream_;
}

// Strings are held as UTF-8, so that encoding needs no conversion. Lengths are measured on the
// result of this method, so they stay right for the fallback as well.
std::string HCHTTPBodyPart::encoded(std::string text) const {
  if (stringEncoding_ == HCUTF8StringEncoding) return text;
  // A text the encoding cannot represent goes as UTF-8 rather than lose its characters.
  auto bytes = HCEncodeString(text, stringEncoding_);
  return bytes ? std::move(*bytes) : text;
}

// The CRLF before "--" ends the previous part's body, so the first part goes without it. With a
// 25-character boundary in UTF-8 that makes 29 bytes for the first part and 31 for the others.
std::string HCHTTPBodyPart::openingText() const {
  return encoded((hasInitialBoundary ? std::string() : std::string(kCRLF)) + "--" + boundary_ + kCRLF);
}

std::string HCHTTPBodyPart::closingText() const {
  return hasFinalBoundary ? encoded(std::string(kCRLF) + "--" + boundary_ + "--" + kCRLF) : std::string();
}

// The extra CRLF is the empty line that separates headers from body; it is written even when there
// are no headers.
std::string HCHTTPBodyPart::stringForHeaders() const {
  std::string text;
  for (const auto& [name, value] : headers_) text += name + ": " + value + kCRLF;
  return text + kCRLF;
}

// Must count exactly what read() will deliver. A lone UTF-8 part with the 25-character boundary,
// the single header Content-Disposition: form-data; name="a" and 5 body bytes gives 29 + 44 + 5 +
// 33 = 111.
std::uint64_t HCHTTPBodyPart::contentLength() const {
  return openingText().size() + headerBytes_.size() + bodyContentLength_ + closingText().size();
}

bool HCHTTPBodyPart::hasBytesAvailable() const {
  // The body stream is already closed in this phase, so its status would wrongly report the part
  // as finished while the closing text is still due. Once that text is out the phase wraps round,
  // and the closed stream then makes the answer false.
  if (phase_ == FinalBoundary) return true;
  if (!inputStream_) return true;  // not opened yet
  return static_cast<unsigned>(inputStream_->streamStatus()) < static_cast<unsigned>(ns::StreamStatus::AtEnd);
}

long HCHTTPBodyPart::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::size_t total = 0;
  // Separate tests rather than else-if: a phase that completes changes phase_, so the next test
  // picks up in the same call. With a 40-byte buffer and a 29-byte opening, 11 header bytes follow
  // and the next call resumes at header offset 11.
  if (phase_ == EncapsulationBoundary) total += readFixed(openingText(), buffer, maxLength);
  if (phase_ == Header) total += readFixed(headerBytes_, buffer + total, maxLength - total);
  if (phase_ == BodyPhase) {
    const long n = readBody(buffer + total, maxLength - total);
    // Boundary or header bytes already copied in this call are given up, as the whole body fails
    // anyway.
    if (n < 0) return -1;
    total += static_cast<std::size_t>(n);
  }
  if (phase_ == FinalBoundary) total += readFixed(closingText(), buffer + total, maxLength - total);
  return static_cast<long>(total);
}

// Resumes at phaseReadOffset_. The boundary texts are rebuilt for each call, so the boundary flags
// must not change while a part is being read, or the offset would refer to a different text.
long HCHTTPBodyPart::readFixed(const std::string& text, std::uint8_t* buffer, std::size_t maxLength) {
  const std::size_t offset = static_cast<std::size_t>(phaseReadOffset_);
  const std::size_t n = std::min(text.size() - offset, maxLength);
  if (n) std::memcpy(buffer, text.data() + offset, n);
  phaseReadOffset_ += n;
  // Also true at once for an empty text, which is how a part without a closing boundary gets past
  // FinalBoundary, even when the buffer is full.
  if (phaseReadOffset_ >= text.size()) transitionToNextPhase();
  return static_cast<long>(n);
}

long HCHTTPBodyPart::readBody(std::uint8_t* buffer, std::size_t maxLength) {
  ns::InputStream& stream = inputStream();
  // With a full buffer the stream is left untouched, so the end-of-body check waits for the next
  // call.
  if (maxLength == 0) return 0;
  // Cannot wrap below zero, because bodyBytesRead_ never passes the declared length.
  const std::uint64_t remaining = bodyContentLength_ - bodyBytesRead_;
  long n;
  if (remaining > 0) {
    // With 10 bytes declared, 8 read and room for 4096, this asks for 2, so surplus bytes never
    // reach the caller's buffer.
    n = stream.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, maxLength)));
  } else {
    // Everything declared has come; the body must end here.
    std::uint8_t probe;
    // The probe goes into a local byte, not the caller's buffer. A read that gives 0 here also
    // lets a stream notice its end, which the status test below needs to move the part on.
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
  DCHECK(bodyBytesRead_ <= bodyContentLength_);  // each read asks for what remains at most
  if (static_cast<unsigned>(stream.streamStatus()) >= static_cast<unsigned>(ns::StreamStatus::AtEnd)) {
    // A source that ends early, say after 7 of 10 declared bytes, would leave the request short of
    // its Content-Length.
    if (bodyBytesRead_ != bodyContentLength_) {
      error_ = requestError("The body of a part is shorter than when it was appended.");
      return -1;
    }
    transitionToNextPhase();
  }
  return n > 0 ? n : 0;
}

void HCHTTPBodyPart::transitionToNextPhase() {
  switch (phase_) {
    case BodyPhase:
      if (inputStream_) inputStream_->close();
      phase_ = FinalBoundary;
      break;
    case Header:
      // The source is opened here, on the reading thread and only when its turn comes, so many
      // file parts do not hold their files open together.
      inputStream().open();
      phase_ = BodyPhase;
      break;
    case EncapsulationBoundary:
      phase_ = Header;
      break;
    // Serves both Initial and FinalBoundary. Wrapping round does not rewind the part:
    // bodyBytesRead_ and the closed stream stay as they are, and a second pass needs copy().
    default:
      phase_ = EncapsulationBoundary;
      break;
  }
  phaseReadOffset_ = 0;
}

// --- body stream ------------------------------------------------------------------------

HCMultipartBodyStream::HCMultipartBodyStream(std::uint64_t stringEncoding, std::string className)
    : stringEncoding_(stringEncoding), className_(std::move(className)) {}

HCMultipartBodyStream::~HCMultipartBodyStream() = default;

void HCMultipartBodyStream::appendHTTPBodyPart(std::unique_ptr<HCHTTPBodyPart> part) {
  parts_.push_back(std::move(part));
}

void HCMultipartBodyStream::setInitialAndFinalBoundaries() {
  // Old flags are cleared first because parts may have been added since the last call. If A was
  // alone it held both flags; after B is appended A keeps the opening one and B takes the closing
  // one.
  for (auto& part : parts_) part->hasInitialBoundary = part->hasFinalBoundary = false;
  if (!parts_.empty()) {
    parts_.front()->hasInitialBoundary = true;
    parts_.back()->hasFinalBoundary = true;
  }
}

std::uint64_t HCMultipartBodyStream::contentLength() const {
  std::uint64_t length = 0;
  for (const auto& part : parts_) length += part->contentLength();
  return length;
}

std::shared_ptr<ns::InputStream> HCMultipartBodyStream::copy() const {
  auto copy = std::make_shared<HCMultipartBodyStream>(stringEncoding_, className_);
  for (const auto& part : parts_) copy->appendHTTPBodyPart(part->copy());
  // Copied parts arrive with both flags false, so contentLength() on the copy would be wrong
  // without this.
  copy->setInitialAndFinalBoundaries();
  return copy;
}

long HCMultipartBodyStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  const ns::StreamStatus status = streamStatus();
  if (status == ns::StreamStatus::NotOpen || status == ns::StreamStatus::Closed) return 0;
  return ns::InputStream::read(buffer, maxLength);
}

ns::Error HCMultipartBodyStream::openSource() {
  // Set again here so that a stream opened without going through the builder also has its
  // boundaries right.
  setInitialAndFinalBoundaries();
  nextPart_ = 0;
  currentPart_ = nullptr;
  return {};
}

long HCMultipartBodyStream::readBytes(std::uint8_t* buffer, std::size_t maxLength) {
  // The packet size caps the whole read, not each part's share: with packets of 1024 and a
  // 4096-byte buffer, at most 1024 bytes come back, possibly from several parts.
  const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(maxLength, numberOfBytesInPacket));
  std::size_t total = 0;
  while (total < limit) {
    // Moves on when there is no part yet or the current one is used up. The loop lets one read
    // span parts; running out of them ends it with what has been gathered, and 0 then means the
    // end of the body.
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

HCStreamingMultipartFormData::HCStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding)
    : HCStreamingMultipartFormData(request, stringEncoding, HCPartHeaderLineBreaks::Escape, "HCMultipartBodyStream") {}

// The boundary is made once per builder, since every part and the Content-Type header must carry
// the same one.
HCStreamingMultipartFormData::HCStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding,
                                                           HCPartHeaderLineBreaks lineBreaks,
                                                           std::string streamClassName)
    : request_(request),
      stringEncoding_(stringEncoding),
      boundary_(makeBoundary()),
      lineBreaks_(lineBreaks),
      bodyStream_(std::make_shared<HCMultipartBodyStream>(stringEncoding, std::move(streamClassName))) {}

void HCStreamingMultipartFormData::appendPart(HCPartHeaders headers, HCHTTPBodyPart::Body body, std::uint64_t length) {
  // All the append methods end up here, so this one check covers them. It runs before the part is
  // made, so a refused part leaves the body as it was.
  if (lineBreaks_ == HCPartHeaderLineBreaks::Refuse) {
    for (const auto& [field, value] : headers) {
      requireSingleLine(field);
      requireSingleLine(value);
    }
  }
  bodyStream_->appendHTTPBodyPart(
      std::make_unique<HCHTTPBodyPart>(stringEncoding_, boundary_, std::move(headers), std::move(body), length));
}

bool HCStreamingMultipartFormData::appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                         ns::Error* error) {
  return appendPartWithFileURL(fileURL, name, fileURL.lastPathComponent(),
                               HCContentTypeForPathExtension(fileURL.pathExtension()), error);
}

bool HCStreamingMultipartFormData::appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                         const std::string& fileName,
                                                         const std::optional<std::string>& mimeType, ns::Error* error) {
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
    // The file manager's own error is passed on here, unlike the two refusals above, which make
    // theirs with requestError.
    ns::setError(error, attributesError);
    return false;
  }
  HCPartHeaders headers{{"Content-Disposition", HCMultipartDisposition(name, &fileName, lineBreaks_)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  // Only the URL and the size are kept. The size becomes the declared length that readBody holds
  // the file to when it is sent.
  appendPart(std::move(headers), fileURL, attributes->size);
  return true;
}

void HCStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream,
                                                             const std::string& name, const std::string& fileName,
                                                             std::int64_t length,
                                                             const std::optional<std::string>& mimeType) {
  HCPartHeaders headers{{"Content-Disposition", HCMultipartDisposition(name, &fileName, lineBreaks_)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  // A negative length counts as 0; cast directly, -1 would become 18446744073709551615 and spoil
  // Content-Length. The stream must then be empty, or reading fails.
  appendPart(std::move(headers), std::move(inputStream), static_cast<std::uint64_t>(std::max<std::int64_t>(length, 0)));
}

void HCStreamingMultipartFormData::appendPartWithFileData(const ns::Data& data, const std::string& name,
                                                          const std::string& fileName,
                                                          const std::optional<std::string>& mimeType) {
  HCPartHeaders headers{{"Content-Disposition", HCMultipartDisposition(name, &fileName, lineBreaks_)}};
  if (mimeType) headers.emplace_back("Content-Type", *mimeType);
  appendPartWithHeaders(headers, data);
}

void HCStreamingMultipartFormData::appendPartWithFormData(const ns::Data& data, const std::string& name) {
  appendPartWithHeaders({{"Content-Disposition", HCMultipartDisposition(name, nullptr, lineBreaks_)}}, data);
}

void HCStreamingMultipartFormData::appendPartWithHeaders(const HCPartHeaders& headers, const ns::Data& body) {
  appendPart(headers, body, body.length());
}

void HCStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) {
  // Both values are looked at during each read, so it makes no difference whether parts are
  // appended before or after this call.
  bodyStream_->numberOfBytesInPacket = numberOfBytes;
  bodyStream_->delay = delay;
}

// Append everything first: Content-Length is fixed here from the parts present so far.
ns::URLRequest HCStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
  if (bodyStream_->isEmpty()) return request_;
  // Has to precede contentLength(). Without the flags the 111-byte example part would count as 31
  // + 44 + 5 = 80.
  bodyStream_->setInitialAndFinalBoundaries();
  request_.setHTTPBodyStream(bodyStream_);
  request_.setValue("multipart/form-data; boundary=" + boundary_, "Content-Type");
  request_.setValue(std::to_string(bodyStream_->contentLength()), "Content-Length");
  return request_;
}
