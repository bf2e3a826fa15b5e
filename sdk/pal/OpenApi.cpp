/*
 * Runs a request and answer exchange with two other applications over pasteboards and URLs, around
 * one process-wide registration. A request is archived onto a pasteboard whose name is remembered,
 * and a URL then tells the peer where to look. The answer comes back through handleOpenURL, which
 * offers the URL first to OrbisApiInterface, then to processMessage, then to the login object.
 * processMessage reads the remembered pasteboard and passes the content on by message type.
 * registerApp must come before any request, because the scheme it sets is part of the outgoing URL
 * and is what incoming URLs are matched against.
 */
#include "pal/OpenApi.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Loggable.h"
#include "ns/StringUtils.h"
#include "pal/NSStringURLExtend.h"
#include "pal/OBOError.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/TcApiTool.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kSSoLoginScheme = "mpalOpensdkSSoLogin";
constexpr const char* kSSoLoginHost = "SSoLogin";
constexpr const char* kPalSpaceCommandScheme = "mpalspaceopensdkapi";
constexpr const char* kPalSpaceStartScheme = "mpalspaceopensdk";
constexpr double kDefaultExpirySeconds = 2592000;

// Invariants: the addresses are those of the objects the weak references name (kept so that an
// object going away can still withdraw itself); pendingHold, when set, is the pending login
// delegate itself.
struct Registration {
  std::string scheme;
  std::weak_ptr<OpenApiLoginObject> loginObject;
  const OpenApiLoginObject* loginObjectAddress = nullptr;
  std::weak_ptr<OrbisSessionDelegate> delegate;
  const OrbisSessionDelegate* delegateAddress = nullptr;
  std::weak_ptr<OrbisLoginDelegate> pending;
  const OrbisLoginDelegate* pendingAddress = nullptr;
  std::shared_ptr<OrbisLoginDelegate> pendingHold;
  std::optional<std::string> lastPasteboard;
  int state = OpenApiAuthorizeIdle;

  // Sets the three pending fields together so they cannot disagree. With hold false only a weak
  // reference remains, and any delegate held for an earlier login is released.
  void setPending(const std::shared_ptr<OrbisLoginDelegate>& login, bool hold) {
    pending = login;
    pendingAddress = login.get();
    pendingHold = hold ? login : nullptr;
  }
  void clearPending() { setPending(nullptr, false); }
};

Registration& registration() {
  // Allocated once and not destroyed, so objects that withdraw themselves in destructors during
  // process exit still find it.
  static auto* shared = new Registration();
  return *shared;
}

bool canOpen(const char* url) { return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString(url)); }

int applicationState() { return static_cast<int>(ui::Application::sharedApplication()->applicationState()); }

bool sameScheme(const std::optional<std::string>& scheme, const std::string& registered) {
  // An empty registered scheme matches nothing, so no URL is taken before registration. Case is
  // ignored, as URL schemes are case-insensitive.
  return scheme && !registered.empty() && ns::lowercaseString(*scheme) == ns::lowercaseString(registered);
}

const std::string* textOf(const ns::Dictionary& answer, std::string_view key) { return answer[key].getString(); }

