#pragma once

// "multipart/form-data" request bodies, never assembled in memory.
//
// VVSocialStreamingMultipartFormData is the builder callers see: parts are appended through the
// VVSocialMultipartFormData interface and requestByFinalizingMultipartFormData() answers the
// request with an VVSocialMultipartBodyStream as its body stream and the exact Content-Length,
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

inline constexpr const char* VVSocialURLRequestSerializationErrorDomain = "com.httpclient.error.serialization.request";

// Header lines of one part, in the order they are written.
using VVSocialPartHeaders = std::vector<std::pair<std::string, std::string>>;

class VVSocialMultipartFormData {
public:
  virtual ~VVSocialMultipartFormData() = default;
  // The file's last path component as file name, the MIME type from its extension.
  virtual bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, ns::Error* error) = 0;
  // False, appending nothing, for a URL that is not a file URL, a file that cannot be
  // reached (both code -1000 in VVSocialURLRequestSerializationErrorDomain) or whose attributes
  // cannot be read. The file's size is taken now; a file that changes size before it is
  // sent ends the body stream with an error.
  virtual bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, const std::string& fileName,
                                     const std::optional<std::string>& mimeType, ns::Error* error) = 0;
  // A caller's stream that will deliver exactly `length` bytes.
  virtual void appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream, const std::string& name,
                                         const std::string& fileName, std::int64_t length,
                                         const std::optional<std::string>& mimeType) = 0;
  virtual void appendPartWithFileData(const ns::Data& data, const std::string& name, const std::string& fileName,
                                      const std::optional<std::string>& mimeType) = 0;
  virtual void appendPartWithFormData(const ns::Data& data, const std::string& name) = 0;
  virtual void appendPartWithHeaders(const VVSocialPartHeaders& headers, const ns::Data& body) = 0;
  // At most `numberOfBytes` per read of the body stream, and a pause of `delay` seconds on
  // the reading thread after every chunk taken from a part.
  virtual void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

// The two Content-Disposition values, with the name and file name as given. A part whose
// header names or values hold CR or LF is refused (ns::Exception), so no text can end its
// header line and add lines of its own.
std::string VVSocialMultipartFieldDisposition(const std::string& name);
std::string VVSocialMultipartFileDisposition(const std::string& name, const std::string& fileName);
// "application/octet-stream" when the type database does not know the extension.
std::string VVSocialContentTypeForPathExtension(const std::string& extension);

// One part: its header block and its body (bytes, a file or a caller's stream), read in
// four phases: opening boundary, headers, body, closing boundary.
class VVSocialHTTPBodyPart {
public:
  using Body = std::variant<std::monostate, ns::Data, ns::URL, std::shared_ptr<ns::InputStream>>;
  enum Phase : int { Initial = 0, EncapsulationBoundary = 1, Header = 2, BodyPhase = 3, FinalBoundary = 4 };

  VVSocialHTTPBodyPart(std::uint64_t stringEncoding, std::string boundary, VVSocialPartHeaders headers, Body body,
                       std::uint64_t bodyContentLength);
  ~VVSocialHTTPBodyPart();
  VVSocialHTTPBodyPart(const VVSocialHTTPBodyPart&) = delete;
  VVSocialHTTPBodyPart& operator=(const VVSocialHTTPBodyPart&) = delete;

  // Same encoding, headers, declared length, body and boundary, from the start. A caller's
  // stream is shared with the copy.
  std::unique_ptr<VVSocialHTTPBodyPart> copy() const;

  bool hasInitialBoundary = false;
  bool hasFinalBoundary = false;

  const VVSocialPartHeaders& headers() const { return headers_; }
  std::uint64_t bodyContentLength() const { return bodyContentLength_; }
  const std::string& boundary() const { return boundary_; }
  Phase phase() const { return phase_; }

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
  std::string openingText() const;
  std::string closingText() const;

  Phase phase_ = Initial;
  std::shared_ptr<ns::InputStream> inputStream_;
  std::uint64_t phaseReadOffset_ = 0;
  std::uint64_t bodyBytesRead_ = 0;
  std::uint64_t stringEncoding_;
  VVSocialPartHeaders headers_;
  std::string boundary_;
  Body body_;
  std::uint64_t bodyContentLength_;
  ns::Error error_;
};

// The request's body stream: reads its parts in order. Not scheduled in run loops: the
// URL loading calls read() directly. Copyable, so a request can be sent again.
class VVSocialMultipartBodyStream : public ns::InputStream {
public:
  explicit VVSocialMultipartBodyStream(std::uint64_t stringEncoding);
  ~VVSocialMultipartBodyStream() override;

  std::uint64_t numberOfBytesInPacket = std::numeric_limits<std::int64_t>::max();
  double delay = 0;

  std::uint64_t stringEncoding() const { return stringEncoding_; }
  void appendHTTPBodyPart(std::unique_ptr<VVSocialHTTPBodyPart> part);
  // The first part opens the body, the last one closes it.
  void setInitialAndFinalBoundaries();
  bool isEmpty() const { return parts_.empty(); }
  std::size_t partCount() const { return parts_.size(); }
  // From declared sizes, with the boundary flags as they stand; reads nothing.
  std::uint64_t contentLength() const;

  bool hasBytesAvailable() const override { return streamStatus() == ns::StreamStatus::Open; }
  // The same parts from the start, without this stream's throttling.
  std::shared_ptr<ns::InputStream> copy() const override;
  std::string className() const override { return "VVSocialMultipartBodyStream"; }

protected:
  ns::Error openSource() override;
  long readBytes(std::uint8_t* buffer, std::size_t maxLength) override;

private:
  std::uint64_t stringEncoding_;
  std::vector<std::unique_ptr<VVSocialHTTPBodyPart>> parts_;
  std::size_t nextPart_ = 0;
  VVSocialHTTPBodyPart* currentPart_ = nullptr;
};

class VVSocialStreamingMultipartFormData : public VVSocialMultipartFormData {
public:
  // Keeps a copy of the request; makes the boundary ("Boundary+" and 16 random hex digits).
  VVSocialStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding);

  const std::string& boundary() const { return boundary_; }
  const std::shared_ptr<VVSocialMultipartBodyStream>& bodyStream() const { return bodyStream_; }

  bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, ns::Error* error) override;
  bool appendPartWithFileURL(const ns::URL& fileURL, const std::string& name, const std::string& fileName,
                             const std::optional<std::string>& mimeType, ns::Error* error) override;
  void appendPartWithInputStream(std::shared_ptr<ns::InputStream> inputStream, const std::string& name,
                                 const std::string& fileName, std::int64_t length,
                                 const std::optional<std::string>& mimeType) override;
  void appendPartWithFileData(const ns::Data& data, const std::string& name, const std::string& fileName,
                              const std::optional<std::string>& mimeType) override;
  void appendPartWithFormData(const ns::Data& data, const std::string& name) override;
  void appendPartWithHeaders(const VVSocialPartHeaders& headers, const ns::Data& body) override;
  void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) override;

  // The request with the body stream, "Content-Type: multipart/form-data; boundary=..." and
  // "Content-Length"; unchanged when no part was appended.
  ns::URLRequest requestByFinalizingMultipartFormData();

private:
  void appendPart(VVSocialPartHeaders headers, VVSocialHTTPBodyPart::Body body, std::uint64_t length);

  ns::URLRequest request_;
  std::uint64_t stringEncoding_;
  std::string boundary_;
  std::shared_ptr<VVSocialMultipartBodyStream> bodyStream_;
};
