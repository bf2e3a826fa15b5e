/*
 * Keeps one app's login session and sends its API calls. A login is offered first to the Pal
 * application through OpenApi and otherwise to a web login page; the page's outcome returns with a
 * serial that finds the waiting login delegate in loginDict_. When the page gives a token but no
 * open id, a further request under the same serial may fetch it before the login ends. API calls
 * wait in apiRequests_ under their sequence number, and their replies go to a weakly held session
 * delegate. Entry points that log in or send calls belong on the main thread, and create has to
 * accept the app id first.
 */
#include "pal/OrbisOAuth.h"

#include <cstdlib>
#include <utility>

#include "dispatch/MainThreadChecker.h"
#include "ns/ConsoleLog.h"
#include "ns/StringUtils.h"
#include "ns/Thread.h"
#include "pal/ConfigManager.h"
#include "pal/OBDataReport.h"
#include "pal/OBOError.h"
#include "pal/OBOpenSDKErrorUtil.h"
#include "pal/OBWebViewLoadJs.h"
#include "pal/OrbisApiInterface.h"
#include "pal/PalApi.h"
#include "pal/PalServiceAddresses.h"
#include "pal/PalWebViewKit.h"
#include "pal/TXAppidConvert.h"
#include "pal/TcApiTool.h"
#include "ui/Application.h"
#include "ui/Device.h"

namespace {

// A missing entry, a value of another type and an empty string all count as no value, so the
// caller needs a single test.
std::optional<std::string> nonEmpty(const ns::Value* value) {
  if (!value || !value->isString() || value->stringValue().empty()) return std::nullopt;
  return value->stringValue();
}

constexpr const char* kAlertButton = "我知道啦";
constexpr const char* kNetworkAlertTitle = "网络错误";
constexpr const char* kNetworkAlertMessage = "网络连接不可用。";
constexpr double kNetworkAlertInterval = 1.0;

}  // namespace

// The result is never null. If the app id cannot be converted, the object comes back without
// appId_, delegate, registrations or observer, so a caller cannot tell success from the pointer
// alone.
std::shared_ptr<OrbisOAuth> OrbisOAuth::create(const std::optional<std::string>& appId,
                                               const std::shared_ptr<OrbisSessionDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto self = std::make_shared<OrbisOAuth>(Passkey{});
  TXAppidConvert convert;
  if (!convert.InitWithAppId(appId)) return self;
  auto connectId = convert.GetConnectionAppId();
  if (!connectId) return self;
  // Set before the delegate, because setSessionDelegate registers with OpenApi only when appId_ is
  // present. The configuration and the statistics below take the id as it was passed in, not this
  // converted one.
  self->appId_ = connectId;
  self->setSessionDelegate(delegate);
  PalApi::registerPalConnectAppId(self->appId_);
  if (auto scheme = convert.GetMPalAppId()) PalApi::registerPluginWithId(*scheme);
  auto config = ConfigManager::GetInstance();
  config->setAppid(appId);
  config->requestConfig();
  config->requestSDKWebViewConfig();
  OBDataReport::statStart(appId);
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  // The notification centre keeps the block, so a strong pointer here would keep the session alive
  // until the observer is removed, which happens only in the destructor.
  std::weak_ptr<OrbisOAuth> weak = self;
  self->activeObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(ui::ApplicationDidBecomeActiveNotification), nullptr, [weak](const ns::Notification&) {
        if (auto strong = weak.lock()) strong->appBecomeActive();
      });
  return self;
}

// No shared pointer to this object can be made any more, so unRegisterApp gets the raw one. The
// delegate passed beside it is null if the app released its delegate first.
OrbisOAuth::~OrbisOAuth() {
  if (activeObserver_) ns::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
  StopNotifyNetWork();
  if (appId_) OpenApi::unRegisterApp(*appId_, sessionDelegate_.lock().get(), this);
  for (auto& [seq, call] : apiRequests_) call->cancel();
  apiRequests_.clear();
  if (loginKit_) loginKit_->loginDelegate.reset();
  OBWebViewLoadJs::clear();
}

// Null unregisters the old delegate, if it still lives, and forgets it. Any other value is
// registered with shared_from_this, so the object must already be owned by a shared_ptr; that is
// why create calls this after make_shared and not from the constructor.
void OrbisOAuth::setSessionDelegate(const std::shared_ptr<OrbisSessionDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!delegate) {
    if (auto old = sessionDelegate_.lock()) OpenApi::unRegisterAppSessionDelegate(old.get());
    sessionDelegate_.reset();
    return;
  }
  sessionDelegate_ = delegate;
  if (appId_) OpenApi::registerApp(*appId_, delegate, shared_from_this());
}

