#pragma once

// The SDK's usage reports as the open-platform stand-in received them.

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "ns/RunLoop.h"
#include "testkit/peers/OpenPlatformPeer.h"

namespace paltest {

// The usage actions ("nValue") that reached the stand-in, once `n` have arrived, sorted: each
// report travels on a request of its own, so they may arrive in any order.
inline std::vector<std::string> usageActions(const testkit::OpenPlatformPeer& platform, std::size_t n) {
  std::vector<std::string> seen;
  EXPECT_TRUE(ns::RunLoop::main().runUntil([&] {
    seen.clear();
    for (const auto& r : platform.requestsTo("/report/report")) {
      const auto at = r.query.find("nValue=");
      if (at != std::string::npos) seen.push_back(r.query.substr(at + 7, 5));
    }
    return seen.size() >= n;
  })) << "timed out";
  std::sort(seen.begin(), seen.end());
  return seen;
}

}  // namespace paltest
