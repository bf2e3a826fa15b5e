/*
 * Expands a date pattern into text in one pass from left to right. The date is first split into
 * calendar fields by the chosen time zone. The loop then takes one quoted section, one plain
 * character or one run of the same letter at a time, and each branch moves the index past what it
 * consumed.
 */
#include "ns/DateFormatter.h"

#include <cmath>

namespace ns {

namespace {

// The sign is not counted in the width: -5 at width 4 gives "-0005". Longer numbers are not cut.
void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (value < 0) out += '-';
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string DateFormatter::stringFromDate(const Date& date) const {
  const std::shared_ptr<TimeZone> zone = zone_ ? zone_ : TimeZone::defaultTimeZone();
  const TimeZone::Components c = zone->components(date);
  std::string out;
  for (std::size_t i = 0; i < format_.size();) {
    const char letter = format_[i];
    if (letter == '\'') {
      if (i + 1 < format_.size() && format_[i + 1] == '\'') {
        out += '\'';
        i += 2;
        continue;
      }
      // Copies up to the closing quote, turning a doubled quote into one: h 'o''clock' at three
      // gives "3 o'clock". Without a closing quote the rest of the pattern is literal, and i ends
      // past the end, which stops the loop.
      std::size_t j = i + 1;
      for (; j < format_.size(); ++j) {
        if (format_[j] != '\'') {
          out += format_[j];
        } else if (j + 1 < format_.size() && format_[j + 1] == '\'') {
          out += '\'';
          ++j;
        } else {
          break;
        }
      }
      i = j + 1;
      continue;
    }
    if (!isLetter(letter)) {
      out += letter;
      ++i;
      continue;
    }
    std::size_t count = 1;
    while (i + count < format_.size() && format_[i + count] == letter) ++count;
    // Advances before the switch, so a reserved letter's whole run is skipped although it prints
    // nothing.
    i += count;
    switch (letter) {
      case 'y':
        if (count == 2) {
          // The remainder of a negative year is negative, so 100 is added: -5 gives 95, while 2024
          // gives 24.
          appendPadded(out, ((c.year % 100) + 100) % 100, 2);
        } else {
          appendPadded(out, c.year, count);
        }
        break;
      case 'M':
        appendPadded(out, c.month, count);
        break;
      case 'd':
        appendPadded(out, c.day, count);
        break;
      case 'H':
        appendPadded(out, c.hour, count);
        break;
      case 'h':
        // Hours 0 and 12 both print as 12, and 13 prints as 1.
        appendPadded(out, c.hour % 12 == 0 ? 12 : c.hour % 12, count);
        break;
      case 'm':
        appendPadded(out, c.minute, count);
        break;
      case 's':
        appendPadded(out, c.second, count);
        break;
      case 'S': {
        // Milliseconds, truncated or zero-extended to the count.
        std::string ms;
        // Padding to three digits first keeps the place values right: 45 ms becomes "045", so SS
        // prints "04" and SSSSS prints "04500".
        appendPadded(ms, c.millisecond, 3);
        ms.resize(count, '0');
        out += ms;
        break;
      }
      case 'a':
        out += c.hour < 12 ? "AM" : "PM";
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace ns
