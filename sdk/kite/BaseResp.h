#pragma once

// The responses exchanged with Kite: those Kite sends back to the application and those the
// application sends to answer Kite. Plain records: every field starts empty (nil, 0, NO)
// and has a getter and a setter, nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kite/BaseReq.h"
#include "kite/KTMediaMessage.h"

// The base of every response. errCode: 0 success, -1 general failure, -2 cancelled by the user,
// -4 authorisation denied; any other code is passed through as Kite sent it.
class BaseResp {
public:
  virtual ~BaseResp();

  std::int32_t errCode() const { return errCode_; }
  void setErrCode(std::int32_t value) { errCode_ = value; }
  const std::optional<std::string>& errStr() const { return errStr_; }
  void setErrStr(std::optional<std::string> value) { errStr_ = std::move(value); }
  std::int32_t type() const { return type_; }
  void setType(std::int32_t value) { type_ = value; }

private:
  std::int32_t errCode_ = 0;
  std::optional<std::string> errStr_;
  std::int32_t type_ = 0;
};

// Kite's answer to a share.
class SendMessageToKTResp : public BaseResp {
public:
  const std::optional<std::string>& lang() const { return lang_; }
  void setLang(std::optional<std::string> value) { lang_ = std::move(value); }
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(std::optional<std::string> value) { country_ = std::move(value); }

private:
  std::optional<std::string> lang_;
  std::optional<std::string> country_;
};

// The answer to an authorisation; code is exchanged for an access token.
class SendAuthResp : public BaseResp {
public:
  const std::optional<std::string>& code() const { return code_; }
  void setCode(std::optional<std::string> value) { code_ = std::move(value); }
  const std::optional<std::string>& state() const { return state_; }
  void setState(std::optional<std::string> value) { state_ = std::move(value); }
  const std::optional<std::string>& lang() const { return lang_; }
  void setLang(std::optional<std::string> value) { lang_ = std::move(value); }
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(std::optional<std::string> value) { country_ = std::move(value); }

private:
  std::optional<std::string> code_;
  std::optional<std::string> state_;
  std::optional<std::string> lang_;
  std::optional<std::string> country_;
};

// The answer to a payment.
class PayResp : public BaseResp {
public:
  const std::optional<std::string>& returnKey() const { return returnKey_; }
  void setReturnKey(std::optional<std::string> value) { returnKey_ = std::move(value); }

private:
  std::optional<std::string> returnKey_;
};

// The answer to a red packet.
class HBResp : public BaseResp {};

// The cards added.
class AddCardToKTCardPackageResp : public BaseResp {
public:
  const std::vector<std::shared_ptr<KTCardItem>>& cardAry() const { return cardAry_; }
  void setCardAry(std::vector<std::shared_ptr<KTCardItem>> value) { cardAry_ = std::move(value); }

private:
  std::vector<std::shared_ptr<KTCardItem>> cardAry_;
};

// The cards chosen.
class KTChooseCardResp : public BaseResp {
public:
  const std::vector<std::shared_ptr<KTCardItem>>& cardAry() const { return cardAry_; }
  void setCardAry(std::vector<std::shared_ptr<KTCardItem>> value) { cardAry_ = std::move(value); }

private:
  std::vector<std::shared_ptr<KTCardItem>> cardAry_;
};

// The answer to opening a temporary session.
class OpenTempSessionResp : public BaseResp {};

// The answer to opening a page.
class OpenWebviewResp : public BaseResp {};

// The answer to opening the rank list.
class OpenRankListResp : public BaseResp {};

// The answer to creating a chat room.
class CreateChatRoomResp : public BaseResp {
public:
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }

private:
  std::optional<std::string> extMsg_;
};

// The answer to joining a chat room.
class JoinChatRoomResp : public BaseResp {
public:
  const std::optional<std::string>& extMsg() const { return extMsg_; }
  void setExtMsg(std::optional<std::string> value) { extMsg_ = std::move(value); }

private:
  std::optional<std::string> extMsg_;
};

// The application's answer to GetMessageFromKTReq: the text when bText is set, else the media
// message.
class GetMessageFromKTResp : public BaseResp {
public:
  const std::optional<std::string>& text() const { return text_; }
  void setText(std::optional<std::string> value) { text_ = std::move(value); }
  const std::shared_ptr<KTMediaMessage>& message() const { return message_; }
  void setMessage(std::shared_ptr<KTMediaMessage> value) { message_ = std::move(value); }
  bool bText() const { return bText_; }
  void setBText(bool value) { bText_ = value; }

private:
  std::optional<std::string> text_;
  std::shared_ptr<KTMediaMessage> message_;
  bool bText_ = false;
};

// The application's answer to ShowMessageFromKTReq.
class ShowMessageFromKTResp : public BaseResp {};
