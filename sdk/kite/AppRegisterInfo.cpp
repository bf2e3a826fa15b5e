/*
 * Saves and restores two kinds of application record through a keyed archive. Each encodeWithCoder
 * writes its fields under fixed key strings, and the matching initWithCoder reads them back under
 * the same strings, so a key must be changed in both, and a changed key no longer finds values in
 * existing archives. Absent texts are left out when writing and come back as absent.
 * archivedClassNames registers the class with the unarchiver and supplies the name it is stored
 * under.
 */
#include "kite/AppRegisterInfo.h"

#include <mutex>

#include "ns/Format.h"

namespace {

// A text field; a value of another kind counts as missing.
std::optional<std::string> text(ns::KeyedUnarchiver& coder, const char* key) {
  // Held in a local because getString returns a pointer, which must stay valid until the text has
  // been copied.
  const ns::Value value = coder.decodeObject(key);
  if (const std::string* s = value.getString()) return *s;
  return std::nullopt;
}

}  // namespace

// The keys do not follow one spelling: "appurl" is all lower case, and "needUpdateWaterMark" has a
// capital M that the member lacks. They have to be kept letter for letter.
void AppRegisterInfo::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeBool(appAddedByUser_, "added");
  if (appID_) coder.encodeObject(ns::Value(*appID_), "appID");
  if (appIdentifier_) coder.encodeObject(ns::Value(*appIdentifier_), "appIdentifier");
  if (appName_) coder.encodeObject(ns::Value(*appName_), "appName");
  if (appName4ZhTw_) coder.encodeObject(ns::Value(*appName4ZhTw_), "appName4ZhTw");
  if (appName4EnUs_) coder.encodeObject(ns::Value(*appName4EnUs_), "appName4EnUs");
  if (appDescription_) coder.encodeObject(ns::Value(*appDescription_), "description");
  if (appDescription4EnUs_) coder.encodeObject(ns::Value(*appDescription4EnUs_), "description4EnUs");
  if (appDescription4ZhTw_) coder.encodeObject(ns::Value(*appDescription4ZhTw_), "description4ZhTw");
  if (appInstallUrl_) coder.encodeObject(ns::Value(*appInstallUrl_), "appurl");
  coder.encodeBool(needUpdateInfo_, "needUpdateInfo");
  coder.encodeBool(needUpdateIcon_, "needUpdateIcon");
  coder.encodeBool(needUpdateWatermark_, "needUpdateWaterMark");
  // The cast to signed keeps the 64 bits, and initWithCoder casts them back to unsigned.
  coder.encodeInteger(static_cast<std::int64_t>(appInfoVer_), "appInfoVer");
  if (appIconUrl_) coder.encodeObject(ns::Value(*appIconUrl_), "appiconurl");
  if (appWatermarkUrl_) coder.encodeObject(ns::Value(*appWatermarkUrl_), "appwatermarkurl");
  // A 64-bit slot holds a time such as 3000000000 as a positive number, which a signed 32-bit slot
  // could not; reading narrows it to 32 bits again.
  coder.encodeInteger(static_cast<std::int64_t>(lastUpdateInfoTime_), "lastUpdateInfoTime");
  coder.encodeInteger(static_cast<std::int64_t>(lastUpdateWatermarkTime_), "lastUpdateWatermarkTime");
  coder.encodeInteger(static_cast<std::int64_t>(lastUpdateIconTime_), "lastUpdateIconTime");
  if (appTypeList_) coder.encodeObject(ns::Value(*appTypeList_), "apptypelist");
  if (appDevInfo_) coder.encodeObject(ns::Value(*appDevInfo_), "appdevinfo");
  // Values from 2147483648 up turn negative in the signed slot, but the bits survive: 4294967295
  // is stored as -1 and cast back to 4294967295.
  coder.encodeInt32(static_cast<std::int32_t>(appInfoFlag_), "appinfoflag");
  coder.encodeInt32(static_cast<std::int32_t>(appUpdateVersion_), "appupdateversion");
  coder.encodeBool(appCanShowNew_, "appcanshownew");
  coder.encodeBool(isNewApp_, "isnewapp");
  if (appDownloadUrl_) coder.encodeObject(ns::Value(*appDownloadUrl_), "appdownloadurl");
  if (appDownloadUrlMD5_) coder.encodeObject(ns::Value(*appDownloadUrlMD5_), "appdownloadurlmd5");
  coder.encodeInt32(static_cast<std::int32_t>(nextUpdateInfoTime_), "nextupdateinfotime");
}

