/*
 * Converts between bytes and Base64 text, opens URLs through the shared application and builds and
 * reads the presence query. The two free Base64 functions do the bit work, and the class methods
 * wrap them for data and text. Decoding relies on a lookup table computed at compile time from the
 * encoding alphabet, so the two directions can't drift apart. No mutable state is kept between
 * calls.
 */
#include "pal/PalOpenApiUtility.h"

#include <array>
#include <cstdint>

#include "ns/Format.h"
#include "ns/StringUtils.h"
#include "pal/PalServiceAddresses.h"
#include "ui/Application.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte: 0-63 for the alphabet, 0 for "=", -1 for everything skipped.
constexpr std::array<std::int8_t, 256> decodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // The byte is made unsigned before it serves as an index, as plain char may be signed.
  for (int i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  table['='] = 0;
  return table;
}

constexpr auto kDecode = decodeTable();

}  // namespace

std::string PalOpenApiBase64Encode(const void* bytes, std::size_t length) {
  const auto* in = static_cast<const std::uint8_t*>(bytes);
  std::string out;
  // Rounds up to whole groups of three: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const std::uint32_t group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (const std::size_t rest = length - i; rest > 0) {
    // One or two bytes are left; the missing ones count as zero bits. "M" gives 19 and 16, so
    // "TQ=="; "Ma" gives "TWE=".
    const std::uint32_t group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out += kAlphabet[group >> 18];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<ns::Data> PalOpenApiBase64Decode(const char* text, std::size_t length) {
  std::vector<std::uint8_t> counted;
  counted.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // Keeps the character itself and not its value, because "=" and "A" both decode to 0 and the
    // padding test below must tell them apart.
    if (kDecode[static_cast<std::uint8_t>(text[i])] >= 0) counted.push_back(static_cast<std::uint8_t>(text[i]));
  }
  if (counted.empty() || counted.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(counted.size() / 4 * 3);
  for (std::size_t i = 0; i < counted.size(); i += 4) {
    std::uint32_t group = 0;
    // "TWE=" gathers 19, 22, 4, 0 into 0x4D6100; the padding step then drops the final zero byte
    // and leaves "Ma".
    for (std::size_t j = 0; j < 4; ++j) group = (group << 6) | static_cast<std::uint32_t>(kDecode[counted[i + j]]);
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }
  const std::size_t last = counted.size() - 4;
  // The third place is tested first, since a group ending in "==" also has "=" in the fourth. At
  // least one group was decoded, so there are always three bytes to cut from.
  if (counted[last + 2] == '=') {
    out.resize(out.size() - 2);
  } else if (counted[last + 3] == '=') {
    out.resize(out.size() - 1);
  }
  return ns::Data(std::move(out));
}

bool PalOpenApiUtility::canOpenURL(const std::optional<ns::URL>& url) {
  return url && ui::Application::sharedApplication()->canOpenURL(*url);
}

bool PalOpenApiUtility::openURL(const ns::URL& url) {
  std::string text = url.absoluteString();
  text += ns::format(text.find('?') != std::string::npos ? "&%@=%@" : "?%@=%@", PalOpenApiSDKVersionKey,
                     PalOpenApiSDKVersion);
  auto versioned = ns::URL::URLWithString(text);
  return versioned && ui::Application::sharedApplication()->openURL(*versioned);
}

std::string PalOpenApiUtility::base64EncodedStringWithData(const ns::Data& data) {
  return PalOpenApiBase64Encode(data.bytes(), data.length());
}

std::string PalOpenApiUtility::base64EncodedStringWithUTF8String(std::string_view text) {
  return PalOpenApiBase64Encode(text.data(), text.size());
}

std::optional<ns::Data> PalOpenApiUtility::dataWithBase64EncodedString(std::string_view text) {
  return PalOpenApiBase64Decode(text.data(), text.size());
}

std::optional<std::string> PalOpenApiUtility::UTF8StringWithBase64String(std::string_view text) {
  auto data = dataWithBase64EncodedString(text);
  if (!data || !ns::isValidUTF8(data->view())) return std::nullopt;
  return data->toString();
}

std::string PalOpenApiUtility::urlStringWithPalUinsArray(const std::vector<std::string>& uins) {
  std::string url = PalServiceAddress(PalService::Presence) + "/getonline?Type=1&";
  // Each number is followed by ":", the last one too: "1" and "2" give "1:2:".
  for (const auto& uin : uins) url += uin + ":";
  return url;
}

ns::Dictionary PalOpenApiUtility::dictionaryWithReturnString(const std::optional<std::string>& reply,
                                                             const std::vector<std::string>& uins) {
  ns::Dictionary online;
  if (!reply) return online;
  const auto pieces = ns::componentsSeparatedByString(*reply, ";");
  if (pieces.size() < 2) return online;
  // The last piece follows the last ";" and answers no one.
  for (std::size_t i = 0; i + 1 < pieces.size() && i < uins.size(); ++i) {
    // Shorter pieces are skipped before the prefix is cut, so the cut starts within the piece. A
    // skipped piece still uses up its number, which keeps later answers aligned.
    if (ns::utf16Length(pieces[i]) < 10) continue;
    const std::string state = ns::substringFromIndex(pieces[i], 10);
    // For the numbers "100" and "200", "aaaaaaaaaa1;aaaaaaaaaa0;" gives "YES" and "NO". A piece of
    // just ten characters leaves an empty state and sets nothing.
    if (state == "0") {
      online.set(uins[i], "NO");
    } else if (state == "1") {
      online.set(uins[i], "YES");
    }
  }
  return online;
}
