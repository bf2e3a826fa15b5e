/*
 * Turns loosely typed dictionaries, query strings and numeric texts into definite C++ values, and
 * wraps random numbers, bundle paths and the opening of URLs. The dictionary readers share
 * entry(), which folds a missing key, a null and a non-dictionary into one null pointer, so each
 * reader has a single fallback to choose. The integer reader also relies on isPureInt to decide
 * whether a text may be converted at all. Readers and parsers tell failure through the return
 * value: an empty text or dictionary, nullopt, false or the largest integer.
 */
#include "analytics/VVANUtils.h"

#include "analytics/VVANUtil.h"
#include "ns/Bundle.h"
#include "ns/CharacterSet.h"
#include "ns/Format.h"
#include "ns/PathUtils.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "sec/Random.h"
#include "ui/Application.h"

namespace {

// Compares with fixed ASCII characters, so the result depends neither on the locale nor on the
// signedness of char.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the caller's text, which must outlive it. A text of white space alone gives
// an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

const ns::Value* entry(const ns::Value& dictionary, const std::string& key) {
  if (!dictionary.isDictionary() || key.empty()) return nullptr;
  const ns::Value* value = dictionary.find(key);
  if (!value || value->isNull()) return nullptr;
  return value;
}

}  // namespace

VVANUtils& VVANUtils::sharedInstance() {
  // Reached from any thread until exit.
  static auto* instance = new VVANUtils;
  return *instance;
}

std::string VVANUtils::base64Encode(std::string_view text) { return base64EncodeData(ns::Data::fromString(text)); }

std::optional<std::string> VVANUtils::urlDecode(std::string_view text) { return ns::replacingPercentEscapes(text); }

std::string VVANUtils::getStringFromDictionary(const ns::Value& dictionary, const std::string& key) {
  const ns::Value* value = entry(dictionary, key);
  if (!value) return {};
  if (const std::string* s = value->getString()) return *s;
  return value->description();
}

std::int64_t VVANUtils::getIntergerFromDictionary(const ns::Value& dictionary, const std::string& key) {
  const ns::Value* value = entry(dictionary, key);
  if (value && value->isNumber()) return value->integerValue();
  // The form is tested before the conversion, so "12abc" or "4.5" gives the fallback and not a
  // partial number.
  if (value && value->isString() && isPureInt(*value->getString())) return ns::integerValue(*value->getString());
  return std::numeric_limits<std::int64_t>::max();
}

ns::Dictionary VVANUtils::getDictionaryFromDictionary(const ns::Value& dictionary, const std::string& key) {
  const ns::Value* value = entry(dictionary, key);
  if (value && value->isDictionary()) return *value->getDictionary();
  return {};
}

ns::Dictionary VVANUtils::dictionaryWithQueryString(std::string_view query) {
  ns::Dictionary result;
  for (const auto& part : ns::componentsSeparatedByString(query, "&")) {
    auto pieces = ns::componentsSeparatedByString(part, "=");
    // From "a=1&b&c=2=3" only a is kept: "b" splits into one piece and "c=2=3" into three. "d="
    // splits into two, so d is kept with an empty text.
    if (pieces.size() != 2) continue;
    auto key = urlDecode(pieces[0]);
    auto value = urlDecode(pieces[1]);
    // A malformed escape costs only its own pair; the other pairs are still read.
    if (!key || !value) continue;
    result.set(std::move(*key), ns::Value(std::move(*value)));
  }
  return result;
}

std::string VVANUtils::queryStringWithDictionary(const ns::Dictionary& dictionary) {
  std::string out;
  for (const auto& [key, value] : dictionary) {
    // Each pair writes at least its "=", so a non-empty out means that a pair precedes.
    if (!out.empty()) out += '&';
    out += ns::format("%@=%@", key, urlEncode(value.description()));
  }
  return out;
}

std::optional<std::string> VVANUtils::subString(std::string_view text, std::size_t bytesLength) {
  if (text.empty()) return std::nullopt;
  if (bytesLength != 0 && text.size() > bytesLength) return VVANUtil::getString(text, bytesLength);
  return std::string(text);
}

bool VVANUtils::isPureInt(std::string_view text) {
  text = trimSpace(text);
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  // Only the form is checked, not the size: a run of digits too long for 64 bits passes as well.
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  return true;
}

bool VVANUtils::isPureFloat(std::string_view text) {
  text = trimSpace(text);
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  // Digits before and after the point are counted together: ".5" and "5." pass, "." and "+" do
  // not.
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    // The exponent is consumed only when a digit follows. In "1e+" i stays on the "e", so the
    // final comparison with the length fails.
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j])) ++j;
      i = j;
    }
  }
  return i == text.size();
}

std::uint32_t VVANUtils::getRand(std::uint32_t min, std::uint32_t max) {
  std::uint32_t r = 0;
  // Fails only on a kernel without the generator: min then, as with a draw of 0.
  (void)sec::randomCopyBytes(sizeof r, &r);
  // With min 5 and max 8 the range is 4, and a draw of 10 gives 5 + 10 % 4 = 7. min must not
  // exceed max, since the unsigned difference would wrap.
  const std::uint32_t range = max - min + 1;
  // A range of every 32-bit value wraps to 0; the modulo would divide by it.
  if (range == 0) return r;
  return min + r % range;
}

std::optional<std::string> VVANUtils::getBundleRes(const std::string& resourceName, const std::string& bundleName) {
  if (resourceName.empty() || bundleName.empty()) return std::nullopt;
  auto main = ns::Bundle::mainBundle();
  if (!main) return std::nullopt;
  auto bundle = ns::Bundle::bundleWithPath(ns::path::appendingPathComponent(main->resourcePath(), bundleName));
  if (!bundle) return std::nullopt;
  // Only the bundle has been opened by now; whether the resource exists in it is left to the
  // caller.
  return ns::path::appendingPathComponent(bundle->resourcePath(), resourceName);
}

bool VVANUtils::canOpenUrl(const std::string& url) {
  auto parsed = ns::URL::URLWithString(url);
  return parsed && ui::Application::sharedApplication()->canOpenURL(*parsed);
}

bool VVANUtils::openUrl(const std::string& url) {
  auto parsed = ns::URL::URLWithString(url);
  return parsed && ui::Application::sharedApplication()->openURL(*parsed);
}

bool VVANUtils::makingACall(const std::string& phoneNumber) { return openUrl(ns::format("tel://%@", phoneNumber)); }

void VVANUtils::presentStoreProductForApp(const std::string&, const std::shared_ptr<ns::Object>&,
                                          const std::function<void(bool, const ns::Error&)>&) {}

std::string VVANUtils::mutableArrayDescription(const ns::Array& array) {
  std::string elements;
  for (const auto& element : array) {
    // The address is that of the element inside the array, not of a copy, so it changes from run
    // to run.
    elements += ns::format("[%p--%d] ", static_cast<const void*>(&element), static_cast<int>(element.hash()));
  }
  return ns::format("<%d,%d,%p>,%@", 1, static_cast<int>(array.size()), static_cast<const void*>(&array), elements);
}
