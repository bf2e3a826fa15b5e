/*
 * Converts between IKKeychainItem records and the keychain's attribute dictionaries, and runs the
 * add, update, delete and lookup calls with them. dic() builds the dictionary for adding, deleting
 * and looking up, queryDic() the narrower one that finds the item for an update, and initWithDic()
 * turns a lookup's result back into a record. The password calls check their arguments, fill a
 * record with service and account and go through the item calls. A keychain status other than
 * success goes through fail(), which maps it with errorWithCode() when the caller gave an error
 * slot.
 */
#include "imagekit/util/IKKeychain.h"

#include "imagekit/util/UIDeviceIKAdd.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/StringUtils.h"
#include "sec/Keychain.h"

namespace {

// The order must match IKKeychainAccessible: the enum's value is the index here plus one, since 0
// stands for not set. WhenUnlocked at index 0 is 1, and AlwaysThisDeviceOnly at index 6 is 7.
// initWithDic() searches this table and dic() indexes it, so a moved entry changes the meaning in
// both directions.
constexpr const char* kAccessibleModes[] = {
    sec::kSecAttrAccessibleWhenUnlocked,
    sec::kSecAttrAccessibleAfterFirstUnlock,
    sec::kSecAttrAccessibleAlways,
    sec::kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly,
    sec::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
    sec::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly,
    sec::kSecAttrAccessibleAlwaysThisDeviceOnly,
};

ns::Value synchronizableValue(std::uint64_t mode) {
  if (mode == IKKeychainQuerySynchronizationModeNo) return ns::Value(false);
  if (mode == IKKeychainQuerySynchronizationModeYes) return ns::Value(true);
  return ns::Value(sec::kSecAttrSynchronizableAny);
}

std::optional<std::string> stringAt(const ns::Value& dic, const char* key) {
  if (auto s = dic[key].getString()) return *s;
  return std::nullopt;
}

// A value of another kind reads as absent and not as 0, so a missing number stays distinct from a
// stored zero.
std::optional<std::int64_t> integerAt(const ns::Value& dic, const char* key) {
  const auto& v = dic[key];
  if (!v.isNumber()) return std::nullopt;
  return v.integerValue();
}

std::optional<ns::Date> dateAt(const ns::Value& dic, const char* key) {
  if (auto d = dic[key].getDate()) return *d;
  return std::nullopt;
}

// The result is false whatever the status, so a bool method can report and return in one
// expression; methods with other result types ignore it.
bool fail(sec::OSStatus status, ns::Error* error) {
  if (error) *error = IKKeychain::errorWithCode(status);
  return false;
}

const std::vector<std::string>& plainClasses() {
  // Built on first use and never destroyed, so the reference stays valid even while static objects
  // are torn down at exit.
  static const auto& classes = *new std::vector<std::string>{
      "NSString", "NSNumber", "NSData", "NSDate", "NSArray", "NSDictionary", "NSNull", "NSURL",
  };
  return classes;
}

// The item's dictionary asking for attributes and data of one or all matches.
ns::Value lookupQuery(const IKKeychainItem& item, const char* limit) {
  // dic() carries each attribute the caller has set, so a label, type or comment narrows the match
  // just as service and account do.
  ns::Value query = item.dic();
  query.getDictionary()->set(sec::kSecMatchLimit, ns::Value(limit));
  query.getDictionary()->set(sec::kSecReturnAttributes, ns::Value(true));
  query.getDictionary()->set(sec::kSecReturnData, ns::Value(true));
  return query;
}

}  // namespace

