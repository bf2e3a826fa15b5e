/*
 * Sends bytes written to a stream either into a growing memory buffer or to a file descriptor. The
 * public write() checks and updates the stream status, then hands the bytes to the subclass's
 * writeBytes(). The two factories choose the subclass, and callers see only the OutputStream base.
 */
#include "ns/OutputStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ns/FileManager.h"

namespace ns {

namespace {

class MemoryOutputStream final : public OutputStream {
public:
  Value propertyForKey(std::string_view key) const override {
    if (key == StreamDataWrittenToMemoryStreamKey) return Value(bytes_.copy());
    return Value();
  }

protected:
  long writeBytes(const std::uint8_t* buffer, std::size_t length) override {
    bytes_.append(buffer, length);
    return static_cast<long>(length);
  }

private:
  MutableData bytes_;
};

class FileOutputStream final : public OutputStream {
public:
  FileOutputStream(std::string path, bool append) : path_(std::move(path)), append_(append) {}
  ~FileOutputStream() override { closeSource(); }
  Value propertyForKey(std::string_view key) const override {
    if (key != StreamFileCurrentOffsetKey || fd_ < 0) return Value();
    // Seeking by 0 moves nothing and just reports the offset; where seeking fails, as on a pipe,
    // the result is an empty Value. With O_APPEND the offset starts at 0 and jumps past the
    // existing data at the first write.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    return at < 0 ? Value() : Value(static_cast<std::uint64_t>(at));
  }

protected:
  Error openSource() override {
    fd_ =
        ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_ ? O_APPEND : O_TRUNC), PrivateFilePermissions);
    if (fd_ < 0) return Error::posix(errno, path_);
    return {};
  }
  void closeSource() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated close harmless: the destructor closes again, and the old number may by then
    // belong to another open file.
    fd_ = -1;
  }
  long writeBytes(const std::uint8_t* buffer, std::size_t length) override {
    for (;;) {
      const ssize_t n = ::write(fd_, buffer, length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(Error::posix(errno, path_));
        return -1;
      }
      // May be less than length, so callers must write the remainder themselves.
      return static_cast<long>(n);
    }
  }

private:
  std::string path_;
  bool append_;
  int fd_ = -1;
};

}  // namespace

std::shared_ptr<OutputStream> OutputStream::outputStreamToMemory() { return std::make_shared<MemoryOutputStream>(); }

std::shared_ptr<OutputStream> OutputStream::outputStreamToFileAtPath(std::string path, bool append) {
  return std::make_shared<FileOutputStream>(std::move(path), append);
}

long OutputStream::write(const std::uint8_t* buffer, std::size_t length) {
  const StreamStatus s = streamStatus();
  if (s != StreamStatus::Open && s != StreamStatus::Writing) return -1;
  setStatus(StreamStatus::Writing);
  const long n = writeBytes(buffer, length);
  // A status that changed during writeBytes() is kept, not overwritten with Open.
  if (streamStatus() == StreamStatus::Writing) setStatus(StreamStatus::Open);
  return n;
}

bool OutputStream::hasSpaceAvailable() const {
  const StreamStatus s = streamStatus();
  return s == StreamStatus::Open || s == StreamStatus::Writing;
}

}  // namespace ns
