#pragma once

// Keychain items: generic passwords kept in the device's keychain.db, described by
// attribute dictionaries as the platform's item operations take them.
//
//   ns::Value query = ns::Value::dictionary({{sec::kSecClass, sec::kSecClassGenericPassword},
//                                            {sec::kSecAttrService, "uuid"},
//                                            {sec::kSecAttrAccount, "uuid"},
//                                            {sec::kSecReturnData, true}});
//   ns::Value result;
//   if (sec::itemCopyMatching(query, &result) == sec::errSecSuccess) ... result is ns::Data
//
// Items belong to an access group; an application sees the groups it was given (by
// default its bundle identifier). An item's identity is (access group, service,
// account, synchronizable): adding a second one fails with errSecDuplicateItem.
//
// Matching: every attribute a query names must be equal. kSecAttrSynchronizable is
// true, false or kSecAttrSynchronizableAny; a query without it matches only items that
// are not synchronizable (as on the platform), "any" matches both. kSecValueData in a
// query is ignored. A query without kSecAttrAccessGroup searches all of the caller's
// groups; naming a group the caller lacks gives errSecMissingEntitlement.
//
// Adding: the access group defaults to the caller's first group, accessibility to
// kSecAttrAccessibleWhenUnlocked; synchronizable "any" is stored as not synchronizable.
// Updating changes every matching item and sets its modification date. Results of
// kSecReturnAttributes carry the attributes, kSecAttrCreationDate and
// kSecAttrModificationDate (ns::Date) and, with kSecReturnData, kSecValueData.
// kSecMatchLimit is kSecMatchLimitOne (the default: one result, not in an array),
// kSecMatchLimitAll (an array), or a positive number (an array of at most that many).
//
// Unknown keys, values of the wrong type and a class other than generic passwords are
// errSecParam (unsupported result kinds, such as references, errSecUnimplemented).
//
// Thread-safety: every operation may be called from any thread; each change is one
// SQLite transaction, so other processes of the device see all of it or nothing.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ns/Value.h"
#include "sec/Status.h"

namespace sec {

// Dictionary keys and their values.
inline constexpr const char* kSecClass = "kSecClass";
inline constexpr const char* kSecClassGenericPassword = "kSecClassGenericPassword";
inline constexpr const char* kSecAttrService = "kSecAttrService";
inline constexpr const char* kSecAttrAccount = "kSecAttrAccount";
inline constexpr const char* kSecAttrLabel = "kSecAttrLabel";
inline constexpr const char* kSecAttrDescription = "kSecAttrDescription";
inline constexpr const char* kSecAttrComment = "kSecAttrComment";
inline constexpr const char* kSecAttrCreator = "kSecAttrCreator";  // integer
inline constexpr const char* kSecAttrType = "kSecAttrType";        // integer
inline constexpr const char* kSecAttrAccessGroup = "kSecAttrAccessGroup";
inline constexpr const char* kSecAttrAccessible = "kSecAttrAccessible";
inline constexpr const char* kSecAttrSynchronizable = "kSecAttrSynchronizable";
inline constexpr const char* kSecAttrSynchronizableAny = "kSecAttrSynchronizableAny";
inline constexpr const char* kSecAttrCreationDate = "kSecAttrCreationDate";
inline constexpr const char* kSecAttrModificationDate = "kSecAttrModificationDate";
inline constexpr const char* kSecValueData = "kSecValueData";
inline constexpr const char* kSecReturnData = "kSecReturnData";
inline constexpr const char* kSecReturnAttributes = "kSecReturnAttributes";
inline constexpr const char* kSecReturnRef = "kSecReturnRef";
inline constexpr const char* kSecReturnPersistentRef = "kSecReturnPersistentRef";
inline constexpr const char* kSecMatchLimit = "kSecMatchLimit";
inline constexpr const char* kSecMatchLimitOne = "kSecMatchLimitOne";
inline constexpr const char* kSecMatchLimitAll = "kSecMatchLimitAll";

// Values of kSecAttrAccessible.
inline constexpr const char* kSecAttrAccessibleWhenUnlocked = "kSecAttrAccessibleWhenUnlocked";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlock = "kSecAttrAccessibleAfterFirstUnlock";
inline constexpr const char* kSecAttrAccessibleAlways = "kSecAttrAccessibleAlways";
inline constexpr const char* kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly =
    "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleWhenUnlockedThisDeviceOnly =
    "kSecAttrAccessibleWhenUnlockedThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly =
    "kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly";
inline constexpr const char* kSecAttrAccessibleAlwaysThisDeviceOnly = "kSecAttrAccessibleAlwaysThisDeviceOnly";

namespace store {
class Store;
}

class Keychain {
public:
  // A keychain over the database file (created with mode 0600 on first use) for a
  // caller with the given access groups (the first is where items go by default).
  Keychain(std::string databasePath, std::vector<std::string> accessGroups);
  ~Keychain();
  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // The running application's keychain: the current device's keychain.db, with the
  // main bundle's identifier as its access group. Follows changes of the current
  // device and main bundle (tests make new ones).
  static std::shared_ptr<Keychain> defaultKeychain();

  const std::string& databasePath() const { return path_; }
  const std::vector<std::string>& accessGroups() const { return groups_; }

  // result (optional) receives what the kSecReturn keys ask for.
  [[nodiscard]] OSStatus add(const ns::Value& attributes, ns::Value* result = nullptr);
  [[nodiscard]] OSStatus copyMatching(const ns::Value& query, ns::Value* result);
  [[nodiscard]] OSStatus update(const ns::Value& query, const ns::Value& attributesToUpdate);
  [[nodiscard]] OSStatus remove(const ns::Value& query);

private:
  std::string path_;
  std::vector<std::string> groups_;
  std::unique_ptr<store::Store> store_;
};

// The platform's item operations on Keychain::defaultKeychain().
[[nodiscard]] OSStatus itemAdd(const ns::Value& attributes, ns::Value* result = nullptr);
[[nodiscard]] OSStatus itemCopyMatching(const ns::Value& query, ns::Value* result);
[[nodiscard]] OSStatus itemUpdate(const ns::Value& query, const ns::Value& attributesToUpdate);
[[nodiscard]] OSStatus itemDelete(const ns::Value& query);

}  // namespace sec