// Starts from a fresh record and always returns it, even if the archive lacks some fields; there
// is no failure result to test for. Since values are found by key, the order of these lines need
// not follow encodeWithCoder.
std::shared_ptr<AppRegisterInfo> AppRegisterInfo::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<AppRegisterInfo>();
  record->setAppAddedByUser(coder.decodeBool("added"));
  record->setAppID(text(coder, "appID"));
  record->setAppIdentifier(text(coder, "appIdentifier"));
  record->setAppName(text(coder, "appName"));
  record->setAppName4ZhTw(text(coder, "appName4ZhTw"));
  record->setAppName4EnUs(text(coder, "appName4EnUs"));
  record->setAppDescription(text(coder, "description"));
  record->setAppDescription4EnUs(text(coder, "description4EnUs"));
  record->setAppDescription4ZhTw(text(coder, "description4ZhTw"));
  record->setAppInstallUrl(text(coder, "appurl"));
  record->setNeedUpdateInfo(coder.decodeBool("needUpdateInfo"));
  record->setNeedUpdateIcon(coder.decodeBool("needUpdateIcon"));
  record->setNeedUpdateWatermark(coder.decodeBool("needUpdateWaterMark"));
  record->setAppInfoVer(static_cast<std::uint64_t>(coder.decodeInteger("appInfoVer")));
  record->setAppIconUrl(text(coder, "appiconurl"));
  record->setAppWatermarkUrl(text(coder, "appwatermarkurl"));
  record->setLastUpdateInfoTime(static_cast<std::uint32_t>(coder.decodeInteger("lastUpdateInfoTime")));
  record->setLastUpdateWatermarkTime(static_cast<std::uint32_t>(coder.decodeInteger("lastUpdateWatermarkTime")));
  record->setLastUpdateIconTime(static_cast<std::uint32_t>(coder.decodeInteger("lastUpdateIconTime")));
  record->setAppTypeList(text(coder, "apptypelist"));
  record->setAppDevInfo(text(coder, "appdevinfo"));
  record->setAppInfoFlag(static_cast<std::uint32_t>(coder.decodeInt32("appinfoflag")));
  record->setAppUpdateVersion(static_cast<std::uint32_t>(coder.decodeInt32("appupdateversion")));
  record->setAppCanShowNew(coder.decodeBool("appcanshownew"));
  record->setIsNewApp(coder.decodeBool("isnewapp"));
  record->setAppDownloadUrl(text(coder, "appdownloadurl"));
  record->setAppDownloadUrlMD5(text(coder, "appdownloadurlmd5"));
  // Written as 32 bits but read through the wider call. The cast drops the sign extension:
  // 3000000000 is stored as -1294967296 and becomes 3000000000 again.
  record->setNextUpdateInfoTime(static_cast<std::uint32_t>(coder.decodeInteger("nextupdateinfotime")));
  return record;
}

// Registration happens on the first call, so call this before decoding a record. call_once keeps
// concurrent first callers from registering twice and makes them wait until it is done. The
// returned reference stays valid, because the list is static.
const std::vector<std::string>& AppRegisterInfo::archivedClassNames() {
  static std::once_flag once;
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<AppRegisterInfo>("AppRegisterInfo"); });
  static const std::vector<std::string> names = {"AppRegisterInfo"};
  return names;
}

std::string AppRegisterInfo::description() const {
  // A missing name or identifier is passed as a null value, not as an empty text, so each
  // placeholder still has its argument.
  return ns::format("{ name:%@ appid:%@}", appName_ ? ns::Value(*appName_) : ns::Value(),
                    appID_ ? ns::Value(*appID_) : ns::Value());
}

// The flag for an application added by the user is stored here under "appAddedByUser", while
// AppRegisterInfo uses "added"; the two key sets are separate and cannot be shared.
void AppSettingItem::encodeWithCoder(ns::KeyedArchiver& coder) const {
  if (appID_) coder.encodeObject(ns::Value(*appID_), "appID");
  if (openID_) coder.encodeObject(ns::Value(*openID_), "openID");
  coder.encodeInt32(static_cast<std::int32_t>(flag_), "flag");
  coder.encodeBool(appAddedByUser_, "appAddedByUser");
}

std::shared_ptr<AppSettingItem> AppSettingItem::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<AppSettingItem>();
  record->setAppID(text(coder, "appID"));
  record->setOpenID(text(coder, "openID"));
  // Reverses the signed cast made when encoding, so a flag with its top bit set is restored
  // unchanged.
  record->setFlag(static_cast<std::uint32_t>(coder.decodeInt32("flag")));
  record->setAppAddedByUser(coder.decodeBool("appAddedByUser"));
  return record;
}

// Has its own once flag, so registering this class does not depend on AppRegisterInfo having been
// registered.
const std::vector<std::string>& AppSettingItem::archivedClassNames() {
  static std::once_flag once;
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<AppSettingItem>("AppSettingItem"); });
  static const std::vector<std::string> names = {"AppSettingItem"};
  return names;
}
