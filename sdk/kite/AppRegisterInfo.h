/*
 * Two passive records, each a set of private fields behind a const getter and a by-value setter,
 * with the ns::Coding pair encodeWithCoder and initWithCoder to carry them to and from a keyed
 * archive. Text is held as an optional, so a value that was never set stays distinct from an empty
 * one; numbers start at 0 and flags at false. Both records have an appID and an appAddedByUser,
 * but nothing here links the two objects: a caller that changes one has to update the other
 * itself.
 */
#pragma once

// The two keyed-archive records that stand beside the registration: what Kite keeps of a
// registered application, and of its per-user settings. The registration itself writes a
// property list, not these.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"

// An application's registration data as Kite keeps it: names, descriptions, icon and
// download addresses, update times and flags. Keyed-archive record; rankWeight is not
// archived. Plain record: use from one thread at a time.
class AppRegisterInfo : public ns::Object, public ns::Coding {
public:
  bool appAddedByUser() const { return appAddedByUser_; }
  void setAppAddedByUser(bool value) { appAddedByUser_ = value; }
  // The text getters hand out a reference to the member itself. It lasts no longer than the
  // record, and a later setAppID changes what it shows, so copy the value to keep it.
  const std::optional<std::string>& appID() const { return appID_; }
  // The text setters take their argument by value and move it in: a temporary is not copied, a
  // named string is copied once. Passing nullopt clears the field.
  void setAppID(std::optional<std::string> value) { appID_ = std::move(value); }
  const std::optional<std::string>& appIdentifier() const { return appIdentifier_; }
  void setAppIdentifier(std::optional<std::string> value) { appIdentifier_ = std::move(value); }
  const std::optional<std::string>& appName() const { return appName_; }
  void setAppName(std::optional<std::string> value) { appName_ = std::move(value); }
  // The getter does not fall back to appName when this name is missing; a caller that wants a
  // fallback has to test for nullopt and choose it.
  const std::optional<std::string>& appName4ZhTw() const { return appName4ZhTw_; }
  void setAppName4ZhTw(std::optional<std::string> value) { appName4ZhTw_ = std::move(value); }
  const std::optional<std::string>& appName4EnUs() const { return appName4EnUs_; }
  void setAppName4EnUs(std::optional<std::string> value) { appName4EnUs_ = std::move(value); }
  const std::optional<std::string>& appDescription() const { return appDescription_; }
  void setAppDescription(std::optional<std::string> value) { appDescription_ = std::move(value); }
  const std::optional<std::string>& appDescription4EnUs() const { return appDescription4EnUs_; }
  void setAppDescription4EnUs(std::optional<std::string> value) { appDescription4EnUs_ = std::move(value); }
  const std::optional<std::string>& appDescription4ZhTw() const { return appDescription4ZhTw_; }
  void setAppDescription4ZhTw(std::optional<std::string> value) { appDescription4ZhTw_ = std::move(value); }
  const std::optional<std::string>& appInstallUrl() const { return appInstallUrl_; }
  void setAppInstallUrl(std::optional<std::string> value) { appInstallUrl_ = std::move(value); }
  // The three needUpdate flags are plain stored values. Setting one of the lastUpdate times does
  // not clear the matching flag, so the code that finishes an update must do both.
  bool needUpdateInfo() const { return needUpdateInfo_; }
  void setNeedUpdateInfo(bool value) { needUpdateInfo_ = value; }
  bool needUpdateIcon() const { return needUpdateIcon_; }
  void setNeedUpdateIcon(bool value) { needUpdateIcon_ = value; }
  bool needUpdateWatermark() const { return needUpdateWatermark_; }
  void setNeedUpdateWatermark(bool value) { needUpdateWatermark_ = value; }
  // This version takes 64 bits while the other numbers of the record take 32; holding it in a
  // 32-bit variable would drop the high half.
  std::uint64_t appInfoVer() const { return appInfoVer_; }
  void setAppInfoVer(std::uint64_t value) { appInfoVer_ = value; }
  const std::optional<std::string>& appIconUrl() const { return appIconUrl_; }
  void setAppIconUrl(std::optional<std::string> value) { appIconUrl_ = std::move(value); }
  const std::optional<std::string>& appWatermarkUrl() const { return appWatermarkUrl_; }
  void setAppWatermarkUrl(std::optional<std::string> value) { appWatermarkUrl_ = std::move(value); }
  // The times are unsigned 32-bit values, so compare two before subtracting them: 5 - 10 gives
  // 4294967291, not -5. A wider value passed to the setter is reduced modulo 2^32.
  std::uint32_t lastUpdateInfoTime() const { return lastUpdateInfoTime_; }
  void setLastUpdateInfoTime(std::uint32_t value) { lastUpdateInfoTime_ = value; }
  std::uint32_t lastUpdateWatermarkTime() const { return lastUpdateWatermarkTime_; }
  void setLastUpdateWatermarkTime(std::uint32_t value) { lastUpdateWatermarkTime_ = value; }
  std::uint32_t lastUpdateIconTime() const { return lastUpdateIconTime_; }
  void setLastUpdateIconTime(std::uint32_t value) { lastUpdateIconTime_ = value; }
  const std::optional<std::string>& appTypeList() const { return appTypeList_; }
  void setAppTypeList(std::optional<std::string> value) { appTypeList_ = std::move(value); }
  const std::optional<std::string>& appDevInfo() const { return appDevInfo_; }
  void setAppDevInfo(std::optional<std::string> value) { appDevInfo_ = std::move(value); }
  // The setter replaces the whole word. To add a bit, combine it with what is stored: with 5 held,
  // setAppInfoFlag(appInfoFlag() | 2) leaves 7, while setAppInfoFlag(2) loses the 5.
  std::uint32_t appInfoFlag() const { return appInfoFlag_; }
  void setAppInfoFlag(std::uint32_t value) { appInfoFlag_ = value; }
  std::uint32_t appUpdateVersion() const { return appUpdateVersion_; }
  void setAppUpdateVersion(std::uint32_t value) { appUpdateVersion_ = value; }
  bool appCanShowNew() const { return appCanShowNew_; }
  void setAppCanShowNew(bool value) { appCanShowNew_ = value; }
  bool isNewApp() const { return isNewApp_; }
  void setIsNewApp(bool value) { isNewApp_ = value; }
  const std::optional<std::string>& appDownloadUrl() const { return appDownloadUrl_; }
  void setAppDownloadUrl(std::optional<std::string> value) { appDownloadUrl_ = std::move(value); }
  // The digest is not tied to appDownloadUrl: setting a new address leaves the old digest in
  // place, so set the two together.
  const std::optional<std::string>& appDownloadUrlMD5() const { return appDownloadUrlMD5_; }
  void setAppDownloadUrlMD5(std::optional<std::string> value) { appDownloadUrlMD5_ = std::move(value); }
  std::uint32_t nextUpdateInfoTime() const { return nextUpdateInfoTime_; }
  void setNextUpdateInfoTime(std::uint32_t value) { nextUpdateInfoTime_ = value; }
  std::uint32_t rankWeight() const { return rankWeight_; }
  void setRankWeight(std::uint32_t value) { rankWeight_ = value; }

