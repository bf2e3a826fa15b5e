#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "httpserver/responses/HTTPAsyncFileResponse.h"
#include "ns/Value.h"

// A text file sent chunked with its tokens replaced on the fly: a token is a key between two
// separators ("%%NAME%%" with the separator "%%"), and a key found in the replacement
// dictionary is replaced, separators included, by the UTF-8 of its value's description. An
// unknown key, or one that is not UTF-8, is sent unchanged.
//
// A token split across two reads is still replaced: the bytes from an unpaired separator on
// are kept back for the next read. What is kept back is bounded: once an unpaired separator
// has a whole request's worth of bytes (at least kMaxTokenLength) behind it, it cannot start
// a token and is sent as it stands. An empty separator replaces nothing.
class HTTPDynamicFileResponse : public HTTPAsyncFileResponse {
public:
  static constexpr std::size_t kMaxTokenLength = 262144;

  // Nullptr (with a warning) when the path is empty or the file cannot be opened.
  static std::shared_ptr<HTTPDynamicFileResponse> create(const std::string& filePath,
                                                         const std::shared_ptr<HTTPResponseOwner>& connection,
                                                         const std::string& separator,
                                                         ns::Dictionary replacementDictionary);
  HTTPDynamicFileResponse(Passkey, std::string filePath, OpenedFile file, std::weak_ptr<HTTPResponseOwner> connection,
                          std::string separator, ns::Dictionary replacementDictionary);

  // The length is unknown until the end: the body is chunked and byte ranges do not apply.
  std::uint64_t contentLength() override { return 0; }
  void setOffset(std::uint64_t) override {}
  bool isDone() override;
  std::optional<bool> isChunked() override { return true; }

protected:
  void processReadBuffer() override;

private:
  const std::string separator_;
  const ns::Dictionary replacementDict_;
};
