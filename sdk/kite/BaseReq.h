/*
 * A family of request types under one polymorphic base. The application fills a request through
 * its setters and hands it to KTApi::sendReq, which picks the command by the object's C++ class;
 * requests that come from Kite travel the other way and reach the delegate's onReq. The setters
 * accept whatever they are given: required fields and length limits are checked in KTApi.cpp at
 * the time of sending, where a request that breaks them makes sendReq return false. Lengths are
 * counted there in UTF-16 units.
 */
#pragma once

// The requests exchanged with Kite: those the application sends (through a kite:// URL or
// a pasteboard message) and those Kite sends to the application. Plain records: every
// field starts empty (nil, 0, NO) and has a getter and a setter, nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kite/KTMediaMessage.h"

// A card of the card package: what an add-card request carries per card, and what the add-card and
// choose-card replies give back.
class KTCardItem {
public:
  // Needed on every card sent: one card with a missing, empty or over-long id (more than 1024
  // units) makes the whole request fail. In replies, entries without an id are left out of the
  // list.
  const std::optional<std::string>& cardId() const { return cardId_; }
  void setCardId(std::optional<std::string> value) { cardId_ = std::move(value); }
  // At most 2048 units when sent. Sending an accepted request turns a missing value into an empty
  // text on this same object, so the caller sees the change afterwards.
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }
  // Taken from is_succ in an add-card reply. It stays 0 when that entry is neither a number nor a
  // string, and in choose-card replies, which do not set it.
  std::uint32_t cardState() const { return cardState_; }
  void setCardState(std::uint32_t value) { cardState_ = value; }
  // Filled, like appID, from a choose-card reply; an add-card reply leaves both nil.
  const std::optional<std::string>& encryptCode() const { return encryptCode_; }
  void setEncryptCode(std::optional<std::string> value) { encryptCode_ = std::move(value); }
  const std::optional<std::string>& appID() const { return appID_; }
  void setAppID(std::optional<std::string> value) { appID_ = std::move(value); }

private:
  std::optional<std::string> cardId_;
  std::optional<std::string> extMsg_;
  std::uint32_t cardState_ = 0;
  std::optional<std::string> encryptCode_;
  std::optional<std::string> appID_;
};

// The base of every request. `type` is the caller's own; openID names the Kite user a request
// relates to.
class BaseReq {
public:
  // Has to stay virtual: requests are held through base pointers, and the dynamic_casts in
  // KTApi::sendReq need a polymorphic base to compile.
  virtual ~BaseReq();

  // Has no part in choosing how the request is sent; KTApi::sendReq goes by the class alone.
  std::int32_t type() const { return type_; }
  void setType(std::int32_t value) { type_ = value; }
  const std::optional<std::string>& openID() const { return openID_; }
  void setOpenID(std::optional<std::string> value) { openID_ = std::move(value); }

private:
  std::int32_t type_ = 0;
  std::optional<std::string> openID_;
};

// A share: the text when bText is set, else the media message; scene 0 a chat, 1 the
// timeline, 2 favourites.
class SendMessageToKTReq : public BaseReq {
public:
  const std::optional<std::string>& text() const { return text_; }
  void setText(std::optional<std::string> value) { text_ = std::move(value); }
  // The setter shares the message and does not copy it, so changes made to it before sending are
  // seen in the request.
  const std::shared_ptr<KTMediaMessage>& message() const { return message_; }
  void setMessage(std::shared_ptr<KTMediaMessage> value) { message_ = std::move(value); }
  bool bText() const { return bText_; }
  void setBText(bool value) { bText_ = value; }
  // An untouched request goes to a chat, since 0 is both the default and that scene's number. The
  // setter does not check the range.
  std::int32_t scene() const { return scene_; }
  void setScene(std::int32_t value) { scene_ = value; }

private:
  std::optional<std::string> text_;
  std::shared_ptr<KTMediaMessage> message_;
  bool bText_ = false;
  std::int32_t scene_ = 0;
};

// An authorisation request.
class SendAuthReq : public BaseReq {
public:
  // When the request is sent as a URL, a missing or empty scope makes it fail before anything is
  // opened.
  const std::optional<std::string>& scope() const { return scope_; }
  void setScope(std::optional<std::string> value) { scope_ = std::move(value); }
  // The answer has to bring this value back, or KTApi refuses it. A missing state is treated as
  // the empty text, so a different value for each request is what tells their answers apart.
  const std::optional<std::string>& state() const { return state_; }
  void setState(std::optional<std::string> value) { state_ = std::move(value); }

private:
  std::optional<std::string> scope_;
  std::optional<std::string> state_;
};

