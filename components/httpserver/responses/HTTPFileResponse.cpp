#include "httpserver/responses/HTTPFileResponse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "httpserver/responses/HTTPResponseLog.h"
#include "ns/PathUtils.h"

namespace {
constexpr const char* kHTTPFileResponseFileName = "HTTPFileResponse";
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::create(const std::string& filePath,
                                                           const std::shared_ptr<HTTPResponseOwner>& connection) {
  if (filePath.empty()) {
    HTTP_RESPONSE_LOG_WARN("%@: Init failed - Nil filePath", kHTTPFileResponseFileName);
    return nullptr;
  }
  std::string resolved = ns::path::resolvingSymlinksInPath(filePath);
  // Opened once, now: the length told and the bytes served are those of this one file, even
  // when another program replaces or truncates it under its path later. Its links were just
  // resolved, so one found at the end now was put there since. Only a regular file is served.
  struct stat attributes {};
  const int fd = HTTPOpenFileCache::openRegularFile(resolved, attributes);
  if (fd == -1) {
    HTTP_RESPONSE_LOG_WARN("%@: Init failed - Unable to open file. filePath: %@", kHTTPFileResponseFileName, resolved);
    return nullptr;
  }
  auto response = std::make_shared<HTTPFileResponse>(Passkey{}, std::move(resolved),
                                                     static_cast<std::uint64_t>(attributes.st_size), connection);
  response->fileFD_ = fd;
  response->openedAtCreation_ = true;
  return response;
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::createResolved(
    std::string resolvedPath, std::uint64_t fileLength, const std::shared_ptr<HTTPResponseOwner>& connection) {
  return std::make_shared<HTTPFileResponse>(Passkey{}, std::move(resolvedPath), fileLength, connection);
}

HTTPFileResponse::HTTPFileResponse(Passkey, std::string filePath, std::uint64_t fileLength,
                                   std::weak_ptr<HTTPResponseOwner> connection)
    : connection_(std::move(connection)), filePath_(std::move(filePath)), fileLength_(fileLength) {}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::createResolved(
    std::string resolvedPath, const HTTPOpenFileCache::Identity& identity,
    const std::shared_ptr<HTTPResponseOwner>& connection) {
  auto response = std::make_shared<HTTPFileResponse>(Passkey{}, std::move(resolvedPath), identity.size, connection);
  response->identity_ = identity;
  return response;
}

HTTPFileResponse::~HTTPFileResponse() {
  if (fileFD_ != -1 && !cachedFile_) ::close(fileFD_);
}

void HTTPFileResponse::closeFile() {
  if (fileFD_ != -1 && !cachedFile_) ::close(fileFD_);
  fileFD_ = -1;
  cachedFile_.reset();
}

void HTTPFileResponse::resetToResolved(std::string resolvedPath, const HTTPOpenFileCache::Identity& identity) {
  closeFile();
  filePath_ = std::move(resolvedPath);
  fileLength_ = identity.size;
  fileOffset_ = 0;
  aborted_ = false;
  identity_ = identity;
  lengthFromFile_ = false;
  openedAtCreation_ = false;
}

std::uint64_t HTTPFileResponse::contentLength() {
  // The identity handed in may be older than the file: the length served is the one the
  // descriptor to read has now, never one the file no longer has.
  if (identity_ && !lengthFromFile_) openFileIfNeeded();
  return fileLength_;
}

void HTTPFileResponse::abort() {
  if (aborted_) return;
  if (auto connection = connection_.lock()) {
    if (auto self = weak_from_this().lock()) connection->responseDidAbort(self);
  }
  aborted_ = true;
}

bool HTTPFileResponse::openFile() {
  if (identity_) {
    cachedFile_ = HTTPOpenFileCache::shared().open(filePath_, *identity_);
    fileFD_ = cachedFile_ ? cachedFile_->fd : -1;
    // Once only: the length told in the head stays the length served.
    if (cachedFile_ && !lengthFromFile_) fileLength_ = cachedFile_->identity.size;
    lengthFromFile_ = true;
  } else if (!openedAtCreation_) {
    struct stat attributes {};
    fileFD_ = HTTPOpenFileCache::openRegularFile(filePath_, attributes);
  }
  if (fileFD_ == -1) {
    HTTP_RESPONSE_LOG_ERROR("%@[%p]: Unable to open file. filePath: %@", kHTTPFileResponseFileName,
                            static_cast<const void*>(this), filePath_);
    abort();
    return false;
  }
  return true;
}

bool HTTPFileResponse::openFileIfNeeded() {
  if (aborted_) return false;
  if (fileFD_ != -1) return true;
  return openFile();
}

void HTTPFileResponse::setOffset(std::uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;
  if (::lseek(fileFD_, static_cast<off_t>(offset), SEEK_SET) == -1) {
    int error = errno;
    HTTP_RESPONSE_LOG_ERROR("%@[%p]: lseek failed - errno(%i) filePath(%@)", kHTTPFileResponseFileName,
                            static_cast<const void*>(this), error, filePath_);
    abort();
  }
}

std::size_t HTTPFileResponse::readableLength(std::size_t length) {
  if (!openFileIfNeeded()) return 0;
  const std::uint64_t left = fileOffset_ < fileLength_ ? fileLength_ - fileOffset_ : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
}

ns::Data HTTPFileResponse::readDataOfLength(std::size_t length) {
  const std::size_t amount = readableLength(length);
  // Nothing left to hand out is not an end-of-file error.
  if (amount == 0) return {};

  // Read straight into the buffer handed out, which needs no zero-filling first.
  std::shared_ptr<std::uint8_t[]> bytes;
  try {
    bytes = std::make_shared_for_overwrite<std::uint8_t[]>(amount);
  } catch (const std::bad_alloc&) {
    HTTP_RESPONSE_LOG_ERROR("%@[%p]: Unable to allocate buffer", kHTTPFileResponseFileName,
                            static_cast<const void*>(this));
    abort();
    return {};
  }
  const std::size_t count = readAt(bytes.get(), amount);
  if (count == 0) return {};
  return ns::Data::withBuffer(std::move(bytes), count);
}

std::size_t HTTPFileResponse::readDataOfLengthInto(std::size_t length, std::uint8_t* into) {
  const std::size_t amount = readableLength(length);
  if (amount == 0) return 0;
  return readAt(into, amount);
}

// Reads at the response's own position: pieces handed out as file regions do not move the
// descriptor's. A read error or an early end of the file aborts the response.
std::size_t HTTPFileResponse::readAt(std::uint8_t* into, std::size_t amount) {
  if (cachedFile_ && cachedFile_->contents && fileOffset_ + amount <= cachedFile_->contentsLength) {
    std::memcpy(into, cachedFile_->contents.get() + fileOffset_, amount);
    fileOffset_ += amount;
    return amount;
  }
  const ssize_t result = ::pread(fileFD_, into, amount, static_cast<off_t>(fileOffset_));
  if (result < 0) {
    int error = errno;
    HTTP_RESPONSE_LOG_ERROR("%@: Error(%i) reading file(%@)", kHTTPFileResponseFileName, error, filePath_);
    abort();
    return 0;
  }
  if (result == 0) {
    HTTP_RESPONSE_LOG_ERROR("%@: Read EOF on file(%@)", kHTTPFileResponseFileName, filePath_);
    abort();
    return 0;
  }
  fileOffset_ += static_cast<std::uint64_t>(result);
  return static_cast<std::size_t>(result);
}

std::optional<HTTPFileRegion> HTTPFileResponse::readFileRegionOfLength(std::size_t length) {
  if (!openFileIfNeeded()) return HTTPFileRegion{};
  const std::uint64_t left = fileOffset_ < fileLength_ ? fileLength_ - fileOffset_ : 0;
  const std::uint64_t amount = std::min<std::uint64_t>(length, left);
  if (amount == 0) return HTTPFileRegion{};
  HTTPFileRegion region{fileFD_, fileOffset_, amount, shared_from_this()};
  fileOffset_ += amount;
  return region;
}

void HTTPFileResponse::fileRegionEndedEarly() {
  if (aborted_) return;
  HTTP_RESPONSE_LOG_ERROR("%@: Read EOF on file(%@)", kHTTPFileResponseFileName, filePath_);
  // The connection is already ending: nothing to tell it.
  aborted_ = true;
}
