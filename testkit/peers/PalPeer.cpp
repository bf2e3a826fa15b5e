/*
 * Plays the Pal application in exchanges made of opened URLs and pasteboard contents. Every URL
 * arrives in handle(), which picks a share, a login or an app-to-app response by scheme, host and,
 * for some, path. The routine for each reads what the URL points to, adds a record to the shared
 * State and, for shares and logins, opens a URL back to the caller. Data always goes onto a
 * pasteboard before the URL that announces it. The set...Answer() calls therefore have to come
 * before the request they are meant for.
 */
#include "testkit/peers/PalPeer.h"

#include <algorithm>

#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/StringUtils.h"
#include "ns/URL.h"
#include "pal/OrbisApiInterface.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalPasteboard.h"
#include "sec/Digest.h"
#include "sec/Random.h"
#include "ui/Pasteboard.h"

namespace testkit {

namespace {

// The type used on a named pasteboard, both to read a login request and to leave its answer.
constexpr const char* kOwnPasteboardType = "psappDataType";

// The query as Pal reads it: pairs split at the first "=", values percent-decoded.
ns::Dictionary queryOf(const ns::URL& url) {
  // Unlike a web form, a "+" stays a plus and keys are not decoded. Splitting at the first "="
  // keeps Base64 padding: "title=YWI=" gives "YWI=".
  ns::Dictionary pairs;
  for (const auto& piece : ns::componentsSeparatedByString(url.query().value_or(""), "&")) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    const std::string value = piece.substr(equals + 1);
    pairs.set(piece.substr(0, equals), ns::replacingPercentEscapes(value).value_or(value));
  }
  return pairs;
}

// An absent key gives nullopt, so a share without a title differs from one with an empty title.
std::optional<std::string> base64Text(const ns::Dictionary& query, const char* key) {
  const std::string* text = query[key].getString();
  return text ? PalOpenApiUtility::UTF8StringWithBase64String(*text) : std::nullopt;
}

// Missing, empty and unreadable data all come back as a null value, so callers have one case to
// test.
ns::Value unarchivedValue(const std::optional<ns::Data>& data) {
  if (!data || data->empty()) return ns::Value();
  return ns::KeyedUnarchiver::unarchivedObject(*data, {}).value_or(ns::Value());
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  // Fails only on a kernel without the generator: zeros then, which a peer's ids may be.
  (void)sec::randomCopyBytes(random.size(), random.data());
  std::string hex;
  // Two digits per byte, with a leading zero where needed: 10 becomes "0a", and 16 bytes give 32
  // characters.
  for (unsigned char b : random) hex += ns::format("%02x", b);
  return hex;
}

}  // namespace

// What the peer has received and how it will answer, under one mutex. The initial values stand for
// success: share error "0", and a null loginAnswer that makes answerLogin() generate one.
struct PalPeer::State {
  mutable dispatch::Mutex mutex;
  std::vector<Share> shares GUARDED_BY(mutex);
  std::vector<Login> logins GUARDED_BY(mutex);
  std::vector<OrbisResponse> orbisResponses GUARDED_BY(mutex);
  std::string shareError GUARDED_BY(mutex) = "0";
  std::optional<std::string> shareErrorDescription GUARDED_BY(mutex);
  ns::Value loginAnswer GUARDED_BY(mutex);
};

// Of these, handle() reacts only to "mpalapi" and "mpalOpensdkSSoLogin"; URLs with the others just
// reach the observer.
std::vector<std::string> PalPeer::palSchemes() {
  return {"mpal",
          "mpalapi",
          "mpalopensdkapiV2",
          "mpalopensdkapiV3",
          "mpalOpensdkSSoLogin",
          "palloginmpal2",
          "mpalwpa",
          "mpalapiwallet",
          "mpalopensdkfriend",
          "mpalgamebindinggroup",
          "mpalopensdkdataline",
          "mpalopensdkgrouptribeshare",
          "orbisapi.pal.reqContent"};
}

std::vector<std::string> PalPeer::palSpaceSchemes() {
  return {"mpalspace",
          "mpalspaceopensdk",
          "mpalspaceopensdkapi",
          "mpalspaceopensdkapi19",
          "mpalspaceopensdkapiV2",
          "orbisapi.palspace.reqContent"};
}

std::vector<std::string> PalPeer::allSchemes() {
  auto schemes = palSchemes();
  for (auto& scheme : palSpaceSchemes()) schemes.push_back(std::move(scheme));
  return schemes;
}

