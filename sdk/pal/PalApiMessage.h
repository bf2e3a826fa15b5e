#pragma once

// A Pal message: a type and one content object (PalApiObject.h). Types, seen from the
// application:
//   1 show-message request (Pal -> application)    2 show-message response
//   3 get-message request (Pal -> application)     4 get-message response
//   5 share to a Pal chat (the default)             6 outcome of a share (Pal -> application)
//   7 PalSpace share                                8 Pal group tribe share
//
// Archived as "ApiVersion" 1, "type", and "object": the bytes of a separate archive whose
// root wraps the object (PalApiObjectCoderImpl.h). An archive with an "ApiVersion" below 1
// reads as an empty message. Plain record: use from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "pal/PalApiObject.h"

enum PalApiMessageType : std::uint64_t {
  PalApiMessageTypeShowMessageFromPalRequest = 1,
  PalApiMessageTypeShowMessageFromPalResponse = 2,
  PalApiMessageTypeGetMessageFromPalRequest = 3,
  PalApiMessageTypeGetMessageFromPalResponse = 4,
  PalApiMessageTypeSendMessageToPalRequest = 5,
  PalApiMessageTypeSendMessageToPalResponse = 6,
  PalApiMessageTypeSendMessageToPalSpaceRequest = 7,
  PalApiMessageTypeSendMessageToPalGroupTribeRequest = 8,
};

class PalApiMessage : public ns::Object, public ns::Coding {
public:
  PalApiMessage() = default;
  PalApiMessage(std::shared_ptr<PalApiObject> object, std::uint64_t type) : object_(std::move(object)), type_(type) {}
  static std::shared_ptr<PalApiMessage> messageWithObject(std::shared_ptr<PalApiObject> object, std::uint64_t type);
  // Type 5.
  static std::shared_ptr<PalApiMessage> messageWithObject(std::shared_ptr<PalApiObject> object);

  const std::shared_ptr<PalApiObject>& object() const { return object_; }
  void setObject(std::shared_ptr<PalApiObject> object) { object_ = std::move(object); }
  std::uint64_t type() const { return type_; }
  void setType(std::uint64_t type) { type_ = type; }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<PalApiMessage> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "PalApiMessage"; }

  // The classes an archive of a message may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();
  // The archive whose root is the message, and back (nullptr with an error for anything
  // else).
  [[nodiscard]] static std::optional<ns::Data> archivedMessage(const PalApiMessage& message,
                                                               ns::Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<PalApiMessage> unarchivedMessage(const ns::Data& data,
                                                                        ns::Error* error = nullptr);

private:
  std::shared_ptr<PalApiObject> object_;
  std::uint64_t type_ = 0;
};
