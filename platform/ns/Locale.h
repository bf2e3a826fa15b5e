#pragma once

// Locales: the identifier ("en_US", "zh-Hans_CN") with its language and country codes, and
// the user's preferred languages.
//
// The current locale and the preferred languages are the device's: the device layer
// installs a source that reads them from the device's profile at every call, so a test
// that overrides the facts sees them at once. Without a source the locale is "en_US" and
// the languages are the bundle's preferred languages.
//
// Thread-safety: every member may be called from any thread; locales are immutable.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ns/Object.h"

namespace ns {

class Locale : public Object {
public:
  static std::shared_ptr<Locale> currentLocale();
  static std::shared_ptr<Locale> localeWithLocaleIdentifier(std::string identifier);
  // In order of preference ("en", "zh-Hans-CN", ...).
  static std::vector<std::string> preferredLanguages();

  struct Source {
    std::function<std::string()> localeIdentifier;
    std::function<std::vector<std::string>()> preferredLanguages;
  };
  // Empty functions fall back to the defaults above.
  static void setSource(Source source);

  const std::string& localeIdentifier() const { return identifier_; }
  // "US" of "en_US"; empty when the identifier names no country.
  std::string countryCode() const;
  // "en" of "en_US", "zh" of "zh-Hans_CN".
  std::string languageCode() const;

  std::string className() const override { return "NSLocale"; }
  std::string description() const override { return identifier_; }
  bool isEqual(const Object& other) const override;
  std::size_t hash() const override;

  explicit Locale(std::string identifier) : identifier_(std::move(identifier)) {}

private:
  std::string identifier_;
};

}  // namespace ns
