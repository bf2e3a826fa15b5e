/*
 * Translates between Pal messages and the URLs that carry them. On the way out, urlWithMessage
 * checks lengths and picks a builder by the object's class; the builder validates, fills a query,
 * leaves bulky data on a pasteboard through PalApiDatastore, and ends in a urlWithQueryItem
 * variant that fixes the URL's scheme. On the way in, messageWithUrlNoClipboard chooses by host,
 * and getObjectByUrl rebuilds the content from the query and the pasteboard. The scheme, ids and
 * application name come from the datastore, so they must be set before a URL is built.
 */
#include "pal/PalApiMessageAndUrlConverter.h"

#include <typeinfo>

#include "ns/KeyedArchiver.h"
#include "ns/StringUtils.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalApiLog.h"
#include "pal/PalApiURLEncoder.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalWebViewKit.h"
#include "pal/TcApiTool.h"

namespace {

using OptionalURL = PalApiMessageAndUrlConverter::OptionalURL;
using MessagePtr = PalApiMessageAndUrlConverter::MessagePtr;

// One slot per thread: urlWithQueryItem sees the object only if setSendingObject ran on the same
// thread. The slot keeps the object alive, and its cflag goes into later share URLs, until it is
// set again or cleared with null.
thread_local std::shared_ptr<PalApiObject> tSendingObject;

constexpr const char* kShareScheme = "mpalapi";
constexpr const char* kShareHost = "share";
constexpr const char* kSharePath = "/to_fri";

// True for the exact class only; a subclass does not match. The static_casts in urlWithMessage
// rest on it.
template <class T>
bool converterIsExactly(const PalApiObject& object) {
  return typeid(object) == typeid(T);
}

// Null and empty count as the same in these helpers, and a missing value has size 0, so an absent
// optional field passes the upper limits.
bool emptyText(const PalOptionalText& text) { return !text || text->empty(); }
bool emptyData(const PalOptionalData& data) { return !data || data->length() == 0; }
std::size_t dataSize(const PalOptionalData& data) { return data ? data->length() : 0; }
// Counts UTF-16 units, not bytes or visible characters: a letter such as "é" in its single-code
// form counts 1, most emoji 2 or more.
std::size_t converterTextLength(const PalOptionalText& text) { return text ? ns::utf16Length(*text) : 0; }

std::string base64(std::string_view text) { return PalOpenApiUtility::base64EncodedStringWithUTF8String(text); }

constexpr const char* kPasteboardRefused = "PalApi: the pasteboard cannot be written";

// Lets a builder log and give up in one return statement. PAL_API_LOG takes the line as its
// format, so a "%" in it would be read as a conversion; callers pass fixed texts.
OptionalURL refuse(const char* line) {
  PAL_API_LOG(line);
  return std::nullopt;
}

// The keys every share URL starts with.
ns::Dictionary commonShareQuery(const PalApiObject& object, const char* fileType, bool pasteboard) {
  // The pasteboard flag only adds the marker key; the data itself is written by the builder. The
  // callback scheme goes in as plain text, while title, description and application name are
  // base64-encoded by setTitle.
  auto& store = PalApiDatastore::instance();
  ns::Dictionary query;
  query.set("src_type", "app");
  query.set("version", "1");
  query.set("file_type", fileType);
  query.set("callback_type", "scheme");
  if (auto scheme = store.scheme()) query.set("callback_name", *scheme);
  PalApiMessageAndUrlConverter::setTitle(object.title(), object.descriptionText(), store.appName(), query);
  if (pasteboard) query.set("objectlocation", "pasteboard");
  return query;
}

// The callback keys of the URLs with their own scheme, only when a scheme is registered.
void setCallback(ns::Dictionary& query, bool withSourceAndVersion) {
  auto scheme = PalApiDatastore::instance().scheme();
  // Without a scheme the query stays untouched, src_type and version included. chatURL sets those
  // two itself and therefore passes false.
  if (!scheme) return;
  query.set("callback_type", "scheme");
  query.set("callback_name", *scheme);
  if (withSourceAndVersion) {
    query.set("src_type", "app");
    query.set("version", "1");
  }
}

// The checks shared by images, files and extend objects: data, then preview.
bool checkData(const PalOptionalData& data, const PalOptionalData& preview, bool dataRequired, const char* nilLine,
               const char* bigLine) {
  // refuse() returns an empty optional, so has_value() is false here: the line is logged and the
  // check fails in one step.
  if (dataRequired && emptyData(data)) return refuse(nilLine).has_value();
  // A size equal to the limit still passes. The preview is optional and counts as 0 when absent.
  if (dataSize(data) > PalApiMaxDataSize) return refuse(bigLine).has_value();
  if (dataSize(preview) > PalApiMaxPreviewImageSize) {
    return refuse("param error: preview image data is too big").has_value();
  }
  return true;
}

// getObjectByUrl compares against these same words on the way back, so both places must change
// together. "unknown" has no counterpart there and would yield no object.
const char* linkFileType(int targetContentType) {
  switch (targetContentType) {
    case PalApiURLTargetTypeNotSpecified:
      return "url";
    case PalApiURLTargetTypeAudio:
      return "audio";
    case PalApiURLTargetTypeVideo:
      return "video";
    case PalApiURLTargetTypeNews:
      return "news";
    default:
      return "unknown";
  }
}

// Null both for a missing key and for a value that is not text; a caller that must tell them apart
// has to ask contains() first.
std::optional<std::string> queryText(const PalApiURLDecoder& decoder, std::string_view key) {
  if (const ns::Value* value = decoder.queryItem().find(key)) {
    if (const std::string* text = value->getString()) return *text;
  }
  return std::nullopt;
}

// The counterpart of setString, which encodes. Keys written as plain text, such as "error", must
// be read with queryText instead.
std::optional<std::string> base64QueryText(const PalApiURLDecoder& decoder, std::string_view key) {
  auto text = queryText(decoder, key);
  return text ? PalOpenApiUtility::UTF8StringWithBase64String(*text) : std::nullopt;
}

PalOptionalData recordData(const ns::Value& record, std::string_view key) {
  if (const ns::Data* data = record[key].getData()) return *data;
  return std::nullopt;
}

// Entries that are not data are skipped, so the list can be shorter than the stored one and
// positions can shift.
std::vector<ns::Data> recordDataList(const ns::Value& record, std::string_view key) {
  std::vector<ns::Data> list;
  if (const ns::Array* array = record[key].getArray()) {
    for (const auto& item : *array) {
      if (const ns::Data* data = item.getData()) list.push_back(*data);
    }
  }
  return list;
}

}  // namespace

