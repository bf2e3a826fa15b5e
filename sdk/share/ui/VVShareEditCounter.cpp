/*
 * Works out how many characters a share text has left and whether it may be sent. counterText()
 * picks one of two counting rules by platform: one halves GB 18030 bytes, the other counts UTF-16
 * units. Both find addresses with the same pattern and replace their real length with a fixed one.
 * The resulting string is what the screen shows, and checkAndAlert() reads the number back from
 * it.
 */
#include "share/ui/VVShareEditCounter.h"

#include <unicode/regex.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <memory>

#include "common/VVSocialUtils.h"
#include "ns/Format.h"
#include "ns/StringUtils.h"

namespace {

constexpr const char* kLinkPattern =
    R"(((http[s]{0,1}|ftp)://[a-zA-Z0-9\.\-]+\.([a-zA-Z]{2,4})(:\d+)?(/[a-zA-Z0-9\,\.\-~!@#$%^&*+?:_/=<>]*)?)|)"
    R"((www.[a-zA-Z0-9\.\-]+\.([a-zA-Z]{2,4})(:\d+)?(/[a-zA-Z0-9\,\.\-~!@#$%^&*+?:_/=<>]*)?))";

constexpr int kTwitterLinkLength = 23;
constexpr int kTwitterPictureLength = 24;

// Compiled once; each use clones a matcher (a pattern is shareable, a matcher is not).
const icu::RegexPattern* linkPattern(bool caseInsensitive) {
  // A pattern that fails to compile is cached as null. Texts are then counted as if they held no
  // address.
  static const auto compile = [](uint32_t flags) -> const icu::RegexPattern* {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    auto* pattern = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kLinkPattern), flags, parseError, status);
    if (U_FAILURE(status)) {
      delete pattern;
      return nullptr;
    }
    return pattern;
  };
  static const icu::RegexPattern* const exact = compile(0);
  static const icu::RegexPattern* const anyCase = compile(UREGEX_CASE_INSENSITIVE);
  return caseInsensitive ? anyCase : exact;
}

// The matcher refers to the text without copying it, so the caller's string must outlive the
// matcher.
std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::UnicodeString& text, bool caseInsensitive) {
  const icu::RegexPattern* pattern = linkPattern(caseInsensitive);
  if (!pattern) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status)) return nullptr;
  // Texts come from the user; a pathological one must not stall the main thread.
  matcher->setTimeLimit(1000, status);
  return matcher;
}

// The pieces are views into the text, which must outlive them. Empty pieces are kept: "a%20%20b"
// gives "a", "" and "b". The separator must not be empty, or start would never advance.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) break;
    pieces.push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

// Rounds up: 3 bytes count 2, and 4 bytes also count 2.
int halved(std::size_t bytes) { return static_cast<int>((bytes + 1) / 2); }

}  // namespace

std::size_t VVShareEditCounter::gb18030Length(std::string_view text) {
  if (text.empty()) return 0;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open("GB18030", &status);
  // Without the converter the UTF-8 size stands in, where a common Chinese character takes 3 bytes
  // instead of 2.
  if (U_FAILURE(status)) return text.size();
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  status = U_ZERO_ERROR;
  // Preflight: the length the conversion needs.
  const int32_t length = ucnv_fromUChars(converter, nullptr, 0, wide.getBuffer(), wide.length(), &status);
  // The status is not tested after the preflight, because a null buffer makes ICU report an
  // overflow along with the length.
  ucnv_close(converter);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

std::string VVShareEditCounter::URLDecodedString(std::string_view text) {
  return ns::removingPercentEncoding(text).value_or("");
}

bool VVShareEditCounter::isLink(std::string_view text) {
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  auto matcher = matcherFor(wide, false);
  if (!matcher) return false;
  UErrorCode status = U_ZERO_ERROR;
  // A match that runs into the time limit sets an error status and so reads as no link.
  return matcher->matches(status) && U_SUCCESS(status);
}

int VVShareEditCounter::textCount(std::string_view text, std::string_view platformName) {
  int count = halved(gb18030Length(text));
  const std::string encoded = VVSocialUtils::urlEncode(text);
  for (std::string_view piece : splitAt(encoded, "%20")) {
    if (piece.empty() || !isLink(piece)) continue;
    // The piece is decoded first, since the total was taken from the unescaped text.
    count -= halved(gb18030Length(URLDecodedString(piece)));
    count += platformName == "sina" ? 10 : 11;
  }
  return count;
}

int VVShareEditCounter::twitterTextCount(std::string_view text, bool hasPicture) {
  const icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int count = wide.length();
  if (auto matcher = matcherFor(wide, true)) {
    UErrorCode status = U_ZERO_ERROR;
    while (matcher->find(status) && U_SUCCESS(status)) {
      const int32_t start = matcher->start(status);
      const int32_t end = matcher->end(status);
      if (U_FAILURE(status)) break;
      count += kTwitterLinkLength - (end - start);
    }
  }
  if (hasPicture) count += kTwitterPictureLength;
  return count;
}

std::string VVShareEditCounter::counterText(std::string_view text, std::string_view platformName, bool hasPicture) {
  if (platformName == "facebook") return "";
  const int count = platformName == "twitter" ? twitterTextCount(text, hasPicture) : textCount(text, platformName);
  return ns::format("%d", kLimit - count);
}

VVShareEditCounter::SendCheck VVShareEditCounter::checkAndAlert(std::string_view text, bool hasAttachment,
                                                                std::string_view counterText) {
  const bool hasText = !ns::trimWhitespaceAndNewlines(text).empty();
  // Tested before the length, so blanks without an attachment are Empty whatever the counter says.
  if (!hasText && !hasAttachment) return SendCheck::Empty;
  return ns::intValue(counterText) >= 0 ? SendCheck::Pass : SendCheck::TooLong;
}
