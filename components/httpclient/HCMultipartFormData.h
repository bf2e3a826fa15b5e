#pragma once

// "multipart/form-data" request bodies, never assembled in memory.
//
// HCStreamingMultipartFormData is the builder callers see: parts are appended through the
// HCMultipartFormData interface and requestByFinalizingMultipartFormData() answers the
// request with an HCMultipartBodyStream as its body stream and the exact Content-Length,
// computed from the sizes declared when parts were appended. The stream produces the body
// part by part as the reader asks, reading files and callers' streams only as far as that,
// so an upload costs one read buffer of memory whatever its size.
//
// Threads: the builder is filled on one thread; the stream is then read on whichever
// thread the URL loading uses, and does all its work (phase changes included) there.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/InputStream.h"
#include "ns/URL.h"
#include "ns/url/URLRequest.h"

inline constexpr const char* HCURLRequestSerializationErrorDomain = "com.httpclient.error.serialization.request";

// Header lines of one part, in the order they are written.
using HCPartHeaders = std::vector<std::pair<std::string, std::string>>;

class HCMultipartFormData {
public:
  virtual ~HCMultipartFormData() = default;
  // The file's last path component as file name, the MIME type from its extension.
  [[nodiscard]] virtual bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                   ns::Error* error) = 0;
  // False, appending nothing, for a URL that is not a file URL, a file that cannot be
  // reached (both code -1000 in HCURLRequestSerializationErrorDomain) or whose attributes
  // cannot be read. The file's size is taken now; a file that changes size before it is
  // sent ends the body stream with an error.
  [[nodiscard]] virtual bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name,
                                                   const std::string& fileName,
                                                   const std::optional<std::string>& mimeType, ns::Error* error) = 0;
  // A caller's stream that will deliver exactly `length` bytes.
  virtual void appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream, const std::string& name,
                                         const std::string& fileName, std::int64_t length,
                                         const std::optional<std::string>& mimeType) = 0;
  virtual void appendPartWithFileData(const ns::Data& data, const std::string& name, const std::string& fileName,
                                      const std::optional<std::string>& mimeType) = 0;
  virtual void appendPartWithFormData(const ns::Data& data, const std::string& name) = 0;
  virtual void appendPartWithHeaders(const HCPartHeaders& headers, const ns::Data& body) = 0;
  // At most `numberOfBytes` per read of the body stream, and a pause of `delay` seconds on
  // the reading thread after every chunk taken from a part.
  virtual void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

// What a part's header lines do with CR and LF: percent-escaped in the names and file names
// the builder writes, or refused (ns::Exception) in every header name and value.
enum class HCPartHeaderLineBreaks { Escape, Refuse };

// The two Content-Disposition values. Double quotes, CR and LF in the name and file name
// are written as %22, %0D and %0A, so no value can end its quoted string or header line.
std::string HCMultipartFieldDisposition(const std::string& name);
std::string HCMultipartFileDisposition(const std::string& name, const std::string& fileName);
// Either value: escaped as above, or (Refuse) with the names as given, left to the builder
// to refuse.
std::string HCMultipartDisposition(const std::string& name, const std::string* fileName,
                                   HCPartHeaderLineBreaks lineBreaks);
// "application/octet-stream" when the type database does not know the extension.
std::string HCContentTypeForPathExtension(const std::string& extension);

// One part: its header block and its body (bytes, a file or a caller's stream), read in
// four phases: opening boundary, headers, body, closing boundary.
class HCHTTPBodyPart {
public:
  using Body = std::variant<std::monostate, ns::Data, ns::URL, std::shared_ptr<ns::InputStream>>;
  enum Phase : int { Initial = 0, EncapsulationBoundary = 1, Header = 2, BodyPhase = 3, FinalBoundary = 4 };

  HCHTTPBodyPart(std::uint64_t stringEncoding, std::string boundary, HCPartHeaders headers, Body body,
                 std::uint64_t bodyContentLength);
  ~HCHTTPBodyPart();
  HCHTTPBodyPart(const HCHTTPBodyPart&) = delete;
  HCHTTPBodyPart& operator=(const HCHTTPBodyPart&) = delete;

  // Same encoding, headers, declared length, body and boundary, from the start. A caller's
  // stream is shared with the copy.
  std::unique_ptr<HCHTTPBodyPart> copy() const;

  bool hasInitialBoundary = false;
  bool hasFinalBoundary = false;

  const HCPartHeaders& headers() const { return headers_; }
  std::uint64_t bodyContentLength() const { return bodyContentLength_; }
  const std::string& boundary() const { return boundary_; }
  Phase phase() const { return phase_; }

