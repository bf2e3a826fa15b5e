/*
 * Builds Kite URLs from requests and responses and opens them, and turns the URLs that come back
 * into calls on a KTApiDelegate. sendReq chooses by class: many commands carry all their data in
 * the URL, the rest go through packReq, which leaves the data with AppCommunicate and opens a
 * short URL. handleOpenURL tries the reply handlers in turn until one returns true. They share one
 * State, so registerApp has to come first: without an app ID openOperation and the pack methods
 * fail and no reply is recognised. The account and the waiting authorisation also pass from call
 * to call through it.
 */
#include "kite/KTApi.h"

#include <functional>
#include <vector>

#include "dispatch/MainThreadChecker.h"
#include "kite/AppCommunicate.h"
#include "kite/AppCommunicateData.h"
#include "kite/KTApiNSStringURLArgumentsAdditions.h"
#include "kite/KiteApiUtil.h"
#include "kite/MMApiRegister.h"
#include "kite/WapAuthHandler.h"
#include "ns/ConsoleLog.h"
#include "ns/JSON.h"
#include "ns/Loggable.h"
#include "ns/StringUtils.h"
#include "ui/Application.h"

namespace {

// The process-wide state of the SDK's entry. Main thread only, so unlocked.
struct State {
  // Set by registerApp before the registration is tried, so it stays set even when registerApp
  // returns false.
  std::optional<std::string> appID;
  std::uint64_t contentFlag = 0;
  // The account of the last pasteboard message taken. The next packed request or response carries
  // it and then clears it, so it goes out once; openKTApp and the authorisation, payment and red
  // packet URLs drop it unsent.
  std::optional<std::string> account;
  // The state of the authorisation asked of the Kite application that has not been answered
  // yet (the empty text for a request without one); nullopt when none waits.
  std::optional<std::string> authorisation;
};

State& state() {
  // Allocated once and not freed, so no destructor runs at exit and code that runs late in
  // shutdown still finds a valid object.
  static auto* s = new State;
  return *s;
}

// Counts UTF-16 units, not bytes: a character outside the basic plane counts 2 though it takes 4
// bytes in UTF-8. A missing text counts 0 and so passes every upper limit; presence needs its own
// test.
std::size_t units(const std::optional<std::string>& text) { return text ? ns::utf16Length(*text) : 0; }

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

// A missing value is written as nothing.
const std::string& shown(const std::optional<std::string>& text) {
  // The function returns a reference, so the empty text has to outlive the call; a local string
  // would leave the reference dangling.
  static const auto* none = new std::string;
  return text ? *text : *none;
}

std::string escaped(const std::optional<std::string>& text) {
  return ktApi_stringByEscapingForURLArgument(shown(text));
}

bool openURL(const std::optional<ns::URL>& url) { return url && ui::Application::sharedApplication()->openURL(*url); }

// Expects the operation to be escaped already where it needs to be; it is passed on as it stands.
// A true result means that the URL was opened, not that Kite carried out the command.
bool openOperation(const std::string& operation) {
  if (!state().appID) return false;
  return openURL(KiteApiUtil::getKiteUrl(*state().appID, state().contentFlag, operation));
}

// The card commands carry their JSON pretty-printed, the whole operation escaped.
bool openJSONOperation(const char* command, const ns::Dictionary& object) {
  if (object.empty()) return false;
  auto json = ns::JSON::write(ns::Value(object), ns::JSON::PrettyPrinted);
  if (!json) return false;
  // The quotes, braces and line breaks of the JSON may not stand raw in a URL, hence the escaping
  // after the JSON is written.
  return openOperation(ns::addingPercentEscapes(command + *json));
}

bool sendMessage(const BaseReq& req) {
  // packReq stores the message before the URL is opened, so the data is in place when Kite comes
  // up. If packing fails, nothing is opened.
  auto url = KTApi::packReq(req);
  return url && ui::Application::sharedApplication()->openURL(*url);
}

bool auth(const SendAuthReq& req) {
  bool sent;
  // Before iOS 7 the request travels as a pasteboard message; from iOS 7 on, scope and state go in
  // the URL.
  if (!KiteApiUtil::isiOS7plus()) {
    sent = sendMessage(req);
  } else {
    // Returns before the waiting state is touched, so an earlier authorisation can still be
    // answered.
    if (!present(req.scope())) return false;
    state().account.reset();
    sent = openOperation("auth/?scope=" + escaped(req.scope()) + "&state=" + escaped(req.state()));
  }
  // The one request whose answer may be taken; a newer one replaces it.
  state().authorisation = sent ? std::optional<std::string>(shown(req.state())) : std::nullopt;
  // A failed open leaves nothing waiting, not even an older request: if "s1" was waiting and a
  // second request fails to open, an answer with "s1" no longer matches here.
  return sent;
}

bool pay(const PayReq& req) {
  // Walks over pointers to the request's own fields, so no text is copied. The first one that is
  // nil or empty ends the payment before the account is dropped or a URL built.
  for (const auto* text : {&req.package(), &req.partnerId(), &req.prepayId(), &req.sign(), &req.nonceStr()}) {
    if (!present(*text)) return false;
  }
  state().account.reset();
  return openOperation("pay/?nonceStr=" + escaped(req.nonceStr()) + "&package=" + escaped(req.package()) +
                       "&partnerId=" + escaped(req.partnerId()) + "&prepayId=" + escaped(req.prepayId()) +
                       "&timeStamp=" + std::to_string(req.timeStamp()) + "&sign=" + escaped(req.sign()) +
                       "&signType=SHA1");
}

// Works as pay does, with three required texts in place of five.
bool sendHBReq(const HBReq& req) {
  for (const auto* text : {&req.package(), &req.sign(), &req.nonceStr()}) {
    if (!present(*text)) return false;
  }
  state().account.reset();
  return openOperation("hb/?nonceStr=" + escaped(req.nonceStr()) + "&package=" + escaped(req.package()) +
                       "&timeStamp=" + std::to_string(req.timeStamp()) + "&sign=" + escaped(req.sign()) +
                       "&signType=SHA1");
}

bool openProfile(const JumpToBizProfileReq& req) {
  // The limits are inclusive: 1024 units pass, 1025 do not. The tests come before the URL is
  // built, so a refused request has no effect.
  if (units(req.username()) > 1024 || units(req.extMsg()) > 2048 || !present(req.username())) return false;
  std::string operation =
      "openprofile/?username=" + shown(req.username()) + "&profiletype=" + std::to_string(req.profileType());
  if (present(req.extMsg())) operation += "&extmsg=" + *req.extMsg();
  return openOperation(operation);
}

bool jumpToBizWebview(const JumpToBizWebviewReq& req) {
  // The presence test on tousrname is separate because a nil text has length 0 and would pass the
  // limit.
  if (req.webType() != 0 || units(req.tousrname()) > 1024 || units(req.extMsg()) > 2048 || !present(req.tousrname())) {
    return false;
  }
  std::string operation =
      "jumptobizwebview/?webtype=" + std::to_string(req.webType()) + "&tousername=" + shown(req.tousrname());
  if (present(req.extMsg())) operation += "&extmsg=" + *req.extMsg();
  return openOperation(operation);
}

bool addCardToKTCardPackageReq(const AddCardToKTCardPackageReq& req) {
  const auto& cards = req.cardAry();
  // 1 and 40 cards are accepted, 0 and 41 refused.
  if (cards.empty() || cards.size() > 40) return false;
  // Every card is checked before any is touched, so a refused request leaves the
  // caller's cards as they were.
  for (const auto& card : cards) {
    if (!card || units(card->cardId()) > 1024 || !present(card->cardId()) || units(card->extMsg()) > 2048) {
      return false;
    }
  }
  ns::Dictionary object;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    // Writes through the shared pointer into the caller's card. Without this, the dereference of
    // extMsg two lines below could meet an empty optional.
    if (!present(cards[i]->extMsg())) cards[i]->setExtMsg(std::string());
    object.set("id" + std::to_string(i), *cards[i]->cardId());
    object.set("ext" + std::to_string(i), *cards[i]->extMsg());
  }
  // Two cards "a" and "b" without extra text give id0 "a", ext0 "", id1 "b" and ext1 "" in one
  // flat object.
  return openJSONOperation("cardpackage/?", object);
}