void PalApiMessageAndUrlConverter::setSendingObject(std::shared_ptr<PalApiObject> object) {
  tSendingObject = std::move(object);
}

const std::shared_ptr<PalApiObject>& PalApiMessageAndUrlConverter::sendingObject() { return tSendingObject; }

// The common length checks come first, then the object's class alone decides the builder; the
// message type is passed along and only changes some keys. A null message gives no URL without a
// log line, a null object is logged.
OptionalURL PalApiMessageAndUrlConverter::urlWithMessage(const MessagePtr& message) {
  if (!message) return std::nullopt;
  const auto& objectPtr = message->object();
  if (!objectPtr) return refuse("param error: object is nil");
  const PalApiObject& object = *objectPtr;
  const std::uint64_t type = message->type();
  // Group tribe posts have lower limits too, which makes both texts mandatory: a missing title
  // counts 0 and fails, "News" with 4 units passes, and the description needs 10 to 700. This
  // refusal writes no log line.
  if (type == PalApiMessageTypeSendMessageToPalGroupTribeRequest) {
    const std::size_t title = converterTextLength(object.title());
    const std::size_t description = converterTextLength(object.descriptionText());
    if (title < 4 || title > 25 || description < 10 || description > 700) return std::nullopt;
  } else {
    if (converterTextLength(object.title()) > PalApiMaxTitleLength) return refuse("param error: title is too long");
    if (converterTextLength(object.descriptionText()) > PalApiMaxDescriptionLength) {
      return refuse("param error: description is too long");
    }
  }

  if (converterIsExactly<PalApiTextObject>(object))
    return urlWithTextObject(static_cast<const PalApiTextObject&>(object), type);
  if (converterIsExactly<PalApiExtendObject>(object)) {
    return urlWithExtendObject(static_cast<const PalApiExtendObject&>(object), type);
  }
  if (converterIsExactly<PalApiImageObject>(object)) {
    return urlWithImageObject(static_cast<const PalApiImageObject&>(object), type);
  }
  if (converterIsExactly<PalApiImageArrayForPalSpaceObject>(object)) {
    return urlWithImageArrayForPalSpaceObject(static_cast<const PalApiImageArrayForPalSpaceObject&>(object), type);
  }
  if (converterIsExactly<PalApiVideoForPalSpaceObject>(object)) {
    return urlWithVideoForPalSpaceObject(static_cast<const PalApiVideoForPalSpaceObject&>(object), type);
  }
  if (converterIsExactly<PalApiWebImageObject>(object)) {
    return urlWithWebImageObject(static_cast<const PalApiWebImageObject&>(object), type);
  }
  // The one test that lets subclasses through: urlWithURLObject looks for a flash link itself, and
  // takes the file type from targetContentType() instead of the class.
  if (auto* link = dynamic_cast<const PalApiURLObject*>(&object)) return urlWithURLObject(*link, type);
  if (converterIsExactly<PalApiCommonContentObject>(object)) {
    return urlWithCommonContentObject(static_cast<const PalApiCommonContentObject&>(object), type);
  }
  if (converterIsExactly<PalApiPayObject>(object))
    return urlWithPayObject(static_cast<const PalApiPayObject&>(object), type);
  if (converterIsExactly<PalApiWPAObject>(object))
    return urlWithWPAObject(static_cast<const PalApiWPAObject&>(object), type);
  if (converterIsExactly<PalApiGroupChatObject>(object)) {
    return urlWithGroupChatObject(static_cast<const PalApiGroupChatObject&>(object), type);
  }
  if (converterIsExactly<PalApiFileObject>(object))
    return urlWithFileObject(static_cast<const PalApiFileObject&>(object), type);
  if (converterIsExactly<PalApiAddFriendObject>(object)) {
    return urlWithAddFriendObject(static_cast<const PalApiAddFriendObject&>(object), type);
  }
  if (converterIsExactly<PalApiGameConsortiumBindingGroupObject>(object)) {
    return urlWithApiGameConsortiumBindingGroupObject(
        static_cast<const PalApiGameConsortiumBindingGroupObject&>(object), type);
  }
  if (converterIsExactly<PalApiGroupTribeImageObject>(object)) {
    return urlWithGroupTribeImageObject(static_cast<const PalApiGroupTribeImageObject&>(object), type);
  }
  // An object of a class not listed above gives no URL and no log line.
  return std::nullopt;
}

