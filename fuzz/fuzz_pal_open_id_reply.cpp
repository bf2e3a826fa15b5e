// The open platform's answer to the open id request: JSON, or JSON wrapped as
// "callback( … );". Any text gives a dictionary or nothing, without a crash; a wrapped
// object reads as the object itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pal/OrbisOAuth.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto plain = OrbisOAuth::jsonOfReplyText(text);
  if (plain && plain->empty()) std::abort();
  if (text.rfind("callback", 0) != 0) {
    const auto wrapped = OrbisOAuth::jsonOfReplyText("callback( " + text + " );");
    if (plain.has_value() != wrapped.has_value() || (plain && *plain != *wrapped)) std::abort();
  }
  return 0;
}
