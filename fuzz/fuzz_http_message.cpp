// Feeds a request head to cf::HTTPMessage in random splits. The first two bytes seed the split
// lengths; the rest is the head. Whatever the split, the outcome must be the same as feeding it
// whole, a message made empty again must parse it as a fresh one does, and an accepted head must
// survive serialization and a second parse unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/HTTPMessage.h"

namespace {

struct Outcome {
  bool accepted;
  cf::HTTPMessage message;
};

Outcome parseWhole(std::string_view bytes) {
  cf::HTTPMessage message = cf::HTTPMessage::createEmptyRequest();
  bool ok = message.appendBytes(bytes);
  return {ok, std::move(message)};
}

void check(bool condition) {
  if (!condition) std::abort();
}

void checkSameAs(const Outcome& whole, bool accepted, const cf::HTTPMessage& message) {
  check(accepted == whole.accepted);
  check(message.parseError() == whole.message.parseError());
  check(message.isHeaderComplete() == whole.message.isHeaderComplete());
  check(message.method() == whole.message.method());
  check(message.requestTarget() == whole.message.requestTarget());
  check(message.allHeaderFields() == whole.message.allHeaderFields());
  check(message.body() == whole.message.body());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint32_t seed = (uint32_t(data[0]) << 8) | data[1];
  std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

  Outcome whole = parseWhole(bytes);

  cf::HTTPMessage split = cf::HTTPMessage::createEmptyRequest();
  bool ok = true;
  std::size_t at = 0;
  while (at < bytes.size() && ok) {
    seed = seed * 1103515245u + 12345u;
    std::size_t piece = 1 + (seed >> 16) % 97;
    // Every few pieces, cut at the next LF instead, as the connection feeds lines.
    if ((seed & 3) == 0) {
      std::size_t lf = bytes.find('\n', at);
      if (lf != std::string_view::npos) piece = lf + 1 - at;
    }
    ok = split.appendBytes(bytes.substr(at, piece));
    at += piece;
  }

  checkSameAs(whole, ok, split);

  // Made empty again for the next head, as a connection does, it parses that like a fresh one.
  split.resetToEmptyRequest();
  checkSameAs(whole, split.appendBytes(bytes), split);
  check(split.version() == whole.message.version());
  check(split.methodText() == whole.message.method().value_or(""));
  check(split.versionText() == whole.message.version().value_or(""));

  if (whole.accepted && whole.message.isHeaderComplete()) {
    check(whole.message.requestURL().has_value());
    std::string wire = whole.message.serializedMessage();
    // Serializing adds CR and a space after the colon, so a line at the limit may grow by two.
    cf::HTTPMessage::Limits roomier;
    roomier.maxLineLength += 2;
    cf::HTTPMessage again = cf::HTTPMessage::createEmptyRequest(roomier);
    check(again.appendBytes(wire));
    check(again.isHeaderComplete());
    check(again.method() == whole.message.method());
    check(again.requestTarget() == whole.message.requestTarget());
    check(again.version() == whole.message.version());
    check(again.allHeaderFields() == whole.message.allHeaderFields());
    check(again.body() == whole.message.body());
    for (const auto& [name, value] : whole.message.allHeaderFields()) {
      check(again.headerField(name) == value);
      check(again.headerFieldValue(name) && *again.headerFieldValue(name) == value);
    }
  }
  return 0;
}
