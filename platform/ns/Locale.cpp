#include "ns/Locale.h"

#include <cctype>

#include "dispatch/Mutex.h"
#include "ns/Bundle.h"

namespace ns {

namespace {

struct LocaleRegistry {
  dispatch::Mutex mutex;
  Locale::Source source GUARDED_BY(mutex);
};

// Reached from any thread until exit.
LocaleRegistry& localeRegistry() {
  static auto* r = new LocaleRegistry;
  return *r;
}

Locale::Source currentSource() {
  dispatch::MutexLock lock(localeRegistry().mutex);
  return localeRegistry().source;
}

// The identifier without its keywords ("@calendar=...") and encoding (".UTF-8").
std::string_view baseIdentifier(std::string_view id) {
  if (auto at = id.find_first_of("@."); at != std::string_view::npos) id = id.substr(0, at);
  return id;
}

bool isCountry(std::string_view part) {
  if (part.size() == 2) {
    return std::isupper(static_cast<unsigned char>(part[0])) && std::isupper(static_cast<unsigned char>(part[1]));
  }
  if (part.size() == 3) {
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Locale> Locale::currentLocale() {
  Source source = currentSource();
  std::string identifier = source.localeIdentifier ? source.localeIdentifier() : std::string();
  return std::make_shared<Locale>(identifier.empty() ? "en_US" : identifier);
}

std::shared_ptr<Locale> Locale::localeWithLocaleIdentifier(std::string identifier) {
  return std::make_shared<Locale>(std::move(identifier));
}

std::vector<std::string> Locale::preferredLanguages() {
  Source source = currentSource();
  if (source.preferredLanguages) return source.preferredLanguages();
  return Bundle::preferredLanguages();
}

void Locale::setSource(Source source) {
  dispatch::MutexLock lock(localeRegistry().mutex);
  localeRegistry().source = std::move(source);
}

std::string Locale::countryCode() const {
  std::string_view id = baseIdentifier(identifier_);
  // "en_US", "zh-Hans_CN", "en-US": the country is the last part after the language.
  auto sep = id.find_last_of("_-");
  if (sep == std::string_view::npos) return {};
  std::string_view part = id.substr(sep + 1);
  return isCountry(part) ? std::string(part) : std::string();
}

std::string Locale::languageCode() const {
  std::string_view id = baseIdentifier(identifier_);
  return std::string(id.substr(0, id.find_first_of("_-")));
}

bool Locale::isEqual(const Object& other) const {
  auto locale = dynamic_cast<const Locale*>(&other);
  return locale && locale->identifier_ == identifier_;
}

std::size_t Locale::hash() const { return std::hash<std::string>()(identifier_); }

}  // namespace ns
