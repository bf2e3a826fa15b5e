#pragma once

// The share half's store: the strings set at registration and login (in memory, for the
// process), and four records on named, persistent pasteboards that Pal and every other
// application using the SDK on the device read too. Each pasteboard's name is also the
// type of its one item:
//
//   "com.orbis.mpal.api.registerAppPlugin"  one PalPluginMetadata per application,
//                                            replaced by bundle identifier
//   "com.orbis.mpal.api.aditems"             PalApiAdItem list
//   "com.orbis.mpal.api.apiMessage"          one PalApiMessage
//   "com.orbis.mpal.api.apiLargeData"        the large data of a share (a dictionary); on
//                                            the general pasteboard instead when Pal reads
//                                            it there ("mpalopensdkapiV2://" opens)
//
// Writes answer 0, or -1 when nothing was stored. Thread-safe.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Value.h"
#include "pal/PalApiAdItem.h"
#include "pal/PalApiMessage.h"
#include "pal/PalPluginMetadata.h"

inline constexpr const char* PalApiRegisterAppPluginPasteboard = "com.orbis.mpal.api.registerAppPlugin";
inline constexpr const char* PalApiAdItemsPasteboard = "com.orbis.mpal.api.aditems";
inline constexpr const char* PalApiMessagePasteboard = "com.orbis.mpal.api.apiMessage";
inline constexpr const char* PalApiLargeDataPasteboard = "com.orbis.mpal.api.apiLargeData";

// The largest plugin registry read: one record per application that registered, each a few
// short texts and its icon files (some kilobytes); room for some dozens. Any application can
// fill the pasteboard and every registration reads and rewrites it, so what is larger is no
// registry and is refused unread. The message, large-data and advertisement pasteboards
// carry images (lists of them without a bound of their own) and keep the platform's cap.
inline constexpr std::uint64_t PalApiRegisterAppPluginMaxLength = std::uint64_t{1} << 20;

class PalApiDatastore {
public:
  static PalApiDatastore& instance();

  // The application's Pal callback scheme.
  std::optional<std::string> scheme() const;
  void setScheme(std::optional<std::string> scheme);
  // The connect app id (decimal text).
  std::optional<std::string> appId() const;
  void setAppId(std::optional<std::string> appId);
  std::optional<std::string> openId() const;
  void setOpenId(std::optional<std::string> openId);
  // The application's display name.
  std::optional<std::string> appName() const;
  void setAppName(std::optional<std::string> appName);
  // The user's Pal number.
  std::optional<std::string> uin() const;
  void setUin(std::optional<std::string> uin);
  // The login's access token.
  std::optional<std::string> webviewToken() const;
  void setWebviewToken(std::optional<std::string> token);

  // Replaces the record of the same bundle identifier, else adds it; -1 for none.
  int registerWithMetadata(const std::shared_ptr<PalPluginMetadata>& metadata);
  // The registration list as stored (records of other classes, or unreadable ones, null);
  // nullopt when there is none.
  std::optional<std::vector<std::shared_ptr<PalPluginMetadata>>> registeredMetadata();

  // Empties the list, then adds each item in order.
  int setAdItemArray(const std::vector<std::shared_ptr<PalApiAdItem>>& items);
  std::optional<std::vector<std::shared_ptr<PalApiAdItem>>> getAdItemArray();

  // Null empties the record.
  int setApiMessage(const std::shared_ptr<PalApiMessage>& message);
  std::shared_ptr<PalApiMessage> getApiMessage();
  void clearApiMessage();

  // Null empties the record (on the named pasteboard).
  int setApiLargeData(const ns::Value& largeData);
  // From the named pasteboard (also after a write that went to the general one).
  ns::Value getApiLargeData();
  ns::Value getApiLargeDataByGeneralPastboard();
  void clearApiLargeData();
  // Whether Pal reads the large data from the general pasteboard.
  bool isPalSupportApiGeneralPastboard();

private:
  PalApiDatastore() = default;

  mutable dispatch::Mutex mutex_;
  std::optional<std::string> scheme_ GUARDED_BY(mutex_);
  std::optional<std::string> appId_ GUARDED_BY(mutex_);
  std::optional<std::string> openId_ GUARDED_BY(mutex_);
  std::optional<std::string> appName_ GUARDED_BY(mutex_);
  std::optional<std::string> uin_ GUARDED_BY(mutex_);
  std::optional<std::string> webviewToken_ GUARDED_BY(mutex_);
};