std::shared_ptr<IKKeychainItem> IKKeychainItem::initWithDic(const ns::Value& dic) {
  auto entries = dic.getDictionary();
  if (!entries || entries->empty()) return nullptr;
  auto item = std::make_shared<IKKeychainItem>();
  item->service_ = stringAt(dic, sec::kSecAttrService);
  item->account_ = stringAt(dic, sec::kSecAttrAccount);
  if (auto data = dic[sec::kSecValueData].getData()) item->passwordData_ = *data;
  item->label_ = stringAt(dic, sec::kSecAttrLabel);
  item->type_ = integerAt(dic, sec::kSecAttrType);
  item->creater_ = integerAt(dic, sec::kSecAttrCreator);
  item->comment_ = stringAt(dic, sec::kSecAttrComment);
  item->descr_ = stringAt(dic, sec::kSecAttrDescription);
  item->modificationDate_ = dateAt(dic, sec::kSecAttrModificationDate);
  item->creationDate_ = dateAt(dic, sec::kSecAttrCreationDate);
  item->accessGroup_ = stringAt(dic, sec::kSecAttrAccessGroup);
  item->accessible_ = 0;
  if (auto mode = dic[sec::kSecAttrAccessible].getString()) {
    for (std::size_t i = 0; i < std::size(kAccessibleModes); ++i) {
      if (*mode == kAccessibleModes[i]) {
        // AfterFirstUnlock matches at i = 1 and is stored as 2; dic() goes back with accessible_ -
        // 1. A mode that isn't in the table leaves 0, which dic() omits.
        item->accessible_ = i + 1;
        break;
      }
    }
  }
  // Reads back the booleans that synchronizableValue() writes for No and Yes; what equals neither
  // counts as Any.
  const auto& sync = dic[sec::kSecAttrSynchronizable];
  if (sync == ns::Value(false)) {
    item->synchronizable_ = IKKeychainQuerySynchronizationModeNo;
  } else if (sync == ns::Value(true)) {
    item->synchronizable_ = IKKeychainQuerySynchronizationModeYes;
  } else {
    item->synchronizable_ = IKKeychainQuerySynchronizationModeAny;
  }
  return item;
}

std::optional<std::string> IKKeychainItem::password() const {
  if (!passwordData_ || passwordData_->empty()) return std::nullopt;
  // Built with an explicit length, so a zero byte inside the data stays part of the text instead
  // of ending it.
  std::string text(reinterpret_cast<const char*>(passwordData_->bytes()), passwordData_->length());
  if (!ns::isValidUTF8(text)) return std::nullopt;
  return text;
}

// An empty string is stored as empty data, which insertItem() and updateItem() accept as present,
// although password() reads it back as none. Passing no value removes the data.
void IKKeychainItem::setPassword(const std::optional<std::string>& password) {
  if (password)
    passwordData_ = ns::Data::fromString(*password);
  else
    passwordData_.reset();
}

