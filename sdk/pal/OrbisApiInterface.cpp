/*
 * Exchanges archived request and response objects with other applications through the general
 * pasteboard, with a URL that names the item's type. An incoming URL is split by OrbisUrlDecoder,
 * checked against the application's own scheme, host and path, and only then is the pasteboard
 * read, emptied and decoded into a restricted set of classes. An outgoing response is checked,
 * archived, put on the pasteboard and announced by opening the peer's URL. Both directions use the
 * same size limit and archive root key.
 */
#include "pal/OrbisApiInterface.h"

#include <algorithm>
#include <typeinfo>

#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/StringUtils.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/TcApiTool.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

bool canOpenScheme(const std::string& scheme) {
  return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString(scheme + "://"));
}

// The application's own schemes are those listed in its bundle under the API's URL type name.
// Without that entry no URL counts as its own.
bool isOwnScheme(const std::optional<std::string>& scheme) {
  if (!scheme) return false;
  const auto own = OrbisApiUtil::scheme(OrbisApiIdentifier);
  if (!own) return false;
  const std::string wanted = ns::lowercaseString(*scheme);
  return std::any_of(own->begin(), own->end(), [&](const std::string& s) { return ns::lowercaseString(s) == wanted; });
}

// Only the hash form the senders use: anything else could name the user's own clipboard.
bool isMessageType(const std::string& type) {
  // "public.utf8-plain-text", for example, fails on its 22 characters, and uppercase hex digits
  // fail as well.
  return type.size() == 32 &&
         std::all_of(type.begin(), type.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

const std::vector<std::string>& recordClassNames() { return OrbisBaseMessageObj::archivedClassNames(); }

ns::Value readMessage(const OrbisUrlDecoder& decoder) {
  // The pasteboard name is only logged; the general pasteboard is read whatever the URL says.
  ns::log("%@", ns::boundedForLog(decoder.queryItem[OrbisApiPastboardNameKey].stringOr("(null)"), 256));
  const std::string* type = decoder.queryItem[OrbisApiPastboardTypeKey].getString();
  if (!type || !isMessageType(*type)) {
    ns::log("orbisApi: refused the pasteboard type %@", type ? ns::Value(ns::boundedForLog(*type, 64)) : ns::Value());
    return ns::Value();
  }
  auto general = ui::Pasteboard::generalPasteboard();
  // No sender puts a larger archive there: a larger item is refused unread.
  auto data = general->dataForPasteboardType(*type, OrbisApiMaxArchiveLength);
  if (!data) return ns::Value();
  // Left there, the message could be read again by the next URL naming the type.
  if (!general->setData(ns::Data(), *type)) ns::log("orbisApi: could not empty the pasteboard type %@", *type);
  // Decoding comes after emptying, so an archive that fails to decode is used up too.
  return OrbisMessageParse::objectFromArchive(*data);
}

}  // namespace

// OrbisApiInterface

int OrbisApiInterface::sendRespMessageToOrbisApp(const std::shared_ptr<OrbisApiResp>& resp) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (!resp) return OrbisApiSendNoResponse;
  // Only requests from PalSpace get a response sent. For others there is nothing to do, which is
  // reported as success.
  if (!resp->objReq || resp->objReq->nPlatform() != OrbisPlatformPalSpace) return OrbisApiSendOK;
  if (!installIphonePalSpace()) return OrbisApiSendNotInstalled;
  if (!iphonePalSpaceSupportApi()) return OrbisApiSendNotSupported;
  // Validity and size are settled before packing, because packing overwrites the user's general
  // pasteboard.
  if (!OrbisMessagePack::messageVaild(resp)) return OrbisApiSendInvalid;
  auto archive = OrbisMessagePack::dataWithOrbisReqMessage(resp);
  // The reading side refuses items above the same limit, so a larger archive is not sent.
  if (!archive || archive->length() > OrbisApiMaxArchiveLength) return OrbisApiSendInvalid;
  auto url = OrbisMessagePack::packOrbisRespMessage(*archive, OrbisPlatformPalSpace);
  if (!url) return OrbisApiSendOpenFailed;
  return PalOpenApiUtility::openURL(*url) ? OrbisApiSendOK : OrbisApiSendOpenFailed;
}

