/*
 * Supplies the concrete byte sources behind InputStream: a block of memory, a file descriptor, and
 * a source that only reports a stored error. The factories pick one and hand it back unopened, so
 * a bad path or URL shows up at open(). Afterwards read() checks the status, lets the source's
 * readBytes() fill the buffer, and turns its result into the next status.
 */
#include "ns/InputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ns {

namespace {

class DataInputStream final : public InputStream {
public:
  explicit DataInputStream(Data data) : data_(std::move(data)) {}
  std::shared_ptr<InputStream> copy() const override { return std::make_shared<DataInputStream>(data_); }

protected:
  long readBytes(std::uint8_t* buffer, std::size_t maxLength) override {
    // offset_ never passes the size, so the subtraction cannot wrap. With 10 bytes, offset 8 and
    // maxLength 4 this gives 2, then 0 on the next call, which read() takes as the end.
    const std::size_t n = std::min(maxLength, data_.size() - offset_);
    if (n) std::memcpy(buffer, data_.bytes() + offset_, n);
    offset_ += n;
    return static_cast<long>(n);
  }

private:
  Data data_;
  std::size_t offset_ = 0;
};

class FileInputStream final : public InputStream {
public:
  explicit FileInputStream(std::string path) : path_(std::move(path)) {}
  ~FileInputStream() override { closeSource(); }
  // Only the path is carried over, so the copy starts at offset 0 with a descriptor of its own.
  std::shared_ptr<InputStream> copy() const override { return std::make_shared<FileInputStream>(path_); }
  Value propertyForKey(std::string_view key) const override {
    if (key == StreamFileCurrentOffsetKey) return Value(static_cast<std::uint64_t>(offset_));
    return Value();
  }
  bool setProperty(const Value& value, std::string_view key) override {
    if (key != StreamFileCurrentOffsetKey || !value.getUInt()) return false;
    // Before opening, the offset is just remembered for openSource() to seek to. On an open file
    // the seek comes first, so a failed one leaves offset_ unchanged.
    if (fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(*value.getUInt()), SEEK_SET) < 0) return false;
    offset_ = *value.getUInt();
    return true;
  }

protected:
  Error openSource() override {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return Error::posix(errno, path_);
    struct stat st {};
    // Opening a directory read-only succeeds on POSIX, so it has to be refused here.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
      closeSource();
      return Error::posix(EISDIR, path_);
    }
    if (offset_ && ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET) < 0) return Error::posix(errno, path_);
    return {};
  }
  void closeSource() override {
    if (fd_ >= 0) ::close(fd_);
    // Makes a repeated call harmless, as the destructor also closes.
    fd_ = -1;
  }
  long readBytes(std::uint8_t* buffer, std::size_t maxLength) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, maxLength);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(Error::posix(errno, path_));
        return -1;
      }
      offset_ += static_cast<std::uint64_t>(n);
      return static_cast<long>(n);
    }
  }

private:
  std::string path_;
  int fd_ = -1;
  std::uint64_t offset_ = 0;
};

class FailingInputStream final : public InputStream {
public:
  explicit FailingInputStream(Error error) : error_(std::move(error)) {}

protected:
  Error openSource() override { return error_; }
  long readBytes(std::uint8_t*, std::size_t) override { return -1; }

private:
  Error error_;
};

}  // namespace

std::shared_ptr<InputStream> InputStream::inputStreamWithData(Data data) {
  return std::make_shared<DataInputStream>(std::move(data));
}

std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(std::string path) {
  return std::make_shared<FileInputStream>(std::move(path));
}

std::shared_ptr<InputStream> InputStream::inputStreamWithURL(const URL& url) {
  if (url.isFileURL()) {
    // A file URL without a path falls through to the failing stream.
    if (auto path = url.path()) return inputStreamWithFileAtPath(*path);
  }
  return std::make_shared<FailingInputStream>(Error::urlError(URLErrorUnsupportedURL, url.absoluteString()));
}

long InputStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  const StreamStatus s = streamStatus();
  if (s == StreamStatus::AtEnd) return 0;
  if (s != StreamStatus::Open && s != StreamStatus::Reading) return -1;
  // Must return before readBytes(), whose 0 would be mistaken for the end.
  if (maxLength == 0) return 0;
  setStatus(StreamStatus::Reading);
  const long n = readBytes(buffer, maxLength);
  // A status that readBytes() changed through fail() is kept, not overwritten with Open.
  if (streamStatus() == StreamStatus::Reading) setStatus(n == 0 ? StreamStatus::AtEnd : StreamStatus::Open);
  return n;
}

// Judged by status alone: an empty source answers true until a read returns 0.
bool InputStream::hasBytesAvailable() const {
  const StreamStatus s = streamStatus();
  return s == StreamStatus::NotOpen || s == StreamStatus::Opening || s == StreamStatus::Open ||
         s == StreamStatus::Reading;
}

}  // namespace ns
