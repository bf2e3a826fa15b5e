#pragma once
// The Pal SDK's login object: one per connect app id, owned by the application. It holds the
// session a login produces, registers the application with the share layer ("Pal%08X") and
// with the single sign-on exchange, answers the application's URL callbacks and relays every
// result to its session delegate.
//
//   auto oauth = OrbisOAuth::create("100", sessionDelegate);
//   oauth->authorize({"get_user_info"}, std::nullopt, false);   // always true
//   // sessionDelegate->orbisDidLogin(): oauth->accessToken(), oauth->openId() are set
//
// The login tries the Pal application first (state 1) and otherwise opens the open
// platform's page in the web login kit (state 2); a web login without an open id asks
// "oauth2.0/m_me" for it. The session delegate is not owned: a delegate that is gone hears
// nothing. Main thread only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Date.h"
#include "ns/NotificationCenter.h"
#include "ns/Timer.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/APIBase.h"
#include "pal/OBAPIRequest.h"
#include "pal/OBLoginViewKit.h"
#include "pal/OBOSDKReachability.h"
#include "pal/OBUiKit.h"
#include "pal/OpenApi.h"
#include "pal/OrbisApiReq.h"
#include "pal/OrbisRequest.h"
#include "pal/OrbisSessionDelegate.h"
#include "ui/Alert.h"

inline constexpr const char* OrbisOAuthSDKVersion = "2.9.3";

// The open-API operations (token form "<API>/<path>", skey form "<API skey>/api/<path>").
enum class OrbisOAuthApi {
  GetUserInfo,
  GetListAlbum,
  GetListPhoto,
  AddShare,
  UploadPic,
  AddAlbum,
  AddOneBlog,
  CheckPageFans,
  AddTopic,
  GetVipInfo,
  GetVipRichInfo,
  MatchNickTips,
  GetIntimateFriends,
  SetUserHeadpic,  // "user/set_user_face", the head-picture upload
};

// The login delegate of an incremental or re-authorisation: turns the login's outcome into
// orbisDidUpdate or orbisFailedUpdate on its login object (not owned).
class OrbisIncrAuthLogic : public OrbisLoginDelegate {
public:
  explicit OrbisIncrAuthLogic(std::weak_ptr<OrbisOAuth> oauth) : oauth_(std::move(oauth)) {}
  std::optional<std::string> reportAction;
  void orbisDidLogin() override;
  void orbisDidNotLogin(bool cancelled) override;
  void orbisDidNotNetWork() override;

private:
  std::weak_ptr<OrbisOAuth> oauth_;
};

