/*
 * Builds and probes custom-scheme URLs, converts property lists and Base64 text to and from bytes,
 * and works out which SDK version Kite supports. The functions hold no state, so they need no call
 * order. Failures travel as nullopt: a null URL makes canOpen and launchApp answer false, and
 * absent pasteboard bytes pass through propertyListFromData unread. The Base64 members wrap the
 * two free functions at the end and turn their empty results into nullopt.
 */
#include "kite/KiteApiUtil.h"

#include <array>
#include <exception>

#include "ns/PropertyList.h"
#include "ns/StringUtils.h"
#include "ui/Application.h"
#include "ui/Device.h"
#include "ui/Pasteboard.h"
#include "ui/Screen.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by ASCII only: every other byte counts as 0 without a table look-up.
constexpr std::array<std::uint8_t, 128> kDecodeTable = [] {
  // The braces zero the table, so an ASCII character outside the alphabet decodes like 'A'.
  // Filling it from kAlphabet at compile time keeps encoder and decoder in step.
  std::array<std::uint8_t, 128> table{};
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}();

std::uint8_t sextet(char c) {
  // char may be signed; without this cast a byte of 128 or more could become a negative index.
  const auto byte = static_cast<unsigned char>(c);
  return byte < kDecodeTable.size() ? kDecodeTable[byte] : 0;
}

bool canOpen(const std::string& text) {
  auto url = ns::URL::URLWithString(text);
  return url && ui::Application::sharedApplication()->canOpenURL(*url);
}

}  // namespace

// The threshold lies just under 7.0, so 7.0 passes without depending on an exact floating-point
// comparison, while 6.1 fails.
bool KiteApiUtil::isiOS7plus() { return ns::doubleValue(ui::Device::currentDevice()->systemVersion()) > 6.9; }

bool KiteApiUtil::is2xScreen() { return ui::Screen::mainScreen()->scale() == 2.0; }

std::optional<ns::Value> KiteApiUtil::propertyListFromData(const std::optional<ns::Data>& data) {
  if (!data) return std::nullopt;
  return ns::PropertyList::read(*data);
}

std::optional<ns::Data> KiteApiUtil::dataFromPropertyList(const ns::Value& propertyList) {
  return ns::PropertyList::write(propertyList, ns::PropertyList::BinaryFormat_v1_0);
}

std::optional<ns::URL> KiteApiUtil::getKiteUrl(const std::string& appID, std::uint64_t flag) {
  return getKiteUrl(appID, flag, std::string());
}

std::optional<ns::URL> KiteApiUtil::getKiteUrl(const std::string& appID, std::uint64_t flag,
                                               const std::string& extraUrl) {
  std::string text = "kite://app/" + appID + "/" + extraUrl;
  if (flag != 0) {
    // The search covers the whole text, so a query inside extraUrl counts: "a?b=1" with flag 5
    // ends in "a?b=1&supportcontentfromkt=5", while plain "a" ends in "a?supportcontentfromkt=5".
    text += text.find('?') == std::string::npos ? '?' : '&';
    // Written as the signed number it travels as.
    text += "supportcontentfromkt=" + std::to_string(static_cast<std::int64_t>(flag));
  }
  return ns::URL::URLWithString(text);
}

std::optional<ns::URL> KiteApiUtil::getAppUrl(const std::string& scheme) {
  return ns::URL::URLWithString(scheme + "://");
}

bool KiteApiUtil::isAppOpenUrl(const ns::URL& url, const std::string& appID) {
  return ns::hasPrefix(url.absoluteString(), appID + "://");
}

bool KiteApiUtil::isAppInstalledWithCatchException(const std::string& scheme) {
  try {
    // Only exceptions derived from std::exception become false; anything else thrown still reaches
    // the caller.
    return isAppInstalledWithoutCatchException(scheme);
  } catch (const std::exception&) {
    return false;
  }
}

bool KiteApiUtil::isAppInstalledWithoutCatchException(const std::string& scheme) { return canOpen(scheme + "://"); }

bool KiteApiUtil::launchApp(const std::string& scheme) {
  auto url = getAppUrl(scheme);
  return url && ui::Application::sharedApplication()->openURL(*url);
}

