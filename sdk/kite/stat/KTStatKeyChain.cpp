#include "kite/stat/KTStatKeyChain.h"

#include "dispatch/Mutex.h"
#include "kite/stat/KTStatLog.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "sec/Keychain.h"

namespace {

// Saves of this process do not interleave; another process's are met by the update below.
dispatch::Mutex& saveMutex() {
  static auto* mutex = new dispatch::Mutex;
  return *mutex;
}

}  // namespace

ns::Value KTStatKeyChain::getKeychainQuery(const std::string& key) {
  return ns::Value::dictionary({{sec::kSecClass, ns::Value(sec::kSecClassGenericPassword)},
                                {sec::kSecAttrService, ns::Value(key)},
                                {sec::kSecAttrAccount, ns::Value(key)},
                                {sec::kSecAttrAccessible, ns::Value(sec::kSecAttrAccessibleAfterFirstUnlock)}});
}

void KTStatKeyChain::save(const std::string& key, const ns::Value& data) {
  const auto archive = ns::KeyedArchiver::archivedData(data);
  if (!archive) return;
  dispatch::MutexLock lock(saveMutex());
  ns::Value query = getKeychainQuery(key);
  // Whatever the delete answers, the add below tells whether the value was kept.
  (void)sec::itemDelete(query);
  ns::Value attributes = query;
  attributes.set(sec::kSecValueData, ns::Value(*archive));
  // Another process may add the item between the delete and the add: its item then takes
  // this value rather than the save being lost.
  sec::OSStatus status = sec::itemAdd(attributes);
  if (status == sec::errSecDuplicateItem) {
    status = sec::itemUpdate(query, ns::Value::dictionary({{sec::kSecValueData, ns::Value(*archive)}}));
  }
  if (status != sec::errSecSuccess) KTStatLog("Keychain save of %@ failed: %d", key, static_cast<int>(status));
}

ns::Value KTStatKeyChain::load(const std::string& key) {
  ns::Value query = getKeychainQuery(key);
  query.set(sec::kSecReturnData, ns::Value(true));
  query.set(sec::kSecMatchLimit, ns::Value(sec::kSecMatchLimitOne));
  ns::Value result;
  if (sec::itemCopyMatching(query, &result) != sec::errSecSuccess) return {};
  const ns::Data* bytes = result.getData();
  if (!bytes) return {};
  ns::Error error;
  auto object = ns::KeyedUnarchiver::unarchivedObject(*bytes, {}, &error);
  if (!object) {
    KTStatLog("Unarchive of %@ failed: %@", key, error.localizedDescription());
    return {};
  }
  return std::move(*object);
}

void KTStatKeyChain::deleteItem(const std::string& key) {
  const sec::OSStatus status = sec::itemDelete(getKeychainQuery(key));
  if (status != sec::errSecSuccess && status != sec::errSecItemNotFound) {
    KTStatLog("Keychain delete of %@ failed: %d", key, static_cast<int>(status));
  }
}
