/*
 * Translates attribute dictionaries into the store's own types, enforces the caller's access
 * groups, and turns stored records back into dictionaries. A call runs through parse, which fills
 * a Parsed, then a group check, then the store, and for reads through resultOf. The free item
 * functions at the end forward to the cached default keychain, which is replaced when the device
 * path or bundle identifier changes. Except for that cache, guarded by its own mutex, the code
 * here holds no changing state; the records live in the store.
 */
#include "sec/Keychain.h"

#include <algorithm>
#include <cstdio>

#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "ns/Bundle.h"
#include "sec/KeychainStore.h"

namespace sec {

namespace {

// Which keys parse accepts depends on this: Add and Query must name a class, Changes must not, and
// a match limit belongs to Query alone.
enum class Purpose { Add, Query, Changes };

// parse checks kSecAttrAccessible against this list, so a new accessibility constant has to be
// added here too or it is refused with errSecParam.
const char* const kAccessibleValues[] = {
    kSecAttrAccessibleWhenUnlocked,
    kSecAttrAccessibleAfterFirstUnlock,
    kSecAttrAccessibleAlways,
    kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
    kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
    kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
    kSecAttrAccessibleAlwaysThisDeviceOnly,
};

// What a dictionary says, in the store's terms.
struct Parsed {
  // The synchronizable field in here stays unset after parse, which records that key in sync
  // below; update copies it across.
  store::Changes attrs;  // every attribute named (as values)
  // Four states are needed because a missing key, false, true and "any" lead to different results
  // in matching, adding and updating.
  enum class Sync { Unset, No, Yes, Any } sync = Sync::Unset;
  bool returnData = false;
  bool returnAttributes = false;
  size_t limit = 1;  // 0 = all
  bool limitGiven = false;
};

// Walks the dictionary once and stops at the first entry it cannot accept. On failure out may be
// partly filled, so callers return the status without using it.
OSStatus parse(const ns::Value& dict, Purpose purpose, Parsed& out) {
  const ns::Dictionary* d = dict.getDictionary();
  if (!d) return errSecParam;
  bool sawClass = false;
  for (const auto& entry : *d) {
    const std::string& key = entry.first;
    const ns::Value& value = entry.second;
    auto text = [&](std::optional<std::string>& field) -> OSStatus {
      const std::string* s = value.getString();
      if (!s) return errSecParam;
      field = *s;
      return errSecSuccess;
    };
    auto integer = [&](std::optional<int64_t>& field) -> OSStatus {
      auto n = value.getInt();
      if (!value.isInteger() || !n) return errSecParam;
      field = *n;
      return errSecSuccess;
    };
    OSStatus s = errSecSuccess;
    if (key == kSecClass) {
      // Changes cannot alter an item's class, so naming one there is an error even when the value
      // is the supported class.
      if (purpose == Purpose::Changes) return errSecParam;
      if (value.stringOr("") != kSecClassGenericPassword) return errSecParam;
      sawClass = true;
    } else if (key == kSecAttrService) {
      s = text(out.attrs.service);
    } else if (key == kSecAttrAccount) {
      s = text(out.attrs.account);
    } else if (key == kSecAttrLabel) {
      s = text(out.attrs.label);
    } else if (key == kSecAttrDescription) {
      s = text(out.attrs.description);
    } else if (key == kSecAttrComment) {
      s = text(out.attrs.comment);
    } else if (key == kSecAttrAccessGroup) {
      s = text(out.attrs.accessGroup);
    } else if (key == kSecAttrCreator) {
      s = integer(out.attrs.creator);
    } else if (key == kSecAttrType) {
      s = integer(out.attrs.type);
    } else if (key == kSecAttrAccessible) {
      s = text(out.attrs.accessible);
      // The type check in text runs first; the optional is dereferenced here only once it is known
      // to hold a string.
      if (s == errSecSuccess && std::none_of(std::begin(kAccessibleValues), std::end(kAccessibleValues),
                                             [&](const char* v) { return *out.attrs.accessible == v; })) {
        s = errSecParam;
      }
    } else if (key == kSecAttrSynchronizable) {
      if (value.isBool()) {
        out.sync = value.boolValue() ? Parsed::Sync::Yes : Parsed::Sync::No;
      } else if (value.stringOr("") == kSecAttrSynchronizableAny) {
        out.sync = Parsed::Sync::Any;
      } else {
        s = errSecParam;
      }
    } else if (key == kSecValueData) {
      const ns::Data* data = value.getData();
      // The type is checked for queries as well, although matchOf later leaves the data out of the
      // comparison.
      if (!data) return errSecParam;
      out.attrs.data = data->toString();
    } else if (key == kSecReturnData || key == kSecReturnAttributes) {
      if (purpose == Purpose::Changes || !value.isNumber()) return errSecParam;
      (key == kSecReturnData ? out.returnData : out.returnAttributes) = value.boolValue();
    } else if (key == kSecReturnRef || key == kSecReturnPersistentRef) {
      // Asking for a reference fails, but an explicit false is accepted and has no effect.
      if (value.boolValue()) return errSecUnimplemented;
    } else if (key == kSecMatchLimit) {
      if (purpose != Purpose::Query) return errSecParam;
      // Remembered separately from limit because a default of 1 and a numeric 1 give differently
      // shaped results in copyMatching.
      out.limitGiven = true;
      if (value.stringOr("") == kSecMatchLimitOne) {
        out.limit = 1;
      } else if (value.stringOr("") == kSecMatchLimitAll) {
        out.limit = 0;
      } else if (value.isInteger() && value.integerValue() > 0) {
        // Zero and negative numbers fall through to errSecParam, so a caller's 0 cannot be
        // mistaken for the internal 0 that means all.
        out.limit = static_cast<size_t>(value.integerValue());
      } else {
        s = errSecParam;
      }
    } else {
      s = errSecParam;
    }
    if (s != errSecSuccess) return s;
  }
  if (purpose != Purpose::Changes && !sawClass) return errSecParam;
  return errSecSuccess;
}

// Attributes left unset in p stay unset in the match and so do not restrict it. The data is not
// carried over, which is why it has no say in what a query finds.
store::Match matchOf(const Parsed& p) {
  store::Match m;
  m.accessGroup = p.attrs.accessGroup;
  m.service = p.attrs.service;
  m.account = p.attrs.account;
  m.label = p.attrs.label;
  m.description = p.attrs.description;
  m.comment = p.attrs.comment;
  m.accessible = p.attrs.accessible;
  m.creator = p.attrs.creator;
  m.type = p.attrs.type;
  switch (p.sync) {
    case Parsed::Sync::Unset:
    case Parsed::Sync::No:
      m.sync = store::SyncMatch::No;
      break;
    case Parsed::Sync::Yes:
      m.sync = store::SyncMatch::Yes;
      break;
    case Parsed::Sync::Any:
      m.sync = store::SyncMatch::Any;
      break;
  }
  return m;
}

// Builds one result in one of three shapes: bare data, a dictionary with or without the data, or
// an empty value when neither was asked for. Optional attributes the record lacks are left out of
// the dictionary.
ns::Value resultOf(const store::Record& r, bool attributes, bool data) {
  if (!attributes) {
    return data ? ns::Value(ns::Data::fromString(r.data.value_or(""))) : ns::Value();
  }
  ns::Dictionary d;
  d.set(kSecClass, ns::Value(kSecClassGenericPassword));
  d.set(kSecAttrAccessGroup, ns::Value(r.accessGroup));
  d.set(kSecAttrService, ns::Value(r.service));
  d.set(kSecAttrAccount, ns::Value(r.account));
  d.set(kSecAttrSynchronizable, ns::Value(r.synchronizable));
  if (r.accessible) d.set(kSecAttrAccessible, ns::Value(*r.accessible));
  if (r.label) d.set(kSecAttrLabel, ns::Value(*r.label));
  if (r.description) d.set(kSecAttrDescription, ns::Value(*r.description));
  if (r.comment) d.set(kSecAttrComment, ns::Value(*r.comment));
  if (r.creator) d.set(kSecAttrCreator, ns::Value(*r.creator));
  if (r.type) d.set(kSecAttrType, ns::Value(*r.type));
  d.set(kSecAttrCreationDate, ns::Value(ns::Date::fromTimeIntervalSince1970(r.creationDate)));
  d.set(kSecAttrModificationDate, ns::Value(ns::Date::fromTimeIntervalSince1970(r.modificationDate)));
  if (data) d.set(kSecValueData, ns::Value(ns::Data::fromString(r.data.value_or(""))));
  return ns::Value(std::move(d));
}

}  // namespace

// store_ is built from path_, which relies on path_ being declared first in the class. The
// database file itself is not touched until the first operation.
Keychain::Keychain(std::string databasePath, std::vector<std::string> accessGroups)
    : path_(std::move(databasePath)), groups_(std::move(accessGroups)), store_(std::make_unique<store::Store>(path_)) {}

// Defined here rather than in the header, where store::Store is only forward declared and
// unique_ptr could not delete it.
Keychain::~Keychain() = default;

namespace {

dispatch::Mutex& defaultKeychainMutex() {
  static dispatch::Mutex mutex;
  return mutex;
}

// The default keychain of the current device and application.
std::shared_ptr<Keychain>& defaultKeychainCache() REQUIRES(defaultKeychainMutex()) {
  static dispatch::NoDestructor<std::shared_ptr<Keychain>> cached;
  return *cached;
}

}  // namespace

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
  std::string path = device::Device::current()->keychainPath();
  std::string group;
  if (auto bundle = ns::Bundle::mainBundle()) group = bundle->bundleIdentifier().value_or("");
  // Held across both the comparison and the replacement, so that concurrent callers cannot each
  // install a keychain. Callers still holding the previous one keep it alive through their
  // shared_ptr.
  dispatch::MutexLock lock(defaultKeychainMutex());
  auto& cached = defaultKeychainCache();
  if (!cached || cached->path_ != path || cached->groups_.front() != group) {
    cached = std::make_shared<Keychain>(path, std::vector<std::string>{group});
  }
  return cached;
}