bool chooseCardReq(const KTChooseCardReq& req) {
  ns::Dictionary object;
  // Leaves out nil and empty texts, so the receiver sees a missing key and not an empty value. The
  // numbers below are set without a test, so the object is never empty when openJSONOperation
  // checks it.
  auto text = [&object](const char* key, const std::optional<std::string>& value) {
    if (present(value)) object.set(key, *value);
  };
  text("appID", req.appID());
  object.set("shopID", ns::Value(static_cast<std::uint64_t>(req.shopID())));
  object.set("canMultiSelect", ns::Value(static_cast<std::uint64_t>(req.canMultiSelect())));
  text("cardType", req.cardType());
  text("cardTpID", req.cardTpID());
  text("signType", req.signType());
  text("cardSign", req.cardSign());
  object.set("timeStamp", ns::Value(static_cast<std::uint64_t>(req.timeStamp())));
  text("nonceStr", req.nonceStr());
  return openJSONOperation("choosecard/?", object);
}

bool openTempSession(const OpenTempSessionReq& req) {
  // Only the length is tested; a nil username passes and is written as an empty value.
  if (units(req.username()) > 1024) return false;
  return openOperation("opentempsession/?username=" + shown(req.username()) +
                       "&sessionFrom=" + ktApi_stringByEscapingForURLArgumentOnly(shown(req.sessionFrom())));
}