// A payment.
class PayReq : public BaseReq {
public:
  // The five texts of a payment are all required: if one is nil or empty, nothing is opened.
  const std::optional<std::string>& partnerId() const { return partnerId_; }
  void setPartnerId(std::optional<std::string> value) { partnerId_ = std::move(value); }
  const std::optional<std::string>& prepayId() const { return prepayId_; }
  void setPrepayId(std::optional<std::string> value) { prepayId_ = std::move(value); }
  const std::optional<std::string>& nonceStr() const { return nonceStr_; }
  void setNonceStr(std::optional<std::string> value) { nonceStr_ = std::move(value); }
  // Not checked when sent: a value left unset goes out as timeStamp=0.
  std::uint32_t timeStamp() const { return timeStamp_; }
  void setTimeStamp(std::uint32_t value) { timeStamp_ = value; }
  const std::optional<std::string>& package() const { return package_; }
  void setPackage(std::optional<std::string> value) { package_ = std::move(value); }
  // The URL names SHA1 as the signature type whatever is stored here, so the value has to be a
  // signature of that type.
  const std::optional<std::string>& sign() const { return sign_; }
  void setSign(std::optional<std::string> value) { sign_ = std::move(value); }

private:
  std::optional<std::string> partnerId_;
  std::optional<std::string> prepayId_;
  std::optional<std::string> nonceStr_;
  std::uint32_t timeStamp_ = 0;
  std::optional<std::string> package_;
  std::optional<std::string> sign_;
};

// A red packet.
class HBReq : public BaseReq {
public:
  // Required together with package and sign; a red packet has no partner or prepay id to check.
  const std::optional<std::string>& nonceStr() const { return nonceStr_; }
  void setNonceStr(std::optional<std::string> value) { nonceStr_ = std::move(value); }
  std::uint32_t timeStamp() const { return timeStamp_; }
  void setTimeStamp(std::uint32_t value) { timeStamp_ = value; }
  const std::optional<std::string>& package() const { return package_; }
  void setPackage(std::optional<std::string> value) { package_ = std::move(value); }
  const std::optional<std::string>& sign() const { return sign_; }
  void setSign(std::optional<std::string> value) { sign_ = std::move(value); }

private:
  std::optional<std::string> nonceStr_;
  std::uint32_t timeStamp_ = 0;
  std::optional<std::string> package_;
  std::optional<std::string> sign_;
};

// Opens a business profile.
class JumpToBizProfileReq : public BaseReq {
public:
  // Required, and at most 1024 units.
  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> value) { username_ = std::move(value); }
  // Optional, at most 2048 units; when nil or empty the parameter is left out of the URL
  // altogether.
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }
  std::int32_t profileType() const { return profileType_; }
  void setProfileType(std::int32_t value) { profileType_ = value; }

private:
  std::optional<std::string> username_;
  std::optional<std::string> extMsg_;
  std::int32_t profileType_ = 0;
};

// Opens a business web view.
class JumpToBizWebviewReq : public BaseReq {
public:
  // Sending accepts 0, the default, and refuses any other value.
  std::int32_t webType() const { return webType_; }
  void setWebType(std::int32_t value) { webType_ = value; }
  const std::optional<std::string>& tousrname() const { return tousrname_; }
  void setTousrname(std::optional<std::string> value) { tousrname_ = std::move(value); }
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }

private:
  std::int32_t webType_ = 0;
  std::optional<std::string> tousrname_;
  std::optional<std::string> extMsg_;
};

// Adds cards (1 to 40) to the card package.
class AddCardToKTCardPackageReq : public BaseReq {
public:
  // The position in the list becomes part of the keys sent (id0, ext0, id1, ext1), so the order is
  // kept. The vector holds shared pointers: copying it does not copy the cards.
  const std::vector<std::shared_ptr<KTCardItem>>& cardAry() const { return cardAry_; }
  void setCardAry(std::vector<std::shared_ptr<KTCardItem>> value) { cardAry_ = std::move(value); }

private:
  std::vector<std::shared_ptr<KTCardItem>> cardAry_;
};

// Lets the user choose cards.
class KTChooseCardReq : public BaseReq {
public:
  // The texts of this request are optional: those that are nil or empty are left out of the JSON,
  // while the three numbers are written even when 0.
  const std::optional<std::string>& appID() const { return appID_; }
  void setAppID(std::optional<std::string> value) { appID_ = std::move(value); }
  std::uint32_t shopID() const { return shopID_; }
  void setShopID(std::uint32_t value) { shopID_ = value; }
  // A number, not a bool, and sent as the number it holds.
  std::uint32_t canMultiSelect() const { return canMultiSelect_; }
  void setCanMultiSelect(std::uint32_t value) { canMultiSelect_ = value; }
  const std::optional<std::string>& cardType() const { return cardType_; }
  void setCardType(std::optional<std::string> value) { cardType_ = std::move(value); }
  const std::optional<std::string>& cardTpID() const { return cardTpID_; }
  void setCardTpID(std::optional<std::string> value) { cardTpID_ = std::move(value); }
  const std::optional<std::string>& signType() const { return signType_; }
  void setSignType(std::optional<std::string> value) { signType_ = std::move(value); }
  const std::optional<std::string>& cardSign() const { return cardSign_; }
  void setCardSign(std::optional<std::string> value) { cardSign_ = std::move(value); }
  std::uint32_t timeStamp() const { return timeStamp_; }
  void setTimeStamp(std::uint32_t value) { timeStamp_ = value; }
  const std::optional<std::string>& nonceStr() const { return nonceStr_; }
  void setNonceStr(std::optional<std::string> value) { nonceStr_ = std::move(value); }

private:
  std::optional<std::string> appID_;
  std::uint32_t shopID_ = 0;
  std::uint32_t canMultiSelect_ = 0;
  std::optional<std::string> cardType_;
  std::optional<std::string> cardTpID_;
  std::optional<std::string> signType_;
  std::optional<std::string> cardSign_;
  std::uint32_t timeStamp_ = 0;
  std::optional<std::string> nonceStr_;
};