std::optional<std::string> optionalText(const ns::Dictionary& answer, std::string_view key) {
  // A value that is not text counts as missing.
  const std::string* text = textOf(answer, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The leading decimal integer of a text (white space and a sign allowed), 0 for none.
long long integerOf(const ns::Value& value) {
  if (auto number = value.getInt()) return *number;
  // Fractions are cut off, so 3.9 gives 3.
  if (auto real = value.getDouble()) return static_cast<long long>(*real);
  if (const std::string* text = value.getString()) return std::strtoll(text->c_str(), nullptr, 10);
  return 0;
}

// A missing or null lifetime falls back to 2592000 seconds, which is 30 days. A lifetime of 0
// means no practical expiry, and text without a leading number also ends up there because
// integerOf gives 0 for it. For example, "7200" expires two hours from now.
std::optional<ns::Date> expiryOf(const ns::Dictionary& answer) {
  const ns::Value* value = answer.find("expires_in");
  if (!value || value->isNull()) return ns::Date::fromTimeIntervalSinceNow(kDefaultExpirySeconds);
  const long long seconds = integerOf(*value);
  if (seconds == 0) return ns::Date::distantFuture();
  return ns::Date::fromTimeIntervalSinceNow(static_cast<double>(seconds));
}

ns::Value unarchivedDictionary(const std::optional<ns::Data>& data) {
  // Missing data, an empty item, a failed decode and an archive of something other than a
  // dictionary all give the null value, which is the one case callers test for.
  if (!data || data->empty()) return ns::Value();
  auto value = ns::KeyedUnarchiver::unarchivedObject(*data, {});
  return value && value->isDictionary() ? *value : ns::Value();
}

std::shared_ptr<APIResponse> responseOf(const ns::Value& answer) {
  // An answer without response data gives null silently, while data that does not decode is also
  // logged, shortened so a large item cannot flood the log.
  const ns::Data* data = answer["response_data"].getData();
  if (!data) return nullptr;
  ns::Error error;
  auto response = APIResponse::unarchivedResponse(*data, &error);
  if (!response) ns::log("unarchiveObjectWithData failed:\n%@", ns::boundedForLog(data->description()));
  return response;
}

// The named messages the SDK sends to PalSpace, and where their answers go.
using NamedResponse = bool (OrbisSessionDelegate::*)(const std::shared_ptr<APIResponse>&);
constexpr std::array<std::pair<const char*, NamedResponse>, 4> kNamedResponses = {{
    {"SendStory", &OrbisSessionDelegate::sendStoryResponse},
    {"AppInvitation", &OrbisSessionDelegate::appInvitationResponse},
    {"AppChallenge", &OrbisSessionDelegate::appChallengeResponse},
    {"AppGiftRequest", &OrbisSessionDelegate::appGiftRequestResponse},
}};

// The locked reference keeps the session delegate alive during the call. A specific handler that
// returns false has declined the response, which then goes to responseDidReceived with its name,
// as does a name that is not in the table.
void deliverNamed(const std::shared_ptr<APIResponse>& response, const std::string& name) {
  auto delegate = registration().delegate.lock();
  if (!delegate) return;
  for (const auto& [named, method] : kNamedResponses) {
    if (name == named && (delegate.get()->*method)(response)) return;
  }
  delegate->responseDidReceived(response, name);
}

// Accepts only the exact text that printing the number would give. "42" passes, while "042", "+5",
// "5a" and the empty text do not. In processMessage this means type "7" is dropped but "007" is
// treated as a message name.
bool isPlainInteger(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // long may be wider than 32 bits, so the range is checked before the cast. A number outside it
  // counts as a name.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  return ns::format("%d", static_cast<int>(value)) == text;
}

}  // namespace

// Registration

bool OpenApi::registerApp(const std::string& appId) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // App id "100" gives the scheme "orbis100".
  registration().scheme = "orbis" + appId;
  return true;
}

bool OpenApi::registerApp(const std::string& appId, const std::shared_ptr<OrbisSessionDelegate>& delegate,
                          const std::shared_ptr<OpenApiLoginObject>& oldApi) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  r.delegate = delegate;
  r.delegateAddress = delegate.get();
  r.loginObject = oldApi;
  r.loginObjectAddress = oldApi.get();
  // The session delegate is also the default receiver of login results. It is not held here, and a
  // delegate held for a login already started is released.
  r.setPending(delegate, false);
  return registerApp(appId);
}