bool openWebview(const OpenWebviewReq& req) {
  // Tested on the text as given, before ktApi_stringByEncodeUrl lengthens it.
  if (units(req.url()) > 10240) return false;
  return openOperation("openwebview/?url=" + ktApi_stringByEncodeUrl(shown(req.url())));
}

bool createChatRoom(const CreateChatRoomReq& req) {
  if (units(req.groupId()) > 1024 || !present(req.groupId()) || units(req.chatRoomName()) > 512 ||
      units(req.chatRoomNickName()) > 512 || units(req.extMsg()) > 2048) {
    return false;
  }
  // The dereference relies on the presence test above; keep that test ahead of this line.
  std::string operation = "createchatroom/?groupid=" + *req.groupId();
  if (present(req.chatRoomName())) operation += "&chatroomname=" + escaped(req.chatRoomName());
  if (present(req.chatRoomNickName())) operation += "&chatroomnickname=" + escaped(req.chatRoomNickName());
  if (present(req.extMsg())) operation += "&extmsg=" + *req.extMsg();
  return openOperation(operation);
}

bool joinChatRoom(const JoinChatRoomReq& req) {
  // The nickname may have 1024 units here, against 512 in createChatRoom.
  if (units(req.groupId()) > 1024 || !present(req.groupId()) || units(req.chatRoomNickName()) > 1024 ||
      units(req.extMsg()) > 2048) {
    return false;
  }
  std::string operation = "joinchatroom/?groupid=" + *req.groupId();
  if (present(req.chatRoomNickName())) operation += "&chatroomnickname=" + escaped(req.chatRoomNickName());
  if (present(req.extMsg())) operation += "&extmsg=" + *req.extMsg();
  return openOperation(operation);
}

// --- Replies in a URL's query.

using Params = std::map<std::string, std::string>;