// Opens a temporary session with a user.
class OpenTempSessionReq : public BaseReq {
public:
  // Limited to 1024 units but not required: a nil name is sent as an empty parameter.
  const std::optional<std::string>& username() const { return username_; }
  void setUsername(std::optional<std::string> value) { username_ = std::move(value); }
  const std::optional<std::string>& sessionFrom() const { return sessionFrom_; }
  void setSessionFrom(std::optional<std::string> value) { sessionFrom_ = std::move(value); }

private:
  std::optional<std::string> username_;
  std::optional<std::string> sessionFrom_;
};

// Opens a page in Kite.
class OpenWebviewReq : public BaseReq {
public:
  // At most 10240 units before encoding; the growth that encoding brings is not counted.
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> value) { url_ = std::move(value); }

private:
  std::optional<std::string> url_;
};

// Opens the rank list.
class OpenRankListReq : public BaseReq {};

// Creates a chat room.
class CreateChatRoomReq : public BaseReq {
public:
  // Required, and at most 1024 units.
  const std::optional<std::string>& groupId() const { return groupId_; }
  void setGroupId(std::optional<std::string> value) { groupId_ = std::move(value); }
  // Optional, at most 512 units; chatRoomNickName has the same limit here but a larger one in
  // JoinChatRoomReq.
  const std::optional<std::string>& chatRoomName() const { return chatRoomName_; }
  void setChatRoomName(std::optional<std::string> value) { chatRoomName_ = std::move(value); }
  const std::optional<std::string>& chatRoomNickName() const { return chatRoomNickName_; }
  void setChatRoomNickName(std::optional<std::string> value) { chatRoomNickName_ = std::move(value); }
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }

private:
  std::optional<std::string> groupId_;
  std::optional<std::string> chatRoomName_;
  std::optional<std::string> chatRoomNickName_;
  std::optional<std::string> extMsg_;
};

// Joins a chat room.
class JoinChatRoomReq : public BaseReq {
public:
  const std::optional<std::string>& groupId() const { return groupId_; }
  void setGroupId(std::optional<std::string> value) { groupId_ = std::move(value); }
  // Up to 1024 units, twice what CreateChatRoomReq allows for its nickname.
  const std::optional<std::string>& chatRoomNickName() const { return chatRoomNickName_; }
  void setChatRoomNickName(std::optional<std::string> value) { chatRoomNickName_ = std::move(value); }
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }

private:
  std::optional<std::string> groupId_;
  std::optional<std::string> chatRoomNickName_;
  std::optional<std::string> extMsg_;
};

// Kite asks the application for a message (answered with GetMessageFromKTResp).
class GetMessageFromKTReq : public BaseReq {
public:
  const std::optional<std::string>& lang() const { return lang_; }
  void setLang(std::optional<std::string> value) { lang_ = std::move(value); }
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(std::optional<std::string> value) { country_ = std::move(value); }

private:
  std::optional<std::string> lang_;
  std::optional<std::string> country_;
};

// What the two requests that hand the application a message from Kite carry.
class KTMessageFromKTReq : public BaseReq {
public:
  // Null until set, so a delegate should test it before reading the message. The object is shared
  // with whoever else holds the pointer.
  const std::shared_ptr<KTMediaMessage>& message() const { return message_; }
  void setMessage(std::shared_ptr<KTMediaMessage> value) { message_ = std::move(value); }
  const std::optional<std::string>& lang() const { return lang_; }
  void setLang(std::optional<std::string> value) { lang_ = std::move(value); }
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(std::optional<std::string> value) { country_ = std::move(value); }

private:
  std::shared_ptr<KTMediaMessage> message_;
  std::optional<std::string> lang_;
  std::optional<std::string> country_;
};

// Kite asks the application to show a message.
class ShowMessageFromKTReq : public KTMessageFromKTReq {};

// Kite launched the application with a message.
class LaunchFromKTReq : public KTMessageFromKTReq {};
