#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ns/Data.h"
#include "ns/Stream.h"
#include "ns/URL.h"

namespace ns {

// A stream of bytes to read: over bytes in memory, over a file, or a subclass that makes
// its bytes as it is read (a request body built from parts).
//
// read() gives the bytes read (at most maxLength), 0 at the end (status AtEnd), -1 on a
// failure (status Error, streamError() says why). Reading a stream that is not open
// gives -1 and changes nothing.
//
// Subclasses implement readBytes() (and, when they can be copied, copy()); the base class
// keeps the status around it.
class InputStream : public Stream {
public:
  static std::shared_ptr<InputStream> inputStreamWithData(Data data);
  // A file stream; a file that cannot be opened makes open() fail (status Error).
  static std::shared_ptr<InputStream> inputStreamWithFileAtPath(std::string path);
  // File URLs only; any other URL gives a stream whose open() fails.
  static std::shared_ptr<InputStream> inputStreamWithURL(const URL& url);

  virtual long read(std::uint8_t* buffer, std::size_t maxLength);
  // True while a read may still give bytes (an open stream before its end); a stream that
  // is not open yet answers true as well, like the platform's.
  virtual bool hasBytesAvailable() const;

  // A new stream, not open, that reads the same bytes from the start; null when this kind
  // of stream cannot be copied (the platform's copying protocol).
  virtual std::shared_ptr<InputStream> copy() const { return nullptr; }

  std::string className() const override { return "NSInputStream"; }

protected:
  // Bytes read, 0 at the end, -1 after calling fail().
  virtual long readBytes(std::uint8_t* buffer, std::size_t maxLength) = 0;
};

}  // namespace ns
