/*
 * Runs a web login: builds the authorisation address, filters the page's navigations and turns the
 * final redirect or application URL into a token, a failure or a cancel for the login delegate.
 * Opening needs appId, and browser mode also serial, set beforehand. In web-view mode
 * shouldStartLoad stores the redirect's values and closes the page, and
 * webViewKitDidFinishedWithError reports them. In browser mode a key is kept in loginDict under
 * the serial, and handleOpenURL uses it once to decode the answer.
 */
#include "pal/OBLoginViewKit.h"

#include <chrono>

#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "pal/NSStringURLExtend.h"
#include "pal/OrbisRequest.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalServiceAddresses.h"
#include "pal/TcApiTool.h"
#include "ui/Device.h"

namespace {

// An empty path counts as "/", so a redirect naming only a host matches with or without the
// closing slash.
std::string pathOf(const ns::URL& url) {
  std::string path = url.path().value_or("");
  return path.empty() ? "/" : path;
}

// The address goes to the place `expected` names: its origin and, when `withPath`, the path
// too. A text that merely contains the place is not there.
bool goesTo(const std::optional<ns::URL>& url, const std::string& expected, bool withPath) {
  auto place = ns::URL::URLWithString(expected);
  if (!url || !place || !ns::isSameOrigin(*url, *place)) return false;
  return !withPath || pathOf(*url) == pathOf(*place);
}

// The part after the first "://", or the whole.
std::string reducedRedirect(const std::string& redirect) {
  const auto found = redirect.find("://");
  return found == std::string::npos ? redirect : redirect.substr(found + 3);
}

bool isWebAddress(const std::string& text) {
  auto url = ns::URL::URLWithString(text);
  const std::string scheme = url ? ns::lowercaseString(url->scheme().value_or("")) : "";
  return scheme == "http" || scheme == "https";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

bool canOpen(const char* url) { return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString(url)); }

}  // namespace

// The kit is its own container delegate, so page events come back to its overrides. Build it
// through create, because self() needs a kit owned by a shared_ptr.
std::shared_ptr<OBLoginViewKit> OBLoginViewKit::create() {
  auto kit = std::make_shared<OBLoginViewKit>(Passkey{});
  kit->delegate = std::static_pointer_cast<OBWebViewKitDelegate>(kit);
  return kit;
}

std::shared_ptr<OBLoginViewKit> OBLoginViewKit::create(std::optional<std::string> appId,
                                                       std::optional<std::string> redirectURI,
                                                       std::vector<std::string> permissions,
                                                       std::weak_ptr<OBLoginViewDelegate> loginDelegate) {
  auto kit = create();
  kit->appId = std::move(appId);
  kit->redirectURI = std::move(redirectURI);
  kit->permissions = std::move(permissions);
  kit->loginDelegate = std::move(loginDelegate);
  return kit;
}

void OBLoginViewKit::setAuthorData(std::optional<std::string> newAppId, std::optional<std::string> newRedirectURI,
                                   std::optional<std::vector<std::string>> newPermissions) {
  appId = std::move(newAppId);
  redirectURI = std::move(newRedirectURI);
  permissions = std::move(newPermissions);
}

bool OBLoginViewKit::openWithAppId(std::optional<std::string> newAppId, std::optional<std::string> newRedirectURI,
                                   std::vector<std::string> newPermissions,
                                   std::weak_ptr<OBLoginViewDelegate> newLoginDelegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  setAuthorData(std::move(newAppId), std::move(newRedirectURI), std::move(newPermissions));
  loginDelegate = std::move(newLoginDelegate);
  return open();
}

std::string OBLoginViewKit::authorizeBase() const {
  return PalServiceAddress(PalService::OpenApi) + "/oauth2.0/m_authorize";
}

std::string OBLoginViewKit::pageRedirect() const {
  return ns::format("auth://%@", reducedRedirect(redirectURI.value_or(OBLoginViewKitDefaultRedirectURI)));
}