// A user can come back from the Pal application without an answer, which would leave the state at
// OpenApiAuthorizePalApp. Only that state is reset; a web login in progress keeps
// OpenApiAuthorizeWeb until its outcome arrives.
void OrbisOAuth::appBecomeActive() {
  if (OpenApi::orbisAuhorizeState() == OpenApiAuthorizePalApp) OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  ns::log("retryHandleOpenURL");
}

void OrbisOAuth::setOpenId(std::optional<std::string> openId) {
  openId_ = std::move(openId);
  PalApi::registerPalConnectOpenId(openId_);
}

void OrbisOAuth::setAccessToken(std::optional<std::string> token) {
  accessToken_ = std::move(token);
  PalApi::registerAccessToken(accessToken_);
}

// Clearing the uin stays local: PalApi hears only of a present value, whereas setOpenId and
// setAccessToken pass on an absent one too.
void OrbisOAuth::setUin(std::optional<std::string> uin) {
  uin_ = std::move(uin);
  if (uin_) PalApi::registerPalUin(uin_);
}

void OrbisOAuth::setEncryToken(std::optional<std::string> token) {
  encryToken_ = std::move(token);
  if (encryToken_) OBWebViewLoadJs::getInstance()->loadJS(appId_, openId_, encryToken_);
}

// An skey with a uin is enough by itself and has no expiry check. Otherwise both a token and a
// date still in the future are needed, so a token without a date is not valid.
bool OrbisOAuth::isSessionValid() const {
  if (skey_ && uin_) return true;
  return accessToken_ && expirationDate_ && expirationDate_->timeIntervalSinceNow() > 0;
}

bool OrbisOAuth::isOpenIdValid() const { return (skey_ && uin_) || openId_.has_value(); }

std::optional<std::string> OrbisOAuth::localEncrytedToken() const {
  // Missing values format as "(null)", as the pages that check the token expect.
  auto text = [](const std::optional<std::string>& v) { return v.value_or("(null)"); };
  // The parts are joined without separators, so their order and the fixed texts at both ends
  // belong to the digest; changing any of them changes the result.
  return TcApiTool::md5("wimbrel&kit&yhnbg###60283%%" + text(accessToken_) + text(appId_) + text(openId_) + "plume7.2");
}

// The values are cleared before anyone is told, so a delegate that looks at the session finds no
// token. The argument is a fallback: it is called only when the session delegate is gone, never in
// addition to it.
void OrbisOAuth::logout(const std::shared_ptr<OrbisSessionDelegate>& other) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  accessToken_.reset();
  openId_.reset();
  expirationDate_.reset();
  permissions_.clear();
  OpenApi::clearParam();
  if (auto delegate = sessionDelegate_.lock())
    delegate->orbisDidLogout();
  else if (other)
    other->orbisDidLogout();
}

bool OrbisOAuth::HandleOpenURL(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return OpenApi::handleOpenURL(url);
}

bool OrbisOAuth::CanHandleOpenURL(const ns::URL& url) {
  return OpenApi::canHandleOpenURL(url) || OrbisApiInterface::canOpenURL(url, nullptr);
}

// The login kit gets the URL first. If it takes it, the result is false and OrbisApiInterface is
// not asked.
bool OrbisOAuth::handleOpenURL(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (loginKit_ && loginKit_->handleOpenURL(url)) return false;
  return OrbisApiInterface::handleOpenURL(url, sessionDelegate_.lock());
}

bool OrbisOAuth::oldCanhandleOpenURL(const ns::URL& url) { return loginKit_ && loginKit_->canHandleOpenURL(url); }

std::string OrbisOAuth::getOwnBaseUrl() const { return "orbis" + appId_.value_or("") + "://" + redirectURI_; }

namespace {
// strtof stops at the second dot, so "7.1.2" is read as 7.1, which is enough for the comparisons
// with 7 below.
float systemVersion() { return std::strtof(ui::Device::currentDevice()->systemVersion().c_str(), nullptr); }
}  // namespace

bool OrbisOAuth::iphonePalInstalled() { return OpenApi::palVersion() != 0; }
// The version must exceed the limit: below system 7 a value of 2 is enough, from 7 on it takes 3.
// Version 0, which means not installed, fails both.
bool OrbisOAuth::iphonePalSupportSSOLogin() { return OpenApi::palVersion() > (systemVersion() < 7.0f ? 1 : 2); }
bool OrbisOAuth::iphonePalSpaceInstalled() { return OpenApi::palspaceVersion() != 0; }
bool OrbisOAuth::iphonePalSpaceSupportSSOLogin() {
  return OpenApi::palspaceVersion() > (systemVersion() < 7.0f ? 2 : 4);
}
int OrbisOAuth::iphonePalVersion() { return OpenApi::palVersion(); }
int OrbisOAuth::authorizeState() { return OpenApi::orbisAuhorizeState(); }

