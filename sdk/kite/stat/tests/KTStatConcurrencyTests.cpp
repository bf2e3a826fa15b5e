/*
 * Runs the statistics SDK's process-wide parts from several threads at once and checks what
 * survives. Each test writes values whose form betrays a torn or lost write, joins its threads,
 * then asserts on the end state. Settings, keychain items and the shared id outlive a test, so the
 * fixture clears cached state on both sides.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatSharedUDID.h"
#include "ns/JSON.h"
#include "sec/Keychain.h"
#include "testkit/TempDevice.h"
#include "udid/SharedUDID.h"
#include "ui/Pasteboard.h"

namespace {

class StatConcurrency : public ::testing::Test {
protected:
  void SetUp() override { SharedUDID::_resetProcessCache(); }
  void TearDown() override {
    SharedUDID::_resetProcessCache();
    KTStatConfig::getInstance().resetToDefaults();
  }
  testkit::TempDevice device_;
};

// Settings are written from the sender's queue while the other queues read them.
TEST_F(StatConcurrency, SettingsWrittenAndReadFromThreads) {
  KTStatConfig& config = KTStatConfig::getInstance();
  std::atomic<bool> bad{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config.setReportStrategy(1 + i % 7);
      // Keys have 1 to 40 letters, all 'k', so a half-written string would show another character;
      // the strategy likewise stays within 1 to 7.
      config.setAppkey(std::string(1 + i % 40, 'k'));
      config.setStatEnable(i % 2 == 0);
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) {
      const auto key = config.appkey();
      if (key && key->find_first_not_of('k') != std::string::npos) bad = true;
      if (config.reportStrategy() < 1 || config.reportStrategy() > 7) bad = true;
    }
  });
  config.setReportStrategy(1);
  writer.join();
  reader.join();
  EXPECT_FALSE(bad);
}

TEST_F(StatConcurrency, RepliesAppliedWhileApplicationPropertiesAreRead) {
  KTStatDataConfigHolder holder(nullptr, {});
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int v = 1; v <= 300; ++v) {
      ns::Value record = *ns::JSON::read(R"({"m":""})");
      record.set("v", ns::Value(v));
      // Version and property carry the same number, so reading an older record after a newer one
      // shows as a falling n.
      record.set("c", ns::Value::dictionary({{"n", ns::Value(v)}}));
      holder.updateConfig(record, 2);
    }
    done = true;
  });
  std::int64_t last = 0;
  bool monotonic = true;
  // The done flag ends the loop even when this thread never catches version 300 itself.
  while (last < 300 && !done) {
    const std::int64_t n = holder.getAppProperty("n").integerValue();
    if (n < last) monotonic = false;
    last = n;
    // Leaves the loop rather than the test: the sender must still be joined, since destroying a
    // joinable thread terminates the process.
    if (!monotonic) break;
  }
  sender.join();
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(holder.getConfig(2)->version(), 300u);
}

TEST_F(StatConcurrency, KeychainSavesFromThreadsLeaveOneItem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) KTStatKeyChain::save("k", ns::Value(t));
    });
  }
  for (auto& th : threads) th.join();
  ns::Value query = KTStatKeyChain::getKeychainQuery("k");
  // Asks for all matches, because a query limited to one item could not reveal a duplicate.
  query.set(sec::kSecMatchLimit, ns::Value(sec::kSecMatchLimitAll));
  query.set(sec::kSecReturnAttributes, ns::Value(true));
  ns::Value result;
  ASSERT_EQ(sec::itemCopyMatching(query, &result), sec::errSecSuccess);
  EXPECT_EQ(result.size(), 1u);
}

TEST_F(StatConcurrency, SharedUDIDFirstCallsFromThreadsAgreeOnOneSlot) {
  std::vector<std::string> values(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each thread writes only its own element of a vector that is never resized, so no lock is
    // needed.
    threads.emplace_back([&values, i] { values[i] = KTStatSharedUDID::value(); });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(std::regex_match(values[0], std::regex("[0-9a-f]{40}"))) << values[0];
  EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 1u);
  EXPECT_TRUE(ui::Pasteboard::pasteboardWithName("org.SharedUDID.slot.0", false));
  EXPECT_FALSE(ui::Pasteboard::pasteboardWithName("org.SharedUDID.slot.1", false));
}

}  // namespace