class OrbisOAuth : public OpenApiLoginObject,
                   public OBLoginViewDelegate,
                   public APIBaseTarget,
                   public APIBaseDelegate,
                   public OBAPIRequestSender,
                   public OrbisRequestDelegate,
                   public std::enable_shared_from_this<OrbisOAuth> {
  struct Passkey {};

public:
  // An app id that is not a connect app id gives an unconfigured object (no app id, nothing
  // registered).
  static std::shared_ptr<OrbisOAuth> create(const std::optional<std::string>& appId,
                                            const std::shared_ptr<OrbisSessionDelegate>& delegate);
  explicit OrbisOAuth(Passkey) {}
  ~OrbisOAuth() override;
  OrbisOAuth(const OrbisOAuth&) = delete;
  OrbisOAuth& operator=(const OrbisOAuth&) = delete;

  // Null unregisters the current delegate from the exchange.
  void setSessionDelegate(const std::shared_ptr<OrbisSessionDelegate>& delegate);
  std::shared_ptr<OrbisSessionDelegate> sessionDelegate() const { return sessionDelegate_.lock(); }

  // Session.
  std::optional<std::string> appId() const override { return appId_; }
  std::optional<std::string> accessToken() const override { return accessToken_; }
  std::optional<ns::Date> expirationDate() const override { return expirationDate_; }
  std::int32_t authMode() const override { return authMode_; }
  void setAuthMode(std::int32_t mode) { authMode_ = mode; }
  const std::optional<std::string>& openId() const { return openId_; }
  const std::optional<std::string>& encryToken() const { return encryToken_; }
  const ns::Dictionary& passData() const { return passData_; }
  const std::vector<std::string>& permissions() const { return permissions_; }
  void setPermissions(std::vector<std::string> permissions) { permissions_ = std::move(permissions); }
  const std::optional<std::string>& localAppId() const { return localAppId_; }
  const std::string& redirectURI() const { return redirectURI_; }
  void setRedirectURI(std::string uri) { redirectURI_ = std::move(uri); }
  const std::optional<std::string>& uin() const { return uin_; }
  void setUin(std::optional<std::string> uin);
  const std::optional<std::string>& skey() const { return skey_; }
  void setSkey(std::optional<std::string> skey) { skey_ = std::move(skey); }
  const std::optional<std::string>& userNick() const { return userNick_; }
  // Also registered with the share layer.
  void setOpenId(std::optional<std::string> openId) override;
  void setAccessToken(std::optional<std::string> token) override;
  void setExpirationDate(std::optional<ns::Date> date) override { expirationDate_ = date; }
  // Also handed to the web-storage token writer.
  void setEncryToken(std::optional<std::string> token) override;
  void setPassData(ns::Dictionary passData) override { passData_ = std::move(passData); }
  std::optional<std::string> getUserOpenID() const { return openId_; }
  std::optional<std::string> getServerSideCode() const { return accessToken_; }
  bool isSessionValid() const;
  bool isOpenIdValid() const;
  // md5 of the salted text of token, app id and open id, 32 lower-case hex digits.
  std::optional<std::string> localEncrytedToken() const;
  // Clears the session and the exchange's whole registration, then reports orbisDidLogout
  // to the session delegate, or else to `other`.
  void logout(const std::shared_ptr<OrbisSessionDelegate>& other);

  // URL callbacks.
  [[nodiscard]] static bool HandleOpenURL(const ns::URL& url);
  static bool CanHandleOpenURL(const ns::URL& url);
  [[nodiscard]] bool handleOpenURL(const ns::URL& url) override;
  bool oldCanhandleOpenURL(const ns::URL& url) override;
  std::string getOwnBaseUrl() const;

  // Social requests: shown by PalSpace (version 4 or higher) or by the SDK's page
  // "local.html" in the web container, whose answer comes back as a navigation to
  // "orbis<appid>://<message>/success|cancel|fail". False without a valid session and open
  // id, and (after an alert) for bad parameters.
  [[nodiscard]] bool sendStory(const ns::Dictionary& params, const ns::Array& friendList);
  [[nodiscard]] bool sendAppInvitationWithDescription(const std::optional<std::string>& desc,
                                                      const std::optional<std::string>& imageURL,
                                                      const std::optional<std::string>& source);
  [[nodiscard]] bool sendChallenge(const std::optional<std::string>& receiver, const std::optional<std::string>& type,
                                   const std::optional<std::string>& imageURL,
                                   const std::optional<std::string>& message, const std::optional<std::string>& source);
  [[nodiscard]] bool sendGiftRequest(const std::optional<std::string>& receiver,
                                     const std::optional<std::string>& exclude,
                                     const std::optional<std::string>& specified, bool only,
                                     const std::optional<std::string>& type, const std::optional<std::string>& title,
                                     const std::optional<std::string>& message,
                                     const std::optional<std::string>& imageURL,
                                     const std::optional<std::string>& source);
  // The answer a page address carries by its path ("/success", "/cancel", "/fail"), with its
  // query as JSON; null for any other path.
  static std::shared_ptr<APIResponse> responseOfPageAnswer(const ns::URL& url);
  // The page's navigation: false (and the page closed, the answer delivered) for the
  // application's own scheme.
  bool webViewKitShouldStartLoad(OBWebViewKit& kit, const ns::URLRequest& request);
  // The head picture: the editor in a window of the SDK (or, with `viewController`, a
  // controller for the application to present), then the upload. A picture above
  // 3264 x 2448 points is answered at once with detail code 65536. False without a session,
  // and without a picture or while the editor's window is shown already.
  [[nodiscard]] bool setUserHeadpic(const ui::ImagePtr& pic, const std::optional<std::string>& fileName,
                                    std::shared_ptr<ui::ViewController>* viewController = nullptr);
  // From the editor: starts the upload and answers its sequence number, -1 when none.
  std::int32_t didFinishedSetUserLocalPic(const ui::ImagePtr& image, const std::optional<std::string>& fileName);
  // From the editor: closes it 0.1 s later.
  bool didCancelled(std::int32_t seq);
  void getUserInfoNotUserResponse(const std::shared_ptr<APIResponse>& response);
  const std::shared_ptr<OBUiKit>& uiKit() const { return uiKit_; }

  // Probes.
  static bool iphonePalInstalled();
  static bool iphonePalSupportSSOLogin();
  static bool iphonePalSpaceInstalled();
  static bool iphonePalSpaceSupportSSOLogin();
  static int iphonePalVersion();
  static std::string sdkVersion() { return OrbisOAuthSDKVersion; }
  static std::string sdkSubVersion() { return "0"; }
  static bool isLiteSDK() { return false; }
  static int authorizeState();
  static std::optional<std::string> getLastErrorMsg();
  // OrbisApiInterface's result as an unsigned number.
  static std::uint64_t sendRespMessageToOrbisApp(const std::shared_ptr<OrbisApiResp>& resp);
  static std::optional<std::string> getOrbisAppInstallUrl(const ns::Value&) { return std::nullopt; }
  // The application's own yes to the web share page; it counts until the platform's white
  // list has answered.
  static void openSDKWebViewPalShareEnable();

  // Login. Always true; the result reaches the session delegate.
  bool authorize(const std::vector<std::string>& permissions,
                 const std::optional<std::string>& localAppId = std::nullopt, bool inSafari = false);
  bool authorizeWithPermissions(const std::vector<std::string>& permissions, const ns::Dictionary& extraParams,
                                const std::shared_ptr<OrbisLoginDelegate>& delegate);
  // Opens the web login; true when the page opened.
  bool authorizeWithOrbisAppAuth(const std::vector<std::string>& permissions, const ns::Dictionary& extraParams,
                                 const std::shared_ptr<OrbisLoginDelegate>& delegate);
  [[nodiscard]] bool getOpenId(const std::string& serial);
  void getOpenIdResponse(const std::shared_ptr<APIResponse>& response);
  // The JSON of a reply's text, with a "callback( … );" wrapper removed; nullopt when none.
  static std::optional<ns::Dictionary> jsonOfReplyText(const std::optional<std::string>& text);
  // Takes a token obtained elsewhere and asks "oauth2.0/m_me" for its open id; the outcome
  // reaches the session delegate as orbisDidLogin or orbisDidNotLogin(false).
  void orbisDialogLogin(const std::optional<std::string>& token, const std::optional<ns::Date>& expirationDate);
  // The open id of an m_me reply body (JSON or "callback( … );"): nullopt when the body has
  // no JSON object, an empty text when the object has no open id.
  static std::optional<std::string> openIdOfReplyBody(const ns::Data& body);
  // The network watch of a web login: a reachability object for the open platform's host and
  // a repeating 1 s timer that shows the network alert while the host cannot be reached.
  [[nodiscard]] bool StartNotifyNetWork();
  void StopNotifyNetWork();
  void onTimer();
  const std::shared_ptr<OBOSDKReachability>& reachHost() const { return reachHost_; }
  const std::shared_ptr<ns::Timer>& timer() const { return timer_; }
  // Pending web logins (serial text).
  std::size_t pendingWebLogins() const { return loginDict_.size(); }
  const std::shared_ptr<OBLoginViewKit>& loginKit() const { return loginKit_; }

  // As its own login delegate: relays to the session delegate.
  void orbisDidLogin() override;
  void orbisDidNotLogin(bool cancelled) override;
  void orbisDidNotNetWork() override;

  // Web login kit.
  void loginViewKitDidSucceedLogin(OBLoginViewKit& kit, const std::optional<std::string>& serial) override;
  void loginViewKitDidFailuredWithError(OBLoginViewKit& kit, const std::optional<ns::Error>& error,
                                        const std::optional<std::string>& serial) override;
  // The page's rotation questions, answered by the session delegate (defaults: yes, all).
  bool loginViewKitShouldAutorotateToInterfaceOrientation(OBLoginViewKit& kit, int orientation) override;
  unsigned supportedInterfaceOrientationsWithLoginWebkit(OBLoginViewKit& kit) override;
  bool shouldAutorotateWithLoginWebkit(OBLoginViewKit& kit) override;

  // Open API: false without a valid session and open id; the reply goes to the session
  // delegate's method of the operation's name. The caller's dictionary is left as it was.
  [[nodiscard]] bool getUserInfo() { return callApi(OrbisOAuthApi::GetUserInfo, {}); }
  [[nodiscard]] bool getListAlbum() { return callApi(OrbisOAuthApi::GetListAlbum, {}); }
  [[nodiscard]] bool getListPhotoWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::GetListPhoto, p); }
  [[nodiscard]] bool addShareWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::AddShare, p); }
  [[nodiscard]] bool uploadPicWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::UploadPic, p); }
  [[nodiscard]] bool addAlbumWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::AddAlbum, p); }
  [[nodiscard]] bool addOneBlogWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::AddOneBlog, p); }
  [[nodiscard]] bool checkPageFansWithParams(const ns::Dictionary& p) {
    return callApi(OrbisOAuthApi::CheckPageFans, p);
  }
  [[nodiscard]] bool addTopicWithParams(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::AddTopic, p); }
  [[nodiscard]] bool getVipInfo() { return callApi(OrbisOAuthApi::GetVipInfo, {}); }
  [[nodiscard]] bool getVipRichInfo() { return callApi(OrbisOAuthApi::GetVipRichInfo, {}); }
  [[nodiscard]] bool matchNickTips(const ns::Dictionary& p) { return callApi(OrbisOAuthApi::MatchNickTips, p); }
  [[nodiscard]] bool getIntimateFriends(const ns::Dictionary& p) {
    return callApi(OrbisOAuthApi::GetIntimateFriends, p);
  }
  [[nodiscard]] bool callApi(OrbisOAuthApi api, ns::Dictionary params) {
    return startApiCall(api, std::move(params)) != -1;
  }
  // The call's sequence number, -1 when none was started.
  std::int32_t startApiCall(OrbisOAuthApi api, ns::Dictionary params);
  void apiResponse(OrbisOAuthApi api, const std::shared_ptr<APIResponse>& response);
  // Cancels the first pending call whose user data equals the given one.
  bool cancel(const ns::Value& userData);
  // Cancels every pending call; the entries stay until the object goes.
  void cancelAllAPIRequest();
  void cancelWithRequestKey(const std::optional<std::string>& key);
  // "\\n", "&#92;", "&#39;", "&quot;", "&lt;", "&gt;" decoded in this order.
  static std::optional<std::string> replacingHtmlEscapes(const std::optional<std::string>& text);
  void apiBaseDidSendBodyData(APIBase& call, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                              std::int64_t totalBytesExpectedToWrite) override;

  // CGI requests. A request the application built is sent once (token form, its URL and
  // method "GET" or "POST"); its answer goes to the request, which calls its callback.
  std::shared_ptr<OBAPIRequest> cgiRequestWithURL(const std::optional<ns::URL>& url, const std::string& method,
                                                  const ns::Dictionary& params,
                                                  const std::shared_ptr<OBAPIRequestDelegate>& callback);
  [[nodiscard]] bool sendAPIRequest(const std::shared_ptr<OBAPIRequest>& request,
                                    const std::shared_ptr<OBAPIRequestDelegate>& callback);
  void onCGIRequestDidResponse(const std::shared_ptr<APIResponse>& response);
  void cancelWithRequestKey(const std::string& key) override { cancelWithRequestKey(std::optional<std::string>(key)); }

  // The older generic requests, answered to their delegate: "<API>/<name>" and
  // "<API>/oauth2.0/<path>", with "format", "oauth_consumer_key" and, as far as the session
  // holds them, "access_token" and "openid" added. Null without a method name.
  std::shared_ptr<OrbisRequest> requestWithParams(ns::Dictionary params,
                                                  const std::shared_ptr<OrbisRequestDelegate>& delegate);
  std::shared_ptr<OrbisRequest> requestWithMethodName(const std::string& name, ns::Dictionary params,
                                                      const std::string& httpMethod,
                                                      const std::shared_ptr<OrbisRequestDelegate>& delegate);
  std::shared_ptr<OrbisRequest> requestWithGraphPath(const std::string& path,
                                                     const std::shared_ptr<OrbisRequestDelegate>& delegate);
  std::shared_ptr<OrbisRequest> requestWithGraphPath(const std::string& path, ns::Dictionary params,
                                                     const std::shared_ptr<OrbisRequestDelegate>& delegate);
  std::shared_ptr<OrbisRequest> requestWithGraphPath(const std::string& path, ns::Dictionary params,
                                                     const std::string& httpMethod,
                                                     const std::shared_ptr<OrbisRequestDelegate>& delegate);
  std::shared_ptr<OrbisRequest> openUrl(const std::string& url, ns::Dictionary params, const std::string& httpMethod,
                                        const std::shared_ptr<OrbisRequestDelegate>& delegate);
  const std::shared_ptr<OrbisRequest>& request() const { return request_; }
  // The token login's m_me answer.
  void requestDidLoad(const RequestPtr& request, const ns::Value& result, const ns::Data& data) override;
  void requestDidFailWithError(const RequestPtr& request, const ns::Error& error) override;

  // Incremental authorisation ("isadd"); false without permissions or a token.
  [[nodiscard]] bool incrAuthWithPermissions(const std::vector<std::string>& permissions);
  [[nodiscard]] bool reauthorizeWithPermissions(const std::vector<std::string>& permissions);
  // Whether a reply asking for these permissions goes on to its operation's callback.
  bool orbisNeedPerformIncrAuth(const ns::Value& userInfo, const std::vector<std::string>& permissions) override;
  bool orbisNeedPerformReAuth();
  void orbisDidUpdate();
  void orbisFailedUpdate(int reason);

  bool isLoginObject() const override { return true; }
  // Also detaches a CGI request from the entry.
  void deleteAPIRequestBySeq(const std::string& seq) override;
  std::size_t pendingAPIRequests() const { return apiRequests_.size(); }

