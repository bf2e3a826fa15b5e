/*
 * Translates between typed request or response objects and the flat dictionary exchanged with
 * Kite. On the way out, ReqToData and RespToData pick a command code from the object's class, let
 * initCommonField replace the dictionary, and then have the Make methods check and write the
 * content. On the way in, the constructor copies the dictionary and its common fields, and the
 * readers choose what to build from command_. The readers take file bytes from fileData_, which
 * the constructor leaves unset, so setFileData has to be called before them.
 */
#include "kite/AppCommunicateData.h"

#include <string_view>

#include "kite/KiteApiUtil.h"
#include "ns/StringUtils.h"
#include "ui/Image.h"

namespace {

using Limits = KTMessageLimits;

// An absent text is never over, and the limit itself is allowed: a title of 512 units passes, one
// of 513 does not. A character outside the Basic Multilingual Plane counts as two units, so 256
// such emoji already fill a title.
bool over(const std::optional<std::string>& text, std::size_t limit) { return text && ns::utf16Length(*text) > limit; }

bool over(const std::optional<ns::Data>& bytes, std::size_t limit) { return bytes && bytes->length() > limit; }

// Decides by attempting to build an image, so callers compare the size first and spare the
// decoding of oversized data.
bool isImage(const ns::Data& bytes) { return ui::Image::imageWithData(bytes) != nullptr; }

// The platform's integer reading of a received number text; numbers themselves read too.
// Anything else counts as missing.
std::optional<std::int64_t> integer(const ns::Dictionary& dictionary, std::string_view key) {
  const ns::Value* value = dictionary.find(key);
  // Only the kind of the value is tested, not whether a string holds digits; a non-numeric string
  // still goes to integerValue instead of counting as missing.
  if (!value || !(value->isString() || value->isNumber())) return std::nullopt;
  return value->integerValue();
}

// Turns file bytes into text for object types 1 and 14. Absent bytes and invalid UTF-8 both give
// nullopt, so a caller cannot tell them apart.
std::optional<std::string> utf8Text(const std::optional<ns::Data>& bytes) {
  if (!bytes || !ns::isValidUTF8(bytes->view())) return std::nullopt;
  return bytes->toString();
}

// The object type and the object keys of each media class.
struct LinkFields {
  // The 0 never leaves linkFields: each branch that returns a value sets a type from 2 to 8 first.
  std::uint32_t type = 0;
  std::optional<std::string> mediaUrl, mediaLowBandUrl, mediaDataUrl, mediaLowBandDataUrl, extInfo, fileExt;
  std::optional<ns::Data> fileData;
};

// Finds the concrete class by trying casts in turn, and the first match wins, so a class derived
// from another listed here would have to be tested before its base. A music object, for example,
// yields type 3 and up to four addresses. The type numbers must agree with the switch in
// mediaMessage, which also reads types 1 and 14 that have no branch here.
std::optional<LinkFields> linkFields(const KTMediaObject& object) {
  LinkFields f;
  if (auto* image = dynamic_cast<const KTImageObject*>(&object)) {
    f.type = 2;
    f.fileData = image->imageData();
  } else if (auto* music = dynamic_cast<const KTMusicObject*>(&object)) {
    f.type = 3;
    f.mediaUrl = music->musicUrl();
    f.mediaLowBandUrl = music->musicLowBandUrl();
    f.mediaDataUrl = music->musicDataUrl();
    f.mediaLowBandDataUrl = music->musicLowBandDataUrl();
  } else if (auto* video = dynamic_cast<const KTVideoObject*>(&object)) {
    f.type = 4;
    f.mediaUrl = video->videoUrl();
    f.mediaLowBandUrl = video->videoLowBandUrl();
  } else if (auto* page = dynamic_cast<const KTWebpageObject*>(&object)) {
    f.type = 5;
    f.mediaUrl = page->webpageUrl();
  } else if (auto* file = dynamic_cast<const KTFileObject*>(&object)) {
    f.type = 6;
    f.fileExt = file->fileExtension();
    f.fileData = file->fileData();
  } else if (auto* extend = dynamic_cast<const KTAppExtendObject*>(&object)) {
    f.type = 7;
    f.mediaUrl = extend->url();
    f.extInfo = extend->extInfo();
    f.fileData = extend->fileData();
  } else if (auto* emoticon = dynamic_cast<const KTEmoticonObject*>(&object)) {
    f.type = 8;
    f.fileData = emoticon->emoticonData();
  } else {
    // An unlisted class has no type number to send; MakeLinkObject turns this into a refusal of
    // the message.
    return std::nullopt;
  }
  return f;
}

// Limits of the object keys, in the order they are checked.
bool objectWithinLimits(const std::optional<std::string>& mediaUrl, const std::optional<std::string>& mediaLowBandUrl,
                        const std::optional<std::string>& mediaDataUrl,
                        const std::optional<std::string>& mediaLowBandDataUrl,
                        const std::optional<std::string>& extInfo, const std::optional<std::string>& fileExt,
                        const std::optional<ns::Data>& fileData) {
  // Absent fields pass, so each media class is judged only on the keys it uses. One failure is
  // enough: a file extension of 65 units refuses the object even if everything else fits.
  return !over(mediaUrl, Limits::url) && !over(mediaLowBandUrl, Limits::url) && !over(mediaDataUrl, Limits::url) &&
         !over(mediaLowBandDataUrl, Limits::url) && !over(extInfo, Limits::extInfo) &&
         !over(fileExt, Limits::fileExtension) && !over(fileData, Limits::fileData);
}

}  // namespace

