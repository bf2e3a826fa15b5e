#pragma once

// Where the Pal SDK finds the services of the Pal open platform. Each service's base address
// ("scheme://host[:port]", no trailing "/") comes from its environment variable when set,
// else it is the loopback stand-in that scripts/run.sh starts (testkit's open-platform
// peer), over plain HTTP. The scheme is part of the address: the open API's token form and
// OAuth pages are HTTPS on the real platform, while its skey form carries skey and uin over
// plain HTTP as the platform has it, unless $APP_PAL_API_SKEY says otherwise.
//
// Thread-safe. The environment is read once per process; PalSetServiceAddress overrides it
// (tests point the SDK at a stand-in on a port of its own).

#include <optional>
#include <span>
#include <string>

enum class PalService {
  Presence,           // online status: "/getonline"
  OpenApi,            // open API (token form) and the OAuth pages "/oauth2.0/..."
  OpenApiSkey,        // open API (skey form): "/api/..."
  ConnectCGI,         // policy and preview upload: "/palconnectopen/..."
  FusionCGI,          // white list: "/cgi-bin/qconn_share/check_app_limit.cgi"
  ShareUpload,        // web share image upload: "/cgi-bin/qconn_share/upload_share_image"
  UsageReport,        // "/report/report"
  StatisticsReport,   // "/cgi-bin/appstage/mstats_report"
  CheckReport,        // "/code.cgi"
  StaticPages,        // web share pages and the web-storage page
  OpenPlatformPages,  // older web share pages: "/api/check", "/api/check2"
  ErrorPages,         // "/favorite/..._error.html"
};

struct PalServiceInfo {
  PalService service;
  const char* environment;     // the variable that names its address
  const char* defaultAddress;  // the stand-in's
};

// Every service, in the order above.
std::span<const PalServiceInfo> PalServices();

std::string PalServiceAddress(PalService service);
// nullopt goes back to the environment's address, or the default.
void PalSetServiceAddress(PalService service, std::optional<std::string> address);