std::optional<ns::URL> KiteApiUtil::getAppUrlWithPlatformId(const std::string& scheme) {
  return getAppUrlWithPlatformId(scheme, std::string());
}

std::optional<ns::URL> KiteApiUtil::getAppUrlWithPlatformId(const std::string& scheme, const std::string& otherArgs) {
  std::string text = scheme + "://platformId=kite";
  if (!otherArgs.empty()) text += "/" + otherArgs;
  return ns::URL::URLWithString(text);
}

bool KiteApiUtil::isKTAppSupportApi() { return canOpen("kite://"); }

std::optional<std::string> KiteApiUtil::_internal_getSDKVersion() {
  auto pasteboard = ui::Pasteboard::pasteboardWithName("kite_sdk_infomation", false);
  if (!pasteboard) return std::nullopt;
  // A dictionary holding a version text: a few dozen bytes.
  constexpr std::uint64_t kSDKInformationMaxLength = 4096;
  auto list = propertyListFromData(pasteboard->dataForPasteboardType("content", kSDKInformationMaxLength));
  if (!list) return std::nullopt;
  // The pointer leads into the local list, so the text is copied into the result before the list
  // is destroyed.
  const std::string* version = (*list)["version"].getString();
  if (!version) return std::nullopt;
  return *version;
}

std::string KiteApiUtil::getSDKVersion() {
  if (auto version = _internal_getSDKVersion()) return *version;
  return isKTAppSupportApi() ? "1.0" : "";
}

std::optional<std::string> KiteApiUtil::EncodeBase64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The span only views the text's bytes, so text must outlive the call, which it does here.
  return KiteApiUtilBase64Encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::optional<std::string> KiteApiUtil::NsDataEncodeBase64(const ns::Data& data) {
  if (data.empty()) return std::nullopt;
  return KiteApiUtilBase64Encode(data.span());
}

std::optional<ns::Data> KiteApiUtil::DecodeWithBase64(const std::string& text) {
  if (text.empty()) return std::nullopt;
  ns::Data bytes = KiteApiUtilBase64Decode(text);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> KiteApiUtil::DecodeBase64(const std::string& text) {
  auto bytes = DecodeWithBase64(text);
  // The check comes before the conversion, so arbitrary binary data gives nullopt rather than a
  // malformed string.
  if (!bytes || !ns::isValidUTF8(bytes->view())) return std::nullopt;
  return bytes->toString();
}

std::string KiteApiUtilBase64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += kAlphabet[group >> 6 & 63];
    text += kAlphabet[group & 63];
  }
  // One or two bytes may remain, and the missing low bits are zero. "M" (0x4D) gives sextets 19
  // and 16, hence "TQ=="; "Ma" gives "TWE=".
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const std::uint32_t group = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += kAlphabet[group >> 18 & 63];
    text += kAlphabet[group >> 12 & 63];
    text += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
    text += '=';
  }
  return text;
}

ns::Data KiteApiUtilBase64Decode(std::string_view text) {
  // Integer division ignores an incomplete last group, so "abc" has 0 groups and is caught by the
  // check below, where 0 >= 0.
  const std::size_t groups = text.size() / 4;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // A byte count below 1 decodes to nothing.
  if (padding >= groups * 3) return {};
  std::string bytes;
  bytes.resize(groups * 3);
  for (std::size_t g = 0; g < groups; ++g) {
    const char* in = text.data() + g * 4;
    const std::uint32_t group = sextet(in[0]) << 18 | sextet(in[1]) << 12 | sextet(in[2]) << 6 | sextet(in[3]);
    // Each cast keeps the low 8 bits, so the shifts alone pick out the three bytes.
    bytes[g * 3] = static_cast<char>(group >> 16);
    bytes[g * 3 + 1] = static_cast<char>(group >> 8);
    bytes[g * 3 + 2] = static_cast<char>(group);
  }
  // Drops the bytes that padding stood for: "TWE=" fills 3 bytes and keeps 2. The earlier return
  // ensures that this unsigned subtraction cannot wrap.
  bytes.resize(groups * 3 - padding);
  return ns::Data(std::move(bytes));
}