// Keeps a missing key apart from an empty value: "code=" gives an empty text, no code at all gives
// nullopt.
std::optional<std::string> param(const Params& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

// A missing key gives 0, which as an errCode means success.
std::int32_t integerParam(const Params& params, const char* key) {
  auto value = param(params, key);
  return value ? ns::intValue(*value) : 0;
}

// The reply's text after the application's scheme matches the prefix and, unless bare is
// allowed, goes on beyond it.
bool isReply(const ns::URL& url, const char* suffix, bool longer = true) {
  if (!state().appID) return false;
  const std::string prefix = *state().appID + "://" + suffix;
  const std::string& text = url.absoluteString();
  return ns::hasPrefix(text, prefix) && (!longer || text.size() > prefix.size());
}

void deliver(const std::shared_ptr<KTApiDelegate>& delegate, const std::shared_ptr<BaseResp>& response) {
  if (delegate) delegate->onResp(response);
}

// Serves the replies that carry nothing but ret and notifyStr. A false result means that the URL
// is not this kind of reply and lets handleOpenURL try the next handler.
template <class Response>
bool handleRetReply(const ns::URL& url, const char* suffix, const std::shared_ptr<KTApiDelegate>& delegate) {
  if (!isReply(url, suffix)) return false;
  const Params params = KTApi::parseURLParams(url.query());
  auto response = std::make_shared<Response>();
  response->setErrCode(integerParam(params, "ret"));
  response->setErrStr(param(params, "notifyStr"));
  deliver(delegate, response);
  return true;
}

// Whether an answer carrying that state answers the request that asked with `expected`: as
// sent, or with the escapes the pages may have kept.
bool sameState(const std::optional<std::string>& answered, const std::string& expected) {
  const std::string text = answered.value_or("");
  // An answer "a%20b" matches the expected "a b". If the escapes cannot be decoded, the result is
  // empty and compares unequal.
  return text == expected || ns::removingPercentEncoding(text) == expected;
}

// Only an authorisation the application asked for, still waiting, may be answered: another
// application can open any URL on the application's scheme, and a code it chose would be
// exchanged for a token with the application's secret.
bool awaitsAuthorisation(const std::optional<std::string>& answered) {
  if (state().authorisation && sameState(answered, *state().authorisation)) return true;
  const auto web = WapAuthHandler::shareWapAuthHandlerInstance();
  // Covers the web authorisation, whose request is kept by WapAuthHandler and not in State. A null
  // request is compared as an empty state, and nothing matches unless the handler is running.
  return web->isRunning() && sameState(answered, web->request() ? web->request()->state().value_or("") : "");
}

// False for an answer that no authorisation of the application waits for.
bool handleAuthOpenUrl(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  const Params params = KTApi::parseURLParams(url.query());
  if (!awaitsAuthorisation(param(params, "state"))) {
    ns::log("Kite: an authorisation answer that no request of the application waits for was refused");
    return false;
  }
  // Cleared before the delegate is called: onResp may start a new authorisation, and a later reset
  // would wipe out its waiting state.
  state().authorisation.reset();
  auto response = std::make_shared<SendAuthResp>();
  // No code gives -1 and the text "authdeny" gives -4; for any other code errCode keeps its
  // default 0 and the code is handed on.
  const auto code = param(params, "code");
  if (!code) {
    response->setErrCode(-1);
  } else if (*code == "authdeny") {
    response->setErrCode(-4);
  } else {
    response->setCode(code);
  }
  if (auto reason = param(params, "reason")) response->setErrStr(reason);
  if (auto value = param(params, "state")) response->setState(value);
  if (auto value = param(params, "lang")) response->setLang(value);
  if (auto value = param(params, "country")) response->setCountry(value);
  // Ends the web authorisation before onResp runs, and does so whichever of the two ways the
  // answer came.
  WapAuthHandler::shareWapAuthHandlerInstance()->endWapAuth();
  deliver(delegate, response);
  return true;
}

// Like handleRetReply with returnKey added, which is why payments have their own handler.
bool handlePayOpenUrl(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  if (!isReply(url, "pay/")) return false;
  const Params params = KTApi::parseURLParams(url.query());
  auto response = std::make_shared<PayResp>();
  response->setReturnKey(param(params, "returnKey"));
  response->setErrCode(integerParam(params, "ret"));
  response->setErrStr(param(params, "notifyStr"));
  deliver(delegate, response);
  return true;
}

// The cards of an add-card or choose-card reply: percent-decoded JSON, an array of
// dictionaries; cards without an id are dropped.
std::vector<std::shared_ptr<KTCardItem>> cards(const std::optional<std::string>& info,
                                               const std::function<void(KTCardItem&, const ns::Value&)>& fill,
                                               bool logged) {
  std::vector<std::shared_ptr<KTCardItem>> result;
  if (!info || info->empty()) return result;
  // parseURLParams leaves values percent-encoded, so the JSON is decoded here. Text that fails to
  // decode or to parse, or that is not an array, ends in an empty list; the response is still
  // delivered.
  auto decoded = ns::removingPercentEncoding(*info);
  auto json = decoded ? ns::JSON::read(*decoded) : std::nullopt;
  // Points into json, which therefore has to live until the loop is done.
  const ns::Array* array = json ? json->getArray() : nullptr;
  if (logged) {
    if (array) {
      ns::log("array:%@", ns::loggableText(*decoded));
    } else {
      ns::log("not array");
    }
  }
  if (!array) return result;
  for (const ns::Value& entry : *array) {
    if (!entry.isDictionary()) continue;
    auto card = std::make_shared<KTCardItem>();
    // Only a string counts as an id: an entry with a numeric card_id stays without one and is
    // dropped below.
    if (const std::string* id = entry["card_id"].getString()) card->setCardId(*id);
    fill(*card, entry);
    if (present(card->cardId())) result.push_back(std::move(card));
  }
  return result;
}

std::optional<std::string> textOf(const ns::Value& entry, const char* key) {
  if (const std::string* text = entry[key].getString()) return *text;
  return std::nullopt;
}

bool handleAddCardOpenUrl(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  if (!isReply(url, "cardPackage/")) return false;
  const Params params = KTApi::parseURLParams(url.query());
  auto response = std::make_shared<AddCardToKTCardPackageResp>();
  response->setErrCode(integerParam(params, "errCode"));
  response->setCardAry(cards(
      param(params, "addCardInfo"),
      [](KTCardItem& card, const ns::Value& entry) {
        card.setExtMsg(textOf(entry, "card_ext"));
        const ns::Value& state = entry["is_succ"];
        // Accepts the state as a number or as text and leaves 0 otherwise. The local variable
        // hides the state() function inside this lambda.
        if (state.isNumber() || state.isString()) card.setCardState(static_cast<std::uint32_t>(state.integerValue()));
      },
      false));
  deliver(delegate, response);
  return true;
}

bool handleChooseCard(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  if (!isReply(url, "choosecard/")) return false;
  ns::log("handle choose card");
  const auto query = url.query();
  // The cards carry their codes.
  ns::log("query:%@", ns::loggableText(shown(query)));
  const Params params = KTApi::parseURLParams(query);
  ns::Dictionary logged;
  for (const auto& [key, value] : params) logged.set(key, value);
  ns::log("params:%@", ns::loggableValue(ns::Value(std::move(logged))));
  auto response = std::make_shared<KTChooseCardResp>();
  response->setErrCode(integerParam(params, "errCode"));
  // Held in a variable because it is both logged and parsed.
  const auto info = param(params, "chooseCardInfo");
  ns::log("chooseCardInfo:%@", ns::loggableText(shown(info)));
  response->setCardAry(cards(
      info,
      [](KTCardItem& card, const ns::Value& entry) {
        card.setEncryptCode(textOf(entry, "encrypt_code"));
        card.setAppID(textOf(entry, "app_id"));
      },
      true));
  deliver(delegate, response);
  return true;
}

// --- The pasteboard message that came with a reply URL.

template <class Expected>
bool deliverRequest(const AppCommunicateData& message, const std::shared_ptr<KTApiDelegate>& delegate) {
  // The cast compares the decoded object with the type its command calls for. A null or different
  // object gives false and the delegate is not called.
  auto request = std::dynamic_pointer_cast<Expected>(message.DataToReq());
  if (!request) return false;
  // Used without a null test, since handleOpenURL has already turned away a null delegate.
  delegate->onReq(request);
  return true;
}

template <class Expected>
bool deliverResponse(const AppCommunicateData& message, const std::shared_ptr<KTApiDelegate>& delegate) {
  auto response = std::dynamic_pointer_cast<Expected>(message.DataToResp());
  if (!response) return false;
  delegate->onResp(response);
  return true;
}

bool handleMessage(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  if (!state().appID || !KiteApiUtil::isAppOpenUrl(url, *state().appID)) return false;
  auto message = AppCommunicate::appCommunicateDataForAppID(*state().appID);
  if (!message) return false;
  // Stored before delivery, so a delegate that answers from within onReq already sends this
  // account back. A message without an account clears the previous one.
  state().account = message->conversationAccount();
  switch (message->command()) {
    case 1010:
      return deliverRequest<ShowMessageFromKTReq>(*message, delegate);
    case 2000:
      return deliverRequest<GetMessageFromKTReq>(*message, delegate);
    // Two commands share one branch: both have to decode to a share response.
    case 2010:
    case 2020:
      return deliverResponse<SendMessageToKTResp>(*message, delegate);
    case 2030:
      return deliverResponse<SendAuthResp>(*message, delegate);
    case 2040:
      return deliverRequest<LaunchFromKTReq>(*message, delegate);
    case 2050:
      return deliverResponse<CreateChatRoomResp>(*message, delegate);
    case 2060:
      return deliverResponse<JoinChatRoomResp>(*message, delegate);
    default:
      // A command not listed counts as handled though the delegate hears nothing of it.
      return true;
  }
}

}  // namespace