// A negative code wraps in the unsigned result, -1 becoming the largest 64-bit value, so callers
// have to cast back to a signed type to recognise it.
std::uint64_t OrbisOAuth::sendRespMessageToOrbisApp(const std::shared_ptr<OrbisApiResp>& resp) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(OrbisApiInterface::sendRespMessageToOrbisApp(resp)));
}

void OrbisOAuth::openSDKWebViewPalShareEnable() { ConfigManager::GetInstance()->setSdkWebViewConfigEnable(1); }
std::optional<std::string> OrbisOAuth::getLastErrorMsg() { return OBOError::getLastOAuthError(); }

// Reached when this object is its own login delegate, as authorize arranges. The state returns to
// idle before the session delegate is called, so a new login started from that callback is not
// overwritten afterwards. The two failure methods below keep the same order.
void OrbisOAuth::orbisDidLogin() {
  ns::log("login success");
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  if (openId_ && !openId_->empty()) OBDataReport::statSetAccount(openId_);
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisDidLogin();
  ns::log("login success:orbisDidLogin");
}

void OrbisOAuth::orbisDidNotLogin(bool cancelled) {
  ns::log("login failed usercancell = %@", cancelled ? 1 : 0);
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisDidNotLogin(cancelled);
}

void OrbisOAuth::orbisDidNotNetWork() {
  ns::log("login failed netWork");
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisDidNotNetWork();
}

// The unnamed flag has no effect. The cached nickname is dropped because another user may log in,
// and passing this object as delegate brings the outcome to orbisDidLogin, orbisDidNotLogin or
// orbisDidNotNetWork.
bool OrbisOAuth::authorize(const std::vector<std::string>& permissions, const std::optional<std::string>& localAppId,
                           bool) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!ns::Thread::isMainThread()) ns::log("OrbisOpenApi must be called at main thread");
  localAppId_ = localAppId;
  permissions_ = permissions;
  userNick_.reset();
  return authorizeWithPermissions(permissions_, ns::Dictionary(), shared_from_this());
}

// The result is true on every path, even when no login could be started, so it says nothing about
// success; outcomes travel through the delegate.
bool OrbisOAuth::authorizeWithPermissions(const std::vector<std::string>& permissions,
                                          const ns::Dictionary& extraParams,
                                          const std::shared_ptr<OrbisLoginDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  std::vector<std::string> list = permissions;
  if (delegate) {
    // The delegate may replace the whole list; without an answer the caller's permissions stand.
    if (auto replaced = delegate->getAuthorizedPermissions(permissions, ns::Value(extraParams))) list = *replaced;
  }
  // Appended after the delegate's choice, so a replaced list gets it too. In this mode
  // loginViewKitDidSucceedLogin also accepts a login without an open id.
  if (authMode_ == 1) list.push_back("server_side");
  // extraParams are not part of this call; apart from the delegate's question above, only the web
  // login receives them.
  if (OpenApi::authorizeWithPermission(list, delegate, 1)) {
    OBDataReport::reportData(0, "10786", appId_, std::nullopt);
    OBDataReport::cgiLoginReport(0, 0);
    OpenApi::setOrbisAuthorizeState(OpenApiAuthorizePalApp);
  } else {
    // Only an update through the Pal application is reported.
    if (auto* logic = dynamic_cast<OrbisIncrAuthLogic*>(delegate.get())) logic->reportAction.reset();
    if (authorizeWithOrbisAppAuth(list, extraParams, delegate)) {
      // Only an opened page moves the state to web. After a failed start the state is left as it
      // is here, since a delegate told of the failure may already have changed it.
      OBDataReport::cgiLoginReport(0, 1);
      OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeWeb);
    }
  }
  OBDataReport::reportCheck("LOGIN_CHECK_SDK", 0, 0, std::nullopt);
  return true;
}

