/*
 * Turns UTF-8 text into the bytes of another encoding with ICU converters, found by platform
 * number in a fixed table. UTF-8 and ASCII are answered without a converter. Other text passes
 * through UTF-16, ICU's intermediate form, and a failure in either half gives nullopt instead of
 * partial output.
 */
#include "httpclient/HCStringEncoding.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct KnownEncoding {
  std::uint64_t number;
  const char* converter;
};

// The platform's numbers; the CoreFoundation-only encodings carry its 0x80000000 mark.
constexpr KnownEncoding kKnown[] = {
    {1, "US-ASCII"},          {3, "EUC-JP"},           {4, "UTF-8"},
    {5, "ISO-8859-1"},        {8, "Shift_JIS"},        {9, "ISO-8859-2"},
    {10, "UTF-16"},           {11, "windows-1251"},    {12, "windows-1252"},
    {13, "windows-1253"},     {14, "windows-1254"},    {15, "windows-1250"},
    {21, "ISO-2022-JP"},      {30, "macintosh"},       {0x90000100, "UTF-16BE"},
    {0x94000100, "UTF-16LE"}, {0x8c000100, "UTF-32"},  {0x98000100, "UTF-32BE"},
    {0x9c000100, "UTF-32LE"}, {0x80000632, "GB18030"}, {0x80000421, "GBK"},
    {0x80000930, "GB2312"},   {0x80000A03, "Big5"},    {0x80000940, "EUC-KR"},
    {0x80000A02, "KOI8-R"},
};

// Lets unique_ptr close a converter on every return path.
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

bool isASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

const char* HCStringEncodingConverterName(std::uint64_t encoding) {
  for (const auto& known : kKnown)
    if (known.number == encoding) return known.converter;
  return nullptr;
}

std::optional<std::string> HCEncodeString(std::string_view text, std::uint64_t encoding, bool byteOrderMark) {
  if (encoding == HCUTF8StringEncoding) return std::string(text);
  // ASCII text has the same bytes in UTF-8, so a check replaces the conversion. One byte of 0x80
  // or above refuses the whole text: "é" gives nullopt.
  if (encoding == 1) return isASCII(text) ? std::optional<std::string>(std::string(text)) : std::nullopt;
  const char* name = HCStringEncodingConverterName(encoding);
  if (!name || text.size() > 0x1fffffff) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> utf8(ucnv_open("UTF-8", &status));
  // ICU calls do nothing once the status holds a failure, so one check after both opens is enough.
  std::unique_ptr<UConverter, ConverterCloser> target(ucnv_open(name, &status));
  if (U_FAILURE(status) || !utf8 || !target) return std::nullopt;
  // Text that does not decode, or a character the encoding lacks, is refused rather than
  // replaced.
  ucnv_setToUCallBack(utf8.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // UTF-8 never yields more UTF-16 units than it has bytes: three bytes make one unit, four make a
  // surrogate pair. The extra unit is for the terminator.
  std::vector<UChar> wide(text.size() + 1);
  const std::int32_t units = ucnv_toUChars(utf8.get(), wide.data(), static_cast<std::int32_t>(wide.size()), text.data(),
                                           static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(units) * 4 + 16, '\0');
  const std::int32_t length =
      ucnv_fromUChars(target.get(), out.data(), static_cast<std::int32_t>(out.size()), wide.data(), units, &status);
  // A missing terminator is only a warning to ICU and does no harm, as the string is cut to the
  // returned length.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // The variants with a fixed byte order write no mark, so they need no stripping.
  if (!byteOrderMark && (encoding == 10 || encoding == 0x8c000100)) {
    // The first mark needs its length spelled out, because it begins with zero bytes and would
    // otherwise be read as an empty string.
    static constexpr std::string_view kMarks[] = {std::string_view("\x00\x00\xFE\xFF", 4), "\xFE\xFF", "\xFF\xFE"};
    for (const std::string_view mark : kMarks)
      if (out.starts_with(mark)) {
        out.erase(0, mark.size());
        break;
      }
  }
  return out;
}