bool KTApi::registerApp(const std::string& appid) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  state().appID = appid;
  return MMApiRegister::registerApp(appid, std::nullopt, 0);
}

bool KTApi::registerApp(const std::string& appid, const std::string& appdesc) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  state().appID = appid;
  return MMApiRegister::registerApp(appid, appdesc, 0);
}

void KTApi::registerAppSupportContentFlag(std::uint64_t flag) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Only stored; it takes effect in the Kite URLs built after this call.
  state().contentFlag = flag;
}

bool KTApi::isKTAppInstalled() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Gives false before registerApp even if Kite is installed, because the URL to probe is built
  // from the app ID.
  if (!state().appID) return false;
  auto url = KiteApiUtil::getKiteUrl(*state().appID, state().contentFlag);
  return url && ui::Application::sharedApplication()->canOpenURL(*url);
}

bool KTApi::isKTAppSupportApi() { return KiteApiUtil::isKTAppSupportApi(); }

std::string KTApi::getKTAppInstallUrl() { return "https://itunes.apple.com/cn/app/id414478124?mt=8"; }

std::string KTApi::getApiVersion() { return KTSDKVersion; }

bool KTApi::openKTApp() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  state().account.reset();
  // An empty operation: the URL opens Kite and asks for no command.
  return openOperation(std::string());
}

