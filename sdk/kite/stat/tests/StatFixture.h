#pragma once

// What the statistics tests share: a scratch device, the statistics stand-in as the report
// address, a network state of the test's choosing, and readings of the store's file.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatStore.h"
#include "sc/NetworkMonitor.h"
#include "testkit/Eventually.h"
#include "testkit/TempDevice.h"
#include "testkit/peers/KiteStatPeer.h"
#include "udid/SharedUDID.h"

namespace stattest {

inline constexpr sc::SCNetworkReachabilityFlags kWiFi = sc::kSCNetworkReachabilityFlagsReachable;
inline constexpr sc::SCNetworkReachabilityFlags kCellular =
    sc::kSCNetworkReachabilityFlagsReachable | sc::kSCNetworkReachabilityFlagsIsWWAN;
inline constexpr sc::SCNetworkReachabilityFlags kOffline = 0;

inline void setNetwork(std::optional<sc::SCNetworkReachabilityFlags> flags) {
  if (!flags) {
    sc::NetworkMonitor::shared().inject(std::nullopt);
    return;
  }
  sc::NetworkState state;
  state.forcedFlags = flags;
  sc::NetworkMonitor::shared().inject(state);
}

// Rows of the events table matching the condition, read straight from the file.
inline int rowCount(const std::string& path, const std::string& where = "1") {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "select count(*) from events where " + where;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// Waits until everything queued on the store so far has run.
inline void drain(const KTStatStore& store) {
  store.queue().sync([] {});
}

class StatTest : public ::testing::Test {
protected:
  void SetUp() override {
    SharedUDID::_resetProcessCache();
    KTStatConfig::getInstance().resetToDefaults();
    KTStatConfig::getInstance().setStatReportURL(stat_.reportURL());
    KTStatHelper::getInstance().setSTATEnableFlag(true);
    setNetwork(kWiFi);
  }
  void TearDown() override {
    setNetwork(std::nullopt);
    KTStatConfig::getInstance().resetToDefaults();
    SharedUDID::_resetProcessCache();
  }

  std::string documents() const { return device_.documentsPath(); }

  testkit::TempDevice device_;
  testkit::KiteStatPeer stat_;
};

}  // namespace stattest
