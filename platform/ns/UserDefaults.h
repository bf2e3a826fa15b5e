#pragma once

// The application's settings: property-list values by key, kept in the container's
// Library/Preferences/<bundle id>.plist (a binary property list).
//
// Lookup order: the application's own values, then the global values (languages and
// locale, set by the device layer), then the registered defaults. Setters change the
// values in memory at once; synchronize() writes them, and the application driver
// synchronises the standard defaults when the application moves to the background and
// when it terminates (and a defaults object with unsaved changes saves them when it goes
// away).
//
// synchronize() merges: under an exclusive lock on the file it reads what is on disk,
// applies only the keys changed here since the last synchronisation, and replaces the
// file atomically; other keys take the values on disk. So processes and objects that
// share the file lose none of each other's writes.
//
// A file that is no property list is reported once on stderr; the defaults start empty
// and the file is replaced only on the next write (kept beside as "<name>.plist.damaged").
// A file that cannot be read at all (permission, I/O error) is reported the same way but
// never replaced: synchronize() fails with the read error and keeps the changes for a
// later one. A write that fails (a full disk) keeps the changes too and is reported on
// stderr with its reason, once until a write succeeds. Temporary files left by a crash
// during a write are removed when the defaults are opened.
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

namespace ns {

class UserDefaults {
public:
  // The application's defaults, in <home>/Library/Preferences/<main bundle id>.plist
  // ("app.plist" without a bundle identifier). Made on first use.
  static std::shared_ptr<UserDefaults> standardUserDefaults();
  // Synchronises and drops the standard defaults; the next call opens them afresh
  // (after the home directory or main bundle changed).
  static void resetStandardUserDefaults();
  // Values consulted after the application's own: "AppleLanguages", "AppleLocale".
  static void setGlobalDefaults(const Dictionary& values);

  // Defaults kept in the property list at path.
  explicit UserDefaults(std::string path);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const std::string& path() const { return path_; }

  // Null when the key has no value anywhere.
  Value objectForKey(const std::string& key) const;
  // Stores a property-list value (null removes the key). Values that are not property
  // lists (objects, nulls inside containers) raise "NSInvalidArgumentException".
  void setObject(const Value& value, const std::string& key);
  void removeObjectForKey(const std::string& key);

  // Texts; numbers are answered as their text.
  std::optional<std::string> stringForKey(const std::string& key) const;
  std::optional<Array> arrayForKey(const std::string& key) const;
  std::optional<Dictionary> dictionaryForKey(const std::string& key) const;
  std::optional<Data> dataForKey(const std::string& key) const;
  // An array whose elements are all texts.
  std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;
  // Numbers, and texts read leniently ("12", "YES"); 0 / false otherwise.
  std::int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const { return static_cast<float>(doubleForKey(key)); }
  bool boolForKey(const std::string& key) const;

  void setInteger(std::int64_t value, const std::string& key) { setObject(Value(value), key); }
  void setDouble(double value, const std::string& key) { setObject(Value(value), key); }
  void setFloat(float value, const std::string& key) { setObject(Value(value), key); }
  void setBool(bool value, const std::string& key) { setObject(Value(value), key); }

  // Registered defaults: answered when nothing else has the key; never written.
  void registerDefaults(const Dictionary& defaults);
  // Every key with its effective value.
  Dictionary dictionaryRepresentation() const;

  // Writes the changes (see above) and takes in changes made elsewhere.
  [[nodiscard]] bool synchronize(Error* error = nullptr);

private:
  void loadLocked() REQUIRES(mutex_);
  void reportReadFailureLocked(const Error& error) REQUIRES(mutex_);
  [[nodiscard]] bool synchronizeLocked(Error* error) REQUIRES(mutex_);

  std::string path_;
  mutable dispatch::Mutex mutex_;
  Dictionary values_ GUARDED_BY(mutex_);
  Dictionary registered_ GUARDED_BY(mutex_);
  std::set<std::string> dirty_ GUARDED_BY(mutex_);
  bool reportedDamage_ GUARDED_BY(mutex_) = false;
  std::string reportedWriteFailure_ GUARDED_BY(mutex_);
};

}  // namespace ns