void OpenApi::unRegisterApp(const std::string&, const OrbisSessionDelegate* delegate,
                            const OpenApiLoginObject* oldApi) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  // Compared by stored address because a weak reference to an object already in its destructor can
  // no longer be locked. The comparison also means that an old object going away leaves a newer
  // registration untouched.
  if (delegate && r.delegateAddress == delegate) {
    r.delegate.reset();
    r.delegateAddress = nullptr;
  }
  if (oldApi && r.loginObjectAddress == oldApi) {
    r.loginObject.reset();
    r.loginObjectAddress = nullptr;
  }
  // The pending address was stored as a pointer to the login delegate base, so the object is
  // converted to that base before comparing.
  if (oldApi && r.pendingAddress == static_cast<const OrbisLoginDelegate*>(oldApi)) r.clearPending();
}

void OpenApi::unRegisterAppSessionDelegate(const OrbisSessionDelegate* delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  if (delegate && r.delegateAddress == delegate) {
    r.delegate.reset();
    r.delegateAddress = nullptr;
  }
}

// Forgets the objects only. The scheme, the last pasteboard name and the authorisation state stay
// as they are.
void OpenApi::clearParam() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  r.loginObject.reset();
  r.loginObjectAddress = nullptr;
  r.delegate.reset();
  r.delegateAddress = nullptr;
  r.clearPending();
}

void OpenApi::setOrbisAuthorizeState(int state) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  registration().state = state;
}

int OpenApi::orbisAuhorizeState() { return registration().state; }

const std::string& OpenApi::registeredScheme() { return registration().scheme; }

const std::optional<std::string>& OpenApi::lastPasteboardName() { return registration().lastPasteboard; }

// Requests

ns::Dictionary OpenApi::loginRequest(const std::vector<std::string>& permissions, const std::string& appId,
                                     const std::string& appName, const std::string& bundleId) {
  std::string scope;
  // Joins with commas and no trailing one: "a" and "b" become "a,b".
  for (const auto& permission : permissions) scope += (scope.empty() ? "" : ",") + permission;
  ns::Dictionary request;
  request.set("scope", scope);
  request.set("app_id", appId);
  request.set("client_id", appId);
  request.set("app_name", appName);
  request.set("response_type", "token");
  request.set("bundleid", bundleId);
  for (const auto& [key, value] : TcApiTool::SDKInfo()) request.set(key, value);
  return request;
}

// Checks everything that can be known beforehand, then opens Pal. Each refusal returns false
// through fail, which records the message as the last OAuth error. Only a firstCall of 1 leads to
// an attempt; other values end in the last failure.
bool OpenApi::authorizeWithPermission(const std::vector<std::string>& permissions,
                                      const std::shared_ptr<OrbisLoginDelegate>& delegate, int firstCall) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto fail = [](const char* message) {
    OBOError::setLastOAuthError(0, message);
    return false;
  };
  // Version 1 means only the basic scheme answers, and the login URL needs the scheme probed for
  // version 2.
  if (palVersion() <= 1) return fail("palversion < kPalVersion4_0");
  // From iOS 7 on, a uniquely named pasteboard is not shared between unrelated applications, so
  // the general one is the only way to pass the request.
  if (TcApiTool::systemVersion() >= 7.0 && !isSupportGeneralPastboard()) {
    return fail("palversion not suport opensdkapiV2");
  }
  auto loginObject = registration().loginObject.lock();
  if (!loginObject) {
    ns::log("SDK OrbisOAuth实例需要重新初始化");
    OBOError::setLastOAuthError(0, "SDK OrbisOAuth实例需要重新初始化");
    return fail("authorizeWithPermission failed");
  }
  const auto appId = loginObject->appId();
  const auto appName = TcApiTool::getAppDisplayName();
  const auto bundleId = ns::Bundle::mainBundle()->bundleIdentifier();
  if (!appId || appId->empty() || !appName || appName->empty() || !bundleId || bundleId->empty()) {
    ns::log("SDK错误 拉起Pal登录错误, 请检查appid和appname");
    OBOError::setLastOAuthError(0, "SDK错误 拉起Pal登录错误, 请检查appid和appname");
    return fail("authorizeWithPermission failed");
  }
  const ns::Dictionary request = loginRequest(permissions, *appId, *appName, *bundleId);
  if (firstCall == 1 && openPalWithCommand(0, request)) {
    // Recorded only after Pal was opened, so a failed attempt leaves the earlier pending delegate
    // in place. It is held because the caller may drop its own reference while the user is in the
    // other application.
    registration().setPending(delegate, true);
    return true;
  }
  return fail("openPalWithCommand failed");
}