private:
  void appBecomeActive();
  void showConfigurationAlert(const std::string& scheme);
  // At most one network alert is up at a time.
  void showNetworkAlert();
  void reachabilityChanged();
  // The SDK's page "local.html" with the parameters in the web container; nothing when the
  // application does not bundle it.
  void showLocalPage(const ns::Dictionary& params, const std::string& title);
  // Removes a pending web login and returns its delegate (null in the table: this object).
  std::shared_ptr<OrbisLoginDelegate> takeLoginDelegate(
      std::map<std::string, std::shared_ptr<OrbisLoginDelegate>>::iterator it);

  std::optional<std::string> appId_;
  std::weak_ptr<OrbisSessionDelegate> sessionDelegate_;
  std::optional<std::string> accessToken_;
  std::optional<std::string> openId_;
  std::optional<ns::Date> expirationDate_;
  std::vector<std::string> permissions_;
  std::optional<std::string> localAppId_;
  std::string redirectURI_ = OBLoginViewKitDefaultRedirectURI;
  std::int32_t authMode_ = 0;
  std::optional<std::string> encryToken_;
  ns::Dictionary passData_;
  std::optional<std::string> uin_, skey_, userNick_;
  bool userInfoFlag_ = true;
  // The SDK's windows (head-picture editor, local pages), and the timer that closes them.
  std::shared_ptr<OBUiKit> uiKit_;
  std::shared_ptr<ns::Timer> closeTimer_;
  // Answers the editor and the web container for this object.
  std::shared_ptr<class OrbisOAuthSocialAdapter> social_;
  // Pending web logins: serial -> the attempt's login delegate (kept alive until answered;
  // null stands for this object).
  std::map<std::string, std::shared_ptr<OrbisLoginDelegate>> loginDict_;
  // Pending open-API calls by sequence number.
  std::map<std::string, std::shared_ptr<APIBase>> apiRequests_;
  // The m_me calls' sequence numbers -> the web login's serial.
  std::map<std::int32_t, std::string> serialOfCall_;
  std::shared_ptr<OBLoginViewKit> loginKit_;
  std::shared_ptr<OrbisRequest> request_;
  std::shared_ptr<OBOSDKReachability> reachHost_;
  std::shared_ptr<ns::Timer> timer_;
  std::weak_ptr<ui::AlertView> networkAlert_;
  std::shared_ptr<ns::NotificationObserver> activeObserver_;
  std::shared_ptr<ns::NotificationObserver> reachObserver_;
};
