#pragma once

// The share SDK's JSON reader: a recursive-descent scanner over the UTF-8 bytes of a text.
//
//   VVSocialJsonParser parser;
//   if (auto reply = parser.objectWithString(text)) ... else parser.errorTrace() says why
//
// What it produces: objects become dictionaries (a repeated key keeps the last value),
// arrays arrays, strings strings, true and false bools, null the null value. Numbers are
// decimal numbers of up to 38 digits (ns::DecimalNumber); each becomes the plainest value
// that holds it exactly: an integer when it is one that fits 64 bits, else a double when
// the double reads back as the same decimal, else the ns::DecimalNumber object itself.
//
// The rules are lenient in one way: commas between elements and members may be left out
// ([1 2] is two elements). The text ends at its first zero byte; a text that is not UTF-8
// is refused before scanning (code 12).

#include <optional>
#include <string>
#include <string_view>

#include "common/VVSocialJsonBase.h"
#include "ns/Value.h"

class VVSocialJsonParser : public VVSocialJsonBase {
public:
  // A dictionary or an array; nullopt (with the reasons in errorTrace) for anything else.
  // nullopt as the text is nil: "Input was 'nil'".
  std::optional<ns::Value> objectWithString(std::optional<std::string_view> text);
  // Any JSON value.
  std::optional<ns::Value> fragmentWithString(std::optional<std::string_view> text);

private:
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool scanIsAtEnd() const { return pos_ >= text_.size(); }
  void skipWhitespace();
  bool scanValue(ns::Value& out);
  bool scanRestOfLiteral(std::string_view rest, const char* error);
  bool scanRestOfArray(ns::Value& out);
  bool scanRestOfDictionary(ns::Value& out);
  bool scanRestOfString(std::string& out);
  bool scanUnicodeChar(char32_t& out);
  bool scanHexQuad(char32_t& out);
  bool scanNumber(ns::Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;  // the read position into text_
};