// The URL handler is installed last because handle() uses both application_ and state_. It holds
// this, so the object must stay where it is.
PalPeer::PalPeer(Options options)
    : application_(std::make_unique<PeerApplication>(options.bundleIdentifier, options.urlSchemes, options.name,
                                                     std::move(options.launchArguments))),
      state_(std::make_shared<State>()) {
  // What was opened on Pal before it ran reaches the handler too: Pal starts with it.
  application_->setURLHandler([this](const PeerApplication::ReceivedURL& received) { handle(received); });
}

std::vector<std::shared_ptr<PalPluginMetadata>> PalPeer::registrations() const {
  std::vector<std::shared_ptr<PalPluginMetadata>> records;
  PalArrayPasteboard board(PalApiRegisterAppPluginPasteboard);
  // An unreadable pasteboard counts as an empty list, and elements that are not registration
  // records are skipped.
  for (const auto& element : board.objectArray(PalPluginMetadata::archivedClassNames()).value_or(ns::Array{})) {
    if (auto record = element.getObject<PalPluginMetadata>()) records.push_back(std::move(record));
  }
  return records;
}

ns::Value PalPeer::largeData(bool generalPasteboard) const {
  if (generalPasteboard) {
    return unarchivedValue(ui::Pasteboard::generalPasteboard()->dataForPasteboardType(PalApiLargeDataPasteboard));
  }
  // The same constant names both the pasteboard and the type on it. Without such a pasteboard the
  // result is a null value.
  auto board = ui::Pasteboard::pasteboardWithName(PalApiLargeDataPasteboard, false);
  return board ? unarchivedValue(board->dataForPasteboardType(PalApiLargeDataPasteboard)) : ns::Value();
}

std::vector<PalPeer::Share> PalPeer::shares() const {
  // Returns a copy made under the lock, so the caller can go through it while new shares arrive.
  dispatch::MutexLock lock(state_->mutex);
  return state_->shares;
}

std::vector<PalPeer::Login> PalPeer::logins() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->logins;
}

std::vector<PalPeer::OrbisResponse> PalPeer::orbisResponses() const {
  dispatch::MutexLock lock(state_->mutex);
  return state_->orbisResponses;
}

// Returns false without opening anything when the request cannot be archived or stored; otherwise
// the result is that of openURL().
bool PalPeer::sendOrbisRequest(const std::shared_ptr<OrbisApiReq>& req, const std::string& appScheme,
                               std::optional<std::string> type) {
  auto archive = OrbisMessagePack::dataWithOrbisReqMessage(req);
  if (!archive) return false;
  const std::string pasteboardType = type.value_or(sec::md5Hex(application_->bundleIdentifier()));
  auto general = ui::Pasteboard::generalPasteboard();
  if (!general->setData(*archive, pasteboardType)) return false;
  // The archive is already in place here, since the receiver looks for it once the URL arrives.
  // The type is escaped because a caller may choose it: "a&b" must arrive as "a%26b", not as two
  // parameters.
  return application_->openURL(ns::format("%@://%@/%@?%@=%@&%@=%@", appScheme, OrbisApiHost, OrbisApiReqPath,
                                          OrbisApiPastboardNameKey, general->name(), OrbisApiPastboardTypeKey,
                                          ns::addingPercentEscapes(pasteboardType, {}, "&=?#")));
}

// Replaces both values together, so a call without a description also removes an earlier one.
void PalPeer::setShareAnswer(std::string error, std::optional<std::string> description) {
  dispatch::MutexLock lock(state_->mutex);
  state_->shareError = std::move(error);
  state_->shareErrorDescription = std::move(description);
}

void PalPeer::setLoginAnswer(ns::Value answer) {
  dispatch::MutexLock lock(state_->mutex);
  state_->loginAnswer = std::move(answer);
}

void PalPeer::setObserver(std::function<void(const PeerApplication::ReceivedURL&)> observer) {
  // Not guarded by the mutex, as handle() reads it without locking; set it on the main thread
  // only.
  observer_ = std::move(observer);
}

void PalPeer::handle(const PeerApplication::ReceivedURL& received) {
  auto url = ns::URL::URLWithString(received.url);
  // URL schemes ignore case, so they are compared in lower case, while the host must match
  // exactly. A URL that does not parse leaves both empty and matches no branch.
  const std::string scheme = url && url->scheme() ? ns::lowercaseString(*url->scheme()) : "";
  const std::string host = url ? url->host().value_or("") : "";
  if (scheme == "mpalapi" && host == "share" && url->path() == "/to_fri") {
    answerShare(received.url, queryOf(*url));
  } else if (scheme == "mpalopensdkssologin" && host == "SSoLogin") {
    answerLogin(received.url, url->pathComponents(), queryOf(*url));
  } else if (scheme == ns::lowercaseString(OrbisApiPalSpaceReceiveScheme) && host == OrbisApiHost &&
             url->path() == std::string("/") + OrbisApiRespPath) {
    receiveOrbisResponse(received.url, queryOf(*url));
  }
  // Runs for unknown URLs too, and comes last, so the observer already finds the new record.
  if (observer_) observer_(received);
}

