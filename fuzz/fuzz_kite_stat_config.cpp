// The online configuration reader over any reply text: it never throws, a record is stored
// only when it is newer than the one held, and the held versions are what it encodes.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatHelper.h"
#include "ns/JSON.h"
#include "testkit/TempDevice.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The helper reads the device once; a scratch device keeps the fuzzer off the real one.
  static auto* device = new testkit::TempDevice();
  (void)device;
  KTStatHelper::getInstance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = ns::JSON::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!reply) return 0;
  KTStatConfig::getInstance().resetToDefaults();
  std::vector<std::uint32_t> stored;
  KTStatDataConfigHolder::Hooks hooks;
  hooks.storeConfig = [&stored](const KTStatDataConfig& c) { stored.push_back(c.version()); };
  KTStatDataConfigHolder holder(nullptr, hooks);
  holder.updateOnlineConfig(*reply);
  holder.updateOnlineConfig(*reply);  // the same versions again change nothing
  if (stored.size() > 2) std::abort();
  for (std::uint32_t v : stored) {
    if (v == 0) std::abort();
  }
  ns::Value encoded = ns::Value::dictionary();
  holder.encode(encoded);
  for (std::uint32_t type : {1u, 2u}) {
    auto held = holder.getConfig(type);
    const ns::Value& v = encoded["cfg"][type == 1 ? "1" : "2"]["v"];
    if (held ? v.unsignedValue() != held->version() : !v.isNull()) std::abort();
  }
  if (KTStatConfig::getInstance().reportStrategy() <= 0) std::abort();
  return 0;
}
