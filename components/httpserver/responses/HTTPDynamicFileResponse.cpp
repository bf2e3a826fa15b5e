#include "httpserver/responses/HTTPDynamicFileResponse.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "httpserver/responses/HTTPResponseLog.h"
#include "ns/StringUtils.h"

namespace {

constexpr const char* kHTTPDynamicFileResponseFileName = "HTTPDynamicFileResponse";

// Room a replacement adds to the buffer at least, so that a run of small growths does not
// reallocate at every token.
constexpr std::size_t kMinimumGrowth = 256;

}  // namespace

std::shared_ptr<HTTPDynamicFileResponse> HTTPDynamicFileResponse::create(
    const std::string& filePath, const std::shared_ptr<HTTPResponseOwner>& connection, const std::string& separator,
    ns::Dictionary replacementDictionary) {
  auto file = openFileAtPath(filePath);
  if (!file) return nullptr;
  return std::make_shared<HTTPDynamicFileResponse>(Passkey{}, filePath, *file, connection, separator,
                                                   std::move(replacementDictionary));
}

HTTPDynamicFileResponse::HTTPDynamicFileResponse(Passkey key, std::string filePath, OpenedFile file,
                                                 std::weak_ptr<HTTPResponseOwner> connection, std::string separator,
                                                 ns::Dictionary replacementDictionary)
    : HTTPAsyncFileResponse(key, std::move(filePath), file, std::move(connection)),
      separator_(std::move(separator)),
      replacementDict_(std::move(replacementDictionary)) {}

bool HTTPDynamicFileResponse::isDone() {
  auto done = [this] { return readOffset_ == fileLength_ && readBufferOffset_ == 0 && !data_; };
  if (readQueue_.isCurrent()) return done();
  return readQueue_.sync(done);
}

void HTTPDynamicFileResponse::processReadBuffer() {
  const std::size_t s = separator_.size();
  const bool wholeFileRead = readOffset_ == fileLength_;
  if (s == 0) {
    handOutReadBuffer(readBufferOffset_);
    notifyAvailableData();
    return;
  }
  const auto* sep = reinterpret_cast<const std::uint8_t*>(separator_.data());

  // Positions at which a whole separator fits: [0, b - s].
  auto stopOffset = [&] { return readBufferOffset_ >= s ? readBufferOffset_ - s + 1 : 0; };

  std::size_t pos = 0;
  std::size_t stop = stopOffset();
  std::optional<std::size_t> tokenStart;
  while (pos < stop) {
    if (std::memcmp(readBuffer_.get() + pos, sep, s) != 0) {
      ++pos;
      continue;
    }
    if (!tokenStart) {
      tokenStart = pos;
      pos += s;
      continue;
    }
    const std::size_t p1 = *tokenStart;
    const std::size_t p2 = pos;
    tokenStart.reset();
    std::string_view key(reinterpret_cast<const char*>(readBuffer_.get()) + p1 + s, p2 - p1 - s);
    const ns::Value* value = ns::isValidUTF8(key) ? replacementDict_.find(key) : nullptr;
    if (!value) {
      pos = p2 + s;
      continue;
    }
    const std::string replacement = value->description();
    const std::size_t tokenLength = p2 - p1 + s;
    const std::size_t after = p1 + tokenLength;
    const std::size_t tail = readBufferOffset_ - after;
    if (replacement.size() > tokenLength) {
      const std::size_t grow = replacement.size() - tokenLength;
      if (grow > readBufferSize_ - readBufferOffset_) {
        if (!growReadBuffer(readBufferSize_ + std::max(grow, kMinimumGrowth))) {
          HTTP_RESPONSE_LOG_ERROR("%@[%p]: Unable to allocate buffer", kHTTPDynamicFileResponseFileName,
                                  static_cast<const void*>(this));
          abort();
          return;
        }
      }
    }
    std::uint8_t* buffer = readBuffer_.get();
    if (replacement.size() != tokenLength && tail > 0) {
      std::memmove(buffer + p1 + replacement.size(), buffer + after, tail);
    }
    std::memcpy(buffer + p1, replacement.data(), replacement.size());
    readBufferOffset_ = p1 + replacement.size() + tail;
    pos = p1 + replacement.size();
    stop = stopOffset();
  }

  std::size_t handOut;
  if (wholeFileRead) {
    handOut = readBufferOffset_;
  } else if (tokenStart) {
    // Everything from the unpaired separator on may still be a token, unless it is already
    // longer than any token can be: then only a separator straddling the end is kept.
    const std::size_t limit = std::max(kMaxTokenLength, readRequestLength_);
    handOut = readBufferOffset_ - *tokenStart >= limit ? stopOffset() : *tokenStart;
  } else {
    // The last s - 1 bytes may be the start of a separator.
    handOut = stopOffset();
  }

  if (handOut == 0 && !wholeFileRead) {
    // Nothing can go out yet: read on instead of announcing empty data.
    resumeReadSource();
    return;
  }
  handOutReadBuffer(handOut);
  notifyAvailableData();
}
