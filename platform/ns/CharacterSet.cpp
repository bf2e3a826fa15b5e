/*
 * Builds sets of Unicode scalars in two parts: a 128-bit table that answers for ASCII and an
 * optional predicate that answers for the rest. The factories fill these parts from a text, a
 * range or GLib's general categories. The set operations combine the tables bit by bit and wrap
 * copies of the operands' predicates in a new one. A missing predicate means no member beyond
 * ASCII, so each operation has to handle that case itself.
 */
#include "ns/CharacterSet.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ns/UTF8.h"

namespace ns {

namespace {

// Tab is a control character by category, so the separator test alone would miss it.
bool isUnicodeWhitespace(char32_t c) { return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Marks count as letters so that a decomposed letter, such as e followed by U+0301, lies wholly
// inside the set.
bool isLetterOrMark(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_LOWERCASE_LETTER:
    case G_UNICODE_MODIFIER_LETTER:
    case G_UNICODE_OTHER_LETTER:
    case G_UNICODE_TITLECASE_LETTER:
    case G_UNICODE_UPPERCASE_LETTER:
    case G_UNICODE_SPACING_MARK:
    case G_UNICODE_ENCLOSING_MARK:
    case G_UNICODE_NON_SPACING_MARK:
      return true;
    default:
      return false;
  }
}

// Wider than decimalDigits(): letter numbers such as U+2167 and fractions such as U+00BD match as
// well.
bool isNumber(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_DECIMAL_NUMBER:
    case G_UNICODE_LETTER_NUMBER:
    case G_UNICODE_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Symbols have categories of their own, so '-' and '_' match but '+' and '$' do not.
bool isPunctuation(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONNECT_PUNCTUATION:
    case G_UNICODE_DASH_PUNCTUATION:
    case G_UNICODE_CLOSE_PUNCTUATION:
    case G_UNICODE_FINAL_PUNCTUATION:
    case G_UNICODE_INITIAL_PUNCTUATION:
    case G_UNICODE_OTHER_PUNCTUATION:
    case G_UNICODE_OPEN_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

CharacterSet asciiSet(std::string_view extra) {
  return CharacterSet::fromString(extra).unionWith(CharacterSet::fromPredicate([](char32_t c) {
    return c < 128 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  }));
}

}  // namespace

CharacterSet::CharacterSet() = default;

// The predicate runs at once for the 128 ASCII scalars and later on each lookup beyond them, so it
// must give the same answer every time and own whatever it captures. An empty function throws
// std::bad_function_call in the loop.
CharacterSet CharacterSet::fromPredicate(std::function<bool(char32_t)> contains) {
  CharacterSet set;
  for (char32_t c = 0; c < 128; ++c) set.ascii_[c] = contains(c);
  set.other_ = std::move(contains);
  return set;
}

CharacterSet CharacterSet::fromString(std::string_view characters) {
  CharacterSet set;
  auto others = std::make_shared<std::vector<char32_t>>();
  for (std::size_t i = 0; i < characters.size();) {
    auto d = utf8::decode(characters, i);
    i += d.length;
    if (d.scalar < 128)
      set.ascii_[d.scalar] = true;
    else
      others->push_back(d.scalar);
  }
  // binary_search needs the sorted order. Copies of the set share this one vector, which must not
  // change from here on. For pure ASCII text the predicate stays empty.
  if (!others->empty()) {
    std::sort(others->begin(), others->end());
    set.other_ = [others](char32_t c) { return std::binary_search(others->begin(), others->end(), c); };
  }
  return set;
}

// Both ends belong to the set; first > last gives an empty one.
CharacterSet CharacterSet::fromRange(char32_t first, char32_t last) {
  return fromPredicate([first, last](char32_t c) { return c >= first && c <= last; });
}

CharacterSet CharacterSet::whitespace() { return fromPredicate(isUnicodeWhitespace); }

CharacterSet CharacterSet::whitespaceAndNewlines() {
  return fromPredicate([](char32_t c) { return isUnicodeWhitespace(c) || isNewline(c); });
}

CharacterSet CharacterSet::newlines() { return fromPredicate(isNewline); }

CharacterSet CharacterSet::decimalDigits() {
  return fromPredicate([](char32_t c) { return g_unichar_type(c) == G_UNICODE_DECIMAL_NUMBER; });
}

CharacterSet CharacterSet::letters() { return fromPredicate(isLetterOrMark); }

CharacterSet CharacterSet::alphanumerics() {
  return fromPredicate([](char32_t c) { return isLetterOrMark(c) || isNumber(c); });
}

CharacterSet CharacterSet::lowercaseLetters() {
  return fromPredicate([](char32_t c) { return g_unichar_type(c) == G_UNICODE_LOWERCASE_LETTER; });
}

// Titlecase letters such as U+01C5 count as uppercase too.
CharacterSet CharacterSet::uppercaseLetters() {
  return fromPredicate([](char32_t c) {
    auto t = g_unichar_type(c);
    return t == G_UNICODE_UPPERCASE_LETTER || t == G_UNICODE_TITLECASE_LETTER;
  });
}

CharacterSet CharacterSet::punctuation() { return fromPredicate(isPunctuation); }

CharacterSet CharacterSet::controlCharacters() {
  return fromPredicate([](char32_t c) {
    auto t = g_unichar_type(c);
    return t == G_UNICODE_CONTROL || t == G_UNICODE_FORMAT;
  });
}

CharacterSet CharacterSet::URLQueryAllowed() { return asciiSet("-._~!$&'()*+,;=:@/?"); }
CharacterSet CharacterSet::URLFragmentAllowed() { return asciiSet("-._~!$&'()*+,;=:@/?"); }
// '?' is left out because, unescaped, it would end the path and begin the query.
CharacterSet CharacterSet::URLPathAllowed() { return asciiSet("-._~!$&'()*+,=:@/"); }
// The brackets are there for IPv6 literals such as [::1].
CharacterSet CharacterSet::URLHostAllowed() { return asciiSet("-._~!$&'()*+,;=:[]"); }
CharacterSet CharacterSet::URLUserAllowed() { return asciiSet("-._~!$&'()*+,;="); }
CharacterSet CharacterSet::URLPasswordAllowed() { return asciiSet("-._~!$&'()*+,;="); }

CharacterSet CharacterSet::inverted() const {
  CharacterSet set;
  set.ascii_ = ~ascii_;
  if (other_) {
    auto inner = other_;
    set.other_ = [inner](char32_t c) { return !inner(c); };
  } else {
    // No predicate means no non-ASCII member, so the complement must hold them all.
    set.other_ = [](char32_t) { return true; };
  }
  return set;
}

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
  CharacterSet set;
  set.ascii_ = ascii_ | other.ascii_;
  if (other_ && other.other_) {
    auto a = other_, b = other.other_;
    set.other_ = [a, b](char32_t c) { return a(c) || b(c); };
  } else {
    // At most one operand has a predicate here, and it serves unwrapped; if neither has one, the
    // result has none.
    set.other_ = other_ ? other_ : other.other_;
  }
  return set;
}

CharacterSet CharacterSet::intersectionWith(const CharacterSet& other) const {
  CharacterSet set;
  set.ascii_ = ascii_ & other.ascii_;
  // If either side lacks a predicate, nothing beyond ASCII is common to both, so the result's
  // stays empty.
  if (other_ && other.other_) {
    auto a = other_, b = other.other_;
    set.other_ = [a, b](char32_t c) { return a(c) && b(c); };
  }
  return set;
}

// Removing ASCII characters keeps the non-ASCII members, since the inverted set accepts all of
// those.
CharacterSet CharacterSet::removing(std::string_view characters) const {
  return intersectionWith(fromString(characters).inverted());
}

}  // namespace ns
