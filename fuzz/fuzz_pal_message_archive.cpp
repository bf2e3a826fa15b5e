// The Pal message archive reader (a message, and the archive of its object inside): any
// bytes give a message or an error; a message that was read archives again and reads back
// with the same type and the same kind of object.
#include <cstdint>
#include <cstdlib>

#include "pal/PalApiMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ns::Error error;
  auto message = PalApiMessage::unarchivedMessage(ns::Data(data, size), &error);
  if (!message) {
    if (error.code() != ns::CoderReadCorruptError) std::abort();
    return 0;
  }
  auto archive = PalApiMessage::archivedMessage(*message);
  if (!archive) return 0;  // a text that is not UTF-8 cannot be written again
  auto again = PalApiMessage::unarchivedMessage(*archive);
  if (!again || again->type() != message->type() || !again->object() != !message->object()) std::abort();
  if (message->object() && again->object()->className() != message->object()->className()) std::abort();
  return 0;
}
