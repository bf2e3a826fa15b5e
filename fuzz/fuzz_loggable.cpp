// Texts from outside (URLs, answers, bodies) on their way into a log line: the masking of
// secret values reads any text without a fault, leaves a text without a separator as it was,
// and reads JSON values the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ns/JSON.h"
#include "ns/Loggable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string shown = ns::loggableText(text, text.size() + 1);
  if (text.find_first_of("=:") == std::string::npos && shown != text) std::abort();
  (void)ns::loggableText(text, size / 2);
  if (auto value = ns::JSON::read(text)) (void)ns::loggableValue(*value).description();
  return 0;
}
