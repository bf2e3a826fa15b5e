#pragma once

// Generic-password items of the platform keychain (sec::Keychain on the device's keychain.db):
// IKKeychainItem is a plain record of one item's attributes and secret; IKKeychain stores,
// changes, deletes and looks up items and turns keychain status codes into errors of the
// domain "com.quendle.imagekit.keychain" with fixed English texts. The application keeps its
// device identifier here (service "uuid", account "uuid").
//
// Errors are produced only when the caller passes an error slot; results are the same either
// way. Nothing retries, logs or raises. Every operation may be called from any thread; each
// keychain change is one transaction, so concurrent writers never leave half an item.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Date.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "sec/Status.h"

inline constexpr const char* IKKeychainErrorDomain = "com.quendle.imagekit.keychain";

// Accessibility: 0 not set, then the platform's seven modes in this order.
enum IKKeychainAccessible : std::uint64_t {
  IKKeychainAccessibleNone = 0,
  IKKeychainAccessibleWhenUnlocked = 1,
  IKKeychainAccessibleAfterFirstUnlock = 2,
  IKKeychainAccessibleAlways = 3,
  IKKeychainAccessibleWhenPasscodeSetThisDeviceOnly = 4,
  IKKeychainAccessibleWhenUnlockedThisDeviceOnly = 5,
  IKKeychainAccessibleAfterFirstUnlockThisDeviceOnly = 6,
  IKKeychainAccessibleAlwaysThisDeviceOnly = 7,
};

// Synchronization: any other value than 1 and 2 means "any".
enum IKKeychainQuerySynchronizationMode : std::uint64_t {
  IKKeychainQuerySynchronizationModeAny = 0,
  IKKeychainQuerySynchronizationModeNo = 1,
  IKKeychainQuerySynchronizationModeYes = 2,
};

class IKKeychainItem : public ns::Object {
public:
  IKKeychainItem() = default;
  IKKeychainItem(const IKKeychainItem&) = default;  // copies every attribute
  IKKeychainItem& operator=(const IKKeychainItem&) = default;

  // An item from a lookup's attribute dictionary; none for a missing or empty one.
  static std::shared_ptr<IKKeychainItem> initWithDic(const ns::Value& dic);

  const std::optional<std::string>& service() const { return service_; }
  void setService(std::optional<std::string> v) { service_ = std::move(v); }
  const std::optional<std::string>& account() const { return account_; }
  void setAccount(std::optional<std::string> v) { account_ = std::move(v); }
  const std::optional<ns::Data>& passwordData() const { return passwordData_; }
  void setPasswordData(std::optional<ns::Data> v) { passwordData_ = std::move(v); }
  // passwordData as UTF-8 text; none when it is absent, empty or not UTF-8.
  std::optional<std::string> password() const;
  void setPassword(const std::optional<std::string>& password);
  // passwordData as a keyed archive of plain values; none when empty or unreadable.
  std::optional<ns::Value> passwordObject() const;
  void setPasswordObject(const std::optional<ns::Value>& object);
  const std::optional<std::string>& label() const { return label_; }
  void setLabel(std::optional<std::string> v) { label_ = std::move(v); }
  const std::optional<std::int64_t>& type() const { return type_; }
  void setType(std::optional<std::int64_t> v) { type_ = v; }
  const std::optional<std::int64_t>& creater() const { return creater_; }
  void setCreater(std::optional<std::int64_t> v) { creater_ = v; }
  const std::optional<std::string>& comment() const { return comment_; }
  void setComment(std::optional<std::string> v) { comment_ = std::move(v); }
  const std::optional<std::string>& descr() const { return descr_; }
  void setDescr(std::optional<std::string> v) { descr_ = std::move(v); }
  // Filled by lookups; never sent to the keychain.
  const std::optional<ns::Date>& modificationDate() const { return modificationDate_; }
  void setModificationDate(std::optional<ns::Date> v) { modificationDate_ = v; }
  const std::optional<ns::Date>& creationDate() const { return creationDate_; }
  void setCreationDate(std::optional<ns::Date> v) { creationDate_ = v; }
  const std::optional<std::string>& accessGroup() const { return accessGroup_; }
  void setAccessGroup(std::optional<std::string> v) { accessGroup_ = std::move(v); }
  std::uint64_t accessible() const { return accessible_; }
  void setAccessible(std::uint64_t v) { accessible_ = v; }
  std::uint64_t synchronizable() const { return synchronizable_; }
  void setSynchronizable(std::uint64_t v) { synchronizable_ = v; }

  // The whole item, for adding, deleting and looking up; the access group is left out on a
  // simulator and the synchronization mode below system version 7.
  ns::Value dic() const;
  // What identifies the item for an update.
  ns::Value queryDic() const;
  // The same on a device with the given facts.
  ns::Value dic(bool simulator, double systemVersion) const;
  ns::Value queryDic(bool simulator, double systemVersion) const;

  std::string className() const override { return "IKKeychainItem"; }
  std::string description() const override;

private:
  std::optional<std::string> service_;
  std::optional<std::string> account_;
  std::optional<ns::Data> passwordData_;
  std::optional<std::string> label_;
  std::optional<std::int64_t> type_;
  std::optional<std::int64_t> creater_;
  std::optional<std::string> comment_;
  std::optional<std::string> descr_;
  std::optional<ns::Date> modificationDate_;
  std::optional<ns::Date> creationDate_;
  std::optional<std::string> accessGroup_;
  std::uint64_t accessible_ = 0;
  std::uint64_t synchronizable_ = 0;
};

class IKKeychain {
public:
  IKKeychain() = delete;

  [[nodiscard]] static std::optional<std::string> getPasswordForService(const std::optional<std::string>& service,
                                                                        const std::optional<std::string>& account,
                                                                        ns::Error* error = nullptr);
  [[nodiscard]] static bool deletePasswordForService(const std::optional<std::string>& service,
                                                     const std::optional<std::string>& account,
                                                     ns::Error* error = nullptr);
  // Changes the item when one is found, else adds it.
  [[nodiscard]] static bool setPassword(const std::optional<std::string>& password,
                                        const std::optional<std::string>& service,
                                        const std::optional<std::string>& account, ns::Error* error = nullptr);

  // Service, account and password data are required.
  [[nodiscard]] static bool insertItem(const IKKeychainItem& item, ns::Error* error = nullptr);
  [[nodiscard]] static bool updateItem(const IKKeychainItem& item, ns::Error* error = nullptr);
  // Service and account are required.
  [[nodiscard]] static bool deleteItem(const IKKeychainItem& item, ns::Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<IKKeychainItem> selectOneItem(const IKKeychainItem& item,
                                                                     ns::Error* error = nullptr);
  // Every matching item; none on failure (not found included).
  [[nodiscard]] static std::optional<std::vector<std::shared_ptr<IKKeychainItem>>> selectItems(
      const IKKeychainItem& item, ns::Error* error = nullptr);

  // The status's error: code 1..14 with its text, or code 0 without one.
  static ns::Error errorWithCode(sec::OSStatus status);
};
