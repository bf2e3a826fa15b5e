#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ns/Data.h"
#include "ns/Stream.h"

namespace ns {

// A stream of bytes to write: into memory (the bytes are read back through the property
// StreamDataWrittenToMemoryStreamKey) or into a file (whose position is the property
// StreamFileCurrentOffsetKey).
//
// write() gives the bytes written (at most length), or -1 on a failure (status Error).
// Writing to a stream that is not open gives -1 and changes nothing. Memory and file
// streams always have space available.
class OutputStream : public Stream {
public:
  static std::shared_ptr<OutputStream> outputStreamToMemory();
  // Truncates the file unless append is set; a file that cannot be opened makes open() fail.
  static std::shared_ptr<OutputStream> outputStreamToFileAtPath(std::string path, bool append);

  long write(const std::uint8_t* buffer, std::size_t length);
  virtual bool hasSpaceAvailable() const;

  std::string className() const override { return "NSOutputStream"; }

protected:
  virtual long writeBytes(const std::uint8_t* buffer, std::size_t length) = 0;
};

}  // namespace ns
