// The open platform's answer to the open id request: JSON, or JSON wrapped as
// "callback( … );". Any text gives a dictionary or nothing, without a crash; a wrapped
// object reads as the object itself. The token login reads the same answer from the raw
// body bytes (UTF-8 or GB18030): an open id only where the text has a dictionary.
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
  const auto openId = OrbisOAuth::openIdOfReplyBody(ns::Data(data, size));
  const auto decoded = OrbisRequest::decodeText(ns::Data(data, size));
  if (openId.has_value() != OrbisOAuth::jsonOfReplyText(decoded).has_value()) std::abort();
  return 0;
}
