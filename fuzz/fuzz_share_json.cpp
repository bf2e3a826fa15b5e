// The SDKs' own JSON parser: any bytes give a value or a trace of errors; what it reads
// writes back (compact, or indented with sorted keys) and reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/VVSocialJsonParser.h"
#include "common/VVSocialJsonWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  VVSocialJsonParser parser;
  parser.setMaxDepth(size % 3 == 0 ? 0 : 512);
  auto value = parser.fragmentWithString(text);
  if (!value) {
    if (parser.errorTrace().empty()) std::abort();
    for (const auto& error : parser.errorTrace()) {
      if (error.code() < 1 || error.code() > 12) std::abort();
    }
    return 0;
  }
  if (!parser.errorTrace().empty()) std::abort();
  for (bool pretty : {false, true}) {
    VVSocialJsonWriter writer;
    writer.setMaxDepth(0);
    writer.setHumanReadable(pretty);
    writer.setSortKeys(pretty);
    auto written = writer.stringWithFragment(*value);
    if (!written) std::abort();
    VVSocialJsonParser again;
    again.setMaxDepth(0);
    auto reread = again.fragmentWithString(*written);
    if (!reread || !(*reread == *value)) std::abort();
    if (writer.stringWithFragment(*reread) != written) std::abort();
  }
  return 0;
}
