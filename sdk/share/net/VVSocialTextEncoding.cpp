#include "share/net/VVSocialTextEncoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <cstring>
#include <memory>
#include <vector>

#include "httpclient/HCStringEncoding.h"

namespace {

// The numbers a charset name is looked up among, in this order.
constexpr std::uint64_t kNumbers[] = {
    1,          3,          4,          5,          8,          9,          10,         11,         12,
    13,         14,         15,         21,         30,         0x90000100, 0x94000100, 0x8c000100, 0x98000100,
    0x9c000100, 0x80000632, 0x80000421, 0x80000930, 0x80000A03, 0x80000940, 0x80000A02};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// Stops at bytes that do not belong to the encoding, except a UTF-16 unit that is a lone
// surrogate: text that holds one decodes, but has no UTF-8 form. It is written as U+FFFD and
// counted in the bool the context points at.
void stopUnlessLoneSurrogate(const void* context, UConverterToUnicodeArgs* args, const char*, std::int32_t length,
                             UConverterCallbackReason reason, UErrorCode* status) {
  // In UTF-16 the only two-byte unit that does not decode is a surrogate without its pair.
  if (reason != UCNV_ILLEGAL || length != 2) return;
  *static_cast<bool*>(const_cast<void*>(context)) = true;
  *status = U_ZERO_ERROR;
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, status);
}

bool isUTF16(std::uint64_t number) { return number == 10 || number == 0x90000100 || number == 0x94000100; }

}  // namespace

std::optional<std::uint64_t> VVSocialStringEncodingForIANACharSetName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string text(name);
  auto converter = open(text.c_str());
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const std::string canonical = ucnv_getName(converter.get(), &status);
  if (U_FAILURE(status)) return std::nullopt;
  for (const std::uint64_t number : kNumbers) {
    auto other = open(HCStringEncodingConverterName(number));
    UErrorCode s = U_ZERO_ERROR;
    if (other && canonical == ucnv_getName(other.get(), &s) && U_SUCCESS(s)) return number;
  }
  return std::nullopt;
}

std::optional<std::string> VVSocialDecodeString(const ns::Data& bytes, std::uint64_t encoding, bool* loneSurrogate) {
  if (loneSurrogate) *loneSurrogate = false;
  const char* name = HCStringEncodingConverterName(encoding);
  if (!name) return std::nullopt;
  if (bytes.empty()) return std::string();
  if (bytes.length() > 0x3fffffff) return std::nullopt;  // beyond what one conversion call takes
  auto from = open(name);
  auto to = open("UTF-8");
  if (!from || !to) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Refuse bytes that do not belong to the encoding instead of substituting.
  if (loneSurrogate && isUTF16(encoding))
    ucnv_setToUCallBack(from.get(), stopUnlessLoneSurrogate, loneSurrogate, nullptr, nullptr, &status);
  else
    ucnv_setToUCallBack(from.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::vector<UChar> wide(bytes.length() * 2 + 16);
  status = U_ZERO_ERROR;
  const std::int32_t units =
      ucnv_toUChars(from.get(), wide.data(), static_cast<std::int32_t>(wide.size()),
                    reinterpret_cast<const char*>(bytes.bytes()), static_cast<std::int32_t>(bytes.length()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(units) * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  const std::int32_t length =
      ucnv_fromUChars(to.get(), out.data(), static_cast<std::int32_t>(out.size()), wide.data(), units, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}