  // The header block as text; it goes out in the part's string encoding, as do the
  // boundaries.
  std::string stringForHeaders() const;
  std::uint64_t contentLength() const;
  bool hasBytesAvailable() const;
  // Bytes delivered (possibly running through several phases), or -1 when the body cannot
  // be read; error() then says why.
  long read(std::uint8_t* buffer, std::size_t maxLength);
  const ns::Error& error() const { return error_; }

private:
  ns::InputStream& inputStream();
  long readFixed(const std::string& text, std::uint8_t* buffer, std::size_t maxLength);
  long readBody(std::uint8_t* buffer, std::size_t maxLength);
  void transitionToNextPhase();
  std::string encoded(std::string text) const;
  std::string openingText() const;
  std::string closingText() const;

  Phase phase_ = Initial;
  std::shared_ptr<ns::InputStream> inputStream_;
  std::uint64_t phaseReadOffset_ = 0;
  std::uint64_t bodyBytesRead_ = 0;
  std::uint64_t stringEncoding_;
  HCPartHeaders headers_;
  std::string boundary_;
  Body body_;
  std::uint64_t bodyContentLength_;
  const std::string headerBytes_;  // the header block in the string encoding
  ns::Error error_;
};

// The request's body stream: reads its parts in order. Not scheduled in run loops: the
// URL loading calls read() directly. Copyable, so a request can be sent again. A read
// before open() or after close() gives 0 bytes.
class HCMultipartBodyStream : public ns::InputStream, public ns::StreamDelegate {
public:
  // `className` names the stream to callers that ask (a library may wrap this one).
  explicit HCMultipartBodyStream(std::uint64_t stringEncoding, std::string className = "HCMultipartBodyStream");
  ~HCMultipartBodyStream() override;

  std::uint64_t numberOfBytesInPacket = std::numeric_limits<std::int64_t>::max();
  double delay = 0;

  // Kept for callers that ask; the stream tells it of nothing.
  std::shared_ptr<ns::StreamDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<ns::StreamDelegate> delegate) { delegate_ = std::move(delegate); }

  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void appendHTTPBodyPart(std::unique_ptr<HCHTTPBodyPart> part);
  // The first part opens the body, the last one closes it.
  void setInitialAndFinalBoundaries();
  bool isEmpty() const { return parts_.empty(); }
  std::size_t partCount() const { return parts_.size(); }
  // From declared sizes, with the boundary flags as they stand; reads nothing.
  std::uint64_t contentLength() const;

  long read(std::uint8_t* buffer, std::size_t maxLength) override;
  bool hasBytesAvailable() const override { return streamStatus() == ns::StreamStatus::Open; }
  // The same parts from the start, without this stream's throttling.
  std::shared_ptr<ns::InputStream> copy() const override;
  std::string className() const override { return className_; }

protected:
  ns::Error openSource() override;
  long readBytes(std::uint8_t* buffer, std::size_t maxLength) override;

private:
  std::uint64_t stringEncoding_;
  std::string className_;
  std::weak_ptr<ns::StreamDelegate> delegate_;
  std::vector<std::unique_ptr<HCHTTPBodyPart>> parts_;
  std::size_t nextPart_ = 0;
  HCHTTPBodyPart* currentPart_ = nullptr;
};

class HCStreamingMultipartFormData : public HCMultipartFormData {
public:
  // Keeps a copy of the request; makes the boundary ("Boundary+" and 16 random hex digits).
  HCStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding);

  const std::string& boundary() const { return boundary_; }
  const std::shared_ptr<HCMultipartBodyStream>& bodyStream() const { return bodyStream_; }

  [[nodiscard]] bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, ns::Error* error) override;
  [[nodiscard]] bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, const std::string& fileName,
                                           const std::optional<std::string>& mimeType, ns::Error* error) override;
  void appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream, const std::string& name,
                                 const std::string& fileName, std::int64_t length,
                                 const std::optional<std::string>& mimeType) override;
  void appendPartWithFileData(const ns::Data& data, const std::string& name, const std::string& fileName,
                              const std::optional<std::string>& mimeType) override;
  void appendPartWithFormData(const ns::Data& data, const std::string& name) override;
  void appendPartWithHeaders(const HCPartHeaders& headers, const ns::Data& body) override;
  void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) override;

  // The request with the body stream, "Content-Type: multipart/form-data; boundary=..." and
  // "Content-Length"; unchanged when no part was appended.
  ns::URLRequest requestByFinalizingMultipartFormData();

protected:
  HCStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding,
                               HCPartHeaderLineBreaks lineBreaks, std::string streamClassName);

private:
  void appendPart(HCPartHeaders headers, HCHTTPBodyPart::Body body, std::uint64_t length);

  ns::URLRequest request_;
  std::uint64_t stringEncoding_;
  std::string boundary_;
  HCPartHeaderLineBreaks lineBreaks_;
  std::shared_ptr<HCMultipartBodyStream> bodyStream_;
};