OptionalURL PalApiMessageAndUrlConverter::urlWithTextObject(const PalApiTextObject& object, std::uint64_t type) {
  if (emptyText(object.text())) return refuse("param error: text is nil");
  if (converterTextLength(object.text()) > PalApiMaxTextLength) return refuse("param error: text is too long");
  ns::Dictionary query = commonShareQuery(object, "text", false);
  // The text travels inside the URL, not on the pasteboard. The limit above counts it before
  // encoding; base64 then turns each 3 bytes into 4 characters.
  setString(object.text(), "file_data", query);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithExtendObject(const PalApiExtendObject& object, std::uint64_t type) {
  // Validation comes before the pasteboard write, so a refused object does not disturb the record
  // other applications read.
  if (!checkData(object.data(), object.previewImageData(), true, "param error: data is nil",
                 "param error: data is too big")) {
    return std::nullopt;
  }
  ns::Dictionary query = commonShareQuery(object, "file", true);
  // The query already says that the content is on the pasteboard. If the write failed, Pal would
  // look for data that is not this share's, so no URL may leave.
  if (!setPasteBoardPrevImageData(object.previewImageData(), object.data(), object.imageDataArray()))
    return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithImageObject(const PalApiImageObject& object, std::uint64_t type) {
  if (!checkData(object.data(), object.previewImageData(), true, "param error: image data is nil",
                 "param error: image data is too big")) {
    return std::nullopt;
  }
  ns::Dictionary query = commonShareQuery(object, "img", true);
  if (!setPasteBoardPrevImageData(object.previewImageData(), object.data(), object.imageDataArray()))
    return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithGroupTribeImageObject(const PalApiGroupTribeImageObject& object,
                                                                       std::uint64_t type) {
  // Data is not required for this class, so the empty first text is never logged; only the size
  // limits apply.
  if (!checkData(object.data(), object.previewImageData(), false, "", "param error: image data is too big")) {
    return std::nullopt;
  }
  // The bid must have an integer value of at least 1. A missing one is tested as an empty text,
  // and "0" is refused, both without a log line.
  if (ns::integerValue(object.bid().value_or("")) < 1) return std::nullopt;
  ns::Dictionary query = commonShareQuery(object, "img", true);
  if (!emptyText(object.bid())) setString(object.bid(), "groupTribe_bid", query);
  if (!emptyText(object.bname())) setString(object.bname(), "groupTribe_name", query);
  if (!setPasteBoardPrevImageData(object.previewImageData(), object.data(), object.imageDataArray()))
    return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithFileObject(const PalApiFileObject& object, std::uint64_t type) {
  if (!checkData(object.data(), object.previewImageData(), true, "param error: image data is nil",
                 "param error: image data is too big")) {
    return std::nullopt;
  }
  // A different word from the "file" of extend objects, and one that getObjectByUrl does not read
  // back. The file name is sent as plain text, and as an empty value when there is none.
  ns::Dictionary query = commonShareQuery(object, "localFile", true);
  query.set("fileName", object.fileName().value_or(""));
  if (!setPasteBoardPrevImageData(object.previewImageData(), object.data(), object.imageDataArray()))
    return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithImageArrayForPalSpaceObject(
    const PalApiImageArrayForPalSpaceObject& object, std::uint64_t type) {
  ns::Dictionary query = commonShareQuery(object, "palspace", true);
  // Only the image list goes into the record; count and sizes are not checked at this point. Its
  // file type "palspace" is shared with videos.
  if (!setPasteBoardPrevImageData(std::nullopt, std::nullopt, object.imageDataArray()))
    return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithVideoForPalSpaceObject(const PalApiVideoForPalSpaceObject& object,
                                                                        std::uint64_t type) {
  if (emptyText(object.assetURL())) return std::nullopt;
  ns::Dictionary query = commonShareQuery(object, "palspace", false);
  // The video itself is not copied, only its asset address is sent. The presence of this key is
  // how getObjectByUrl tells a video from an image list, both being "palspace".
  setString(object.assetURL(), "video_assetURL", query);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithWebImageObject(const PalApiWebImageObject& object,
                                                                std::uint64_t type) {
  const auto previewURL = smartURLString(object.previewImageURL());
  if (emptyText(previewURL)) return refuse("param error: preview image url is nil");
  return urlWithQueryItem(commonShareQuery(object, "img", true), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithURLObject(const PalApiURLObject& object, std::uint64_t type) {
  if (dataSize(object.previewImageData()) > PalApiMaxPreviewImageSize) {
    return refuse("param error: preview image data is too big");
  }
  // A link needs a title unless its cflag equals the favorites value. The comparison is for
  // equality, so a cflag that combines it with other bits does not earn the exemption.
  if (emptyText(object.title()) && object.cflag() != PalApiObjectCflagFavorites) {
    return refuse("param error: title is nil");
  }
  const auto link = smartURLString(object.url());
  if (emptyText(link)) return refuse("param error: url is nil");
  // The limit applies to the address as text, before setURL encodes it in base64.
  if (ns::utf16Length(*link) > PalApiMaxURLLength) return refuse("param error: url is too long");

  ns::Dictionary query = commonShareQuery(object, linkFileType(object.targetContentType()), true);
  setURL(object.url(), "url", query);
  setURL(object.previewImageURL(), "previewimageUrl", query);
  if (auto* flash = dynamic_cast<const PalApiFlashURLObject*>(&object)) setURL(flash->flashURL(), "flashurl", query);
  // Runs even without a preview: the link is in the URL, but the record must not keep an earlier
  // share's picture, which would then be taken for this one's.
  if (!setPasteBoardPrevImageData(object.previewImageData(), std::nullopt, {})) return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithCommonContentObject(const PalApiCommonContentObject& object,
                                                                     std::uint64_t type) {
  // Needs a preview and at least one text or picture. Together with the limit of one each further
  // down, the accepted contents are one text, one picture, or one of both.
  if (emptyData(object.previewImageData()) || (object.textArray().empty() && object.pictureDataArray().empty())) {
    return refuse("param error: image data is nil");
  }
  if (dataSize(object.previewImageData()) > PalApiMaxPreviewImageSize) {
    return refuse("param error: preview image data is too big");
  }
  if (converterTextLength(object.title()) > PalApiMaxTitleLength || object.textArray().size() > 1 ||
      object.pictureDataArray().size() > 1) {
    return std::nullopt;
  }
  for (const auto& text : object.textArray()) {
    if (ns::utf16Length(text) > PalApiMaxTextLength) return std::nullopt;
  }
  for (const auto& picture : object.pictureDataArray()) {
    if (picture.length() > PalApiMaxDataSize) return std::nullopt;
  }
  // The whole content is archived as a dictionary into a single block of data, which then takes
  // the file_data place in the pasteboard record.
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(object.toDictionary()));
  if (!archive) return std::nullopt;
  ns::Dictionary query = commonShareQuery(object, "common", true);
  if (!setPasteBoardPrevImageData(std::nullopt, archive, {})) return refuse(kPasteboardRefused);
  return urlWithQueryItem(std::move(query), type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithPayObject(const PalApiPayObject& object, std::uint64_t type) {
  if (emptyText(object.OrderNo())) return refuse("param error: PayID is nil");
  if (emptyText(object.AppInfo())) return refuse("param error: PayAppInfo is nil");
  auto& store = PalApiDatastore::instance();
  // Built by hand instead of through commonShareQuery, because a payment has no file type and
  // leaves nothing on the pasteboard. Order number and application info go in unencoded.
  ns::Dictionary query;
  query.set("src_type", "app");
  query.set("version", "1");
  query.set("callback_type", "scheme");
  query.set("order_no", *object.OrderNo());
  query.set("app_info", *object.AppInfo());
  if (auto scheme = store.scheme()) query.set("callback_name", *scheme);
  setTitle(object.title(), object.descriptionText(), store.appName(), query);
  return urlWithQueryItemForPay(query, type);
}

namespace {

// Shared by the single chat and the group chat. The key "uin" holds the user's number in one and
// the group's id in the other, and chat_type says which. Everything is in the URL; the pasteboard
// is not touched.
OptionalURL chatURL(const PalApiObject& object, const char* chatType, const PalOptionalText& uin, const char* nilLine,
                    std::uint64_t type) {
  if (emptyText(uin)) return refuse(nilLine);
  ns::Dictionary query;
  query.set("chat_type", chatType);
  query.set("src_type", "app");
  query.set("version", "1");
  query.set("uin", *uin);
  setCallback(query, false);
  // The name comes from TcApiTool here, not from the datastore, with a fixed fallback text so that
  // the key is always present.
  query.set("thirdAppDisplayName", base64(TcApiTool::getAppDisplayName().value_or("返回")));
  // The overload without an application name is needed: it passes null, which setString skips, so
  // the name set just above survives.
  PalApiMessageAndUrlConverter::setTitle(object.title(), object.descriptionText(), query);
  return PalApiMessageAndUrlConverter::urlWithQueryItemForWPA(query, type);
}

}  // namespace

OptionalURL PalApiMessageAndUrlConverter::urlWithWPAObject(const PalApiWPAObject& object, std::uint64_t type) {
  return chatURL(object, "wpa", object.uin(), "param error: uin is nil", type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithGroupChatObject(const PalApiGroupChatObject& object,
                                                                 std::uint64_t type) {
  return chatURL(object, "group", object.groupID(), "param error: groupID is nil", type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithAddFriendObject(const PalApiAddFriendObject& object,
                                                                 std::uint64_t type) {
  if (emptyText(object.openID())) return refuse("urlWithAddFriendObject param error: openID is nil");
  ns::Dictionary query;
  query.set("addfriend_to_openid", *object.openID());
  // Checked for presence only, so an empty subID is still sent, while an empty remark is left out.
  // The remark and the display name are base64-encoded, the ids are not.
  if (object.subID()) query.set("addfriend_sourceid", *object.subID());
  if (!emptyText(object.remark())) setString(object.remark(), "addfriend_remark", query);
  if (auto openId = PalApiDatastore::instance().openId()) query.set("openId", *openId);
  setCallback(query, true);
  if (auto name = TcApiTool::getAppDisplayName()) query.set("addfriend_displayname", base64(*name));
  setTitle(object.title(), object.descriptionText(), query);
  return urlWithQueryItemForAddFriend(query, type);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithApiGameConsortiumBindingGroupObject(
    const PalApiGameConsortiumBindingGroupObject& object, std::uint64_t type) {
  auto& store = PalApiDatastore::instance();
  ns::Dictionary query;
  // Each key is added only when its value exists, and a missing one does not stop the URL from
  // being built.
  if (auto openId = store.openId()) query.set("openId", *openId);
  if (auto appId = store.appId()) query.set("appid", *appId);
  if (object.signature()) query.set("signature", *object.signature());
  if (object.unionid()) query.set("unionid", *object.unionid());
  if (object.zoneID()) query.set("zoneid", *object.zoneID());
  // The object's own name wins even when it is empty, since only its presence is tested; TcApiTool
  // is asked when there is none.
  if (auto name = object.appDisplayName() ? object.appDisplayName() : TcApiTool::getAppDisplayName()) {
    query.set("displayName", base64(*name));
  }
  setCallback(query, true);
  setTitle(object.title(), object.descriptionText(), query);
  return urlWithQueryItemForGameBindingGroup(query, type);
}

// The last step of ordinary shares. Message types 5, 7 and 8 become shareType "0", "1" and "2",
// type 4 becomes a messagetype key instead, and other types add neither. The query is taken by
// value, so these additions stay in this copy.
OptionalURL PalApiMessageAndUrlConverter::urlWithQueryItem(ns::Dictionary queryItem, std::uint64_t type) {
  auto& store = PalApiDatastore::instance();
  if (type == PalApiMessageTypeGetMessageFromPalResponse) queryItem.set("messagetype", "responsefromapp");
  if (type == PalApiMessageTypeSendMessageToPalRequest) queryItem.set("shareType", "0");
  if (type == PalApiMessageTypeSendMessageToPalSpaceRequest) queryItem.set("shareType", "1");
  if (type == PalApiMessageTypeSendMessageToPalGroupTribeRequest) queryItem.set("shareType", "2");
  if (auto openId = store.openId()) queryItem.set("openId", *openId);
  // The user's own number from the login, unlike the same key in chat URLs, where it names whom to
  // talk to.
  if (auto uin = store.uin()) queryItem.set("uin", *uin);
  // Tells Pal which pasteboard to read; the datastore chooses where the large data goes on the
  // same ground, so the two must agree.
  if (store.isPalSupportApiGeneralPastboard()) queryItem.set("generalpastboard", "1");
  // The flag comes from this thread's sending object, not from the object the URL was built for;
  // without a sending object the key is absent.
  if (const auto& sending = sendingObject()) queryItem.set("cflag", ns::format("%llu", sending->cflag()));
  return PalApiURLEncoder::urlWithScheme(kShareScheme, kShareHost, kSharePath, queryItem);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithQueryItemForPay(const ns::Dictionary& queryItem, std::uint64_t type) {
  ns::Dictionary query = queryItem;
  if (type == PalApiMessageTypeGetMessageFromPalResponse) query.set("messagetype", "responsefromapp");
  return PalApiURLEncoder::urlWithScheme("mpalapiwallet", "wallet", "/pay", query);
}

// The message type is ignored here and in the two variants that follow: their URLs carry neither
// shareType nor messagetype.
OptionalURL PalApiMessageAndUrlConverter::urlWithQueryItemForWPA(const ns::Dictionary& queryItem, std::uint64_t) {
  return PalApiURLEncoder::urlWithScheme("mpalwpa", "im", "/chat", queryItem);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithQueryItemForAddFriend(const ns::Dictionary& queryItem, std::uint64_t) {
  return PalApiURLEncoder::urlWithScheme("mpalopensdkfriend", "friend", "/addfriend", queryItem);
}

OptionalURL PalApiMessageAndUrlConverter::urlWithQueryItemForGameBindingGroup(const ns::Dictionary& queryItem,
                                                                              std::uint64_t) {
  return PalApiURLEncoder::urlWithScheme("mpalgamebindinggroup", "game", "/bindinggroup", queryItem);
}

void PalApiMessageAndUrlConverter::setTitle(const PalOptionalText& title, const PalOptionalText& description,
                                            const std::optional<std::string>& appName, ns::Dictionary& queryItem) {
  // A null text adds no key at all, while an empty one is passed on to the encoder; setString
  // makes that difference.
  setString(title, "title", queryItem);
  setString(description, "description", queryItem);
  setString(appName, "thirdAppDisplayName", queryItem);
}

void PalApiMessageAndUrlConverter::setTitle(const PalOptionalText& title, const PalOptionalText& description,
                                            ns::Dictionary& queryItem) {
  setTitle(title, description, std::nullopt, queryItem);
}

void PalApiMessageAndUrlConverter::setPreviewImageData(const PalOptionalData& data, ns::Dictionary& queryItem) {
  // Puts the preview into the URL itself. The key's spelling differs from the pasteboard's
  // "previewimagedata", and the two are not interchangeable.
  if (data) queryItem.set("previewimageData", PalOpenApiUtility::base64EncodedStringWithData(*data));
}

void PalApiMessageAndUrlConverter::setString(const PalOptionalText& text, const std::string& key,
                                             ns::Dictionary& queryItem) {
  if (text) queryItem.set(key, base64(*text));
}

void PalApiMessageAndUrlConverter::setURL(const PalOptionalURL& url, const std::string& key,
                                          ns::Dictionary& queryItem) {
  setString(smartURLString(url), key, queryItem);
}

bool PalApiMessageAndUrlConverter::setPasteBoardPrevImageData(const PalOptionalData& preview,
                                                              const PalOptionalData& fileData,
                                                              const std::vector<ns::Data>& dataArray) {
  // Absent parts get no key, but the record is handed to the store even when it is empty.
  // recordData and recordDataList look for these exact key names, so writer and reader must stay
  // in step.
  ns::Dictionary record;
  if (preview) record.set("previewimagedata", *preview);
  if (fileData) record.set("file_data", *fileData);
  if (!dataArray.empty()) record.set("image_data_list", ns::Value::arrayOf(dataArray));
  return PalApiDatastore::instance().setApiLargeData(ns::Value(std::move(record))) == 0;
}

std::optional<std::string> PalApiMessageAndUrlConverter::smartURLString(const PalOptionalURL& url) {
  if (!url) return std::nullopt;
  return url->absoluteString();
}

MessagePtr PalApiMessageAndUrlConverter::messageWithUrl(const OptionalURL& url) {
  return messageWithUrlNoClipboard(url);
}

MessagePtr PalApiMessageAndUrlConverter::messageWithUrlNoClipboard(const OptionalURL& url) {
  // Safari links are tried first and handled entirely by PalWebViewKit. Other URLs need a host and
  // at least one query item, or they give no message.
  if (!url) return nullptr;
  if (PalWebViewKit::canHanleOpenUrlFromSafari(*url)) return PalWebViewKit::messageWithSafariUrl(*url);
  auto decoder = PalApiURLDecoder::decoderWithUrl(url);
  if (!decoder || emptyText(decoder->host()) || decoder->queryItem().empty()) return nullptr;
  if (*decoder->host() == "request_from_pal") return messageWithRequestFromPal(*decoder);
  if (*decoder->host() == "response_from_pal") return messageWithResponseFromPal(*decoder);
  return nullptr;
}

MessagePtr PalApiMessageAndUrlConverter::messageWithRequestFromPal(const PalApiURLDecoder& decoder) {
  const std::string path = decoder.path().value_or("");
  // "/pick" asks the application for content, so its message has no object. For "/view" the object
  // may be null too, when file_type is missing or unknown, and the message is returned all the
  // same.
  if (path == "/pick") return PalApiMessage::messageWithObject(nullptr, PalApiMessageTypeGetMessageFromPalRequest);
  if (path == "/view") {
    return PalApiMessage::messageWithObject(getObjectByUrl(decoder), PalApiMessageTypeShowMessageFromPalRequest);
  }
  return nullptr;
}

MessagePtr PalApiMessageAndUrlConverter::messageWithResponseFromPal(const PalApiURLDecoder& decoder) {
  // The result object is made even when no key is present, so a response URL always yields a
  // message. "error" is plain text; the other two are base64, and their keys are checked first so
  // that an absent one leaves its field as constructed.
  auto result = std::make_shared<PalApiResultObject>();
  if (auto error = queryText(decoder, "error")) result->setError(*error);
  if (decoder.queryItem().contains("error_description")) {
    result->setErrorDescription(base64QueryText(decoder, "error_description"));
  }
  if (decoder.queryItem().contains("error_extend_info")) {
    result->setExtendInfo(base64QueryText(decoder, "error_extend_info"));
  }
  return PalApiMessage::messageWithObject(result, PalApiMessageTypeSendMessageToPalResponse);
}

std::shared_ptr<PalApiObject> PalApiMessageAndUrlConverter::getObjectByUrl(const PalApiURLDecoder& decoder) {
  const auto fileType = queryText(decoder, "file_type");
  if (!fileType) return nullptr;
  const auto title = base64QueryText(decoder, "title");
  const auto description = base64QueryText(decoder, "description");
  // Stays null when the text is missing or is not a valid address; the link objects below are then
  // built with a null URL.
  PalOptionalURL url;
  if (auto text = base64QueryText(decoder, "url")) url = ns::URL::URLWithString(*text);
  // Read from the named pasteboard once, before the file type is looked at, and so also for a
  // text, which takes everything from the query.
  const ns::Value record = PalApiDatastore::instance().getApiLargeData();

  if (*fileType == "text") {
    auto object = PalApiTextObject::objectWithText(base64QueryText(decoder, "file_data"));
    object->setTitle(title);
    object->setDescriptionText(description);
    return object;
  }
  // Outgoing images use "img"; "image" is accepted as a second spelling.
  if (*fileType == "img" || *fileType == "image") {
    return PalApiImageObject::objectWithData(recordData(record, "file_data"), recordData(record, "previewimagedata"),
                                             title, description);
  }
  if (*fileType == "file") {
    return PalApiExtendObject::objectWithData(recordData(record, "file_data"), recordData(record, "previewimagedata"),
                                              title, description);
  }
  if (*fileType == "palspace") {
    // An asset address marks a video. Without it the content is an image list, which may turn out
    // empty if the record holds none.
    if (auto asset = base64QueryText(decoder, "video_assetURL")) {
      return PalApiVideoForPalSpaceObject::objectWithAssetURL(asset, title);
    }
    return PalApiImageArrayForPalSpaceObject::objectWithimageDataArray(recordDataList(record, "image_data_list"),
                                                                       title);
  }
  // The link types share one shape: address, title and description from the query, and the preview
  // alone from the pasteboard.
  const auto preview = recordData(record, "previewimagedata");
  if (*fileType == "audio") return PalApiAudioObject::objectWithURL(url, title, description, preview);
  if (*fileType == "video") return PalApiVideoObject::objectWithURL(url, title, description, preview);
  if (*fileType == "news") return PalApiNewsObject::objectWithURL(url, title, description, preview);
  if (*fileType == "url") {
    return PalApiURLObject::objectWithURL(url, title, description, preview, PalApiURLTargetTypeNotSpecified);
  }
  if (*fileType == "common") return PalApiCommonContentObject::objectWithDictionary(record);
  return nullptr;
}

// Here the URL is only a signal and the message itself waits on the pasteboard, so neither host
// nor path is examined. This differs from messageWithUrlNoClipboard, which builds the message from
// the URL and reads only the large data from a pasteboard.
MessagePtr PalApiMessageAndUrlConverter::messageWithUrlUsedClipboard(const OptionalURL& url) {
  if (!url) return nullptr;
  if (PalWebViewKit::canHanleOpenUrlFromSafari(*url)) return PalWebViewKit::messageWithSafariUrl(*url);
  auto decoder = PalApiURLDecoder::decoderWithUrl(url);
  if (!decoder) return nullptr;
  // A missing key compares unequal to "true", so it ends in null like any other value.
  if (queryText(*decoder, "NeedToGetData") == "true") return PalApiDatastore::instance().getApiMessage();
  return nullptr;
}
