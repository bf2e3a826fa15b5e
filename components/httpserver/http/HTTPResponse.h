#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "httpserver/http/HTTPMessage.h"
#include "ns/Data.h"

// A piece of a body that lies in an open file: `length` bytes of `fd` from `offset`. The
// descriptor stays open while `owner` lives.
struct HTTPFileRegion {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::shared_ptr<const void> owner;
};

// The status, extra header fields and body of one reply. The connection that sends it asks
// for the body piece by piece, always on its own queue, and keeps the response (made with
// std::make_shared) until the reply is finished or the connection dies.
//
// Optional operations answer std::nullopt when a response does not implement them; the
// connection then behaves as if they were absent.
class HTTPResponse : public std::enable_shared_from_this<HTTPResponse> {
public:
  virtual ~HTTPResponse() = default;

  // Total body length; sent as "Content-Length" unless the response is chunked.
  virtual std::uint64_t contentLength() = 0;
  // Position of the next byte readDataOfLength hands out.
  virtual std::uint64_t offset() = 0;
  // Moves that position; the connection keeps it within the content length.
  virtual void setOffset(std::uint64_t offset) = 0;
  // At most about `length` bytes from the current position, advancing it. Empty data means
  // that nothing is available at the moment: a response that reads asynchronously calls its
  // owner's responseHasAvailableData once it has some.
  virtual ns::Data readDataOfLength(std::size_t length) = 0;
  // The same piece written to `into` (room for `length` bytes) instead; how many bytes it
  // wrote. The default copies what readDataOfLength hands out; a response that can put its
  // bytes there directly saves the copy.
  virtual std::size_t readDataOfLengthInto(std::size_t length, std::uint8_t* into) {
    const ns::Data data = readDataOfLength(length);
    const std::size_t count = std::min(data.length(), length);
    if (count > 0) std::memcpy(into, data.bytes(), count);
    return count;
  }
  // Whether the whole body has been handed out.
  virtual bool isDone() = 0;

  // While true the connection holds back the head; the response calls
  // responseHasAvailableData when it is ready.
  virtual std::optional<bool> delayResponseHeaders() { return std::nullopt; }
  // The status code (200 when not answered).
  virtual std::optional<long> status() { return std::nullopt; }
  // Added to the head after "Date" and "Accept-Ranges", so they may replace them.
  virtual std::optional<HTTPHeaderFields> httpHeaders() { return std::nullopt; }
  // True: chunked transfer coding, no "Content-Length", no byte ranges.
  virtual std::optional<bool> isChunked() { return std::nullopt; }
  // Like readDataOfLength, but hands the piece out as a region of the file the body lies in,
  // which a plain connection sends without reading it into memory. Not answered by
  // responses whose body is not a file (the connection then reads data).
  virtual std::optional<HTTPFileRegion> readFileRegionOfLength(std::size_t length) { return std::nullopt; }
  // A region handed out by readFileRegionOfLength met the end of its file before its own:
  // the file became shorter while it was sent. The connection is ending; nothing more is read.
  virtual void fileRegionEndedEarly() {}
  // The connection is finished with the response: after its last write, when the
  // connection dies, and when it releases the response.
  virtual void connectionDidClose() {}
};