std::string OpenApi::getGeneralPastboardNameKey() { return "com.orbis." + registration().scheme; }

// Puts the archived dictionary on a pasteboard and opens a URL that names it. If archiving or
// writing fails, no URL is opened, so the peer is not sent to look for a request that is not
// there.
bool OpenApi::openWithPasteboard(const std::string& urlBase, const std::vector<std::string>& pathParts, bool general,
                                 const ns::Dictionary& data) {
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(data));
  if (!archive) return false;
  std::string name;
  if (general) {
    name = getGeneralPastboardNameKey();
    if (!ui::Pasteboard::generalPasteboard()->setData(*archive, name)) return false;
  } else {
    auto board = ui::Pasteboard::pasteboardWithUniqueName();
    if (!board || !board->setData(*archive, OpenApiOwnPasteboardType)) return false;
    name = board->name();
  }
  // processMessage looks for the answer under this name, so it is recorded before the other
  // application can come to the front. Each request replaces it, even when opening the URL then
  // fails.
  registration().lastPasteboard = name;
  std::string text = urlBase + "/" + registration().scheme + "/" + name;
  for (const auto& part : pathParts) text += "/" + part;
  text += general ? "?generalpastboard=1" : "?generalpastboard=0";
  auto url = ns::URL::URLWithString(ns::addingPercentEscapesForURLText(text));
  return url && PalOpenApiUtility::openURL(*url);
}

bool OpenApi::openPalWithCommand(int command, const ns::Dictionary& data) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Command 0 is the only one accepted. Version 2 is the probe for the same scheme that is opened
  // below.
  if (command != 0 || palVersion() < 2) return false;
  // The answer returns on this scheme, so a request is pointless unless the application has it
  // registered.
  if (!TcApiTool::isRegistSchemeInfoPlistFile(registration().scheme)) return false;
  return openWithPasteboard(ns::format("%@://%@", kSSoLoginScheme, kSSoLoginHost), {}, isSupportGeneralPastboard(),
                            data);
}

bool OpenApi::openPalSpaceWithCommandStr(const std::string& command, const ns::Dictionary& data) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Version 3 is the probe for the command scheme used here.
  if (palspaceVersion() < 3) return false;
  if (!TcApiTool::isRegistSchemeInfoPlistFile(registration().scheme)) return false;
  return openWithPasteboard(ns::format("%@://%@", kPalSpaceCommandScheme, OpenApiAnswerHost), {command},
                            isPalSpaceSupportGeneralPastboard(), data);
}

bool OpenApi::sendCommandToPalSpace(const std::string& command, const ns::Dictionary& params) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return openPalSpaceWithCommandStr(command, params);
}

bool OpenApi::openPalSpace() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!isPalSpaceInstalled()) return false;
  auto url = ns::URL::URLWithString(ns::addingPercentEscapesForURLText(
      ns::format("%@://%@/%@/", kPalSpaceStartScheme, OpenApiAnswerHost, registration().scheme)));
  return url && PalOpenApiUtility::openURL(*url);
}

// Probes

int OpenApi::palVersion() {
  // Ordered from newest to oldest, and the first scheme that can be opened decides. If the schemes
  // of 1, 2 and 3 can all be opened, the result is 3. The order must be kept when a probe is
  // added, or an older scheme would hide a newer one.
  static constexpr std::array<std::pair<int, const char*>, 6> kProbes = {{{6, "palloginmpal2://psapp"},
                                                                          {5, "mpalopensdkapiV3://psapp"},
                                                                          {4, "mpalwpa://psapp"},
                                                                          {3, "mpalopensdkapiV2://psapp"},
                                                                          {2, "mpalOpensdkSSoLogin://palapp"},
                                                                          {1, "mpal://palapp"}}};
  for (const auto& [version, url] : kProbes) {
    if (canOpen(url)) return version;
  }
  return 0;
}