// Starts result_ at 0 instead of the default 1, so a received message without "result" reads as 0.
// Without a usable command the constructor leaves dictionary_ unset, and the readers then find
// nothing.
AppCommunicateData::AppCommunicateData(const ns::Dictionary& received) : result_(0) {
  auto command = integer(received, "command");
  if (!command) return;
  // A negative command wraps to a huge unsigned number, which matches none of the codes the
  // readers know.
  command_ = static_cast<std::uint64_t>(*command);
  // Has to come before the calls to text below, because text looks in dictionary_ and not in the
  // argument.
  dictionary_ = received;
  conversationAccount_ = text("account");
  // Only the exact text "1" gives true. A missing key, another text or a number value gives false,
  // since text accepts strings alone.
  returnFromApp_ = text("returnFromApp") == "1";
  openID_ = text("openID");
  sdkVer_ = text("sdkver");
  lang_ = text("language");
  country_ = text("country");
  if (auto result = integer(received, "result")) result_ = static_cast<std::int32_t>(*result);
  if (auto scene = integer(received, "scene")) scene_ = static_cast<std::int32_t>(*scene);
}

// Copies returnFromApp_, result_ and conversationAccount_ as they are now, so setters called
// afterwards no longer reach the dictionary. With untouched defaults and command 1010 it writes
// "1010", "0" and "1" and no account.
void AppCommunicateData::initCommonField(std::uint64_t command) {
  command_ = command;
  // Drops all keys of an earlier message, so that nothing stale travels with the new one.
  // fileData_ is a separate member and is not cleared here.
  dictionary_.emplace();
  dictionary_->set("command", std::to_string(command));
  dictionary_->set("returnFromApp", returnFromApp_ ? "1" : "0");
  dictionary_->set("result", std::to_string(result_));
  if (conversationAccount_) dictionary_->set("account", *conversationAccount_);
  dictionary_->set("sdkver", KTSDKVersion);
}

// For commands that need nothing beyond the common fields; it has no failing case.
bool AppCommunicateData::MakeCommand(std::uint64_t command) {
  initCommonField(command);
  return true;
}

// An absent text writes no key at all, whereas an empty one is written as an empty string, so the
// receiver can tell the two apart. dictionary_ is used unchecked here: initCommonField must have
// run first.
void AppCommunicateData::set(const char* key, const std::optional<std::string>& text) {
  if (text) dictionary_->set(key, *text);
}

void AppCommunicateData::set(const char* key, const std::optional<ns::Data>& bytes) {
  if (bytes) dictionary_->set(key, *bytes);
}

// In the first case fileData_ keeps its old value, so fileData() does not report these bytes. In
// the second case an absent argument clears fileData_, and no earlier file is left beside the new
// message.
void AppCommunicateData::putFileData(const std::optional<ns::Data>& bytes) {
  if (KiteApiUtil::isiOS7plus()) {
    set("fileData", bytes);
  } else {
    fileData_ = bytes;
  }
}

// No dictionary, no key and a value of another kind all end as nullopt. Unlike integer, it does
// not convert: a number stored under a text key counts as missing.
std::optional<std::string> AppCommunicateData::text(const char* key) const {
  const ns::Value* value = dictionary_ ? dictionary_->find(key) : nullptr;
  if (!value || !value->isString()) return std::nullopt;
  return *value->getString();
}

