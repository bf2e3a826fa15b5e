// The presence reply parser: the first line is the service's reply, every further line a Pal
// number. Any reply answers only numbers it was asked about, each with "YES" or "NO".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ns/StringUtils.h"
#include "pal/PalOpenApiUtility.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto lines = ns::componentsSeparatedByString(std::string(reinterpret_cast<const char*>(data), size), "\n");
  const std::string reply = lines.front();
  std::vector<std::string> uins(lines.begin() + 1, lines.end());
  const ns::Dictionary online = PalOpenApiUtility::dictionaryWithReturnString(reply, uins);
  if (online.size() > uins.size()) std::abort();
  for (const auto& [uin, state] : online) {
    if (std::find(uins.begin(), uins.end(), uin) == uins.end()) std::abort();
    if (state != ns::Value("YES") && state != ns::Value("NO")) std::abort();
  }
  return 0;
}
