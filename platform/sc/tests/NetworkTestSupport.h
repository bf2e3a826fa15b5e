#pragma once

// Short names the network state tests share; one definition each, so the test sources can compile together.

#include "sc/NetworkState.h"

inline constexpr auto kReachable = sc::kSCNetworkReachabilityFlagsReachable;
inline constexpr auto kDirect = sc::kSCNetworkReachabilityFlagsIsDirect;
inline constexpr auto kLocal = sc::kSCNetworkReachabilityFlagsIsLocalAddress;

inline sc::IPAddress ip(const char* text) { return *sc::IPAddress::parse(text); }
