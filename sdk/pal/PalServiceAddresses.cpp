/*
 * Resolves each service to a base address through three arrays that share one index, the numeric
 * value of PalService. The first use reads the environment into the configured array; later calls
 * take the mutex and consult the overrides before it.
 */
#include "pal/PalServiceAddresses.h"

#include <array>
#include <cstdlib>

#include "dispatch/Mutex.h"

namespace {

// Rows must stay in enum order, because lookups index by enum value without comparing the service
// field: ConnectCGI is 3 and so takes the fourth row, port 8742. A new service needs its row at
// the matching position.
constexpr std::array<PalServiceInfo, 12> kServices = {{
    {PalService::Presence, "APP_PAL_PRESENCE", "http://127.0.0.1:8740"},
    {PalService::OpenApi, "APP_PAL_API", "http://127.0.0.1:8741"},
    {PalService::OpenApiSkey, "APP_PAL_API_SKEY", "http://127.0.0.1:8741"},
    {PalService::ConnectCGI, "APP_PAL_CONNECT_CGI", "http://127.0.0.1:8742"},
    {PalService::FusionCGI, "APP_PAL_FUSION_CGI", "http://127.0.0.1:8743"},
    {PalService::ShareUpload, "APP_PAL_SHARE_UPLOAD", "http://127.0.0.1:8744"},
    {PalService::UsageReport, "APP_PAL_USAGE_REPORT", "http://127.0.0.1:8745"},
    {PalService::StatisticsReport, "APP_PAL_STATISTICS_REPORT", "http://127.0.0.1:8746"},
    {PalService::CheckReport, "APP_PAL_CHECK_REPORT", "http://127.0.0.1:8747"},
    {PalService::StaticPages, "APP_PAL_STATIC_PAGES", "http://127.0.0.1:8748"},
    {PalService::OpenPlatformPages, "APP_PAL_OPEN_PLATFORM_PAGES", "http://127.0.0.1:8749"},
    {PalService::ErrorPages, "APP_PAL_ERROR_PAGES", "http://127.0.0.1:8750"},
}};

std::string withoutTrailingSlashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

struct Addresses {
  dispatch::Mutex mutex;
  std::array<std::string, kServices.size()> configured GUARDED_BY(mutex);
  std::array<std::optional<std::string>, kServices.size()> overridden GUARDED_BY(mutex);

  Addresses() {
    dispatch::MutexLock lock(mutex);
    for (std::size_t i = 0; i < kServices.size(); ++i) {
      const char* value = std::getenv(kServices[i].environment);
      // A variable that is set but empty counts as unset.
      configured[i] = withoutTrailingSlashes(value && *value ? value : kServices[i].defaultAddress);
    }
  }
};

Addresses& addresses() {
  // Never destroyed, so addresses can still be read while other statics are torn down at exit.
  static auto* shared = new Addresses();
  return *shared;
}

}  // namespace

std::span<const PalServiceInfo> PalServices() { return kServices; }

std::string PalServiceAddress(PalService service) {
  auto& a = addresses();
  const auto i = static_cast<std::size_t>(service);
  dispatch::MutexLock lock(a.mutex);
  // Only nullopt falls back to the configured address; an override with an empty string is
  // returned as it is.
  return a.overridden[i].value_or(a.configured[i]);
}

void PalSetServiceAddress(PalService service, std::optional<std::string> address) {
  auto& a = addresses();
  if (address) address = withoutTrailingSlashes(std::move(*address));
  dispatch::MutexLock lock(a.mutex);
  a.overridden[static_cast<std::size_t>(service)] = std::move(address);
}
