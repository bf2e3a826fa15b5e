#pragma once

// The share core behind PalApiInterface: probes which Pal features the device offers, checks
// a message against its limits in a fixed order, turns it into a Pal URL, opens it and
// reports the attempt. PalSpace shares on a Pal too old for them go to the web share page; a
// link whose preview image must be fetched first goes to a preview task (result 7).
//
// Send results (a contract with the share SDK core):
//   0 sent   1 Pal too old   2 Pal or the feature missing   3 bad message type   4 no object
//   5 bad object   6 no callback scheme registered   7 accepted, sent after the preview fetch
//   8 favourites / data line unsupported (an error page was shown)
//   10000 / 10001 PalSpace share of a text / an image   -1 not sent
//
// Class methods only; state lives in PalApiDatastore. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "pal/PalApiAdItem.h"
#include "pal/PalApiInterfaceDelegate.h"
#include "pal/PalApiMessage.h"

enum PalApiSendResult : int {
  PalApiSendSuccess = 0,
  PalApiSendPalVersionTooOld = 1,
  PalApiSendPalNotInstalled = 2,
  PalApiSendMessageTypeInvalid = 3,
  PalApiSendMessageContentNull = 4,
  PalApiSendMessageContentInvalid = 5,
  PalApiSendAppNotRegistered = 6,
  PalApiSendPending = 7,
  PalApiSendFavoritesOrDataLineUnsupported = 8,
  PalApiSendPalSpaceNotSupportText = 10000,
  PalApiSendPalSpaceNotSupportImage = 10001,
  PalApiSendFailed = -1,
};

class PalApi {
public:
  static void registerPalConnectAppId(std::optional<std::string> appId);
  static void registerPalConnectOpenId(std::optional<std::string> openId);
  static void registerPalUin(std::optional<std::string> uin);
  static void registerAccessToken(std::optional<std::string> token);
  // Puts the application's record (bundle id, version, name, at most two icons) on the shared
  // registration pasteboard and keeps the callback scheme.
  static void registerPluginWithId(const std::string& scheme);

  static int sendMessage(const std::shared_ptr<PalApiMessage>& message);
  static bool checkPalApiURLMessage(const std::shared_ptr<PalApiMessage>& message);
  static int sendMessage_wpaAndGroupChat(const std::shared_ptr<PalApiMessage>& message);
  static int sendMessage_GameConsortiumBindingGroup(const std::shared_ptr<PalApiMessage>& message);
  static int sendMessage_PalNotInstalledOrOld(const std::shared_ptr<PalApiMessage>& message, bool isOld);
  static void showErrorWithWebView(const std::shared_ptr<PalApiMessage>& message);

  static std::shared_ptr<PalApiMessage> handleOpenURL(const std::optional<ns::URL>& url);
  static std::optional<std::vector<std::shared_ptr<PalApiAdItem>>> getAdItemArray();
  static void getPalUinOnlineStatues(std::vector<std::string> uins, std::weak_ptr<PalApiInterfaceDelegate> delegate);

  static bool isPalInstalled();
  static bool isPalSupportApi();
  static bool isPalSupportPalSpaceShare();
  static bool isPalSupportApiForWallet();
  static bool isPalSupportAddFriend();
  static bool isPalSupportApiForWPA();
  static bool isPalSupportApiForGameConsortiumBindingGroup();
  static bool isPalSupportApiForDataLine();
  static bool isPalSupportPalGroupTribeShare();

  static std::string getPalInstallURL();
  [[nodiscard]] static bool openPalApp();
  [[nodiscard]] static bool joinGroup(const std::optional<std::string>& group, const std::string& key);
  static void cgiShareReportWithMessage(const std::shared_ptr<PalApiMessage>& message, int acttype, int reporttype,
                                        int callsource);
};
