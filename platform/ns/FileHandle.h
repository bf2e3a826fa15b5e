#pragma once

// An open file: reading, appending, seeking and syncing at the file's current offset.
//
// A FileHandle is used by one thread at a time (it keeps the file offset); separate
// handles on one file may be used from separate threads. Failures answer false /
// nullopt and fill the optional ns::Error (see FileManager.h for the error form).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"

namespace ns {

class FileHandle {
public:
  // nullptr when the file cannot be opened (for writing and updating the file must
  // exist, as on the platform). The error form tells why.
  [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForReadingAtPath(const std::string& path,
                                                                              Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForWritingAtPath(const std::string& path,
                                                                              Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<FileHandle> fileHandleForUpdatingAtPath(const std::string& path,
                                                                               Error* error = nullptr);

  // Wraps a descriptor; closeOnDealloc passes its ownership to the handle.
  FileHandle(int fileDescriptor, bool closeOnDealloc, std::string path = {});
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fileDescriptor() const { return fd_; }
  const std::string& path() const { return path_; }

  // From the current offset to the end.
  [[nodiscard]] std::optional<Data> readDataToEndOfFile(Error* error = nullptr);
  // Up to length bytes (fewer at the end of the file; empty at the end).
  [[nodiscard]] std::optional<Data> readDataOfLength(std::size_t length, Error* error = nullptr);
  [[nodiscard]] bool writeData(const Data& data, Error* error = nullptr);

  // Moves to the end and answers the new offset.
  [[nodiscard]] std::optional<std::uint64_t> seekToEndOfFile(Error* error = nullptr);
  [[nodiscard]] bool seekToFileOffset(std::uint64_t offset, Error* error = nullptr);
  [[nodiscard]] std::optional<std::uint64_t> offsetInFile(Error* error = nullptr) const;
  // Cuts or extends the file and moves the offset there.
  [[nodiscard]] bool truncateFileAtOffset(std::uint64_t offset, Error* error = nullptr);
  // Flushes the file's data and metadata to the disk (fsync).
  [[nodiscard]] bool synchronizeFile(Error* error = nullptr);
  // Closes now; later operations fail with EBADF. Closing twice is harmless.
  void closeFile();

private:
  int fd_;
  bool owns_;
  std::string path_;
};

}  // namespace ns
