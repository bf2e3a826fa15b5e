#pragma once

// Operations the kit adds to text: the byte-buffer helpers on the text's UTF-8 bytes, URL
// and HTML escaping, measuring with a font, regular expressions (ICU syntax, the platform's
// option bits, "$n" templates), numeric readings, UUID and UTF-32 helpers, and the scale
// suffix of file names ("@2x"). Ranges and lengths count UTF-16 units, as the platform's
// text does. Nothing raises. Every function is thread-safe.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ns/CharacterSet.h"
#include "ns/Data.h"
#include "ns/StringUtils.h"
#include "ns/Value.h"
#include "ui/Font.h"
#include "ui/Geometry.h"

std::string md2String(const std::string& text);
std::string md4String(const std::string& text);
std::string md5String(const std::string& text);
std::string sha1String(const std::string& text);
std::string sha224String(const std::string& text);
std::string sha256String(const std::string& text);
std::string sha384String(const std::string& text);
std::string sha512String(const std::string& text);
std::string crc32String(const std::string& text);
std::string base64EncodedString(const std::string& text);
std::string hmacMD5StringWithKey(const std::string& text, std::string_view key);
std::string hmacSHA1StringWithKey(const std::string& text, std::string_view key);
std::string hmacSHA224StringWithKey(const std::string& text, std::string_view key);
std::string hmacSHA256StringWithKey(const std::string& text, std::string_view key);
std::string hmacSHA384StringWithKey(const std::string& text, std::string_view key);
std::string hmacSHA512StringWithKey(const std::string& text, std::string_view key);
// dataWithBase64EncodedString read as UTF-8.
std::optional<std::string> stringWithBase64EncodedString(std::string_view base64);

// Percent-escapes everything but letters, digits and "-._~/?" (UTF-8 bytes).
std::string stringByURLEncode(const std::string& text);
// Percent escapes decoded ("+" stays); none when they do not decode to UTF-8.
std::optional<std::string> stringByURLDecode(const std::string& text);
// The five characters " & ' < > as entities.
std::string stringByEscapingHTML(const std::string& text);

// Line-break mode numbers as the platform's (0 word wrapping). A null font is the system
// font of 12 points.
ui::Size sizeForFont(const std::string& text, const ui::FontPtr& font, ui::Size size, long mode);
double widthForFont(const std::string& text, const ui::FontPtr& font);
double heightForFont(const std::string& text, const ui::FontPtr& font, double width);

// Option bits: 1 case-insensitive, 2 comments and whitespace, 4 literal pattern, 8 dot
// matches line ends, 16 anchors match lines, 32 Unix line ends only, 64 Unicode word
// boundaries. A pattern that does not compile matches nothing and replaces nothing.
bool matchesRegex(const std::string& text, const std::string& pattern, unsigned options);
void enumerateRegexMatches(const std::string& text, const std::string& pattern, unsigned options,
                           const std::function<void(const std::string& match, ns::Range range, bool* stop)>& block);
std::string stringByReplacingRegex(const std::string& text, const std::string& pattern, unsigned options,
                                   const std::string& replacement);

// Readings of numberValue (0 when it is none).
char charValue(const std::string& text);
unsigned char unsignedCharValue(const std::string& text);
short shortValue(const std::string& text);
unsigned short unsignedShortValue(const std::string& text);
unsigned int unsignedIntValue(const std::string& text);
long longValue(const std::string& text);
unsigned long unsignedLongValue(const std::string& text);
unsigned long long unsignedLongLongValue(const std::string& text);
std::uint64_t unsignedIntegerValue(const std::string& text);
// numberWithString of the text.
std::optional<ns::Value> numberValue(const std::string& text);
ns::Data dataValue(const std::string& text);
std::optional<ns::Value> jsonValueDecoded(const std::string& text);
ns::Range rangeOfAll(const std::string& text);

// A new random UUID: 36 upper-case characters, 8-4-4-4-12.
std::string stringWithUUID();
// None for a value that is not a Unicode scalar.
std::optional<std::string> stringWithUTF32Char(char32_t c);
std::optional<std::string> stringWithUTF32Chars(const char32_t* chars, std::size_t length);
// Each character of the range with its range (UTF-16 units from the range's start); stops
// when the closure sets *stop. Nothing for a range outside the text or text that is not
// UTF-8.
void enumerateUTF32CharInRange(const std::string& text, ns::Range range,
                               const std::function<void(char32_t c, ns::Range range, bool* stop)>& block);

std::string stringByTrim(const std::string& text);
// "name@2x" (the scale's number text, "@1.5x"); the text itself at scale 1, when empty, or
// ending in "/".
std::string stringByAppendingNameScale(const std::string& text, double scale);
// The same before the extension: "a/b@2x.png".
std::string stringByAppendingPathScale(const std::string& text, double scale);
// The scale the "@Nx" suffix before the extension gives; 1 without one.
double pathScale(const std::string& text);
bool isNotBlank(const std::string& text);
bool containsString(const std::string& text, const std::optional<std::string>& string);
bool containsCharacterSet(const std::string& text, const ns::CharacterSet* set);
// The main bundle's resource by name, else the name with ".txt", as UTF-8 text.
std::optional<std::string> stringNamed(const std::string& name);
