#pragma once

// Bundles: a directory with an Info.plist and resources, found by name, type and
// sub-folder, with string tables for localised texts.
//
// The main bundle is the directory in $APP_BUNDLE; without it, the folder "bundle"
// beside the executable when it exists, else the executable's own folder. Tests and
// the testkit set it with setMainBundlePath().
//
// Resources live at the bundle's top level (as on the phone, the resource path is the
// bundle path) and in localisation folders "<language>.lproj". A lookup searches the
// sub-folder at the top level first, then in each preferred localisation's folder, then
// "Base.lproj". String tables ("<table>.strings", "Localizable" by default) are old-style
// text tables ("key" = "value";), UTF-8 or UTF-16 with a byte-order mark, or property
// lists once those are available.
//
// A Bundle reads its Info.plist and string tables once and keeps them; its members may
// be called from any thread.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace ns {

class Bundle : public Object {
public:
  // nullptr when no main bundle directory exists.
  static std::shared_ptr<Bundle> mainBundle();
  // Replaces the main bundle (empty path: back to $APP_BUNDLE / the executable's folder).
  static void setMainBundlePath(const std::string& path);
  // The bundle at path; nullptr when it is not a directory. Bundles are cached by path.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

  // Languages in order of preference for localised lookups ("en", "zh-Hans", ...);
  // "en" until set. The device layer sets them from the device's profile.
  static void setPreferredLanguages(std::vector<std::string> languages);
  static std::vector<std::string> preferredLanguages();

  const std::string& bundlePath() const { return path_; }
  const std::string& resourcePath() const { return path_; }
  URL bundleURL() const;

  // Info.plist's dictionary (an empty dictionary when it is missing or unreadable).
  const Value& infoDictionary() const;
  // "InfoPlist.strings" of the first preferred localisation that has one.
  const Value& localizedInfoDictionary() const;
  // The localised value when there is one, else the Info.plist value, else null.
  Value objectForInfoDictionaryKey(const std::string& key) const;
  std::optional<std::string> bundleIdentifier() const;  // "CFBundleIdentifier"

  // A resource by name and type ("Config", "xml"). An empty type takes the name as
  // the whole file name; an empty name with a type answers the first such resource
  // (by name). nullopt when there is none.
  std::optional<std::string> pathForResource(const std::string& name, const std::string& type,
                                             const std::string& subdirectory = {}) const;
  std::optional<URL> URLForResource(const std::string& name, const std::string& extension,
                                    const std::string& subdirectory = {}) const;
  // Every resource of the type in the sub-folder, sorted by path.
  std::vector<std::string> pathsForResourcesOfType(const std::string& type, const std::string& subdirectory = {}) const;

  // The translation of key from the table ("Localizable" when empty); when there is
  // none, value when it is not empty, else the key.
  std::string localizedString(const std::string& key, const std::string& value, const std::string& table = {}) const;
  // Localisation folders the bundle has ("en", "zh-Hans"), sorted.
  std::vector<std::string> localizations() const;
  // "CFBundleDevelopmentRegion", the language the bundle is written in ("en" when unset).
  std::string developmentLocalization() const;
  // The language the bundle's screens are shown in: the first preferred language it has a
  // localisation for (the same language with another region or script counts), else its
  // development language. One entry.
  std::vector<std::string> preferredLocalizations() const;

  std::string className() const override { return "NSBundle"; }
  std::string description() const override;

  // Reads a string table's bytes (see the header comment for the forms); nullopt with
  // an error (NSCocoaErrorDomain 3840) when they do not parse.
  [[nodiscard]] static std::optional<std::map<std::string, std::string>> parseStringsTable(const Data& data,
                                                                                           Error* error = nullptr);

  explicit Bundle(std::string path);

private:
  std::vector<std::string> searchDirectories(const std::string& subdirectory) const;
  const std::map<std::string, std::string>& table(const std::string& name) const;

  std::string path_;
  mutable dispatch::Mutex mutex_;
  mutable std::optional<Value> info_ GUARDED_BY(mutex_);
  mutable std::optional<Value> localizedInfo_ GUARDED_BY(mutex_);
  mutable std::map<std::string, std::map<std::string, std::string>> tables_ GUARDED_BY(mutex_);
};

}  // namespace ns
