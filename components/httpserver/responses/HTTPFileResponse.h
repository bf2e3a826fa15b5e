#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/http/HTTPResponse.h"
#include "httpserver/http/HTTPResponseOwner.h"
#include "httpserver/responses/HTTPOpenFileCache.h"

// A file sent whole or by byte ranges, read synchronously on the connection's queue. The
// path's symbolic links are resolved at creation; the file is opened at creation (create) or
// on first use (createResolved) and closed when the response is released. Only a regular file
// is served: a directory, FIFO, socket or device is taken as a file that cannot be opened. A read error, or a
// file that ends before the length told, aborts the response (the connection disconnects
// after what it had written).
//
// Used only on the connection's queue; no internal locking.
class HTTPFileResponse : public HTTPResponse {
  struct Passkey {};

public:
  // Opens the file: its length and bytes are those of the file the path named then.
  // Nullptr (with a warning) when the path is empty or names no regular file that can be opened.
  static std::shared_ptr<HTTPFileResponse> create(const std::string& filePath,
                                                  const std::shared_ptr<HTTPResponseOwner>& connection);
  // For a caller that has already resolved the path's links and read the file's size.
  static std::shared_ptr<HTTPFileResponse> createResolved(std::string resolvedPath, std::uint64_t fileLength,
                                                          const std::shared_ptr<HTTPResponseOwner>& connection);
  // The same with the file's identity as the caller knows it (perhaps out of date): the file
  // is then taken from the process's cache of open files, and the length served is the one
  // its descriptor has when the response is first asked for it.
  static std::shared_ptr<HTTPFileResponse> createResolved(std::string resolvedPath,
                                                          const HTTPOpenFileCache::Identity& identity,
                                                          const std::shared_ptr<HTTPResponseOwner>& connection);
  HTTPFileResponse(Passkey, std::string filePath, std::uint64_t fileLength,
                   std::weak_ptr<HTTPResponseOwner> connection);
  ~HTTPFileResponse() override;

  // Makes this the response createResolved would make for the same connection, in place,
  // after letting go of the file it had: a connection that serves file after file keeps one
  // response instead of making and freeing one each time. Only for a response that nothing
  // else holds any more.
  void resetToResolved(std::string resolvedPath, const HTTPOpenFileCache::Identity& identity);
  // Lets go of the open file, as releasing the response would; only while nothing else
  // holds the response (a file region in flight reads its descriptor).
  void closeFile();

  std::uint64_t contentLength() override;
  std::uint64_t offset() override { return fileOffset_; }
  void setOffset(std::uint64_t offset) override;
  // Both read the file at the response's position; final so that the two cannot disagree.
  ns::Data readDataOfLength(std::size_t length) final;
  std::size_t readDataOfLengthInto(std::size_t length, std::uint8_t* into) final;
  std::optional<HTTPFileRegion> readFileRegionOfLength(std::size_t length) override;
  // Reported as a read that met the end of the file.
  void fileRegionEndedEarly() override;
  bool isDone() override { return fileOffset_ == fileLength_; }

  const std::string& filePath() const { return filePath_; }
  // Tells the connection that the response cannot go on; nothing more is read after it.
  void abort();

private:
  bool openFile();
  bool openFileIfNeeded();
  // How much of `length` is left to read from the position; 0 also when the file is unusable.
  std::size_t readableLength(std::size_t length);
  std::size_t readAt(std::uint8_t* into, std::size_t amount);

  std::weak_ptr<HTTPResponseOwner> connection_;
  std::string filePath_;
  std::uint64_t fileLength_;
  std::uint64_t fileOffset_ = 0;
  bool aborted_ = false;
  int fileFD_ = -1;
  std::optional<HTTPOpenFileCache::Identity> identity_;
  bool lengthFromFile_ = false;                          // fileLength_ is what the open descriptor told
  bool openedAtCreation_ = false;                        // never opened again by path once let go
  std::shared_ptr<HTTPOpenFileCache::File> cachedFile_;  // owns fileFD_ when set
};