// Opens the web login page once the URL scheme is registered and the server can be reached. True
// means the page is up and its answer is still to come under the serial stored in loginDict_.
bool OrbisOAuth::authorizeWithOrbisAppAuth(const std::vector<std::string>& permissions,
                                           const ns::Dictionary& extraParams,
                                           const std::shared_ptr<OrbisLoginDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const std::string scheme = "orbis" + appId_.value_or("");
  if (!TcApiTool::isRegistSchemeInfoPlistFile(scheme)) {
    showConfigurationAlert(scheme);
    return false;
  }
  // The watch starts before the page opens and runs until the page reports an outcome, so losing
  // the network during the login brings up an alert.
  if (!StartNotifyNetWork()) {
    if (delegate) delegate->orbisDidNotNetWork();
    return false;
  }
  // The kit is kept between logins. What the previous login left in it is cleared first, then it
  // receives the new data.
  if (loginKit_) {
    loginKit_->clearData();
    loginKit_->setAuthorData(appId_, redirectURI_, permissions);
  } else {
    loginKit_ = OBLoginViewKit::create(appId_, redirectURI_, permissions, weak_from_this());
  }
  // The serial comes from the counter behind the API sequence numbers, for example 42 becomes
  // "42". It ties the page's answer to the delegate of this very login.
  const std::string serial = std::to_string(APIBase::getApiBaseSeq());
  loginKit_->serial = serial;
  loginKit_->newloginDelegate = delegate;
  loginKit_->authMode = authMode_;
  const bool opened = loginKit_->openWithExtraParams(extraParams);
  if (!opened) {
    // The page never came up: the caller would otherwise wait for an answer forever.
    StopNotifyNetWork();
    if (delegate) delegate->orbisDidNotLogin(false);
    return false;
  }
  // The object itself is not held by its own table (it would keep itself alive).
  if (delegate) loginDict_[serial] = delegate.get() == this ? nullptr : delegate;
  return true;
}

// Ends a web login that returned a token. The network watch stops even if the answer is then
// ignored, which happens without a serial, from a kit other than the current one, or when the
// login has already been answered.
void OrbisOAuth::loginViewKitDidSucceedLogin(OBLoginViewKit& kit, const std::optional<std::string>& serial) {
  StopNotifyNetWork();
  if (!serial || &kit != loginKit_.get()) return;
  auto it = loginDict_.find(*serial);
  if (it == loginDict_.end()) return;
  // Token and expiry have to be stored before getOpenId runs, because it checks isSessionValid and
  // sends the token.
  setAccessToken(kit.accessToken());
  expirationDate_ = kit.expirationDate();
  setEncryToken(kit.encryToken());
  passData_ = kit.passData().value_or(ns::Dictionary());
  if ((kit.openId() && !kit.openId()->empty()) || authMode_ == 1) {
    setOpenId(kit.openId());
    auto delegate = takeLoginDelegate(it);
    delegate->orbisDidLogin();
  } else if (!getOpenId(*serial)) {
    // No request for the open id went out, so the login fails here. When one does go out, the
    // entry stays in loginDict_ for getOpenIdResponse to finish.
    auto delegate = takeLoginDelegate(it);
    delegate->orbisDidNotLogin(false);
  }
}

// Three outcomes: no error at all means the user cancelled, code -1009 is treated as no network
// and also shows the alert, and any other error is a plain failure. A serial no longer in
// loginDict_ is ignored, so no login is answered twice.
void OrbisOAuth::loginViewKitDidFailuredWithError(OBLoginViewKit& kit, const std::optional<ns::Error>& error,
                                                  const std::optional<std::string>& serial) {
  StopNotifyNetWork();
  if (!serial) return;
  auto it = loginDict_.find(*serial);
  if (it == loginDict_.end()) return;
  auto delegate = takeLoginDelegate(it);
  if (&kit != loginKit_.get()) return;
  if (!error) {
    delegate->orbisDidNotLogin(true);
  } else if (error->code() == -1009) {
    ns::log("login failed: %@", error->localizedDescription());
    delegate->orbisDidNotNetWork();
    showNetworkAlert();
  } else {
    ns::log("login failed: %@", error->localizedDescription());
    delegate->orbisDidNotLogin(false);
  }
}

// A null entry stands for this object, which the table must not own. Erasing before the caller
// runs the delegate means each login is answered once; the iterator must not be used afterwards.
std::shared_ptr<OrbisLoginDelegate> OrbisOAuth::takeLoginDelegate(
    std::map<std::string, std::shared_ptr<OrbisLoginDelegate>>::iterator it) {
  std::shared_ptr<OrbisLoginDelegate> delegate = it->second ? it->second : shared_from_this();
  loginDict_.erase(it);
  return delegate;
}

// Asks the server for the open id that belongs to the token. False means nothing was sent and the
// caller must end the login itself: the session is not valid, the serial does not parse to a
// number other than 0, or userInfoFlag_ is not set.
bool OrbisOAuth::getOpenId(const std::string& serial) {
  const int seq = std::atoi(serial.c_str());
  if (!isSessionValid() || seq == 0 || !userInfoFlag_) return false;
  ns::Dictionary params;
  params.set("format", "json");
  params.set("oauth_consumer_key", appId_.value_or(""));
  params.set("access_token", accessToken_.value_or(""));
  if (openId_) params.set("openid", *openId_);
  auto call = APIBase::create(
      weak_from_this(),
      [](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
        static_cast<OrbisOAuth&>(target).getOpenIdResponse(response);
      },
      "GET");
  // Both entries are made before the request is opened, so a reply finds them however early it
  // comes. The reply carries only its own sequence number, and serialOfCall_ leads from that to
  // the login's serial.
  apiRequests_[std::to_string(call->seq())] = call;
  serialOfCall_[call->seq()] = serial;
  call->openUrl(PalServiceAddress(PalService::OpenApi) + "/oauth2.0/m_me", accessToken_, std::nullopt, appId_, params);
  return true;
}

