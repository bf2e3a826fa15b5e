/*
 * Serves a file through a dispatch read source, one piece per request. A readDataOfLength that
 * finds no waiting piece records the length and resumes the source; readEvent then reads into the
 * buffer, suspends the source again and lets processReadBuffer fill data_ and notify the
 * connection. The next readDataOfLength collects that piece. Reading, seeking, progress checks and
 * connectionDidClose go through onReadQueue, so they cannot overlap a readEvent. A derived
 * response changes what is sent by overriding processReadBuffer.
 */
#include "httpserver/responses/HTTPAsyncFileResponse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "httpserver/responses/HTTPOpenFileCache.h"
#include "httpserver/responses/HTTPResponseLog.h"
#include "ns/PathUtils.h"

namespace {

constexpr const char* kFileName = "HTTPAsyncFileResponse";

// When the bytes kept back already fill the pending request, a read still takes this much so
// that the response makes progress.
constexpr std::size_t kMinimumRead = 4096;

}  // namespace

std::optional<HTTPAsyncFileResponse::OpenedFile> HTTPAsyncFileResponse::openFileAtPath(const std::string& filePath) {
  if (filePath.empty()) {
    HTTP_RESPONSE_LOG_WARN("%@: Init failed - Nil filePath", kFileName);
    return std::nullopt;
  }
  // The path stays as given; the file opened is its links' target, which must be a regular file.
  struct stat attributes {};
  const int fd = HTTPOpenFileCache::openRegularFile(ns::path::resolvingSymlinksInPath(filePath), attributes);
  if (fd == -1) {
    HTTP_RESPONSE_LOG_WARN("%@: Init failed - Unable to open file. filePath: %@", kFileName, filePath);
    return std::nullopt;
  }
  // The length is fixed here from the opened descriptor; isDone and readEvent measure against it
  // even if the file grows later.
  return OpenedFile{fd, static_cast<std::uint64_t>(attributes.st_size)};
}

std::shared_ptr<HTTPAsyncFileResponse> HTTPAsyncFileResponse::create(
    const std::string& filePath, const std::shared_ptr<HTTPResponseOwner>& connection) {
  auto file = openFileAtPath(filePath);
  if (!file) return nullptr;
  return std::make_shared<HTTPAsyncFileResponse>(Passkey{}, filePath, *file, connection);
}

HTTPAsyncFileResponse::HTTPAsyncFileResponse(Passkey, std::string filePath, OpenedFile file,
                                             std::weak_ptr<HTTPResponseOwner> connection)
    : filePath_(std::move(filePath)),
      fileLength_(file.length),
      readQueue_(dispatch::Queue::serial("HTTPAsyncFileResponse")),
      connection_(std::move(connection)),
      fileFD_(file.fd) {}

HTTPAsyncFileResponse::~HTTPAsyncFileResponse() {
  // May run on the read queue, when a read event held the last reference.
  if (!closed_) closeFile();
}

template <class F>
auto HTTPAsyncFileResponse::onReadQueue(F&& fn) {
  using R = std::invoke_result_t<F&>;
  // A synchronous call from a serial queue onto itself would deadlock, so code already on the read
  // queue, such as a connection calling back while it is being notified, runs fn directly.
  if (readQueue_.isCurrent()) return fn();
  if constexpr (std::is_void_v<R>) {
    readQueue_.sync(std::function<void()>(fn));
  } else {
    return readQueue_.sync(fn);
  }
}

void HTTPAsyncFileResponse::abort() {
  if (aborted_) return;
  if (auto connection = connection_.lock()) {
    if (auto self = weak_from_this().lock()) connection->responseDidAbort(self);
  }
  aborted_ = true;
}

void HTTPAsyncFileResponse::notifyAvailableData() {
  if (auto connection = connection_.lock()) {
    if (auto self = weak_from_this().lock()) connection->responseHasAvailableData(self);
  }
}

bool HTTPAsyncFileResponse::setupReadSource() {
  int sourceError = 0;
  readSource_ = dispatch::Source::read(fileFD_, readQueue_, &sourceError);
  if (!readSource_) {
    HTTP_RESPONSE_LOG_ERROR("%@: Unable to watch file (%@). filePath: %@", kFileName, std::strerror(sourceError),
                            filePath_);
    // No source exists yet, so closeFile closes the descriptor itself, and closed_ makes later
    // openFileIfNeeded calls return false.
    closeFile();
    abort();
    return false;
  }
  // The handler must not keep the response alive: releasing it cancels the source.
  std::weak_ptr<HTTPAsyncFileResponse> weak = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readSource_.setEventHandler([weak] {
    if (auto self = weak.lock()) self->readEvent();
  });
  // The descriptor is captured by value because this handler may run after the response is gone.
  readSource_.setCancelHandler([fd = fileFD_] { ::close(fd); });
  readSourceSuspended_ = true;  // a new source starts suspended
  return true;
}

bool HTTPAsyncFileResponse::openFileIfNeeded() {
  if (aborted_ || closed_) return false;
  if (readSource_) return true;
  return setupReadSource();
}

std::uint64_t HTTPAsyncFileResponse::offset() {
  return onReadQueue([this] { return fileOffset_; });
}

bool HTTPAsyncFileResponse::isDone() {
  // fileOffset_ counts bytes collected by readDataOfLength, not bytes read from the file, so a
  // last piece still waiting in data_ keeps this false.
  return onReadQueue([this] { return fileOffset_ == fileLength_; });
}

