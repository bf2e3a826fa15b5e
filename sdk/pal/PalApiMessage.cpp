/*
 * Creates messages and carries them into and out of keyed archives. archivedMessage and
 * unarchivedMessage handle a whole archive, while encodeWithCoder and initWithCoder handle the
 * fields of its root. An error in the inner archive of the content object is handed to the outer
 * coder.
 */
#include "pal/PalApiMessage.h"

#include <mutex>

#include "ns/KeyedArchiver.h"
#include "pal/PalApiObjectCoderImpl.h"
#include "pal/PalArchiveFields.h"

std::shared_ptr<PalApiMessage> PalApiMessage::messageWithObject(std::shared_ptr<PalApiObject> object,
                                                                std::uint64_t type) {
  return std::make_shared<PalApiMessage>(std::move(object), type);
}

std::shared_ptr<PalApiMessage> PalApiMessage::messageWithObject(std::shared_ptr<PalApiObject> object) {
  return messageWithObject(std::move(object), PalApiMessageTypeSendMessageToPalRequest);
}

void PalApiMessage::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt32(1, "ApiVersion");
  coder.encodeInt64(static_cast<std::int64_t>(type_), "type");
  ns::Error error;
  auto object = PalApiObjectCoderImpl::archivedObject(object_, &error);
  if (!object) {
    coder.failWithError(error);
    return;
  }
  coder.encodeObject(ns::Value(*object), "object");
}

std::shared_ptr<PalApiMessage> PalApiMessage::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto message = std::make_shared<PalApiMessage>();
  // Nothing further is read in this case; the caller gets a message with type 0 and no object, not
  // null.
  if (coder.decodeInt32("ApiVersion") < 1) return message;
  message->type_ = static_cast<std::uint64_t>(coder.decodeInt64("type"));
  // Without bytes the object stays null and no error is raised here; only bytes that cannot be
  // unwrapped fail the coder.
  if (auto bytes = PalDecodeData(coder, "object")) {
    ns::Error error;
    auto wrapper = PalApiObjectCoderImpl::unarchivedWrapper(*bytes, &error);
    if (!wrapper) {
      coder.failWithError(error);
      return message;
    }
    message->object_ = wrapper->obj();
  }
  return message;
}

const std::vector<std::string>& PalApiMessage::archivedClassNames() {
  static std::once_flag once;
  // unarchivedMessage asks for the names as an argument, so the class is registered before
  // decoding starts, and once only when threads race.
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<PalApiMessage>("PalApiMessage"); });
  static const std::vector<std::string> names = {"PalApiMessage"};
  return names;
}

std::optional<ns::Data> PalApiMessage::archivedMessage(const PalApiMessage& message, ns::Error* error) {
  // The archiver's value needs a shared owner, so the message is copied; the copy shares the same
  // content object.
  return ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<PalApiMessage>(message)), error);
}

std::shared_ptr<PalApiMessage> PalApiMessage::unarchivedMessage(const ns::Data& data, ns::Error* error) {
  return PalUnarchivedRoot<PalApiMessage>(data, archivedClassNames(), "a message", error);
}