// Reads a reply that is either bare JSON or JSON wrapped in a callback. Text that does not parse
// to a dictionary, and an empty dictionary, both give nothing.
std::optional<ns::Dictionary> OrbisOAuth::jsonOfReplyText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string body = *text;
  if (body.rfind("callback", 0) == 0) {
    // "callback( " … " );": too short to hold a wrapped value means nothing to read.
    if (body.size() < 13) return std::nullopt;
    // The opening takes 10 characters and the ending 3. A reply of 27 characters, callback(
    // {"openid":"A"} ); for instance, leaves the 14 in the middle. Below 13 the unsigned
    // subtraction would wrap round.
    body = body.substr(10, body.size() - 13);
  }
  ns::Value value = PalWebViewKit::JSONValue(body);
  if (auto* dict = value.getDictionary(); dict && !dict->empty()) return *dict;
  return std::nullopt;
}

// Finishes a login that was waiting for its open id. A reply whose call or login is no longer in
// the tables is dropped without calling anyone.
void OrbisOAuth::getOpenIdResponse(const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  apiRequests_.erase(std::to_string(response->seq));
  auto serial = serialOfCall_.find(response->seq);
  if (serial == serialOfCall_.end()) return;
  // Copied because the next line erases the entry that holds it.
  const std::string key = serial->second;
  serialOfCall_.erase(serial);
  if (!response->jsonResponse || response->jsonResponse->empty())
    response->jsonResponse = jsonOfReplyText(response->message);
  auto it = loginDict_.find(key);
  if (it == loginDict_.end()) return;
  auto delegate = takeLoginDelegate(it);
  // An unreadable answer still ends the login, so the caller is not left waiting.
  auto openId = response->jsonResponse ? nonEmpty(response->jsonResponse->find("openid")) : std::nullopt;
  if (openId) {
    openId_ = openId;
    delegate->orbisDidLogin();
  } else {
    delegate->orbisDidNotLogin(false);
  }
}

// Begins a fresh watch on the API host, or on redirectURI_ if the address yields no host. If the
// host is unreachable already, it returns false before setting up timer or observer, and the
// caller reports the lack of network.
bool OrbisOAuth::StartNotifyNetWork() {
  StopNotifyNetWork();
  auto host = ns::URL::URLWithString(PalServiceAddress(PalService::OpenApi));
  reachHost_ = OBOSDKReachability::reachabilityWithHostName(host && host->host() ? *host->host() : redirectURI_);
  if (!reachHost_ || !reachHost_->isReachable()) return false;
  // Timer and notification centre hold their blocks, so both get a weak pointer and do nothing
  // once the session is gone.
  std::weak_ptr<OrbisOAuth> weak = weak_from_this();
  timer_ = ns::Timer::scheduledTimer(kNetworkAlertInterval, true, [weak](ns::Timer&) {
    if (auto self = weak.lock()) self->onTimer();
  });
  reachObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(OBOSDKReachabilityChangedNotification), reachHost_, [weak](const ns::Notification&) {
        if (auto self = weak.lock()) self->reachabilityChanged();
      });
  return reachHost_->startNotifier();
}

// The watch goes on after this alert, unlike in reachabilityChanged, which stops it.
void OrbisOAuth::onTimer() {
  if (reachHost_ && !reachHost_->isReachable()) showNetworkAlert();
}

// The host has to be tested first, as stopping the watch releases it. With the timer gone too,
// this loss of network gives one alert and no repeats.
void OrbisOAuth::reachabilityChanged() {
  if (!reachHost_ || reachHost_->isReachable()) return;
  StopNotifyNetWork();
  showNetworkAlert();
}

void OrbisOAuth::showNetworkAlert() {
  // The timer asks every second while the host stays away; one alert on screen is enough,
  // and the next comes once the user has put it away.
  if (auto shown = networkAlert_.lock(); shown && shown->isVisible()) return;
  auto alert =
      std::make_shared<ui::AlertView>(kNetworkAlertTitle, kNetworkAlertMessage, std::weak_ptr<ui::AlertViewDelegate>(),
                                      kAlertButton, std::vector<std::string>());
  alert->show();
  // Held weakly, so a dismissed alert that has been released counts as not shown and needs no
  // clean-up here.
  networkAlert_ = alert;
}

void OrbisOAuth::showConfigurationAlert(const std::string& scheme) {
  std::make_shared<ui::AlertView>("配置错误",
                                  "应用工程配置错误，scheme(" + scheme + ")没有配置，请检查appid并参考SDK使用文档",
                                  std::weak_ptr<ui::AlertViewDelegate>(), kAlertButton, std::vector<std::string>())
      ->show();
}

