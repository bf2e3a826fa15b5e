/*
 * Wraps a file descriptor for reading, writing, seeking and syncing. The factories open a path and
 * hand the descriptor to an owning handle, and the other methods work at the offset the kernel
 * keeps for it. A failing system call becomes an Error through fileError, whose last argument says
 * whether the work was a write and so picks the Cocoa code.
 */
#include "ns/FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "ns/FileManager.h"

namespace ns {

namespace {

std::shared_ptr<FileHandle> openHandle(const std::string& path, int flags, Error* error) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    // The access mode is a field of two bits, not a flag, so it is masked out before the
    // comparison. O_WRONLY and O_RDWR both count as writing.
    setError(error, fileError(errno, path, (flags & O_ACCMODE) != O_RDONLY));
    return nullptr;
  }
  return std::make_shared<FileHandle>(fd, true, path);
}

}  // namespace

std::shared_ptr<FileHandle> FileHandle::fileHandleForReadingAtPath(const std::string& path, Error* error) {
  return openHandle(path, O_RDONLY, error);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleForWritingAtPath(const std::string& path, Error* error) {
  return openHandle(path, O_WRONLY, error);
}

std::shared_ptr<FileHandle> FileHandle::fileHandleForUpdatingAtPath(const std::string& path, Error* error) {
  return openHandle(path, O_RDWR, error);
}

FileHandle::FileHandle(int fileDescriptor, bool closeOnDealloc, std::string path)
    : fd_(fileDescriptor), owns_(closeOnDealloc), path_(std::move(path)) {}

// Closes the descriptor only if the handle owns it.
FileHandle::~FileHandle() { closeFile(); }

std::optional<Data> FileHandle::readDataToEndOfFile(Error* error) {
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      // A signal arrived before any data was read, so the call is simply repeated.
      if (errno == EINTR) continue;
      setError(error, fileError(errno, path_, false));
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return Data(std::move(bytes));
}

std::optional<Data> FileHandle::readDataOfLength(std::size_t length, Error* error) {
  std::vector<uint8_t> bytes;
  // The reservation stops at 1 MiB, so a huge length does not allocate memory that the file may
  // never fill.
  bytes.reserve(std::min<std::size_t>(length, 1 << 20));
  uint8_t chunk[65536];
  while (bytes.size() < length) {
    // Asking for no more than is still missing keeps the offset from moving past length. For 70000
    // bytes, full reads ask for 65536 and then 4464.
    size_t want = std::min(sizeof chunk, length - bytes.size());
    ssize_t n = ::read(fd_, chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, fileError(errno, path_, false));
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return Data(std::move(bytes));
}

// One write may take just part of the data, so the loop goes on from where the last one stopped.
// After an error, the earlier parts stay written.
bool FileHandle::writeData(const Data& data, Error* error) {
  const uint8_t* p = data.bytes();
  size_t left = data.length();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, fileError(errno, path_, true));
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::uint64_t> FileHandle::seekToEndOfFile(Error* error) {
  off_t off = ::lseek(fd_, 0, SEEK_END);
  if (off < 0) {
    setError(error, fileError(errno, path_, false));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(off);
}

bool FileHandle::seekToFileOffset(std::uint64_t offset, Error* error) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    setError(error, fileError(errno, path_, false));
    return false;
  }
  return true;
}

std::optional<std::uint64_t> FileHandle::offsetInFile(Error* error) const {
  off_t off = ::lseek(fd_, 0, SEEK_CUR);
  if (off < 0) {
    setError(error, fileError(errno, path_, false));
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(off);
}

bool FileHandle::truncateFileAtOffset(std::uint64_t offset, Error* error) {
  if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) {
    setError(error, fileError(errno, path_, true));
    return false;
  }
  // ftruncate leaves the offset alone, so it is moved separately.
  return seekToFileOffset(offset, error);
}

bool FileHandle::synchronizeFile(Error* error) {
  if (::fsync(fd_) != 0) {
    setError(error, fileError(errno, path_, true));
    return false;
  }
  return true;
}

// Setting fd_ to -1 makes a second close do nothing. A descriptor that is not owned is forgotten
// but stays open.
void FileHandle::closeFile() {
  if (fd_ >= 0 && owns_) ::close(fd_);
  fd_ = -1;
}

}  // namespace ns
