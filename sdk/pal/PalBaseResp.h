/*
 * Holds what came of an exchange with Pal: a base with a numeric type and optional texts, and
 * three subclasses filled by their static factories. A factory makes the object, writes the
 * protected fields directly and returns it under shared ownership. The type is written by the
 * factories and not by a constructor, so an object built directly keeps type 0 until setType is
 * called.
 */
#pragma once

// The responses of the Pal share entry. Response types: 0 show-message, 1 get-message,
// 2 send-message (Pal's outcome of a share: `result` "0" success, "-4" cancelled, else Pal's
// failure code). Plain records.

#include <memory>
#include <optional>
#include <string>

#include "pal/PalApiObject.h"

class PalBaseResp {
public:
  virtual ~PalBaseResp() = default;
  const std::optional<std::string>& result() const { return result_; }
  void setResult(std::optional<std::string> result) { result_ = std::move(result); }
  const std::optional<std::string>& errorDescription() const { return errorDescription_; }
  void setErrorDescription(std::optional<std::string> text) { errorDescription_ = std::move(text); }
  int type() const { return type_; }
  void setType(int type) { type_ = type; }
  const std::optional<std::string>& extendInfo() const { return extendInfo_; }
  void setExtendInfo(std::optional<std::string> text) { extendInfo_ = std::move(text); }

protected:
  // nullopt means that no value was given, which a reader can tell apart from an empty string.
  std::optional<std::string> result_;
  std::optional<std::string> errorDescription_;
  // 0 is also the show-message type, so a response whose type was never set reads as show-message.
  int type_ = 0;
  std::optional<std::string> extendInfo_;
};

class GetMessageFromPalResp : public PalBaseResp {
public:
  // Takes over the caller's pointer; a null message is stored as it is. The result and both texts
  // stay nullopt.
  static std::shared_ptr<GetMessageFromPalResp> respWithContent(std::shared_ptr<PalApiObject> message) {
    auto resp = std::make_shared<GetMessageFromPalResp>();
    resp->type_ = 1;
    resp->message_ = std::move(message);
    return resp;
  }
  const std::shared_ptr<PalApiObject>& message() const { return message_; }
  void setMessage(std::shared_ptr<PalApiObject> message) { message_ = std::move(message); }

private:
  std::shared_ptr<PalApiObject> message_;
};

class SendMessageToPalResp : public PalBaseResp {
public:
  // The texts are moved in unchecked, so a result outside the known codes is kept as given.
  static std::shared_ptr<SendMessageToPalResp> respWithResult(std::optional<std::string> result,
                                                              std::optional<std::string> errorDescription,
                                                              std::optional<std::string> extendInfo) {
    auto resp = std::make_shared<SendMessageToPalResp>();
    resp->type_ = 2;
    resp->result_ = std::move(result);
    resp->errorDescription_ = std::move(errorDescription);
    resp->extendInfo_ = std::move(extendInfo);
    return resp;
  }
};

class ShowMessageFromPalResp : public PalBaseResp {
public:
  // Its type stays 0.
  static std::shared_ptr<ShowMessageFromPalResp> respWithResult(std::optional<std::string> result,
                                                                std::optional<std::string> errorDescription) {
    // extendInfo_ is left at nullopt, as this factory takes no such text.
    auto resp = std::make_shared<ShowMessageFromPalResp>();
    resp->result_ = std::move(result);
    resp->errorDescription_ = std::move(errorDescription);
    return resp;
  }
};