bool OBLoginViewKit::openWithExtraParams(const ns::Dictionary& extra) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!appId) {
    isBrowserError_ = false;
    return false;
  }
  // The default is stored in the field, not just used here, so getOwnBaseUrl and canHandleOpenURL
  // later work from the same redirect.
  if (!redirectURI) redirectURI = OBLoginViewKitDefaultRedirectURI;
  ns::Dictionary params;
  params.set("response_type", "token");
  params.set("client_id", *appId);
  params.set("redirect_uri", pageRedirect());
  params.set("display", "mobile");
  params.set("state", "test");
  params.set("switch", "1");
  for (const auto& [key, value] : TcApiTool::SDKInfo()) params.set(key, value);
  // Later entries replace earlier ones: extra may override the fixed fields and the SDK info, but
  // a permissions list still decides scope.
  for (const auto& [key, value] : extra) params.set(key, value);
  if (permissions) params.set("scope", joined(*permissions));
  const bool browserError = isBrowserError_;
  if (browserError) params.set("browser_error", "1");
  loadReqURL(generateUrlString(authorizeBase(), params), "");
  if (browserError) isBrowserError_ = false;
  return true;
}

bool OBLoginViewKit::openWithSafariAndExtraParams(const ns::Dictionary& extra) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!appId) return false;
  if (!redirectURI) redirectURI = OBLoginViewKitDefaultRedirectURI;
  if (!loginDict) loginDict = ns::Dictionary();
  const std::string key = TcApiTool::random16Str();
  if (!serial) return false;
  // The key sent below as token_key is kept under the serial for handleOpenURL. Another login with
  // the same serial replaces it.
  loginDict->set(*serial, ns::Value::dictionary({{"token_key", key}}));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  ns::Dictionary params;
  params.set("response_type", authMode == 1 ? "code" : "token");
  params.set("client_id", *appId);
  params.set("redirect_uri", pageRedirect());
  params.set("display", "mobile");
  params.set("state", "test");
  params.set("browser", "1");
  params.set("switch", "1");
  params.set("b_time", ns::format("%llu", static_cast<unsigned long long>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(now).count())));
  params.set("token_key", key);
  params.set("serial", *serial);
  for (const auto& [k, value] : TcApiTool::SDKInfo()) params.set(k, value);
  for (const auto& [k, value] : extra) params.set(k, value);
  if (permissions) params.set("scope", joined(*permissions));

  // The answer arrives on the scheme orbis<appid>, so the page is not requested unless that scheme
  // passes the check and the device supports multitasking.
  if (!TcApiTool::isRegistSchemeInfoPlistFile("orbis" + *appId) ||
      !ui::Device::currentDevice()->isMultitaskingSupported()) {
    return false;
  }
  params.set("redirect_uri", getOwnBaseUrl());
  openWithUrl(OrbisRequest::serializeURL(authorizeBase(), params), std::nullopt);
  return false;
}

void OBLoginViewKit::loadReqURL(std::string url, std::optional<std::string> title) {
  OBWebViewKit::loadReqURL(std::move(url), std::move(title), std::static_pointer_cast<OBWebViewKitDelegate>(self()));
}

void OBLoginViewKit::openWithUrl(std::string url, std::optional<std::string> title) {
  // Drops the earlier token, openid and expiry first, or the end of the new page could be reported
  // as a success with old values.
  cleanUp();
  // The new window replaces the page that is showing: its end is not the login's.
  replacingPage_ = true;
  OBWebViewKit::openWithUrl(std::move(url), std::move(title), std::static_pointer_cast<OBWebViewKitDelegate>(self()));
  replacingPage_ = false;
}

// No dictionary gives the bare base, an empty one the base with "?" at its end. Keys are not
// escaped, so they must already fit a query; non-string values go in by their description.
std::string OBLoginViewKit::generateUrlString(const std::string& base, const std::optional<ns::Dictionary>& params) {
  if (!params) return base;
  std::string pairs;
  for (const auto& [key, value] : *params) {
    if (!pairs.empty()) pairs += "&";
    pairs +=
        key + "=" + NSStringURLExtend::stringByEncodeUrl(value.isString() ? *value.getString() : value.description());
  }
  return ns::format("%@?%@", base, pairs);
}

std::string OBLoginViewKit::getOwnBaseUrl() const {
  return ns::format("orbis%@://%@", appId.value_or(""), redirectURI.value_or(""));
}