std::optional<ns::Value> IKKeychainItem::passwordObject() const {
  if (!passwordData_ || passwordData_->empty()) return std::nullopt;
  // The bytes may be plain text from setPassword() and no archive at all, so an exception from the
  // unarchiver is an expected case and becomes none.
  try {
    return ns::KeyedUnarchiver::unarchivedObject(*passwordData_, plainClasses());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void IKKeychainItem::setPasswordObject(const std::optional<ns::Value>& object) {
  if (!object) {
    passwordData_.reset();
    return;
  }
  // Writes the same field as setPassword(), so whichever setter ran last decides what the item
  // holds.
  passwordData_ = ns::KeyedArchiver::archivedData(*object);
}

ns::Value IKKeychainItem::dic() const { return dic(isSimulator(*ui::Device::currentDevice()), systemVersion()); }

ns::Value IKKeychainItem::queryDic() const {
  return queryDic(isSimulator(*ui::Device::currentDevice()), systemVersion());
}

// An attribute goes in only when it is set, so an absent one puts no condition on a lookup and no
// value into an add.
ns::Value IKKeychainItem::dic(bool simulator, double version) const {
  ns::Dictionary d;
  d.set(sec::kSecClass, ns::Value(sec::kSecClassGenericPassword));
  if (account_) d.set(sec::kSecAttrAccount, ns::Value(*account_));
  if (service_) d.set(sec::kSecAttrService, ns::Value(*service_));
  if (label_) d.set(sec::kSecAttrLabel, ns::Value(*label_));
  if (accessGroup_ && !simulator) d.set(sec::kSecAttrAccessGroup, ns::Value(*accessGroup_));
  // Mode 0 still writes an entry, the Any constant, so from version 7.0 on the key is present
  // whatever the mode.
  if (version >= 7.0) d.set(sec::kSecAttrSynchronizable, synchronizableValue(synchronizable_));
  // Guards the table index: 0 means not set and numbers above 7 have no entry, so both leave the
  // key out. The value 7 takes the last entry, index 6.
  if (accessible_ >= 1 && accessible_ <= std::size(kAccessibleModes))
    d.set(sec::kSecAttrAccessible, ns::Value(kAccessibleModes[accessible_ - 1]));
  if (passwordData_) d.set(sec::kSecValueData, ns::Value(*passwordData_));
  if (type_) d.set(sec::kSecAttrType, ns::Value(*type_));
  if (creater_) d.set(sec::kSecAttrCreator, ns::Value(*creater_));
  if (comment_) d.set(sec::kSecAttrComment, ns::Value(*comment_));
  if (descr_) d.set(sec::kSecAttrDescription, ns::Value(*descr_));
  return ns::Value(std::move(d));
}

// Holds just the identifying attributes. With the label, comment or password in here, an update's
// new values would become search conditions that the stored item doesn't meet.
ns::Value IKKeychainItem::queryDic(bool simulator, double version) const {
  ns::Dictionary d;
  d.set(sec::kSecClass, ns::Value(sec::kSecClassGenericPassword));
  if (account_) d.set(sec::kSecAttrAccount, ns::Value(*account_));
  if (service_) d.set(sec::kSecAttrService, ns::Value(*service_));
  if (accessGroup_ && !simulator) d.set(sec::kSecAttrAccessGroup, ns::Value(*accessGroup_));
  if (version >= 7.0) d.set(sec::kSecAttrSynchronizable, synchronizableValue(synchronizable_));
  return ns::Value(std::move(d));
}

std::string IKKeychainItem::description() const {
  std::string out = "IKKeychainItem:{\n";
  // Works for any optional whose value ns::Value can hold, and a field without a value gives no
  // line. A service of "uuid" prints as "  service:uuid,".
  auto line = [&](const char* name, const auto& value) {
    if (value) out += ns::format("  %@:%@,\n", ns::Value(name), ns::Value(*value));
  };
  line("service", service_);
  line("account", account_);
  line("password", password());
  line("label", label_);
  line("type", type_);
  line("creater", creater_);
  line("comment", comment_);
  line("descr", descr_);
  line("modificationDate", modificationDate_);
  line("creationDate", creationDate_);
  line("accessGroup", accessGroup_);
  return out + "}";
}

std::optional<std::string> IKKeychain::getPasswordForService(const std::optional<std::string>& service,
                                                             const std::optional<std::string>& account,
                                                             ns::Error* error) {
  if (!service || !account) {
    fail(sec::errSecParam, error);
    return std::nullopt;
  }
  IKKeychainItem item;
  item.setService(service);
  item.setAccount(account);
  auto found = selectOneItem(item, error);
  // None can come back with the error slot untouched: the item was found, but its data is empty or
  // not UTF-8 text.
  return found ? found->password() : std::nullopt;
}

bool IKKeychain::deletePasswordForService(const std::optional<std::string>& service,
                                          const std::optional<std::string>& account, ns::Error* error) {
  if (!service || !account) return fail(sec::errSecParam, error);
  IKKeychainItem item;
  item.setService(service);
  item.setAccount(account);
  return deleteItem(item, error);
}

// Looks the item up, then updates what it found or adds a new one. An insert refused as a
// duplicate leads to a second lookup and an update; other insert failures go to the caller.
bool IKKeychain::setPassword(const std::optional<std::string>& password, const std::optional<std::string>& service,
                             const std::optional<std::string>& account, ns::Error* error) {
  if (!password || !service || !account) return fail(sec::errSecParam, error);
  IKKeychainItem item;
  item.setService(service);
  item.setAccount(account);
  // No error slot is passed, because a failed lookup, whatever its reason, just leads on to the
  // insert, whose outcome then counts.
  if (auto found = selectOneItem(item)) {
    // The found record still has its label, type, comment and other attributes, so the update
    // writes them back unchanged along with the new password.
    found->setPassword(password);
    return updateItem(*found, error);
  }
  // Set only after the lookup: lookupQuery() copies the item's data into the query, which would
  // then ask for the new password instead of the stored one.
  item.setPassword(password);
  ns::Error inserted;
  if (insertItem(item, &inserted)) return true;
  // Another writer added the item between the lookup and the insert: change that one.
  if (inserted.code() == IKKeychain::errorWithCode(sec::errSecDuplicateItem).code()) {
    // Takes the new password out again so that the second lookup goes by service and account.
    item.setPasswordData(std::nullopt);
    if (auto found = selectOneItem(item)) {
      found->setPassword(password);
      return updateItem(*found, error);
    }
  }
  // Also reached when the duplicate is gone again by the second lookup; the caller then gets the
  // duplicate error.
  if (error) *error = inserted;
  return false;
}

bool IKKeychain::insertItem(const IKKeychainItem& item, ns::Error* error) {
  if (!item.service() || !item.account() || !item.passwordData()) return fail(sec::errSecParam, error);
  auto status = sec::itemAdd(item.dic());
  // fail() runs only when the status isn't success, and its false becomes the result.
  return status == sec::errSecSuccess || fail(status, error);
}

bool IKKeychain::updateItem(const IKKeychainItem& item, ns::Error* error) {
  if (!item.service() || !item.account() || !item.passwordData()) return fail(sec::errSecParam, error);
  // A field that is none is missing from the changes, so an update leaves that stored attribute
  // alone and doesn't clear it.
  ns::Value changes = item.dic();
  // The class belongs to the search half of an update, where queryDic() supplies it; the changes
  // hold attributes and data.
  changes.getDictionary()->remove(sec::kSecClass);
  // The search uses the item's present service and account. Changing either on a found record
  // makes this look for an item under the new name; it doesn't rename the old one.
  auto status = sec::itemUpdate(item.queryDic(), changes);
  return status == sec::errSecSuccess || fail(status, error);
}

bool IKKeychain::deleteItem(const IKKeychainItem& item, ns::Error* error) {
  if (!item.service() || !item.account()) return fail(sec::errSecParam, error);
  // Passes dic() and not queryDic(), so further attributes set on the item, such as a label, go
  // into the search too.
  auto status = sec::itemDelete(item.dic());
  return status == sec::errSecSuccess || fail(status, error);
}

std::shared_ptr<IKKeychainItem> IKKeychain::selectOneItem(const IKKeychainItem& item, ns::Error* error) {
  if (!item.service() || !item.account()) {
    fail(sec::errSecParam, error);
    return nullptr;
  }
  ns::Value result;
  auto status = sec::itemCopyMatching(lookupQuery(item, sec::kSecMatchLimitOne), &result);
  if (status != sec::errSecSuccess) {
    fail(status, error);
    return nullptr;
  }
  // Takes either shape of result, a bare dictionary or a list whose first entry counts. A
  // successful call with neither gives null and leaves the error slot untouched.
  if (result.isDictionary()) return IKKeychainItem::initWithDic(result);
  if (auto array = result.getArray(); array && !array->empty() && array->front().isDictionary())
    return IKKeychainItem::initWithDic(array->front());
  return nullptr;
}

// Unlike selectOneItem(), this doesn't require service or account: setting just the service lists
// its items under every account.
std::optional<std::vector<std::shared_ptr<IKKeychainItem>>> IKKeychain::selectItems(const IKKeychainItem& item,
                                                                                    ns::Error* error) {
  ns::Value result;
  auto status = sec::itemCopyMatching(lookupQuery(item, sec::kSecMatchLimitAll), &result);
  if (status != sec::errSecSuccess) {
    fail(status, error);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<IKKeychainItem>> items;
  if (result.isDictionary()) {
    if (auto one = IKKeychainItem::initWithDic(result)) items.push_back(one);
  } else if (auto array = result.getArray()) {
    // Elements that initWithDic() turns down, being empty or no dictionaries, are skipped, so the
    // list can be shorter than the result, or empty.
    for (const auto& element : *array)
      if (auto one = IKKeychainItem::initWithDic(element)) items.push_back(one);
  }
  return items;
}

// The error carries the table's own code and not the status itself: -25300 gives code 11 with its
// text. Statuses outside the table all give code 0, so the caller can't tell them apart.
ns::Error IKKeychain::errorWithCode(sec::OSStatus status) {
  struct Entry {
    sec::OSStatus status;
    std::int64_t code;
    const char* message;
  };
  // Codes must stay distinct: setPassword() recognises a duplicate by code 10, and another row
  // with that number would be taken for one.
  static constexpr Entry table[] = {
      {-4, 1, "Function or operation not implemented."},
      {-36, 2, "I/O error (bummers)"},
      {-49, 3, "ile already open with with write permission."},
      {-50, 4, "One or more parameters passed to a function where not valid."},
      {-108, 5, "Failed to allocate memory."},
      {-128, 6, "User canceled the operation."},
      {-909, 7, "Bad parameter or invalid state for operation."},
      {-2070, 8, "Inrernal Component"},
      {-25291, 9, "No keychain is available. You may need to restart your computer."},
      {-25299, 10, "The specified item already exists in the keychain."},
      {-25300, 11, "The specified item could not be found in the keychain."},
      {-25308, 12, "User interaction is not allowed."},
      {-26275, 13, "Unable to decode the provided data."},
      {-25293, 14, "The user name or passphrase you entered is not"},
  };
  for (const auto& e : table) {
    if (e.status == status)
      return ns::Error(IKKeychainErrorDomain, e.code,
                       ns::Value(ns::Dictionary{{ns::LocalizedDescriptionKey, ns::Value(e.message)}}));
  }
  return ns::Error(IKKeychainErrorDomain, 0);
}