std::optional<ns::Data> AppCommunicateData::bytes(const char* key) const {
  const ns::Value* value = dictionary_ ? dictionary_->find(key) : nullptr;
  if (!value || !value->isData()) return std::nullopt;
  return *value->getData();
}

// Selects the branch by the request's class, and each branch starts its dictionary before adding
// keys, because initCommonField would wipe anything written earlier. For a class without a branch
// it returns false and leaves the previous dictionary and command as they were. internalMessage
// matters only to requests derived from KTMessageFromKTReq.
bool AppCommunicateData::ReqToData(const BaseReq& request,
                                   const std::shared_ptr<KTMediaInternalMessage>& internalMessage) {
  auto writeReceiver = [this](const std::optional<std::string>& openID, const std::optional<std::string>& lang,
                              const std::optional<std::string>& country) {
    set("openID", openID);
    set("language", lang);
    set("country", country);
  };
  if (auto* auth = dynamic_cast<const SendAuthReq*>(&request)) {
    initCommonField(1030);
    return MakeAuthRequest(*auth);
  }
  if (auto* send = dynamic_cast<const SendMessageToKTReq*>(&request)) {
    initCommonField(send->bText() ? 1020 : 1010);
    // The outcome is kept rather than returned at once, so scene and openID are written in either
    // case; a false result still means the dictionary must not be sent. bText picks both the
    // command and the content, which keeps 1020 paired with text and 1010 with media.
    const bool made = send->bText() ? MakeTextMessage(send->text()) : MakeMediaMessage(send->message());
    dictionary_->set("scene", std::to_string(send->scene()));
    set("openID", send->openID());
    return made;
  }
  if (auto* get = dynamic_cast<const GetMessageFromKTReq*>(&request)) {
    initCommonField(2000);
    writeReceiver(get->openID(), get->lang(), get->country());
    return true;
  }
  if (auto* shown = dynamic_cast<const KTMessageFromKTReq*>(&request)) {
    // The launch class is tested here because it shares this branch with the other messages from
    // Kite. DataToReq makes the same distinction when reading: 2040 becomes a launch request, 1010
    // a show request.
    initCommonField(dynamic_cast<const LaunchFromKTReq*>(&request) ? 2040 : 1010);
    if (internalMessage) (void)MakeMediaInternalMessage(internalMessage);  // false only for none
    writeReceiver(shown->openID(), shown->lang(), shown->country());
    return true;
  }
  return false;
}

// The "result" key comes from result_ and not from the response object, so setResult has to be
// called before this. As in ReqToData, an unknown class returns false without touching the
// dictionary.
bool AppCommunicateData::RespToData(const BaseResp& response) {
  if (auto* auth = dynamic_cast<const SendAuthResp*>(&response)) {
    initCommonField(2030);
    return MakeAuthResp(*auth);
  }
  if (auto* get = dynamic_cast<const GetMessageFromKTResp*>(&response)) {
    initCommonField(get->bText() ? 1020 : 1010);
    return get->bText() ? MakeTextMessage(get->text()) : MakeMediaMessage(get->message());
  }
  if (dynamic_cast<const ShowMessageFromKTResp*>(&response)) {
    // This answer has no content of its own; the command and the common fields are the whole
    // message.
    initCommonField(1070);
    return true;
  }
  if (auto* send = dynamic_cast<const SendMessageToKTResp*>(&response)) {
    initCommonField(2020);
    set("language", send->lang());
    set("country", send->country());
    return true;
  }
  if (auto* create = dynamic_cast<const CreateChatRoomResp*>(&response)) {
    initCommonField(2050);
    set("messageExt", create->extMsg());
    return true;
  }
  if (auto* join = dynamic_cast<const JoinChatRoomResp*>(&response)) {
    initCommonField(2060);
    set("messageExt", join->extMsg());
    return true;
  }
  return false;
}

bool AppCommunicateData::MakeAuthRequest(const SendAuthReq& request) {
  // The scope is required but may be empty, while the state may be missing. The check precedes the
  // writes, so a refused request leaves only the common fields behind.
  if (!request.scope() || over(request.scope(), Limits::scope) || over(request.state(), Limits::state)) return false;
  set("scope", request.scope());
  set("state", request.state());
  return true;
}

