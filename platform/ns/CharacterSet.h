#pragma once

#include <bitset>
#include <functional>
#include <string_view>

namespace ns {

// A set of Unicode scalar values, as the platform's string operations take them
// (trimming, splitting, percent-escaping). Immutable value type; cheap to copy.
class CharacterSet {
public:
  CharacterSet();  // empty
  // The characters of a UTF-8 text.
  static CharacterSet fromString(std::string_view characters);
  static CharacterSet fromRange(char32_t first, char32_t last);
  static CharacterSet fromPredicate(std::function<bool(char32_t)> contains);

  // Space, tab and the other Unicode space separators.
  static CharacterSet whitespace();
  // whitespace() plus U+000A..U+000D, U+0085, U+2028, U+2029.
  static CharacterSet whitespaceAndNewlines();
  static CharacterSet newlines();
  static CharacterSet decimalDigits();  // Unicode decimal digits
  static CharacterSet letters();
  static CharacterSet alphanumerics();
  static CharacterSet lowercaseLetters();
  static CharacterSet uppercaseLetters();
  static CharacterSet punctuation();
  static CharacterSet controlCharacters();

  // What may stay unescaped in each URL component (ASCII only; everything else,
  // including every non-ASCII character, is percent-escaped).
  static CharacterSet URLQueryAllowed();     // A-Z a-z 0-9 -._~ !$&'()*+,;= :@/?
  static CharacterSet URLFragmentAllowed();  // same as the query
  static CharacterSet URLPathAllowed();      // A-Z a-z 0-9 -._~ !$&'()*+,= :@/
  static CharacterSet URLHostAllowed();      // A-Z a-z 0-9 -._~ !$&'()*+,;= :[]
  static CharacterSet URLUserAllowed();      // A-Z a-z 0-9 -._~ !$&'()*+,;=
  static CharacterSet URLPasswordAllowed();  // A-Z a-z 0-9 -._~ !$&'()*+,;=

  bool contains(char32_t c) const { return c < 128 ? ascii_[c] : (other_ && other_(c)); }

  CharacterSet inverted() const;
  CharacterSet unionWith(const CharacterSet& other) const;
  CharacterSet intersectionWith(const CharacterSet& other) const;
  CharacterSet adding(std::string_view characters) const { return unionWith(fromString(characters)); }
  CharacterSet removing(std::string_view characters) const;

private:
  std::bitset<128> ascii_;
  std::function<bool(char32_t)> other_;  // non-ASCII members; empty = none
};

}  // namespace ns