int OpenApi::palspaceVersion() {
  static constexpr std::array<std::pair<int, const char*>, 5> kProbes = {{{5, "mpalspaceopensdkapiV2://psapp"},
                                                                          {4, "mpalspaceopensdkapi19://psapp"},
                                                                          {3, "mpalspaceopensdkapi://psapp"},
                                                                          {2, "mpalspaceopensdk://psapp"},
                                                                          {1, "mpalspace://psapp"}}};
  for (const auto& [version, url] : kProbes) {
    if (canOpen(url)) return version;
  }
  return 0;
}

// Tests the scheme of the version 3 probe directly, independent of the number palVersion returns.
bool OpenApi::isSupportGeneralPastboard() { return canOpen("mpalopensdkapiV2://"); }

bool OpenApi::isPalSpaceSupportGeneralPastboard() { return canOpen("mpalspaceopensdkapiV2://"); }

bool OpenApi::isPalSpaceInstalled() {
  return canOpen("mpalspaceopensdk://psapp") || canOpen("mpalspaceopensdkapi://psapp");
}

bool OpenApi::canParseURL(const ns::URL& url) { return PalOpenApiUtility::canOpenURL(url); }

// Answers

bool OpenApi::handleOpenURL(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  // API messages are tried first, and their result is final. A URL they do not claim goes on to
  // the login exchange below.
  if (OrbisApiInterface::canOpenURL(url, r.delegate.lock())) {
    ns::log("canOpenUrl:url=%@", ns::loggableText(url.absoluteString()));
    return OrbisApiInterface::handleOpenURL(url, r.delegate.lock());
  }
  // The web login's callback carries its token.
  ns::log("handleOpenURL:url=%@", ns::loggableText(url.absoluteString()));
  if (sameScheme(url.scheme(), r.scheme) && url.host() == OpenApiAnswerHost) return processMessage(url);
  auto loginObject = r.loginObject.lock();
  return loginObject && loginObject->handleOpenURL(url);
}

bool OpenApi::canHandleOpenURL(const ns::URL& url) {
  // Recognises the exchange's URLs by scheme and host alone and leaves the pasteboard unread, so
  // asking does not consume an answer.
  auto& r = registration();
  if (sameScheme(url.scheme(), r.scheme) && url.host() == OpenApiAnswerHost) return true;
  auto loginObject = r.loginObject.lock();
  return loginObject && loginObject->oldCanhandleOpenURL(url);
}

bool OpenApi::processMessage(const ns::URL& url) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& r = registration();
  if (!sameScheme(url.scheme(), r.scheme)) return false;
  const auto components = url.pathComponents();
  if (components.size() != 3) {
    auto loginObject = r.loginObject.lock();
    return loginObject && loginObject->handleOpenURL(url);
  }
  const std::string type = components[2];
  const ns::Dictionary query = NSStringURLExtend::dictionaryByParseUrlFromSeparator(url.absoluteString(), "?");
  // The name comes from the last request and not from the URL. When this process has made no
  // request, for instance after a restart, the name the general pasteboard would have used is
  // tried.
  const std::string name = r.lastPasteboard.value_or(getGeneralPastboardNameKey());

  ns::Value answer;
  if (query["generalpastboard"].stringOr("") == "1") {
    auto general = ui::Pasteboard::generalPasteboard();
    auto data = general->dataForPasteboardType(name, OpenApiAnswerMaxLength);
    answer = unarchivedDictionary(data);
    // Emptying the type replaces the whole general pasteboard: only when the answer was there.
    if (data && !general->setData(ns::Data(), name)) {
      ns::log("processMessage: could not empty pasteboard(%@); its answer stays there", name);
    }
    // Reading failed or the content was no dictionary, so nothing is delivered and the URL counts
    // as not handled.
    if (answer.isNull()) {
      ns::log("processMessage(state=%@): access pasteboard(%@) failed", ns::Value(applicationState()), name);
      return false;
    }
  } else {
    // The false asks for an existing pasteboard only, so a vanished one is not created anew.
    auto board = ui::Pasteboard::pasteboardWithName(name, false);
    if (board)
      answer = unarchivedDictionary(board->dataForPasteboardType(OpenApiOwnPasteboardType, OpenApiAnswerMaxLength));
    // Returning without an answer on the request's own pasteboard is taken as the user backing
    // out. A waiting login then ends as cancelled, while the other message types find no response
    // data in it and deliver nothing.
    if (answer.isNull()) answer = ns::Value::dictionary({{"user_cancelled", "YES"}});
  }
  ns::log("processMessage(state=%@):pasteboard(%@) %@", ns::Value(applicationState()), name, ns::loggableValue(answer));

  if (type == "0") {
    processMessage_Auth(answer);
  } else if (type == "1") {
    processMessage_Share(answer);
  } else if (!isPlainInteger(type)) {
    processMessage_Other(answer, type);
  }
  return true;
}