bool AppCommunicateData::MakeAuthResp(const SendAuthResp& response) {
  if (over(response.state(), Limits::state)) return false;
  set("state", response.state());
  return true;
}

bool AppCommunicateData::MakeTextMessage(const std::optional<std::string>& text) {
  // Text travels under "title" but is held to the text limit of 10240 units, not the 512 of a
  // media title; textMessage applies the same limit when reading.
  if (!text || text->empty() || over(text, Limits::text)) return false;
  dictionary_->set("title", *text);
  return true;
}

bool AppCommunicateData::MakeMediaMessage(const std::shared_ptr<KTMediaMessage>& message) {
  // All fields of the message itself are checked before the first one is written. The size test
  // stands ahead of isImage, so a thumbnail of 40000 bytes is refused without being decoded. The
  // media object is checked only later, in MakeLinkObject, which can therefore fail with these
  // fields already in the dictionary.
  if (!message || over(message->title(), Limits::title) || over(message->description(), Limits::description) ||
      over(message->thumbData(), Limits::thumbData) || (message->thumbData() && !isImage(*message->thumbData())) ||
      over(message->mediaTagName(), Limits::mediaTagName) || over(message->messageExt(), Limits::messageExt) ||
      over(message->messageAction(), Limits::messageAction)) {
    return false;
  }
  set("title", message->title());
  set("description", message->description());
  set("thumbData", message->thumbData());
  set("mediaTagName", message->mediaTagName());
  set("messageExt", message->messageExt());
  set("messageAction", message->messageAction());
  return MakeLinkObject(message->mediaObject());
}

bool AppCommunicateData::MakeLinkObject(const std::shared_ptr<KTMediaObject>& object) {
  if (!object) return false;
  auto f = linkFields(*object);
  if (!f) return false;
  // At least one of these three must be present. A music object with only a data address has none
  // of them and is refused, although mediaDataUrl is a key of its own.
  if (!f->extInfo && !f->fileData && !f->mediaUrl) return false;
  if (!objectWithinLimits(f->mediaUrl, f->mediaLowBandUrl, f->mediaDataUrl, f->mediaLowBandDataUrl, f->extInfo,
                          f->fileExt, f->fileData)) {
    return false;
  }
  // Written as decimal text, for example "3" for music, which integer turns back into a number on
  // the receiving side.
  dictionary_->set("objectType", std::to_string(f->type));
  set("mediaUrl", f->mediaUrl);
  set("mediaLowBandUrl", f->mediaLowBandUrl);
  set("mediaDataUrl", f->mediaDataUrl);
  set("mediaLowBandDataUrl", f->mediaLowBandDataUrl);
  set("extInfo", f->extInfo);
  set("fileExt", f->fileExt);
  putFileData(f->fileData);
  return true;
}

bool AppCommunicateData::MakeMediaInternalMessage(const std::shared_ptr<KTMediaInternalMessage>& message) {
  if (!message) return false;
  // Keeps a dictionary that is already started, so the 2040 set by ReqToData for a launch
  // survives. Only a call on an empty object starts its own, with command 1010.
  if (!dictionary_) initCommonField(1010);
  set("title", message->title());
  set("description", message->description());
  set("thumbData", message->thumbData());
  set("mediaTagName", message->mediaTagName());
  set("messageExt", message->messageExt());
  set("messageAction", message->messageAction());
  // A message whose type was never set writes "0", which mediaMessage does not recognise.
  dictionary_->set("objectType", std::to_string(message->objectType()));
  set("mediaUrl", message->mediaUrl());
  set("mediaLowBandUrl", message->mediaLowBandUrl());
  set("mediaDataUrl", message->mediaDataUrl());
  set("mediaLowBandDataUrl", message->mediaLowBandDataUrl());
  set("extInfo", message->extInfo());
  set("fileExt", message->fileExt());
  putFileData(message->fileData());
  return true;
}

// Builds the request classes that carry a message from Kite. Request must derive from BaseReq and
// offer the four setters used here. The message is handed over as it comes, even null, so the
// caller decides whether null is acceptable.
template <class Request>
std::shared_ptr<BaseReq> AppCommunicateData::fromKite(std::shared_ptr<KTMediaMessage> message) const {
  auto request = std::make_shared<Request>();
  request->setMessage(std::move(message));
  request->setOpenID(openID_);
  request->setLang(lang_);
  request->setCountry(country_);
  return request;
}