bool KTApi::sendReq(const std::shared_ptr<BaseReq>& req) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!req) return false;
  const BaseReq& r = *req;
  // The classes tested are siblings under BaseReq, so the order of the tests does not matter. A
  // class derived from one of them would be taken by its parent's test unless tested earlier.
  if (auto* q = dynamic_cast<const SendAuthReq*>(&r)) return auth(*q);
  if (auto* q = dynamic_cast<const PayReq*>(&r)) return pay(*q);
  if (auto* q = dynamic_cast<const HBReq*>(&r)) return sendHBReq(*q);
  if (auto* q = dynamic_cast<const JumpToBizProfileReq*>(&r)) return openProfile(*q);
  if (auto* q = dynamic_cast<const JumpToBizWebviewReq*>(&r)) return jumpToBizWebview(*q);
  if (auto* q = dynamic_cast<const AddCardToKTCardPackageReq*>(&r)) return addCardToKTCardPackageReq(*q);
  if (auto* q = dynamic_cast<const KTChooseCardReq*>(&r)) return chooseCardReq(*q);
  if (auto* q = dynamic_cast<const OpenTempSessionReq*>(&r)) return openTempSession(*q);
  if (auto* q = dynamic_cast<const OpenWebviewReq*>(&r)) return openWebview(*q);
  if (dynamic_cast<const OpenRankListReq*>(&r)) return openOperation("openranklist/");
  if (auto* q = dynamic_cast<const CreateChatRoomReq*>(&r)) return createChatRoom(*q);
  if (auto* q = dynamic_cast<const JoinChatRoomReq*>(&r)) return joinChatRoom(*q);
  // Whatever has no URL command of its own, such as a share, goes as a pasteboard message.
  return sendMessage(r);
}

