/*
 * Runs one item through add, lookup, update and delete with the free item functions, and ties the
 * default keychain to the current device by its database path. A second device is then searched
 * for the same item.
 */
#include <gtest/gtest.h>

#include "device/Device.h"
#include "ns/FileManager.h"
#include "sec/Keychain.h"
#include "testkit/TempDevice.h"

namespace {

using namespace sec;
using ns::Value;

// Serves as a query and, once data is set, as the item to add.
Value uuidItem() {
  return Value::dictionary({{kSecClass, kSecClassGenericPassword},
                            {kSecAttrService, "uuid"},
                            {kSecAttrAccount, "uuid"},
                            {kSecAttrSynchronizable, kSecAttrSynchronizableAny}});
}

TEST(DefaultKeychain, LivesOnTheDeviceUnderTheApplicationsGroup) {
  std::string id;
  {
    // Must exist before the default keychain is asked for, as the path is compared with this
    // device's.
    testkit::TempDevice device;
    auto keychain = Keychain::defaultKeychain();
    EXPECT_EQ(keychain->databasePath(), device.device()->keychainPath());
    EXPECT_EQ(keychain->accessGroups(), std::vector<std::string>{"com.example.app"});

    Value item = uuidItem();
    item.set(kSecValueData, Value::data("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    ASSERT_EQ(itemAdd(item), errSecSuccess);
    Value query = uuidItem();
    query.set(kSecReturnAttributes, true);
    Value found;
    ASSERT_EQ(itemCopyMatching(query, &found), errSecSuccess);
    // The item named no group, so the keychain filled in its own.
    EXPECT_EQ(found[kSecAttrAccessGroup], Value("com.example.app"));
    EXPECT_TRUE(ns::FileManager::defaultManager().fileExistsAtPath(device.device()->keychainPath()));
    ASSERT_EQ(itemUpdate(uuidItem(), Value::dictionary({{kSecValueData, Value::data("other")}})), errSecSuccess);
    ASSERT_EQ(itemDelete(uuidItem()), errSecSuccess);
    EXPECT_EQ(itemDelete(uuidItem()), errSecItemNotFound);
  }
  // A new device starts with an empty keychain.
  testkit::TempDevice fresh;
  Value found;
  EXPECT_EQ(itemCopyMatching(uuidItem(), &found), errSecItemNotFound);
}

}  // namespace
