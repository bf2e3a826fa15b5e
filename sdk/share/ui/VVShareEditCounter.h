#pragma once

// The share edit screen's counter of characters left and its send check.
//
// Server-side platforms count GB 18030 bytes halved (a Chinese character counts one, a
// Latin letter one half, rounded up over the text); a blank-separated piece that is a web
// address (as it reads after percent-encoding, so in practice a bare "www." address) counts
// as a fixed length instead: 10 on "sina", 11 elsewhere. Twitter counts UTF-16 units, every
// address 23 and a shown picture 24. Facebook shows no counter.
//
// Stateless; any thread.

#include <string>
#include <string_view>

class VVShareEditCounter {
public:
  static constexpr int kLimit = 140;

  enum class SendCheck { Pass, TooLong, Empty };

  // The characters a server-side platform counts.
  static int textCount(std::string_view text, std::string_view platformName);
  // The characters Twitter counts.
  static int twitterTextCount(std::string_view text, bool hasPicture);
  // What the counter shows: kLimit minus the count as "%d" (negative when too long), or ""
  // on "facebook".
  static std::string counterText(std::string_view text, std::string_view platformName, bool hasPicture);
  // May the text be sent: a text (not only blanks) or an attachment is needed, and the
  // counter must not be negative (an empty counter reads as 0).
  static SendCheck checkAndAlert(std::string_view text, bool hasAttachment, std::string_view counterText);

  // Percent escapes replaced, read as UTF-8; "" when that fails.
  static std::string URLDecodedString(std::string_view text);
  // Bytes of the text in GB 18030.
  static std::size_t gb18030Length(std::string_view text);
  // Whether the whole text is a web address by the counter's rule (case-insensitive for
  // Twitter, whose counter searches rather than matches).
  static bool isLink(std::string_view text);
};
