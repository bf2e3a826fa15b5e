/*
 * Converts a platform account to and from a keyed archive, and to a readable text. Writing and
 * reading share one string key per field, so a key must change on both sides at once, and archives
 * already stored keep the old one. Absent fields are archived as null and read back as absent, and
 * a value of an unexpected kind also reads as absent instead of failing the whole account.
 */
#include "share/core/VVSocialAccountEntity.h"

#include <mutex>

#include "ns/KeyedArchiver.h"
#include "share/core/VODReplyValues.h"

namespace {

ns::Value dateObject(const std::optional<ns::Date>& date) { return date ? ns::Value(*date) : ns::Value(); }

// An absent list becomes null while an empty one becomes an empty array, and decodedList keeps the
// two apart on reading.
ns::Value listObject(const std::optional<std::vector<std::string>>& list) {
  if (!list) return {};
  ns::Array items;
  for (const auto& item : *list) items.emplace_back(item);
  return ns::Value(std::move(items));
}

// Archived texts are read as texts only; anything else stored under the key reads as missing.
std::optional<std::string> decodedText(ns::KeyedUnarchiver& coder, std::string_view key) {
  // The value is held in a local because the pointer from getString() refers into it; the text is
  // copied out before the local goes.
  const ns::Value value = coder.decodeObject(key);
  if (const std::string* text = value.getString()) return *text;
  return std::nullopt;
}

std::optional<ns::Date> decodedDate(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  if (const ns::Date* date = value.getDate()) return *date;
  return std::nullopt;
}

std::optional<std::vector<std::string>> decodedList(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  const ns::Array* items = value.getArray();
  if (!items) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& item : *items) {
    // Items that are not texts are skipped, so ["a", 5, "b"] reads as {"a", "b"} and the list can
    // be shorter than the archived array.
    if (const std::string* text = item.getString()) list.push_back(*text);
  }
  return list;
}

}  // namespace

VVSocialAccountEntity::VVSocialAccountEntity(std::string platformName) : platformName_(std::move(platformName)) {}

void VVSocialAccountEntity::encodeWithCoder(ns::KeyedArchiver& coder) const {
  // The platform name is a plain string, not an optional, so it is written directly, even when
  // empty.
  coder.encodeObject(ns::Value(platformName_), "platformName");
  coder.encodeObject(VVSocialTextObject(userName_), "userName");
  coder.encodeObject(VVSocialTextObject(usid_), "usid");
  coder.encodeObject(VVSocialTextObject(iconURL_), "iconURL");
  coder.encodeObject(VVSocialTextObject(accessToken_), "accessToken");
  coder.encodeObject(VVSocialTextObject(accessSecret_), "accessSecret");
  coder.encodeObject(VVSocialTextObject(profileURL_), "profileURL");
  coder.encodeObject(dateObject(expirationDate_), "expirationDate");
  coder.encodeObject(dateObject(refreshDate_), "refreshDate");
  coder.encodeObject(VVSocialTextObject(refreshToken_), "refreshToken");
  coder.encodeObject(VVSocialTextObject(appId_), "appId");
  coder.encodeObject(listObject(permissions_), "permissions");
  coder.encodeObject(listObject(dePermissions_), "dePermissions");
}

std::shared_ptr<VVSocialAccountEntity> VVSocialAccountEntity::initWithCoder(ns::KeyedUnarchiver& coder) {
  // A missing platform name becomes an empty one, so decoding gives an account in that case too.
  auto account = std::make_shared<VVSocialAccountEntity>(decodedText(coder, "platformName").value_or(std::string()));
  account->userName_ = decodedText(coder, "userName");
  account->usid_ = decodedText(coder, "usid");
  account->iconURL_ = decodedText(coder, "iconURL");
  account->accessToken_ = decodedText(coder, "accessToken");
  account->accessSecret_ = decodedText(coder, "accessSecret");
  account->profileURL_ = decodedText(coder, "profileURL");
  account->expirationDate_ = decodedDate(coder, "expirationDate");
  account->refreshDate_ = decodedDate(coder, "refreshDate");
  account->refreshToken_ = decodedText(coder, "refreshToken");
  account->appId_ = decodedText(coder, "appId");
  account->permissions_ = decodedList(coder, "permissions");
  account->dePermissions_ = decodedList(coder, "dePermissions");
  // The flag is not part of the archive: an account read back has it false, whatever it was when
  // written.
  account->isFirstOauth_ = false;
  return account;
}

// The once_flag makes repeated calls, even from several threads, register the class a single time,
// so callers need not track whether it was done.
void VVSocialAccountEntity::registerArchivedClass() {
  static std::once_flag once;
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<VVSocialAccountEntity>("VVSocialAccountEntity"); });
}

std::string VVSocialAccountEntity::description() const {
  ns::Dictionary fields;
  // Null values are left out, so the text lists the fields that are set; an account with just a
  // platform name and a usid shows those two.
  const auto put = [&fields](const char* key, const ns::Value& value) {
    if (!value.isNull()) fields.set(key, value);
  };
  put("refreshToken", VVSocialTextObject(refreshToken_));
  put("platformName", ns::Value(platformName_));
  put("userName", VVSocialTextObject(userName_));
  put("usid", VVSocialTextObject(usid_));
  put("iconURL", VVSocialTextObject(iconURL_));
  put("accessToken", VVSocialTextObject(accessToken_));
  put("refreshDate", dateObject(refreshDate_));
  put("appId", VVSocialTextObject(appId_));
  put("permissions", listObject(permissions_));
  put("dePermissions", listObject(dePermissions_));
  put("unionId", VVSocialTextObject(unionId_));
  put("profileURL", VVSocialTextObject(profileURL_));
  put("expirationDate", dateObject(expirationDate_));
  return ns::Value(std::move(fields)).description();
}