// Can be called with nothing running, since each part is tested first; StartNotifyNetWork relies
// on that. The host goes last because the observer was registered for it and its notifier must be
// stopped through it.
void OrbisOAuth::StopNotifyNetWork() {
  if (timer_) timer_->invalidate();
  timer_.reset();
  if (reachObserver_) ns::NotificationCenter::defaultCenter().removeObserver(reachObserver_);
  reachObserver_.reset();
  if (reachHost_) reachHost_->stopNotifier();
  reachHost_.reset();
}

namespace {

// Describes one API: where startApiCall sends it and how apiResponse hands back the reply. The
// path is appended to the service address, with "/api/" in front of it on the skey route.
struct ApiRow {
  OrbisOAuthApi api;
  const char* path;
  const char* method;
  // A successful reply goes through apiResponseConvert before the delegate sees it.
  bool converted;
  bool reported;
  // The call is created with this session as its delegate, which is how apiBaseDidSendBodyData
  // learns of the progress.
  bool upload;
  void (OrbisSessionDelegate::*callback)(const std::shared_ptr<APIResponse>&);
};

// Rows must stand in the order of the OrbisOAuthApi values, because rowOf picks them by position:
// a new API belongs at the index equal to its value.
constexpr ApiRow kApis[] = {
    {OrbisOAuthApi::GetUserInfo, "user/get_simple_userinfo", "GET", false, false, false,
     &OrbisSessionDelegate::getUserInfoResponse},
    {OrbisOAuthApi::GetListAlbum, "photo/list_album", "GET", false, false, false,
     &OrbisSessionDelegate::getListAlbumResponse},
    {OrbisOAuthApi::GetListPhoto, "photo/list_photo", "GET", false, false, false,
     &OrbisSessionDelegate::getListPhotoResponse},
    {OrbisOAuthApi::AddShare, "share/add_share", "POST", false, true, false, &OrbisSessionDelegate::addShareResponse},
    {OrbisOAuthApi::UploadPic, "photo/upload_pic", "POST", false, true, true, &OrbisSessionDelegate::uploadPicResponse},
    {OrbisOAuthApi::AddAlbum, "photo/add_album", "POST", false, false, false, &OrbisSessionDelegate::addAlbumResponse},
    {OrbisOAuthApi::AddOneBlog, "blog/add_one_blog", "POST", false, false, false,
     &OrbisSessionDelegate::addOneBlogResponse},
    {OrbisOAuthApi::CheckPageFans, "user/check_page_fans", "GET", false, false, false,
     &OrbisSessionDelegate::checkPageFansResponse},
    {OrbisOAuthApi::AddTopic, "shuoshuo/add_topic", "POST", false, true, false,
     &OrbisSessionDelegate::addTopicResponse},
    {OrbisOAuthApi::GetVipInfo, "user/get_vip_info", "GET", true, false, false,
     &OrbisSessionDelegate::getVipInfoResponse},
    {OrbisOAuthApi::GetVipRichInfo, "user/get_vip_rich_info", "GET", true, false, false,
     &OrbisSessionDelegate::getVipRichInfoResponse},
    {OrbisOAuthApi::MatchNickTips, "friends/match_nick_tips_weibo", "GET", true, false, false,
     &OrbisSessionDelegate::matchNickTipsResponse},
    {OrbisOAuthApi::GetIntimateFriends, "friends/get_intimate_friends_weibo", "GET", true, false, false,
     &OrbisSessionDelegate::getIntimateFriendsResponse},
    {OrbisOAuthApi::SetUserHeadpic, "user/set_user_face", "POST", false, true, true,
     &OrbisSessionDelegate::setUserHeadpicResponse},
};

// The row's api field is not compared, so a misplaced row would quietly send another path and call
// another callback.
const ApiRow& rowOf(OrbisOAuthApi api) { return kApis[static_cast<int>(api)]; }

}  // namespace

