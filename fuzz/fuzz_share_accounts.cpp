// The share SDK's stored accounts: any bytes in the accounts entry of the disk cache give a
// dictionary of accounts or nothing; what is read archives again and reads back the same.
#include <cstdint>
#include <cstdlib>

#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "share/core/VVSocialAccountEntity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VVSocialAccountEntity::registerArchivedClass();
  const ns::Data bytes(reinterpret_cast<const char*>(data), size);
  const auto value = ns::KeyedUnarchiver::unarchivedObject(bytes, {"VVSocialAccountEntity"});
  if (!value) return 0;
  const ns::Dictionary* accounts = value->getDictionary();
  if (!accounts) return 0;
  for (const auto& [name, entry] : *accounts) {
    const auto account = entry.getObject<VVSocialAccountEntity>();
    if (!account) continue;
    if (account->isFirstOauth() || account->openId() || account->unionId()) std::abort();
    (void)account->description();
    const auto archive = ns::KeyedArchiver::archivedData(ns::Value(account));
    if (!archive) std::abort();
    const auto again = ns::KeyedUnarchiver::unarchivedObject(*archive, {"VVSocialAccountEntity"});
    const auto copy = again ? again->getObject<VVSocialAccountEntity>() : nullptr;
    if (!copy || copy->platformName() != account->platformName() || copy->usid() != account->usid() ||
        copy->accessToken() != account->accessToken() || copy->expirationDate() != account->expirationDate() ||
        copy->permissions() != account->permissions())
      std::abort();
  }
  return 0;
}