// Two forms are accepted: the callback host with whatever path, or the kit's own redirect, where
// the path must match as well.
bool OBLoginViewKit::canHandleOpenURL(const ns::URL& url) const {
  if (!appId) return false;
  return goesTo(url, ns::format("orbis%@://%@", *appId, OBLoginViewKitCallbackHost), false) ||
         (redirectURI && goesTo(url, getOwnBaseUrl(), true));
}

// For "a=1&b&c=x%20y" the result holds a as "1" and c as "x y"; b has no "=" and is skipped. A
// value that cannot be decoded is kept as received.
std::optional<ns::Dictionary> OBLoginViewKit::parseURLParams(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  ns::Dictionary pairs;
  bool any = false;
  for (const auto& piece : ns::componentsSeparatedByString(*text, "&")) {
    const auto parts = ns::componentsSeparatedByString(piece, "=");
    any = true;
    if (parts.size() < 2) continue;
    pairs.set(parts[0], ns::replacingPercentEscapes(parts[1]).value_or(parts[1]));
  }
  if (!any) return std::nullopt;
  return pairs;
}

// The name is pasted before "(" in a script that gets evaluated, hence the strict form.
// "page.done" passes; "a..b" fails on its empty part, "1a" on the leading digit and "f(1)" on the
// bracket.
bool OBLoginViewKit::isScriptIdentifier(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (const auto& part : ns::componentsSeparatedByString(name, ".")) {
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) return false;
    for (char c : part) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
      if (!ok) return false;
    }
  }
  return true;
}

bool OBLoginViewKit::handleOpenURL(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!canHandleOpenURL(url) || !loginDict || loginDict->empty()) return false;
  const auto pairs = parseURLParams(url.fragment() ? url.fragment() : url.query());
  if (!pairs) return false;

  // Holds the kit until the end, since closing the page or telling the delegate may drop the last
  // outside reference.
  auto kit = self();
  const std::string* callback = (*pairs)["cb"].getString();
  if (callback && isScriptIdentifier(*callback)) {
    const auto json = ns::JSON::write(ns::Value(*pairs), ns::JSON::PrettyPrinted);
    const std::string script = ns::format("%@(%@)", *callback, json.value_or("{}"));
    std::weak_ptr<OBLoginViewKit> weak = kit;
    // Runs after this method returns and does not keep the kit alive. doJsFun closes the page
    // itself, so only the other branch calls doClose.
    dispatch::Queue::main().async([weak, script] {
      if (auto later = weak.lock()) later->doJsFun(script);
    });
  } else {
    if (callback) ns::log("loginKit: refused the callback name %@", ns::boundedForLog(*callback, 64));
    doClose();
  }

  const std::optional<std::string> answerSerial =
      (*pairs)["serial"].isString() ? std::optional<std::string>(*(*pairs)["serial"].getString()) : std::nullopt;
  const ns::Value entry = answerSerial ? (*loginDict)[*answerSerial] : ns::Value();
  const std::string* key = entry["token_key"].getString();
  if (!entry.isDictionary() || !key) return false;
  // Copied because key points into the entry. The stored entry is then removed, so a repeated
  // answer finds no key; this must precede openWithSafari below, which stores a new key under the
  // kit's serial.
  const std::string tokenKey = *key;
  loginDict->remove(*answerSerial);

  if (const std::string* token = (*pairs)["access_token"].getString()) {
    accessToken_ = TcApiTool::decodeAccessToken(*token, tokenKey);
    if (const std::string* open = (*pairs)["openid"].getString()) openId_ = *open;
    if (const std::string* expires = (*pairs)["expires_in"].getString()) {
      const long long seconds = std::strtoll(expires->c_str(), nullptr, 10);
      // With "7200" the expiry is two hours from now. Zero, or text without a leading number,
      // leaves the earlier expiry in place.
      if (seconds != 0) expirationDate_ = ns::Date::fromTimeIntervalSinceNow(static_cast<double>(seconds));
    }
    if (accessToken_ && !accessToken_->empty() && expirationDate_) reportSuccess(answerSerial);
    return true;
  }
  const std::string error = (*pairs)["error"].stringOr("");
  if (error == "service_disabled_use_browser") {
    openWithSafari();
    return true;
  }
  // An empty ns::Error marks a failure, nullopt a cancel. So error=access_denied alone is a
  // cancel, but together with an error_code it is a failure.
  if (pairs->contains("error_code") || (pairs->contains("error") && error != "access_denied")) {
    reportFailure(ns::Error(), answerSerial);
  } else {
    reportFailure(std::nullopt, answerSerial);
  }
  return true;
}