// Moves the known fields into the login object, hands it the remainder, and then tells the pending
// delegate how the login ended. The state returns to idle first, so even an unusable answer does
// not leave a login marked as running.
void OpenApi::processMessage_Auth(const ns::Value& answerValue) {
  auto& r = registration();
  r.state = OpenApiAuthorizeIdle;
  auto loginObject = r.loginObject.lock();
  const ns::Dictionary* entries = answerValue.getDictionary();
  if (!entries || !loginObject) return;
  ns::Dictionary answer = *entries;
  // The delegate is called last, and may start another login meanwhile.
  std::shared_ptr<OrbisLoginDelegate> pending = r.pending.lock();
  // The local reference keeps the delegate alive from here on. Releasing the hold after the
  // callback instead would drop the delegate of a login started inside it.
  r.pendingHold.reset();

  // A cancelled login returns before the setters, so values stored by an earlier login survive.
  if (answer["user_cancelled"].stringOr("") == "YES") {
    if (pending) pending->orbisDidNotLogin(true);
    return;
  }
  const auto openId = optionalText(answer, "openid");
  // Missing fields are passed on as empty optionals, replacing older values. Each field is removed
  // once taken, so an answer of "openid", "access_token" and "x" leaves only "x" for the pass
  // data.
  loginObject->setOpenId(openId);
  answer.remove("openid");
  loginObject->setAccessToken(optionalText(answer, "access_token"));
  answer.remove("access_token");
  loginObject->setExpirationDate(expiryOf(answer));
  answer.remove("expires_in");
  loginObject->setEncryToken(optionalText(answer, "encrytoken"));
  answer.remove("encrytoken");
  if (answer.contains("pay_token") && loginObject->setPayToken(optionalText(answer, "pay_token"))) {
    answer.remove("pay_token");
  }
  loginObject->setPassData(answer);

  if (!pending) return;
  // Token and date are read back from the login object, so success depends on what it actually
  // holds after the setters. An open id is required unless the authorisation mode is 1.
  const auto token = loginObject->accessToken();
  const bool hadOpenId = openId && !openId->empty();
  if ((hadOpenId || loginObject->authMode() == 1) && token && !token->empty() && loginObject->expirationDate()) {
    pending->orbisDidLogin();
  } else {
    // The false tells the delegate that the login failed rather than being cancelled.
    pending->orbisDidNotLogin(false);
  }
}

void OpenApi::processMessage_Share(const ns::Value& answer) {
  // Type "1" carries no name of its own, so the name that selects the story handler is supplied
  // here.
  if (auto response = responseOf(answer)) deliverNamed(response, "SendStory");
}

void OpenApi::processMessage_Other(const ns::Value& answer, const std::string& name) {
  if (name.empty()) return;
  if (auto response = responseOf(answer)) deliverNamed(response, name);
}
