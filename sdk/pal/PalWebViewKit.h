#pragma once

// Shares a Pal message through Pal's web share page instead of the Pal application, in the
// SDK's web container, and turns the page's answer into the reply Pal would have sent.
//
// The page ends a share by navigating to the callback URL
//   "orbis<appid>://<callback host>/?#action=shareToPal&result=complete&response={"ret":0}"
// (or result=cancel). The container refuses that navigation, closes and opens the URL on
// the application's scheme, where messageWithSafariUrl reads it back as a reply (message
// type 6: error "-4" cancelled, the page's "ret", or "-5"). A share on either page delivers
// exactly one callback: the page's own, or the one sent when the user closes the window.
// Callbacks are told by their exact scheme and host.
//
// The page talks to the SDK through "openjsbridge://<command>?<arguments>": "uploadImage"
// (the share image through PalOpenUpload, answered by the script
// "uploadImageCallback(<JSON>)"), "updateSDKWebShare" and "updateShareResult".
//
// Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/OBWebViewKit.h"
#include "pal/PalApiMessage.h"
#include "pal/PalOpenUpload.h"
#include "pal/PalServiceAddresses.h"

// The host of the callback URLs on the application's "orbis" + app id scheme: the Pal
// authorisation callback host, as the web login has it.
std::string PalAuthCallbackHost();

inline constexpr const char* PalWebShareFriendPath = "/open/connect/widget/mobile/palshare/index.html";
inline constexpr const char* PalWebSharePalSpacePath = "/open/connect/widget/mobile/sdk_psshare/index.htm";
inline constexpr const char* PalOldShareFriendPath = "/api/check";
inline constexpr const char* PalOldSharePalSpacePath = "/api/check2";

class PalWebViewKit : public OBWebViewKitDelegate,
                      public PalOpenUploadDelegate,
                      public std::enable_shared_from_this<PalWebViewKit> {
public:
  using MessagePtr = std::shared_ptr<PalApiMessage>;

  static std::shared_ptr<PalWebViewKit> instance();
  PalWebViewKit();
  ~PalWebViewKit() override;

  const std::shared_ptr<OBWebViewKit>& webViewKit() const { return webViewKit_; }
  bool isComplete() const { return isComplete_; }
  int ret() const { return ret_; }
  int isClosed() const { return isClosed_; }
  void reset();

  // 0 opened, 1 refused, 5 no link (or, older page, no title), -1 no app id.
  int openWebPalShare(const MessagePtr& message);
  int openSDKWebPalShare(const MessagePtr& message);
  int setShareParam(const PalApiMessage& message, ns::Dictionary& param);
  int setSDKWebShareParam(const PalApiMessage& message, ns::Dictionary& param);
  std::string webShareToFriend(const PalApiMessage& message, ns::Dictionary& param);
  std::string webShareToPalSpace(const PalApiMessage& message, ns::Dictionary& param);
  std::string shareToFriend(const PalApiMessage& message, ns::Dictionary& param);
  std::string shareToPalSpace(const PalApiMessage& message, ns::Dictionary& param);
  void setUploadImageData(const PalApiMessage& message);

  static bool canHanleOpenUrlFromSafari(const ns::URL& url);
  static MessagePtr messageWithSafariUrl(const ns::URL& url);
  // The pairs after the first occurrence of the separator: pieces split at "&", then at
  // "=", kept only with exactly two parts and a non-empty key, both percent-decoded.
  static ns::Dictionary dictionaryByParseUrlFromSeparator(std::string_view text, std::string_view separator);
  // The JSON value of the text, or null (logged).
  static ns::Value JSONValue(const std::optional<std::string>& text);
  // The query's pairs: each piece split at "=", the first two parts kept (percent-decoded).
  static ns::Dictionary parseJSURLParamter(const ns::URL& url);
  // Whether the URL is a share callback: exactly the scheme "orbis" + app id, the callback
  // scheme or the app id, and the callback host.
  static bool isShareCallback(const ns::URL& url);

  void returnResultToJs(const ns::Dictionary& result);
  void executeJsScript(const std::string& script);
  bool isNewPalBrowserInstall() const;
  bool isOldPalBrowserInstall() const;
  void handleOpenJSBridge(const ns::URL& url);

  void onPalOpenUploadResult(const ns::Dictionary& result) override;
  bool webViewKitShouldStartLoadWithRequest(OBWebViewKit& kit, const ns::URLRequest& request,
                                            wk::UIWebViewNavigationType navigationType) override;
  void webViewKitDidFinishedWithError(OBWebViewKit& kit, const ns::Error& error) override;

private:
  void doUploadImage(const ns::Dictionary& query);
  void doUpdateSDKsWebShareEnableConfig(const ns::Dictionary& query);
  void doUpdateShareResult(const ns::Dictionary& query);
  std::string pageURL(PalService service, const char* path, ns::Dictionary& param) const;

  std::shared_ptr<OBWebViewKit> webViewKit_;
  bool isComplete_ = false;
  int ret_ = 0;
  int isClosed_ = 0;
};
