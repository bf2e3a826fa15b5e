/*
 * Collects small helpers for application and screen values, session identifiers, digests and text
 * handling. Several just pass on to VVANUtils, while the raw digests come straight from the sec
 * functions. The SHA-1 helpers run as a chain from text to bytes to digest to hexadecimal text.
 * The byte-limited cut is what the records rely on to keep keys, labels and values within their
 * limits.
 */
#include "analytics/VVANUtil.h"

#include "analytics/VVANUtils.h"
#include "analytics/VVStatApp.h"
#include "ns/Date.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "ns/TimeZone.h"
#include "sec/Digest.h"
#include "sec/Random.h"
#include "ui/Screen.h"

// A version set on the shared application object wins; an unset or empty one falls back to the
// bundle's.
std::string VVANUtil::appVersionString() {
  auto version = VVStatApp::sharedInstance().appVersion();
  if (version && !version->empty()) return *version;
  return VVANProtocolData::appBundleVersionString();
}

std::int32_t VVANUtil::timezone() {
  return static_cast<std::int32_t>(ns::TimeZone::systemTimeZone()->secondsFromGMT() / 3600);
}

std::int32_t VVANUtil::resolutionWidth() {
  auto screen = ui::Screen::mainScreen();
  // Bounds are in points, so 375 points at scale 2 are 750 pixels. The cast comes after the
  // multiplication, so only a fraction of a pixel is lost.
  return static_cast<std::int32_t>(screen->bounds().size.width * screen->scale());
}

std::int32_t VVANUtil::resolutionHeight() {
  auto screen = ui::Screen::mainScreen();
  return static_cast<std::int32_t>(screen->bounds().size.height * screen->scale());
}

std::string VVANUtil::sessionId() {
  std::uint32_t random[2] = {0, 0};
  // Fails only on a kernel without the generator: the time and the application still vary it.
  (void)sec::randomCopyBytes(sizeof random, random);
  // The clock, the application and 64 random bits are hashed together, so each call gives a new
  // identifier, even for the same application within one clock tick.
  const std::string text = ns::format("%f%@%u%u", ns::Date::now().timeIntervalSince1970(),
                                      VVStatApp::sharedInstance().appid(), random[0], random[1]);
  return VVANUtils::md5Value(text);
}

std::string VVANUtil::md5(std::string_view text) { return VVANUtils::md5Value(text); }

// Gives the 16 raw bytes of the digest, where md5 gives them as hexadecimal text.
ns::Data VVANUtil::md5BytesWithString(std::string_view text) {
  const auto digest = sec::md5(text);
  return ns::Data(digest.data(), digest.size());
}

ns::Data VVANUtil::md5DataWithData(const ns::Data& bytes) {
  const auto digest = sec::md5(bytes.bytes(), bytes.length());
  return ns::Data(digest.data(), digest.size());
}

std::string VVANUtil::bytesToHexString(const void* bytes, std::int64_t length) {
  // The length is signed, so zero and negative values are caught here before they could turn into
  // a huge unsigned size.
  if (!bytes || length < 1) return {};
  static const char* hex = "0123456789abcdef";
  // Read as unsigned, since a negative byte would index before the digit table. The byte 175
  // splits into 10 and 15 and gives "af".
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (std::int64_t i = 0; i < length; ++i) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

std::string VVANUtil::sha1WithData(const ns::Data& bytes) {
  const auto digest = sec::digest(sec::DigestAlgorithm::SHA1, bytes.bytes(), bytes.length());
  // The 20 digest bytes become 40 lower-case digits, whereas the MD5 texts are upper-case.
  return bytesToHexString(digest.data(), static_cast<std::int64_t>(digest.size()));
}

std::string VVANUtil::sha1WithString(std::string_view text) { return sha1WithData(ns::Data::fromString(text)); }

std::string VVANUtil::urlEncode(std::string_view text) { return VVANUtils::urlEncode(text); }

std::optional<std::string> VVANUtil::JSONFragment(const ns::Value& value) { return VVANUtils::JSONFragment(value); }

std::optional<ns::Value> VVANUtil::JSONValue(std::optional<std::string_view> text) {
  return VVANUtils::JSONValue(text);
}

std::string VVANUtil::getString(std::string_view text, std::int64_t bytesLength) {
  // A negative limit counts as zero and gives the empty text.
  if (bytesLength < 0) bytesLength = 0;
  const auto n = static_cast<std::size_t>(bytesLength);
  if (text.size() <= n) return std::string(text);
  // Back from the cut over the continuation bytes of the character that does not fit.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // Cutting "aé", three bytes, to 2 would split the é: the byte at 2 is a continuation, so the end
  // moves back to 1 and "a" remains. The result can be shorter than the limit but does not end in
  // half a character.
  return std::string(text.substr(0, end));
}

bool VVANUtil::isEmptyString(const ns::Value& value) {
  if (value.isNull()) return true;
  const std::string* text = value.getString();
  // Text made only of white space counts as empty. A value of another kind, such as a number, does
  // not.
  return text && ns::trimWhitespaceAndNewlines(*text).empty();
}