// Returns the call's sequence number, which as text is also its key for cancelWithRequestKey.
// Without a valid session and open id nothing is sent and the result is -1.
std::int32_t OrbisOAuth::startApiCall(OrbisOAuthApi api, ns::Dictionary params) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isSessionValid() || !isOpenIdValid()) return -1;
  const ApiRow& row = rowOf(api);
  // The head-picture flow asks for the nickname for itself: that one reply is its own.
  const bool forNickname = api == OrbisOAuthApi::GetUserInfo && !userInfoFlag_;
  // Set only after forNickname has been worked out. The first request with the flag unset
  // therefore goes to getUserInfoNotUserResponse, and later ones reach the session delegate
  // through apiResponse.
  if (api == OrbisOAuthApi::GetUserInfo) userInfoFlag_ = true;
  auto selector = [api, forNickname](APIBaseTarget& target, const std::shared_ptr<APIResponse>& response) {
    if (forNickname)
      static_cast<OrbisOAuth&>(target).getUserInfoNotUserResponse(response);
    else
      static_cast<OrbisOAuth&>(target).apiResponse(api, response);
  };
  auto call = row.upload ? APIBase::create(weak_from_this(), selector, row.method,
                                           std::weak_ptr<APIBaseDelegate>(shared_from_this()), ns::Value())
                         : APIBase::create(weak_from_this(), selector, row.method);
  apiRequests_[std::to_string(call->seq())] = call;
  // Stricter than isSessionValid, which asks only whether the two values exist: with an empty skey
  // the session passes that check, yet the call goes out with the token instead.
  if (uin_ && !uin_->empty() && skey_ && !skey_->empty()) {
    call->openUrlBySkey(PalServiceAddress(PalService::OpenApiSkey) + "/api/" + row.path, skey_, uin_, appId_, params);
  } else {
    call->openUrl(PalServiceAddress(PalService::OpenApi) + "/" + row.path, accessToken_, openId_, appId_, params);
  }
  if (row.reported) OBDataReport::statReportApi(std::string(row.path));
  return call->seq();
}

std::optional<std::string> OrbisOAuth::replacingHtmlEscapes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = *text;
  // The pairs run one after another, so order matters. A written backslash and n become a line
  // break first; "&#92;n" turns into a backslash and n only in the second step and stays that way.
  for (auto [from, to] :
       {std::pair{"\\n", "\n"}, {"&#92;", "\\"}, {"&#39;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}})
    out = ns::stringByReplacingOccurrencesOfString(out, from, to);
  return out;
}

// The request leaves the table and the nickname is cached before the session delegate is looked
// up, so both happen even when the app has released its delegate.
void OrbisOAuth::apiResponse(OrbisOAuthApi api, const std::shared_ptr<APIResponse>& response) {
  if (!response) return;
  deleteAPIRequestBySeq(std::to_string(response->seq));
  const ApiRow& row = rowOf(api);
  if (api == OrbisOAuthApi::GetUserInfo && response->retCode == 0 && response->jsonResponse) {
    const ns::Value* nick = response->jsonResponse->find("nickname");
    if (nick && nick->isString()) userNick_ = replacingHtmlEscapes(nick->stringValue());
  }
  // False when no editor is shown any more: nobody is left to tell.
  if (api == OrbisOAuthApi::SetUserHeadpic && uiKit_) (void)uiKit_->setViewControllerResponse(response);
  auto delegate = sessionDelegate_.lock();
  if (!delegate) return;
  // Changes the response in place, so it has to come before the callback. Failed replies are
  // passed on unconverted.
  if (row.converted && response->retCode == 0) OBOpenSDKErrorUtil::apiResponseConvert(*response);
  ((*delegate).*(row.callback))(response);
}

// Clears the key and the session from the underlying request before dropping the call, so a
// request still held elsewhere no longer refers to either. An unknown number is ignored.
void OrbisOAuth::deleteAPIRequestBySeq(const std::string& seq) {
  auto it = apiRequests_.find(seq);
  if (it == apiRequests_.end()) return;
  if (const auto& request = it->second->cgiRequest()) {
    request->setRequestKey(std::nullopt);
    request->setOrbisOAuth({});
  }
  apiRequests_.erase(it);
}

// Cancels the first call whose user data equals the argument and leaves any others with the same
// data running.
bool OrbisOAuth::cancel(const ns::Value& userData) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  for (auto& [seq, call] : apiRequests_) {
    if (call->userData() == userData) {
      // A copy of the pointer is needed, as deleteAPIRequestBySeq erases the entry that call
      // refers to. The return straight after keeps the loop from going on over the changed table.
      auto cancelled = call;
      cancelled->cancel();
      deleteAPIRequestBySeq(std::to_string(cancelled->seq()));
      return true;
    }
  }
  return false;
}

void OrbisOAuth::cancelAllAPIRequest() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  for (auto& [seq, call] : apiRequests_) call->cancel();
}

// The key is the sequence number in decimal, so a call started as 17 is found under "17".
void OrbisOAuth::cancelWithRequestKey(const std::optional<std::string>& key) {
  if (!key) return;
  auto it = apiRequests_.find(*key);
  if (it == apiRequests_.end()) return;
  auto call = it->second;
  call->cancel();
  deleteAPIRequestBySeq(*key);
}