  // Has to agree with initWithCoder on the fields and their keys. A field added to one and not to
  // the other does not survive a round trip.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  // A static factory that returns a shared object in place of a constructor. The return type
  // allows null, so test the result before using it.
  static std::shared_ptr<AppRegisterInfo> initWithCoder(ns::KeyedUnarchiver& coder);
  // A literal, so renaming the C++ class does not change it; keep it in step with
  // archivedClassNames.
  std::string className() const override { return "AppRegisterInfo"; }
  // "{ name:<appName> appid:<appID>}".
  std::string description() const override;
  // The class an archive of the record holds (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

private:
  // Each number and flag has an initialiser here, so a record made without any setter call holds
  // defined values.
  bool appAddedByUser_ = false;
  std::optional<std::string> appID_;
  std::optional<std::string> appIdentifier_;
  std::optional<std::string> appName_;
  std::optional<std::string> appName4ZhTw_;
  std::optional<std::string> appName4EnUs_;
  std::optional<std::string> appDescription_;
  std::optional<std::string> appDescription4EnUs_;
  std::optional<std::string> appDescription4ZhTw_;
  std::optional<std::string> appInstallUrl_;
  bool needUpdateInfo_ = false;
  bool needUpdateIcon_ = false;
  bool needUpdateWatermark_ = false;
  std::uint64_t appInfoVer_ = 0;
  std::optional<std::string> appIconUrl_;
  std::optional<std::string> appWatermarkUrl_;
  std::uint32_t lastUpdateInfoTime_ = 0;
  std::uint32_t lastUpdateWatermarkTime_ = 0;
  std::uint32_t lastUpdateIconTime_ = 0;
  std::optional<std::string> appTypeList_;
  std::optional<std::string> appDevInfo_;
  std::uint32_t appInfoFlag_ = 0;
  std::uint32_t appUpdateVersion_ = 0;
  bool appCanShowNew_ = false;
  bool isNewApp_ = false;
  std::optional<std::string> appDownloadUrl_;
  std::optional<std::string> appDownloadUrlMD5_;
  std::uint32_t nextUpdateInfoTime_ = 0;
  std::uint32_t rankWeight_ = 0;
};

// An application's per-user settings as Kite keeps them. Keyed-archive record.
class AppSettingItem : public ns::Object, public ns::Coding {
public:
  const std::optional<std::string>& appID() const { return appID_; }
  void setAppID(std::optional<std::string> value) { appID_ = std::move(value); }
  const std::optional<std::string>& openID() const { return openID_; }
  void setOpenID(std::optional<std::string> value) { openID_ = std::move(value); }
  // Replaced as a whole by setFlag; to change one bit, read the word, combine and write it back.
  std::uint32_t flag() const { return flag_; }
  void setFlag(std::uint32_t value) { flag_ = value; }
  // Stored apart from the flag of the same name in AppRegisterInfo; neither setter reaches the
  // other record.
  bool appAddedByUser() const { return appAddedByUser_; }
  void setAppAddedByUser(bool value) { appAddedByUser_ = value; }

  // As with the record above, what is written here and what initWithCoder reads have to change
  // together.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<AppSettingItem> initWithCoder(ns::KeyedUnarchiver& coder);
  std::string className() const override { return "AppSettingItem"; }
  // The class an archive of the record holds (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

private:
  std::optional<std::string> appID_;
  std::optional<std::string> openID_;
  std::uint32_t flag_ = 0;
  bool appAddedByUser_ = false;
};