bool KTApi::sendResp(const std::shared_ptr<BaseResp>& resp) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!resp) return false;
  return openURL(packResp(*resp));
}

bool KTApi::sendAuthReq(const std::shared_ptr<SendAuthReq>& req,
                        const std::shared_ptr<ui::ViewController>& viewController,
                        const std::shared_ptr<KTApiDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!req) return false;
  // With Kite installed the request goes to it and the view controller and delegate are not used:
  // the answer goes to the delegate passed to handleOpenURL.
  if (isKTAppInstalled()) return sendReq(req);
  // The web handler keeps its own request, so a state still waiting from the Kite application is
  // dropped here.
  state().authorisation.reset();
  return WapAuthHandler::shareWapAuthHandlerInstance()->beginWapAuth(req, viewController, state().appID.value_or(""),
                                                                     delegate);
}

bool KTApi::handleOpenURL(const ns::URL& url, const std::shared_ptr<KTApiDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!delegate) return false;
  // An authorisation answer goes no further, taken or not.
  if (isReply(url, "oauth", false)) return handleAuthOpenUrl(url, delegate);
  // Each handler returns false without side effects on the delegate when the URL is not its own,
  // and || stops at the first that takes it. handleMessage comes last because it reads the stored
  // message and replaces the account.
  return handlePayOpenUrl(url, delegate) || handleRetReply<HBResp>(url, "hb/", delegate) ||
         WapAuthHandler::shareWapAuthHandlerInstance()->handleWapOAuthOpenUrl(url) ||
         handleAddCardOpenUrl(url, delegate) || handleChooseCard(url, delegate) ||
         handleRetReply<OpenTempSessionResp>(url, "opentempsession/", delegate) ||
         handleRetReply<OpenWebviewResp>(url, "openwebview/", delegate) ||
         handleRetReply<OpenRankListResp>(url, "openranklist/", delegate) || handleMessage(url, delegate);
}

std::optional<ns::URL> KTApi::packReq(const BaseReq& req) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!state().appID) return std::nullopt;
  AppCommunicateData message;
  message.setConversationAccount(state().account);
  if (!message.ReqToData(req)) return std::nullopt;
  if (!AppCommunicate::setAppCommunicateData(message, *state().appID)) return std::nullopt;
  // Cleared only once the message is stored, so a failed attempt keeps the account for the next
  // one.
  state().account.reset();
  return KiteApiUtil::getKiteUrl(*state().appID, state().contentFlag, "sendreq/?");
}

std::optional<ns::URL> KTApi::packResp(const BaseResp& resp) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!state().appID) return std::nullopt;
  AppCommunicateData message;
  message.setConversationAccount(state().account);
  // Marks the message as an answer; the result code travels beside the data that RespToData adds.
  message.setReturnFromApp(true);
  message.setResult(resp.errCode());
  if (!message.RespToData(resp)) return std::nullopt;
  if (!AppCommunicate::setAppCommunicateData(message, *state().appID)) return std::nullopt;
  state().account.reset();
  return KiteApiUtil::getKiteUrl(*state().appID, state().contentFlag, "sendresp/?");
}

std::map<std::string, std::string> KTApi::parseURLParams(const std::optional<std::string>& query) {
  std::map<std::string, std::string> params;
  if (!query) return params;
  for (const std::string& piece : ns::componentsSeparatedByString(*query, "&")) {
    const auto parts = ns::componentsSeparatedByString(piece, "=");
    // A piece without "=" is skipped: "a&b=1" yields only b.
    if (parts.size() < 2) continue;
    // A repeated key keeps its last value: "a=1&a=2" gives "2". Values stay percent-encoded, and
    // callers decode those that need it.
    params[parts[0]] = parts[1];
  }
  return params;
}

std::optional<std::string> KTApi::registeredAppID() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return state().appID;
}

std::optional<std::string> KTApi::conversationAccount() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Returns a copy and does not use the account up; packing a message does.
  return state().account;
}
