// The content server's replies are untrusted: whatever the bytes, reading a reply's status and
// numbers and the restricted-mode filter of its list neither crash nor invent anything. A
// number read from text is the text's whole part, digit for digit, and the filter only
// removes items, keeping the order of the rest.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ns/JSON.h"
#include "shell/PageScripts.h"

namespace {

// The digits of numeric text as page_scripts::integer reads it, without a sign or leading
// zeros; empty when the text is not of that form.
std::string wholeDigits(std::string_view text, bool& negative) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  std::string digits(text.substr(0, text.find('.')));
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string::npos ? (digits.empty() ? digits : "0") : digits.substr(first);
}

void checkNumber(const std::string& text) {
  const auto number = page_scripts::integer(ns::Value(text));
  if (!number) return;
  bool negative = false;
  const std::string digits = wholeDigits(text, negative);
  if (digits.empty() || (*number < 0) != (negative && digits != "0")) std::abort();
  const std::string written = std::to_string(*number);
  if ((negative && digits != "0" ? written.substr(1) : written) != digits) std::abort();
}

void checkFilter(const ns::Value& reply) {
  const ns::Value filtered = page_scripts::restrictedFilter(reply);
  const ns::Value& before = reply["data"];
  if (!before.isArray()) {
    if (!(filtered == reply)) std::abort();
    return;
  }
  const ns::Value& after = filtered["data"];
  if (!after.isArray() || after.size() > before.size()) std::abort();
  std::size_t next = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    while (next < before.size() && !(before[next] == after[i])) ++next;
    if (next == before.size()) std::abort();
    ++next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkNumber(text);
  const auto reply = ns::JSON::read(text);
  if (!reply) return 0;
  (void)page_scripts::status(*reply);
  checkFilter(*reply);
  if (reply->isDictionary())
    for (const auto& [key, value] : *reply->getDictionary()) (void)page_scripts::integer(value);
  return 0;
}