// The script must run before doClose, while the page's web view is still there.
void OBLoginViewKit::doJsFun(const std::string& script) {
  auto kit = self();
  if (webViewController() && webViewController()->webview) {
    webViewController()->webview->stringByEvaluatingJavaScriptFromString(script);
  }
  doClose();
}

void OBLoginViewKit::cleanUp() {
  accessToken_.reset();
  openId_.reset();
  expirationDate_.reset();
}

// appId, serial, loginDict and loginDelegate survive, so a pending browser answer can still be
// matched, though only through the callback host once redirectURI is gone.
void OBLoginViewKit::clearData() {
  cleanUp();
  errorUrl.reset();
  newloginDelegate.reset();
  permissions.reset();
  redirectURI.reset();
}

bool OBLoginViewKit::isNewPalBrowserInstall() { return canOpen("mpalbrowser://"); }

bool OBLoginViewKit::isOldPalBrowserInstall() { return canOpen("mttbrowser://"); }

void OBLoginViewKit::takeRedirect(const std::string& text) {
  ns::Dictionary pairs = NSStringURLExtend::dictionaryByParseUrlFromSeparator(text, "#");
  if (pairs.empty()) pairs = NSStringURLExtend::dictionaryByParseUrlFromSeparator(text, "?");
  // Missing or non-string values become nullopt, so the assignments below also clear what an
  // earlier login left.
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    const std::string* value = pairs[key].getString();
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  accessToken_ = textOf("access_token");
  openId_ = textOf("openid");
  const auto expires = textOf("expires_in");
  // Without expires_in the expiry is set to now, not left empty, so the success test at the end of
  // the page then rests on the token alone.
  expirationDate_ = ns::Date::fromTimeIntervalSinceNow(
      expires ? static_cast<double>(std::strtoll(expires->c_str(), nullptr, 10)) : 0.0);
  encryToken_ = textOf("encrytoken");
  payToken_ = textOf("pay_token");
  // What remains becomes passData_. pay_token is not in the list, so it stays there as well as in
  // payToken_.
  for (const char* key : {"access_token", "openid", "expires_in", "encrytoken", "page_type", "auth_time", "state"}) {
    pairs.remove(key);
  }
  passData_ = std::move(pairs);
}

// The requested page passes first; then come the token redirect, the browser-mode answer, the
// cancel address and the page's request for a browser. An address matching none of these loads
// normally.
bool OBLoginViewKit::shouldStartLoad(const std::optional<std::string>& text) {
  if (!text) return false;
  if (*text == requestUrl) return true;
  auto kit = self();
  const auto url = ns::URL::URLWithString(*text);
  if (goesTo(url, pageRedirect(), true)) {
    // The values are stored before the page closes because webViewKitDidFinishedWithError judges
    // the login by them. A redirect without a token only closes the page.
    if (text->find("access_token") != std::string::npos) takeRedirect(*text);
    doClose();
    return false;
  }
  if (appId && goesTo(url, ns::format("orbis%@://%@", *appId, OBLoginViewKitCallbackHost), false)) {
    // Its answer may open another page in place of the asking one: after the answer.
    std::weak_ptr<OBLoginViewKit> weak = kit;
    dispatch::Queue::main().async([weak, callback = *url] {
      if (auto later = weak.lock()) (void)later->handleOpenURL(callback);  // its own callback: it takes it
    });
    return false;
  }
  if (appId && *text == ns::format("orbis%@://cancel", *appId)) {
    // Remembered for webViewKitDidFinishedWithError, which, when no token is held, then reports a
    // cancel whatever error it is given.
    isUserCancel_ = true;
    doClose();
    return false;
  }
  if (!goesTo(url, "auth://browser", false)) return true;

  const ns::Dictionary pairs = NSStringURLExtend::dictionaryByParseUrlFromSeparator(*text, "?");
  if (text->find("redir") != std::string::npos) {
    const std::string* redir = pairs["redir"].getString();
    errorUrl = redir ? std::optional<std::string>(*redir) : std::nullopt;
  }
  const bool fallToWebView = pairs["fall_to_wv"].stringOr("") == "1";
  // The page named the error page; only a web address is shown in the container.
  const bool showError = !fallToWebView && errorUrl && isWebAddress(*errorUrl);
  // The new pages replace the window whose web view is asking: open them once it has its answer.
  std::weak_ptr<OBLoginViewKit> weak = kit;
  dispatch::Queue::main().async([weak, fallToWebView, showError] {
    auto later = weak.lock();
    if (!later) return;
    later->openWithSafariAndExtraParams(later->extraParams);
    if (fallToWebView) {
      // Set before the call below, so the reopened page carries browser_error=1.
      later->isBrowserError_ = true;
      // False only without an app id, which the browser login just used.
      (void)later->openWithExtraParams(later->extraParams);
    } else if (showError && later->errorUrl) {
      later->loadReqURL(*later->errorUrl, "错误");
    }
  });
  // Falling back to the web view refuses this navigation; otherwise it goes ahead only when no
  // error address is held.
  if (fallToWebView) return false;
  return !errorUrl;
}