bool OrbisApiInterface::handleOpenURL(const ns::URL& url, const std::shared_ptr<OrbisApiInterfaceDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Parsing empties the pasteboard item, so a second call with the same URL normally finds no
  // message.
  const ns::Value message = OrbisMessageParse::parseOrbisMessage(url);
  if (message.isNull()) return false;
  if (auto req = message.getObject<OrbisApiReq>()) {
    // The answer has three states. False sends a refusal with code -1 to the requester, while
    // true, or no answer at all, sends nothing from here. The request counts as handled in each
    // case.
    const std::optional<bool> answered = delegate ? delegate->onOrbisReq(req) : std::nullopt;
    if (answered && !*answered) {
      if (auto resp = OrbisApiResp::respFromReq(req)) {
        resp->nRetCode = -1;
        sendRespMessageToOrbisApp(resp);
      }
    }
    return true;
  }
  return !message.getObject<OrbisApiResp>();
}

bool OrbisApiInterface::canOpenURL(const ns::URL& url, const std::shared_ptr<OrbisApiInterfaceDelegate>&) {
  // Makes the same checks as parseOrbisMessage without touching the pasteboard. The two must stay
  // in step, since OpenApi::handleOpenURL calls the parser only for URLs accepted here.
  const auto decoder = OrbisUrlDecoder::decoderWithUrl(url);
  return isOwnScheme(decoder.scheme) && decoder.host == OrbisApiHost &&
         (decoder.path == OrbisApiReqPath || decoder.path == OrbisApiRespPath);
}

bool OrbisApiInterface::installIphonePalSpace() { return canOpenScheme(OrbisApiPalSpaceScheme); }

// Being installed and accepting API messages are probed through separate schemes, so an installed
// PalSpace may still fail this test.
bool OrbisApiInterface::iphonePalSpaceSupportApi() { return canOpenScheme(OrbisApiPalSpaceReceiveScheme); }

bool OrbisApiInterface::isOrbisAppInstall(int platform) {
  if (platform == OrbisPlatformPal) return canOpenScheme(OrbisApiPalScheme);
  if (platform == OrbisPlatformPalSpace) return canOpenScheme(OrbisApiPalSpaceScheme);
  return false;
}

bool OrbisApiInterface::isOrbisAppSupportOrbisApi(int platform) {
  if (platform == OrbisPlatformPal) return canOpenScheme(OrbisApiPalReceiveScheme);
  if (platform == OrbisPlatformPalSpace) return canOpenScheme(OrbisApiPalSpaceReceiveScheme);
  return false;
}

void OrbisApiInterface::openThirdApp(const std::string& appId) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (auto url = ns::URL::URLWithString(ns::format("orbis%@.content://", appId))) {
    // Opening answers nothing to the caller: an application that is not there is not opened.
    (void)ui::Application::sharedApplication()->openURL(*url);
  }
}

// OrbisMessagePack

std::optional<ns::Data> OrbisMessagePack::dataWithOrbisReqMessage(const std::shared_ptr<ns::Object>& message) {
  // Other objects are refused here because the archive is meant to hold a request or a response at
  // its root.
  if (!std::dynamic_pointer_cast<OrbisApiReq>(message) && !std::dynamic_pointer_cast<OrbisApiResp>(message)) {
    return std::nullopt;
  }
  ns::KeyedArchiver archiver;
  archiver.encodeObject(ns::Value(message), OrbisApiArchiveRootKey);
  return archiver.encodedData();
}

bool OrbisMessagePack::messageVaild(const std::shared_ptr<ns::Object>& message) {
  std::shared_ptr<OrbisApiReq> req = std::dynamic_pointer_cast<OrbisApiReq>(message);
  // A response is judged by the items of the request it answers. With no request there is nothing
  // to check, and the message passes.
  if (auto resp = std::dynamic_pointer_cast<OrbisApiResp>(message)) req = resp->objReq;
  if (!req) return true;
  // Subclass items are checked by their senders; only plain items are checked here.
  return std::all_of(req->arrMessage.begin(), req->arrMessage.end(),
                     [](const std::shared_ptr<OrbisBaseMessageObj>& item) {
                       if (!item) return true;
                       const OrbisBaseMessageObj& object = *item;
                       // typeid on the reference gives the item's actual class, so only exact base
                       // objects have to pass isVaild. Null items are let through.
                       return typeid(object) != typeid(OrbisBaseMessageObj) || object.isVaild();
                     });
}

std::string OrbisMessagePack::pasteboardType() {
  auto identifier = ns::Bundle::mainBundle()->bundleIdentifier();
  if (!identifier) {
    ns::log("orbisApi error: CFBundleIdentifier没填写");
    identifier = OrbisApiDefaultPastboardSource;
  }
  // The identifier is set by now, by the bundle or by the default. The type is thus the same for
  // every message this application sends, so a new message takes the place of the last.
  return *OrbisApiUtil::md5(identifier);
}