void PalPeer::answerShare(const std::string& url, const ns::Dictionary& query) {
  Share share{
      url,        query, query["file_type"].stringOr(""), base64Text(query, "title"), base64Text(query, "description"),
      ns::Value()};
  // Small shares carry everything in the query; the pasteboard is read only when the URL says so.
  if (query["objectlocation"].stringOr("") == "pasteboard") {
    share.largeData = largeData(query["generalpastboard"].stringOr("") == "1");
  }
  std::string answer;
  if (const std::string* callback = query["callback_name"].getString(); callback && !callback->empty()) {
    dispatch::MutexLock lock(state_->mutex);
    answer = *callback + "://response_from_pal?error=" + state_->shareError;
    if (state_->shareErrorDescription) {
      answer +=
          "&error_description=" + PalOpenApiUtility::base64EncodedStringWithUTF8String(*state_->shareErrorDescription);
    }
  }
  if (application_->keepsRecords()) {
    dispatch::MutexLock lock(state_->mutex);
    state_->shares.push_back(std::move(share));
  }
  // Opened after the share is recorded and with the mutex released, so whoever reacts to the
  // answer finds the record.
  if (!answer.empty()) application_->openURL(answer);
}

void PalPeer::answerLogin(const std::string& url, const std::vector<std::string>& path, const ns::Dictionary& query) {
  // "/", the application's scheme, the pasteboard (its type on the general one).
  if (path.size() != 3) return;
  Login login{url, path[1], query["generalpastboard"].stringOr("") == "1", ns::Value()};
  const std::string& pasteboard = path[2];
  std::shared_ptr<ui::Pasteboard> board = login.generalPasteboard
                                              ? ui::Pasteboard::generalPasteboard()
                                              : ui::Pasteboard::pasteboardWithName(pasteboard, false);
  // The last path component has two meanings: the type on the general pasteboard, or else the name
  // of a pasteboard whose type is fixed.
  const std::string type = login.generalPasteboard ? pasteboard : kOwnPasteboardType;
  if (board) login.request = unarchivedValue(board->dataForPasteboardType(type));

  ns::Value answer;
  const bool keep = application_->keepsRecords();
  {
    // The login is recorded even when its request could not be read; its request is then null.
    dispatch::MutexLock lock(state_->mutex);
    answer = state_->loginAnswer;
    if (keep) state_->logins.push_back(login);
  }
  // An unreadable request is answered as cancelled even if setLoginAnswer() prepared something
  // else.
  if (!login.request.isDictionary()) {
    answer = ns::Value::dictionary({{"user_cancelled", "YES"}});
  } else if (answer.isNull()) {
    const std::string appId = login.request["app_id"].stringOr("");
    // The openid is a hash of the application id and this peer's bundle id, so it stays the same
    // from login to login, while the tokens are drawn anew each time.
    answer = ns::Value::dictionary(
        {{"openid", ns::uppercaseString(sec::md5Hex(appId + "/" + application_->bundleIdentifier()))},
         {"access_token", ns::uppercaseString(randomHex(16))},
         {"expires_in", "7776000"},
         {"encrytoken", randomHex(16)},
         {"pay_token", ns::uppercaseString(randomHex(16))}});
  }
  // An answer that cannot be left there reads as a cancelled login on the other side.
  if (auto archive = ns::KeyedArchiver::archivedData(answer); board && archive) (void)board->setData(*archive, type);
  // Sent even when no answer could be stored, so the application is not left waiting.
  application_->openURL(login.callbackScheme +
                        "://psapp/SSoLogin/0?generalpastboard=" + (login.generalPasteboard ? "1" : "0"));
}

void PalPeer::receiveOrbisResponse(const std::string& url, const ns::Dictionary& query) {
  OrbisResponse received{url, query[OrbisApiPastboardTypeKey].stringOr(""), nullptr};
  auto general = ui::Pasteboard::generalPasteboard();
  // When nothing lies under that type, the response stays null but the URL is still recorded.
  if (auto data = general->dataForPasteboardType(received.pasteboardType)) {
    received.response = OrbisMessageParse::objectFromArchive(*data).getObject<OrbisApiResp>();
  }
  if (!application_->keepsRecords()) return;
  dispatch::MutexLock lock(state_->mutex);
  state_->orbisResponses.push_back(std::move(received));
}

}  // namespace testkit
