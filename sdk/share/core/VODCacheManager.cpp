/*
 * Keeps two stores: short texts in a property list under Library, and archived objects in the disk
 * cache. Creating the built-in manager registers the archived classes, brings older settings files
 * over from Documents and lengthens the cache lifetime, all before the first read or write can
 * reach it. After that each call goes straight to the file or the cache, with no copy held in
 * memory. shareInstance() takes the manager from a replaceable slot and has the built-in one made
 * when the slot is empty.
 */
#include "share/core/VODCacheManager.h"

#include "common/VVSocialUtils.h"
#include "ns/FileManager.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "share/core/VODEntityFactory.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialCache.h"
#include "share/core/VVSocialPartSlot.h"

namespace {

constexpr const char* kSettingsName = ".VVSocialData.plist";
constexpr const char* kLegacySettingsName = "VVSocialData.plist";
// Multiplies the cache's own default, so a default of one day would become seven.
constexpr double kLifetimeFactor = 7;

std::string libraryPath(const char* name) {
  return ns::path::appendingPathComponent(ns::searchPathForDirectory(ns::SearchPathDirectory::Library), name);
}

std::string documentsPath(const char* name) {
  return ns::path::appendingPathComponent(ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), name);
}

// A missing file, an unreadable one and a list whose root is not a dictionary all give the same
// empty result.
std::optional<ns::Dictionary> readDictionary(const std::string& path) {
  const auto bytes = ns::FileManager::defaultManager().contentsAtPath(path);
  if (!bytes) return std::nullopt;
  auto plist = ns::PropertyList::read(*bytes);
  if (!plist || !plist->isDictionary()) return std::nullopt;
  return *plist->getDictionary();
}

// The atomic write leaves either the old file or the whole new one, never half of it. The result
// matters to the migration, which removes its source only after a successful write.
bool writeDictionary(const std::string& path, const ns::Dictionary& dictionary) {
  const auto bytes = ns::PropertyList::write(ns::Value(dictionary), ns::PropertyList::XMLFormat_v1_0);
  if (!bytes) return false;
  // Without the folder the write below fails and says so.
  (void)ns::FileManager::defaultManager().createDirectoryAtPath(ns::path::deletingLastPathComponent(path), true);
  return ns::writeFileAtomically(path, *bytes);
}

class FileCacheManager : public VODCacheManager {
public:
  FileCacheManager() {
    // Registration comes first, so that the stored class names can be resolved by the time
    // cacheData() decodes an archive.
    VODEntityFactory::registerArchivedClasses();
    VVSocialAccountEntity::registerArchivedClass();
    transterDataAtDocumentToLibrary();
    const auto cache = VVSocialCache::currentCache();
    cache->setDefaultTimeoutInterval(cache->defaultTimeoutInterval() * kLifetimeFactor);
  }

  // A value that cannot be archived is logged and leaves the entry already stored under the key as
  // it was; only a null value removes it.
  void setCacheData(const ns::Value& value, const std::string& key) override {
    const auto cache = VVSocialCache::currentCache();
    if (value.isNull()) {
      cache->removeCacheForKey(key);
      return;
    }
    ns::Error error;
    const auto archive = ns::KeyedArchiver::archivedData(value, &error);
    if (!archive) {
      VVSocialUtils::outLog("using NSKeyedArchiver archivedDataWithRootObject error!!");
      return;
    }
    cache->setData(*archive, key);
  }

  ns::Value cacheData(const std::string& key) override {
    const auto archive = VVSocialCache::currentCache()->dataForKey(key);
    if (!archive) return {};
    // Decoding is given the class list below, so a new archived type has to be added there as well
    // as registered.
    const auto value = ns::KeyedUnarchiver::unarchivedObject(*archive, archivedClasses());
    if (!value) {
      VVSocialUtils::outLog("using NSKeyedUnarchiver NSKeyedUnarchiver error!! ");
      return {};
    }
    return *value;
  }

  bool hasCacheForKey(const std::string& key) override { return VVSocialCache::currentCache()->hasCacheForKey(key); }

  // Reads the file anew on each call. A value stored under the key that is not text counts as
  // absent.
  std::optional<std::string> getValueFromDocument(const std::string& key) override {
    const auto settings = readDictionary(libraryPath(kSettingsName));
    if (!settings) return std::nullopt;
    if (const std::string* text = (*settings)[key].getString()) return *text;
    return std::nullopt;
  }

  // Rewrites the whole file with one key changed, so the other settings survive: {a: 1} with b set
  // to 2 is written as {a: 1, b: 2}. A missing file starts as an empty dictionary, and no value
  // removes the key.
  void setValueInDocument(const std::optional<std::string>& value, const std::string& key) override {
    const std::string path = libraryPath(kSettingsName);
    ns::Dictionary settings = readDictionary(path).value_or(ns::Dictionary());
    if (value)
      settings.set(key, *value);
    else
      settings.remove(key);
    writeDictionary(path, settings);
  }

private:
  static const std::vector<std::string>& archivedClasses() {
    static const std::vector<std::string> classes{"VODBarEntity", "VODCommentEntity", "VODFriendEntity",
                                                  "VVSocialAccountEntity"};
    return classes;
  }

  // The hidden Documents file moves to Library when Library has none. The older visible
  // one is merged into the Library settings once (the Library values, being newer, win)
  // and then removed, instead of overwriting the Library file before every write.
  static void transterDataAtDocumentToLibrary() {
    // The order matters: the hidden file is moved first, so its values already count as Library
    // values when the visible one is merged. Merging first would create the Library file and leave
    // the move no free destination.
    const auto& files = ns::FileManager::defaultManager();
    const std::string library = libraryPath(kSettingsName);
    const std::string hidden = documentsPath(kSettingsName);
    if (files.fileExistsAtPath(hidden)) {
      // Without the folder the move below fails and says so.
      (void)files.createDirectoryAtPath(ns::path::deletingLastPathComponent(library), true);
      ns::Error error;
      if (!files.moveItemAtPath(hidden, library, &error))
        VVSocialUtils::outLog("data transter error: %@", error.localizedDescription());
    }
    const std::string legacy = documentsPath(kLegacySettingsName);
    if (!files.fileExistsAtPath(legacy)) return;
    const auto old = readDictionary(legacy);
    if (!old) return;  // unreadable: left in place, nothing is lost
    // Starts from the old values and lays the current ones over them: old {k: 1, m: 2} and current
    // {k: 3} give {k: 3, m: 2}. The other way round, old values would replace newer ones.
    ns::Dictionary merged = *old;
    if (const auto current = readDictionary(library)) {
      for (const auto& [key, value] : *current) merged.set(key, value);
    }
    // One left in place is merged again next time, the Library values still winning.
    if (writeDictionary(library, merged)) (void)files.removeItemAtPath(legacy);
  }
};

}  // namespace

VODCacheManager::~VODCacheManager() = default;

std::shared_ptr<VODCacheManager> makeFileCacheManager() { return std::make_shared<FileCacheManager>(); }

std::shared_ptr<VODCacheManager> VODCacheManager::shareInstance() {
  return VVSocialInstalledPart<VODCacheManager>(makeFileCacheManager);
}

// Only fills the slot; after null, the next shareInstance() call has the built-in manager made.
void VODCacheManager::setShareInstance(std::shared_ptr<VODCacheManager> cache) {
  VVSocialPartSlot<VODCacheManager>() = std::move(cache);
}