void HTTPAsyncFileResponse::setOffset(std::uint64_t offset) {
  onReadQueue([this, offset] {
    if (!openFileIfNeeded()) return;
    fileOffset_ = offset;
    readOffset_ = offset;
    // readEvent uses read(), which starts at the descriptor's own position, so that has to move
    // together with both offsets.
    if (::lseek(fileFD_, static_cast<off_t>(offset), SEEK_SET) == -1) {
      int error = errno;
      HTTP_RESPONSE_LOG_ERROR("%@[%p]: lseek failed - errno(%i) filePath(%@)", kFileName,
                              static_cast<const void*>(this), error, filePath_);
      abort();
    }
  });
}

ns::Data HTTPAsyncFileResponse::readDataOfLength(std::size_t length) {
  return onReadQueue([this, length]() -> ns::Data {
    // A waiting piece goes out whole, whatever length is asked now. For example, a first call for
    // 4096 returns empty data, the event moves readOffset_ to 4096, and the second call returns
    // those bytes and moves fileOffset_ to 4096.
    if (data_) {
      ns::Data result = std::move(*data_);
      data_.reset();
      fileOffset_ += result.length();
      return result;
    }
    if (length == 0 || !openFileIfNeeded()) return {};
    readRequestLength_ = length;
    resumeReadSource();
    return {};
  });
}

void HTTPAsyncFileResponse::connectionDidClose() {
  onReadQueue([this] {
    connection_.reset();
    if (!closed_) closeFile();
  });
}

bool HTTPAsyncFileResponse::growReadBuffer(std::size_t newSize) {
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[newSize]);
  if (!grown) return false;
  // Only the first readBufferOffset_ bytes hold data; the rest of the new buffer is left
  // uninitialized.
  if (readBufferOffset_ > 0) std::memcpy(grown.get(), readBuffer_.get(), readBufferOffset_);
  readBuffer_ = std::move(grown);
  readBufferSize_ = newSize;
  return true;
}

void HTTPAsyncFileResponse::handOutReadBuffer(std::size_t length) {
  data_ = ns::Data(readBuffer_.get(), length);
  std::size_t rest = readBufferOffset_ - length;
  // The two ranges may overlap, hence memmove: with 10 bytes held and 4 handed out, bytes 4 to 9
  // move to the front.
  if (rest > 0 && length > 0) std::memmove(readBuffer_.get(), readBuffer_.get() + length, rest);
  readBufferOffset_ = rest;
}

void HTTPAsyncFileResponse::readEvent() {
  if (closed_ || aborted_) {
    pauseReadSource();
    return;
  }
  std::uint64_t available = readSource_.data();
  std::uint64_t leftInFile = readOffset_ < fileLength_ ? fileLength_ - readOffset_ : 0;
  // Bytes kept back count towards the request: a request of 32768 with 100 held reads at most
  // 32668 more, while one with 40000 held reads up to kMinimumRead.
  std::uint64_t leftInRequest =
      readRequestLength_ > readBufferOffset_ ? readRequestLength_ - readBufferOffset_ : kMinimumRead;
  if (leftInFile == 0) {
    // Only bytes held back remain (a derived response); hand them out.
    pauseReadSource();
    processReadBuffer();
    return;
  }
  std::size_t amount = static_cast<std::size_t>(std::min({available, leftInFile, leftInRequest}));

  // With 4096 bytes of room and 100 held, reading 4096 more needs a buffer of 4196.
  if (!readBuffer_ || readBufferSize_ - readBufferOffset_ < amount) {
    if (!growReadBuffer(readBufferOffset_ + amount)) {
      HTTP_RESPONSE_LOG_ERROR("%@[%p]: Unable to allocate buffer", kFileName, static_cast<const void*>(this));
      pauseReadSource();
      abort();
      return;
    }
  }

  ssize_t result = ::read(fileFD_, readBuffer_.get() + readBufferOffset_, amount);
  if (result < 0) {
    int error = errno;
    HTTP_RESPONSE_LOG_ERROR("%@: Error(%i) reading file(%@)", kFileName, error, filePath_);
    pauseReadSource();
    abort();
    return;
  }
  // leftInFile was above zero, so the file is now shorter than the length told at opening; the
  // rest can never arrive.
  if (result == 0) {
    HTTP_RESPONSE_LOG_ERROR("%@: Read EOF on file(%@)", kFileName, filePath_);
    pauseReadSource();
    abort();
    return;
  }
  readOffset_ += static_cast<std::uint64_t>(result);
  readBufferOffset_ += static_cast<std::size_t>(result);
  // Suspended before processReadBuffer, because an override may resume the source to read on, and
  // a later pause would undo that.
  pauseReadSource();
  processReadBuffer();
}

void HTTPAsyncFileResponse::processReadBuffer() {
  handOutReadBuffer(readBufferOffset_);
  notifyAvailableData();
}

void HTTPAsyncFileResponse::pauseReadSource() {
  // Dispatch sources count suspensions and must not be resumed more often than suspended; the flag
  // keeps the two calls paired.
  if (!readSourceSuspended_) {
    readSourceSuspended_ = true;
    readSource_.suspend();
  }
}

void HTTPAsyncFileResponse::resumeReadSource() {
  if (readSourceSuspended_) {
    readSourceSuspended_ = false;
    readSource_.resume();
  }
}

void HTTPAsyncFileResponse::closeFile() {
  closed_ = true;
  // The source's cancel handler closes the descriptor once it has one.
  if (!readSource_) {
    ::close(fileFD_);
    return;
  }
  // A suspended source does not run its cancel handler, so it is resumed to let the descriptor
  // close. Cancelling comes first so that the resume does not start another read.
  readSource_.cancel();
  if (readSourceSuspended_) {
    readSourceSuspended_ = false;
    readSource_.resume();
  }
}