std::optional<ns::URL> OrbisMessagePack::packOrbisRespMessage(const ns::Data& archive, int platform) {
  const std::string type = pasteboardType();
  auto general = ui::Pasteboard::generalPasteboard();
  // Without the archive on the pasteboard the URL would point the peer at nothing.
  if (!general->setData(archive, type)) {
    ns::log("orbisApi: could not put the message on the pasteboard");
    return std::nullopt;
  }
  if (platform != OrbisPlatformPalSpace) return std::nullopt;
  ns::Dictionary query;
  // The URL carries just the pasteboard's name and the type; the message itself travels on the
  // pasteboard.
  query.set(OrbisApiPastboardNameKey, general->name());
  query.set(OrbisApiPastboardTypeKey, type);
  const auto text = TcApiTool::GetURLWithParam(
      ns::format("%@://%@/%@", OrbisApiPalSpaceReceiveScheme, OrbisApiHost, OrbisApiRespPath), query);
  return text ? ns::URL::URLWithString(*text) : std::nullopt;
}

// OrbisMessageParse

ns::Value OrbisMessageParse::parseOrbisMessage(const ns::URL& url) {
  const auto decoder = OrbisUrlDecoder::decoderWithUrl(url);
  // A foreign URL returns null before readMessage, so the user's pasteboard is left alone.
  if (!isOwnScheme(decoder.scheme) || decoder.host != OrbisApiHost) return ns::Value();
  if (decoder.path != OrbisApiReqPath && decoder.path != OrbisApiRespPath) return ns::Value();
  return readMessage(decoder);
}

ns::Value OrbisMessageParse::objectFromArchive(const ns::Data& archive) {
  const auto& allowed = recordClassNames();
  ns::KeyedUnarchiver unarchiver(archive, allowed);
  // Held in a local so the delegate lives as long as the decoding that may call it.
  auto delegate = std::make_shared<OrbisMessageParse>();
  unarchiver.setDelegate(delegate);
  ns::Value object = unarchiver.decodeObject(OrbisApiArchiveRootKey);
  // Checked after decoding, so an object that was only partly read is dropped.
  if (unarchiver.error()) {
    ns::log("exception 序列化对象的时候出错: %@", unarchiver.error());
    return ns::Value();
  }
  return object;
}

// Lets a message of an unknown subclass be read as a class that is known. If the archive lists X,
// B and C for an X object and only B is allowed, B is returned and used instead. The first allowed
// name wins, and without one no substitute is offered.
std::optional<std::string> OrbisMessageParse::cannotDecodeObjectOfClassName(
    ns::KeyedUnarchiver&, const std::string& className, const std::vector<std::string>& classNames) {
  const auto& allowed = recordClassNames();
  for (const auto& name : classNames) {
    if (name != className && std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return name;
  }
  return std::nullopt;
}

// OrbisUrlDecoder

OrbisUrlDecoder OrbisUrlDecoder::decoderWithUrl(const ns::URL& url) {
  OrbisUrlDecoder decoder;
  decoder.scheme = url.scheme();
  decoder.host = url.host();
  // Drops the leading slash, so "/abc" becomes "abc". A bare "/" leaves the path unset.
  if (auto path = url.path(); path && path->size() >= 2) decoder.path = path->substr(1);
  for (const auto& piece : ns::componentsSeparatedByString(url.query().value_or(""), "&")) {
    // Splits at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c". Pieces
    // without one, including the empty piece of a missing query, are skipped.
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    decoder.queryItem.set(piece.substr(0, equals), piece.substr(equals + 1));
  }
  return decoder;
}

// OrbisApiUtil

std::optional<std::string> OrbisApiUtil::md5(const std::optional<std::string>& text) { return TcApiTool::md5(text); }

std::optional<std::vector<std::string>> OrbisApiUtil::scheme(const std::string& name) {
  const ns::Value types = ns::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleURLTypes");
  const ns::Array* entries = types.getArray();
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.isDictionary()) continue;
    const std::string* urlName = entry["CFBundleURLName"].getString();
    if (!urlName || *urlName != name) continue;
    std::vector<std::string> schemes;
    if (const ns::Array* list = entry["CFBundleURLSchemes"].getArray()) {
      for (const auto& s : *list) {
        if (const std::string* text = s.getString()) schemes.push_back(*text);
      }
    }
    // The first entry with the name decides. A named entry without schemes gives an empty list,
    // while no such entry gives no value at all.
    return schemes;
  }
  return std::nullopt;
}