bool OBLoginViewKit::webViewKitShouldStartLoadWithRequest(OBWebViewKit&, const ns::URLRequest& request,
                                                          wk::UIWebViewNavigationType) {
  const auto url = request.url();
  return shouldStartLoad(url ? std::optional<std::string>(url->absoluteString()) : std::nullopt);
}

// A held token with an expiry wins over the error passed in. Otherwise an empty error, or the
// cancel flag, gives nullopt; the flag is reset so a later failure is not read as a cancel.
void OBLoginViewKit::webViewKitDidFinishedWithError(OBWebViewKit&, const ns::Error& error) {
  // openWithUrl sets this while it swaps windows; reporting here would end a login that is still
  // going on.
  if (replacingPage_) return;
  auto kit = self();
  if (accessToken_ && !accessToken_->empty() && expirationDate_) {
    reportSuccess(serial);
  } else {
    std::optional<ns::Error> failure;
    if (!error.empty()) failure = error;
    if (isUserCancel_) {
      failure.reset();
      isUserCancel_ = false;
    }
    reportFailure(failure, serial);
  }
  doClose();
}

bool OBLoginViewKit::webViewKitShouldAutorotateToInterfaceOrientation(OBWebViewKit&, int orientation) {
  auto target = loginDelegate.lock();
  return !target || target->loginViewKitShouldAutorotateToInterfaceOrientation(*this, orientation);
}

unsigned OBLoginViewKit::supportedInterfaceOrientationsWithWebkit(OBWebViewKit&) {
  auto target = loginDelegate.lock();
  return target ? target->supportedInterfaceOrientationsWithLoginWebkit(*this) : ui::InterfaceOrientationMaskAll;
}

bool OBLoginViewKit::shouldAutorotateWithWebkit(OBWebViewKit&) {
  auto target = loginDelegate.lock();
  return !target || target->shouldAutorotateWithLoginWebkit(*this);
}

// Only logged, whereas a network error is passed on to the login delegate as a failure.
void OBLoginViewKit::webViewKitDidLoadWithContentError(OBWebViewKit&, const ns::Error&) {
  ns::log("loginKit didLoadWithContentError");
}

void OBLoginViewKit::webViewKitDidLoadWithNetworkError(OBWebViewKit&, const ns::Error& error) {
  reportFailure(error, serial);
}

// The delegate is held weakly: once it is gone the outcome is dropped. The serial tells it which
// login the answer belongs to.
void OBLoginViewKit::reportSuccess(const std::optional<std::string>& answerSerial) {
  if (auto target = loginDelegate.lock()) target->loginViewKitDidSucceedLogin(*this, answerSerial);
}

void OBLoginViewKit::reportFailure(const std::optional<ns::Error>& error,
                                   const std::optional<std::string>& answerSerial) {
  if (auto target = loginDelegate.lock()) target->loginViewKitDidFailuredWithError(*this, error, answerSerial);
}
