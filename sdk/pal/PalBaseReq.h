#pragma once

// The requests of the Pal share entry. Request types: 0 get-message (Pal asks the application
// for content), 1 send-message (the application shares to Pal), 2 show-message (Pal asks the
// application to show content). Plain records.

#include <memory>

#include "pal/PalApiObject.h"

class PalBaseReq {
public:
  virtual ~PalBaseReq() = default;
  int type() const { return type_; }
  void setType(int type) { type_ = type; }

protected:
  int type_ = 0;
};

class GetMessageFromPalReq : public PalBaseReq {
public:
  static std::shared_ptr<GetMessageFromPalReq> req() { return std::make_shared<GetMessageFromPalReq>(); }
  GetMessageFromPalReq() { type_ = 0; }
};

// The request classes that carry an object.
template <int Type>
class PalContentReq : public PalBaseReq {
public:
  PalContentReq() { type_ = Type; }
  const std::shared_ptr<PalApiObject>& message() const { return message_; }
  void setMessage(std::shared_ptr<PalApiObject> message) { message_ = std::move(message); }

private:
  std::shared_ptr<PalApiObject> message_;
};

class SendMessageToPalReq : public PalContentReq<1> {
public:
  static std::shared_ptr<SendMessageToPalReq> reqWithContent(std::shared_ptr<PalApiObject> message) {
    auto req = std::make_shared<SendMessageToPalReq>();
    req->setMessage(std::move(message));
    return req;
  }
};

class ShowMessageFromPalReq : public PalContentReq<2> {
public:
  static std::shared_ptr<ShowMessageFromPalReq> reqWithContent(std::shared_ptr<PalApiObject> message) {
    auto req = std::make_shared<ShowMessageFromPalReq>();
    req->setMessage(std::move(message));
    return req;
  }
};
