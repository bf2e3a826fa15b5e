// The share SDK's reply entities: any JSON payload saved as a bar (3), accounts (10) or
// friends (12) reply, or made into a result record, is taken or refused without harm.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/VVSocialUtils.h"
#include "ns/PathUtils.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODEntityFactory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = [] {
    const auto path = std::filesystem::temp_directory_path() / "fuzz-share-entities";
    std::filesystem::create_directories(path);
    ns::setHomeDirectory(path.string());
    return true;
  }();
  (void)home;
  if (size == 0) return 0;
  static constexpr std::int32_t kActions[] = {3, 10, 12, 0};
  const std::int32_t action = kActions[data[0] % 4];
  const auto reply = VVSocialUtils::JSONValue(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!reply) return 0;
  auto& factory = VODEntityFactory::sharedInstance();
  factory.setConfig(action);
  const ns::Value* payload = reply->getDictionary() ? reply->getDictionary()->find("data") : nullptr;
  factory.saveObjects(payload ? *payload : *reply, {{"displayName", "sina"}});
  const auto response = factory.makeResponse(*reply);
  if (!response || response->responseType() != action) std::abort();
  const auto bar = VODDataManager::currentDataManager()->barEntity();
  if (!bar) std::abort();
  return 0;
}