std::shared_ptr<BaseReq> AppCommunicateData::DataToReq() const {
  switch (command_) {
    case 2040:
      // No null check is needed: command_ becomes 2040 only together with a dictionary, and for
      // 2040 mediaMessage fails only without one.
      return fromKite<LaunchFromKTReq>(mediaMessage());
    case 2000: {
      auto request = std::make_shared<GetMessageFromKTReq>();
      request->setOpenID(openID_);
      request->setLang(lang_);
      request->setCountry(country_);
      return request;
    }
    case 1010: {
      auto message = mediaMessage();
      if (!message) return nullptr;
      return fromKite<ShowMessageFromKTReq>(std::move(message));
    }
    default:
      return nullptr;
  }
}

// Passes result_ on as the error code: a received "result" of "-2" arrives as -2, and a missing
// one as 0. The object is left unchanged, so repeated calls build separate, equal responses.
std::shared_ptr<BaseResp> AppCommunicateData::DataToResp() const {
  switch (command_) {
    case 2010:
    case 2020: {
      auto response = std::make_shared<SendMessageToKTResp>();
      response->setErrCode(result_);
      if (command_ == 2010) {
        response->setLang(lang_);
        response->setCountry(country_);
      }
      return response;
    }
    case 2030: {
      auto response = std::make_shared<SendAuthResp>();
      response->setErrCode(result_);
      return response;
    }
    case 2050: {
      auto response = std::make_shared<CreateChatRoomResp>();
      response->setErrCode(result_);
      response->setExtMsg(text("messageExt"));
      return response;
    }
    case 2060: {
      auto response = std::make_shared<JoinChatRoomResp>();
      response->setErrCode(result_);
      response->setExtMsg(text("messageExt"));
      return response;
    }
    default:
      return nullptr;
  }
}

// A 2040 message yields just the extension and action texts, with no media object set. A 1010
// message needs a known objectType. Limits are not applied here; mediaInternalMessage is the
// reader that checks them.
std::shared_ptr<KTMediaMessage> AppCommunicateData::mediaMessage() const {
  if (!dictionary_) return nullptr;
  auto message = KTMediaMessage::message();
  if (command_ == 2040) {
    message->setMessageExt(text("messageExt"));
    message->setMessageAction(text("messageAction"));
    return message;
  }
  if (command_ != 1010) return nullptr;
  auto type = integer(*dictionary_, "objectType");
  if (!type) return nullptr;
  message->setTitle(text("title"));
  message->setDescription(text("description"));
  message->setThumbData(bytes("thumbData"));
  message->setMediaTagName(text("mediaTagName"));
  message->setMessageExt(text("messageExt"));
  message->setMessageAction(text("messageAction"));
  switch (*type) {
    case 1: {
      auto object = KTTextObject::object();
      // Type 1 has its text in the file bytes and not under a key. If they are missing or not
      // UTF-8 the content stays unset, but the message is still returned.
      object->setContentText(utf8Text(fileData_));
      message->setMediaObject(object);
      break;
    }
    case 2: {
      auto object = KTImageObject::object();
      object->setImageData(fileData_);
      message->setMediaObject(object);
      break;
    }
    case 3: {
      auto object = KTMusicObject::object();
      object->setMusicUrl(text("mediaUrl"));
      object->setMusicLowBandUrl(text("mediaLowBandUrl"));
      object->setMusicDataUrl(text("mediaDataUrl"));
      object->setMusicLowBandDataUrl(text("mediaLowBandDataUrl"));
      message->setMediaObject(object);
      break;
    }
    case 4: {
      auto object = KTVideoObject::object();
      object->setVideoUrl(text("mediaUrl"));
      object->setVideoLowBandUrl(text("mediaLowBandUrl"));
      message->setMediaObject(object);
      break;
    }
    case 5: {
      auto object = KTWebpageObject::object();
      object->setWebpageUrl(text("mediaUrl"));
      message->setMediaObject(object);
      break;
    }
    case 6: {
      auto object = KTFileObject::object();
      object->setFileExtension(text("fileExt"));
      object->setFileData(fileData_);
      message->setMediaObject(object);
      break;
    }
    case 7: {
      auto object = KTAppExtendObject::object();
      object->setUrl(text("mediaUrl"));
      object->setExtInfo(text("extInfo"));
      object->setFileData(fileData_);
      message->setMediaObject(object);
      break;
    }
    case 8: {
      auto object = KTEmoticonObject::object();
      object->setEmoticonData(fileData_);
      message->setMediaObject(object);
      break;
    }
    case 14: {
      auto object = KTLocationObject::object();
      // The bytes hold longitude first, then latitude: "113.5|22.25" sets lng 113.5 and lat 22.25.
      // With any other number of parts, such as "1|2|3", the object keeps its initial coordinates
      // and the message is still returned.
      if (auto place = utf8Text(fileData_)) {
        auto parts = ns::componentsSeparatedByString(*place, "|");
        if (parts.size() == 2) {
          object->setLng(ns::doubleValue(parts[0]));
          object->setLat(ns::doubleValue(parts[1]));
        }
      }
      message->setMediaObject(object);
      break;
    }
    default:
      // An unknown type, 9 for instance, discards the fields already read, and DataToReq then
      // returns null as well.
      return nullptr;
  }
  return message;
}