OSStatus Keychain::add(const ns::Value& attributes, ns::Value* result) {
  Parsed p;
  if (OSStatus s = parse(attributes, Purpose::Add, p); s != errSecSuccess) return s;
  // Must come before the default below, since front() on an empty vector is undefined.
  if (groups_.empty()) return errSecMissingEntitlement;
  store::Record r;
  r.accessGroup = p.attrs.accessGroup.value_or(groups_.front());
  // The default group passes by construction, so this turns away named groups the caller does not
  // have.
  if (std::find(groups_.begin(), groups_.end(), r.accessGroup) == groups_.end()) return errSecMissingEntitlement;
  r.service = p.attrs.service.value_or("");
  r.account = p.attrs.account.value_or("");
  r.synchronizable = p.sync == Parsed::Sync::Yes;
  r.label = p.attrs.label;
  r.description = p.attrs.description;
  r.comment = p.attrs.comment;
  r.accessible = p.attrs.accessible.value_or(kSecAttrAccessibleWhenUnlocked);
  r.creator = p.attrs.creator;
  r.type = p.attrs.type;
  r.data = p.attrs.data;
  OSStatus s = store_->add(r);
  if (s == errSecSuccess && result && (p.returnAttributes || p.returnData)) {
    std::vector<store::Record> found;
    // Reads the item back by its full identity, which the table keeps unique, so one record at
    // most can match. The local r would not do: the store stamps the dates on its own copy.
    store::Match m;
    m.accessGroup = r.accessGroup;
    m.service = r.service;
    m.account = r.account;
    m.sync = r.synchronizable ? store::SyncMatch::Yes : store::SyncMatch::No;
    if (store_->find(m, groups_, 1, found) == errSecSuccess) {
      *result = resultOf(found.front(), p.returnAttributes, p.returnData);
    }
  }
  return s;
}