// Rotation is allowed unless a living session delegate answers no; a delegate that gives no answer
// counts as yes. The two methods below fall back in the same way, to all orientations and to yes.
bool OrbisOAuth::loginViewKitShouldAutorotateToInterfaceOrientation(OBLoginViewKit&, int orientation) {
  auto delegate = sessionDelegate_.lock();
  return !delegate || delegate->orbisWebViewShouldAutorotateToInterfaceOrientation(orientation).value_or(true);
}

unsigned OrbisOAuth::supportedInterfaceOrientationsWithLoginWebkit(OBLoginViewKit&) {
  auto delegate = sessionDelegate_.lock();
  return delegate ? delegate->orbisWebViewSupportedInterfaceOrientationsWithWebkit().value_or(
                        ui::InterfaceOrientationMaskAll)
                  : ui::InterfaceOrientationMaskAll;
}

bool OrbisOAuth::shouldAutorotateWithLoginWebkit(OBLoginViewKit&) {
  auto delegate = sessionDelegate_.lock();
  return !delegate || delegate->orbisWebViewShouldAutorotateWithWebkit().value_or(true);
}

// Called for rows marked as upload. The user data is passed along so the app can tell which of its
// calls is progressing.
void OrbisOAuth::apiBaseDidSendBodyData(APIBase& call, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                        std::int64_t totalBytesExpectedToWrite) {
  if (auto delegate = sessionDelegate_.lock())
    delegate->orbisOAuthDidSendBodyData(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite, call.userData());
}

// Asks for further permissions on top of the present token, so it returns false without one or
// with an empty list. permissions_ keeps its old content, unlike in reauthorizeWithPermissions.
bool OrbisOAuth::incrAuthWithPermissions(const std::vector<std::string>& permissions) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (permissions.empty() || !accessToken_ || accessToken_->empty()) return false;
  // Standing in as login delegate, this object turns the outcome into orbisDidUpdate or
  // orbisFailedUpdate. It holds the session weakly, so an entry in loginDict_ does not keep the
  // session alive.
  auto logic = std::make_shared<OrbisIncrAuthLogic>(weak_from_this());
  logic->reportAction = "10788";
  ns::Dictionary extra;
  extra.set("isadd", "1");
  extra.set("access_token", *accessToken_);
  return authorizeWithPermissions(permissions, extra, logic);
}

// Runs a complete login again and replaces the stored permissions. No token is needed, and with no
// reportAction set the update is not reported.
bool OrbisOAuth::reauthorizeWithPermissions(const std::vector<std::string>& permissions) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  permissions_ = permissions;
  userNick_.reset();
  return authorizeWithPermissions(permissions_, ns::Dictionary(),
                                  std::make_shared<OrbisIncrAuthLogic>(weak_from_this()));
}

// The update goes ahead unless a living delegate that handles updates says no. An empty list is
// accepted without asking it.
bool OrbisOAuth::orbisNeedPerformIncrAuth(const ns::Value&, const std::vector<std::string>& permissions) {
  if (permissions.empty()) return true;
  auto delegate = sessionDelegate_.lock();
  if (!delegate || !delegate->handlesUpdates()) return true;
  return delegate->orbisNeedPerformIncrAuth(*this, permissions).value_or(true);
}

bool OrbisOAuth::orbisNeedPerformReAuth() {
  auto delegate = sessionDelegate_.lock();
  if (!delegate || !delegate->handlesUpdates()) return true;
  return delegate->orbisNeedPerformReAuth(*this).value_or(true);
}

void OrbisOAuth::orbisDidUpdate() {
  ns::log("Orbis Did Update Token");
  OpenApi::setOrbisAuthorizeState(OpenApiAuthorizeIdle);
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisDidUpdate(*this);
}

// The reason comes from OrbisIncrAuthLogic: 1 for a failed login, 2 for one the user cancelled, 3
// for no network.
void OrbisOAuth::orbisFailedUpdate(int reason) {
  ns::log("Orbis Failed Update For Reason:%@", reason);
  if (auto delegate = sessionDelegate_.lock()) delegate->orbisFailedUpdate(reason);
}

// reportAction is still set only if the Pal application took the login, because
// authorizeWithPermissions clears it before trying the web page. If the session is gone, the
// outcome is dropped.
void OrbisIncrAuthLogic::orbisDidLogin() {
  auto oauth = oauth_.lock();
  if (!oauth) return;
  if (reportAction) OBDataReport::reportData(0, reportAction, oauth->appId(), std::nullopt);
  oauth->orbisDidUpdate();
}

void OrbisIncrAuthLogic::orbisDidNotLogin(bool cancelled) {
  if (auto oauth = oauth_.lock()) oauth->orbisFailedUpdate(cancelled ? 2 : 1);
}

void OrbisIncrAuthLogic::orbisDidNotNetWork() {
  if (auto oauth = oauth_.lock()) oauth->orbisFailedUpdate(3);
}