std::shared_ptr<KTAuthInternal> AppCommunicateData::authRequest() const {
  if (command_ != 1030) return nullptr;
  auto scope = text("scope");
  auto state = text("state");
  // Applies the conditions of MakeAuthRequest again, as the values come from a received dictionary
  // that need not have been written by that method.
  if (!scope || over(scope, Limits::scope) || over(state, Limits::state)) return nullptr;
  auto request = std::make_shared<KTAuthInternal>();
  request->setScope(std::move(scope));
  request->setState(std::move(state));
  return request;
}

std::shared_ptr<SendAuthResp> AppCommunicateData::authResp() const {
  if (command_ != 1030) return nullptr;
  auto state = text("state");
  // A missing state passes and leaves the response's state unset.
  if (over(state, Limits::state)) return nullptr;
  auto response = std::make_shared<SendAuthResp>();
  response->setState(std::move(state));
  return response;
}

std::optional<std::string> AppCommunicateData::textMessage() const {
  if (command_ != 1020) return std::nullopt;
  auto title = text("title");
  // A missing title also comes back as nullopt, through the return below. An empty title is
  // returned as an empty string, though MakeTextMessage would refuse to write one.
  if (over(title, Limits::text)) return std::nullopt;
  return title;
}

// Returns the flat form without building a media object, so it accepts a type number that
// mediaMessage would reject, provided the fields pass the checks below.
std::shared_ptr<KTMediaInternalMessage> AppCommunicateData::mediaInternalMessage() const {
  if (command_ != 1010 || !dictionary_) return nullptr;
  auto type = integer(*dictionary_, "objectType");
  if (!type) return nullptr;
  auto m = KTMediaInternalMessage::message();
  m->setTitle(text("title"));
  m->setDescription(text("description"));
  m->setThumbData(bytes("thumbData"));
  m->setMediaTagName(text("mediaTagName"));
  m->setObjectType(static_cast<std::uint64_t>(*type));
  m->setExtInfo(text("extInfo"));
  m->setFileExt(text("fileExt"));
  m->setFileData(fileData_);
  m->setMediaUrl(text("mediaUrl"));
  m->setMediaLowBandUrl(text("mediaLowBandUrl"));
  m->setMediaDataUrl(text("mediaDataUrl"));
  m->setMediaLowBandDataUrl(text("mediaLowBandDataUrl"));
  m->setMessageExt(text("messageExt"));
  m->setMessageAction(text("messageAction"));
  // Repeats the checks of MakeMediaMessage and MakeLinkObject on the filled object; one failure
  // discards it all. An image message with no address and no extInfo depends on fileData_ alone,
  // so it gives null here if setFileData was not called first.
  if (over(m->title(), Limits::title) || over(m->description(), Limits::description) ||
      over(m->thumbData(), Limits::thumbData) || (m->thumbData() && !isImage(*m->thumbData())) ||
      (!m->mediaUrl() && !m->extInfo() && !m->fileData()) || over(m->mediaTagName(), Limits::mediaTagName) ||
      over(m->messageExt(), Limits::messageExt) || over(m->messageAction(), Limits::messageAction) ||
      !objectWithinLimits(m->mediaUrl(), m->mediaLowBandUrl(), m->mediaDataUrl(), m->mediaLowBandDataUrl(),
                          m->extInfo(), m->fileExt(), m->fileData())) {
    return nullptr;
  }
  return m;
}