OSStatus Keychain::copyMatching(const ns::Value& query, ns::Value* result) {
  Parsed p;
  if (OSStatus s = parse(query, Purpose::Query, p); s != errSecSuccess) return s;
  if (p.attrs.accessGroup && std::find(groups_.begin(), groups_.end(), *p.attrs.accessGroup) == groups_.end()) {
    return errSecMissingEntitlement;
  }
  std::vector<store::Record> found;
  OSStatus s = store_->find(matchOf(p), groups_, p.limit, found);
  if (s != errSecSuccess) return s;
  if (result) {
    // A single value is returned for no limit or kSecMatchLimitOne. A numeric limit of 1 also sets
    // p.limit to 1 but is not a string, so it yields an array of one. front() is valid because the
    // store reports an empty result as not found.
    if (p.limit == 1 && (!p.limitGiven || query[kSecMatchLimit].isString())) {
      *result = resultOf(found.front(), p.returnAttributes, p.returnData);
    } else {
      ns::Array list;
      for (const auto& r : found) list.push_back(resultOf(r, p.returnAttributes, p.returnData));
      *result = ns::Value(std::move(list));
    }
  }
  return errSecSuccess;
}

OSStatus Keychain::update(const ns::Value& query, const ns::Value& attributesToUpdate) {
  Parsed q;
  if (OSStatus s = parse(query, Purpose::Query, q); s != errSecSuccess) return s;
  Parsed c;
  if (OSStatus s = parse(attributesToUpdate, Purpose::Changes, c); s != errSecSuccess) return s;
  // Both groups are checked: the one searched, and the one the items would be moved to.
  for (const auto& group : {q.attrs.accessGroup, c.attrs.accessGroup}) {
    if (group && std::find(groups_.begin(), groups_.end(), *group) == groups_.end()) {
      return errSecMissingEntitlement;
    }
  }
  store::Changes changes = c.attrs;
  // "Any" names no definite value, so in a change it leaves the stored flag as it is.
  if (c.sync == Parsed::Sync::Yes || c.sync == Parsed::Sync::No) changes.synchronizable = c.sync == Parsed::Sync::Yes;
  return store_->update(matchOf(q), groups_, changes);
}

OSStatus Keychain::remove(const ns::Value& query) {
  Parsed p;
  if (OSStatus s = parse(query, Purpose::Query, p); s != errSecSuccess) return s;
  if (p.attrs.accessGroup && std::find(groups_.begin(), groups_.end(), *p.attrs.accessGroup) == groups_.end()) {
    return errSecMissingEntitlement;
  }
  // Only the match reaches the store, so a limit in the query does not reduce what is deleted: all
  // matching items go.
  return store_->remove(matchOf(p), groups_);
}

OSStatus itemAdd(const ns::Value& attributes, ns::Value* result) {
  return Keychain::defaultKeychain()->add(attributes, result);
}

OSStatus itemCopyMatching(const ns::Value& query, ns::Value* result) {
  return Keychain::defaultKeychain()->copyMatching(query, result);
}

OSStatus itemUpdate(const ns::Value& query, const ns::Value& attributesToUpdate) {
  return Keychain::defaultKeychain()->update(query, attributesToUpdate);
}

OSStatus itemDelete(const ns::Value& query) { return Keychain::defaultKeychain()->remove(query); }

}  // namespace sec
