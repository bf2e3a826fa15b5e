#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Queue.h"
#include "dispatch/Source.h"
#include "httpserver/http/HTTPResponse.h"
#include "httpserver/http/HTTPResponseOwner.h"

// A file read asynchronously: readDataOfLength hands out what has been read and otherwise
// starts a read on the serial queue "HTTPAsyncFileResponse" (a read source on the file, which
// is always ready for a regular file) and returns empty data; the connection is told
// responseHasAvailableData when the bytes are there. At most one read is outstanding and at
// most one piece of data waits to be handed out.
//
// Threads: every operation may be called from the connection's queue; the read state is
// touched only on the read queue (operations enter it synchronously, which waits at most for
// one read in progress). The path is used as given (symbolic links are not resolved). The
// file is opened at creation, so that the length told and the bytes read are those of one
// file whatever another program puts at the path later, and closed by connectionDidClose or
// when the response is released.
class HTTPAsyncFileResponse : public HTTPResponse {
protected:
  struct Passkey {};

public:
  // A file opened for reading and the length its descriptor told.
  struct OpenedFile {
    int fd;
    std::uint64_t length;
  };

  // Nullptr (with a warning) when the path is empty or its links lead to no regular file that
  // can be opened.
  static std::shared_ptr<HTTPAsyncFileResponse> create(const std::string& filePath,
                                                       const std::shared_ptr<HTTPResponseOwner>& connection);
  // Takes over the file's descriptor.
  HTTPAsyncFileResponse(Passkey, std::string filePath, OpenedFile file, std::weak_ptr<HTTPResponseOwner> connection);
  ~HTTPAsyncFileResponse() override;

  std::uint64_t contentLength() override { return fileLength_; }
  std::uint64_t offset() override;
  void setOffset(std::uint64_t offset) override;
  ns::Data readDataOfLength(std::size_t length) override;
  bool isDone() override;
  void connectionDidClose() override;

  const std::string& filePath() const { return filePath_; }
  // Tells the connection that the response cannot go on; nothing more is read after it.
  void abort();

protected:
  // The file opened, or nullopt after logging why the response cannot be made.
  static std::optional<OpenedFile> openFileAtPath(const std::string& filePath);

  // Called on the read queue after each read with the bytes held in the read buffer. This
  // class hands all of them out; a derived response may transform them and keep some back.
  virtual void processReadBuffer();

  // Read-queue helpers for derived responses.
  // Grows the read buffer to hold newSize bytes, keeping the bytes held; false on failure.
  [[nodiscard]] bool growReadBuffer(std::size_t newSize);
  // Hands out `length` held bytes from the start of the buffer and keeps the rest there.
  void handOutReadBuffer(std::size_t length);
  void notifyAvailableData();
  void resumeReadSource();

  const std::string filePath_;
  const std::uint64_t fileLength_;

  // Read queue state.
  std::uint64_t fileOffset_ = 0;
  std::uint64_t readOffset_ = 0;
  bool aborted_ = false;
  std::optional<ns::Data> data_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  std::size_t readBufferSize_ = 0;
  std::size_t readBufferOffset_ = 0;
  std::size_t readRequestLength_ = 0;

  dispatch::Queue readQueue_;

private:
  bool setupReadSource();
  bool openFileIfNeeded();
  void readEvent();
  void pauseReadSource();
  void closeFile();
  template <class F>
  auto onReadQueue(F&& fn);

  std::weak_ptr<HTTPResponseOwner> connection_;
  int fileFD_;
  bool closed_ = false;  // the descriptor was closed (with the read source, once there is one)
  dispatch::Source readSource_;
  bool readSourceSuspended_ = false;
};
