/*
 * Tests the device figures by planting what they read and comparing the results with hand-worked
 * numbers. FakeProc points the /proc reader at text the test writes, and TempDevice supplies
 * profile facts such as the Linux interface behind en0. Several tests rewrite the text or a fact
 * halfway to see how the next call reacts. HostFigures plants no text and so checks ranges and
 * relations instead of exact values. Some figures carry state between calls, so the order of steps
 * within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "imagekit/util/UIDeviceIKAdd.h"
#include "testkit/ScratchDirectory.h"
#include "testkit/TempDevice.h"

namespace {

namespace fs = std::filesystem;

// /proc text written into a scratch folder that the figures read instead of the host's.
class FakeProc {
public:
  // Makes proc/net first, because an ofstream does not create folders, then points the reader at
  // the scratch folder.
  FakeProc() {
    fs::create_directories(dir_ / "proc/net");
    IKSetDeviceProcRoot(dir_.path());
  }
  // Runs before dir_ is destroyed, so the reader has let go of the folder by the time it
  // disappears.
  ~FakeProc() { IKSetDeviceProcRoot(""); }
  // Replaces the file's earlier text. The temporary stream closes at the end of the statement, so
  // the next figure asked for finds the full new text.
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(dir_ / ("proc/" + relative)) << text;
  }

private:
  testkit::ScratchDirectory dir_;
};

// The first number of a row is bytes received and the ninth bytes sent, so netDev(1000, 300) gives
// lo 1000 in and 300 out. No mapping made here names eth9; counting its row would turn 1300 into
// 1302.
std::string netDev(std::uint64_t loIn, std::uint64_t loOut) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
         "carrier compressed\n"
         "    lo: " +
         std::to_string(loIn) + " 10 0 0 0 0 0 0 " + std::to_string(loOut) +
         " 10 0 0 0 0 0 0\n"
         "  eth9: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n";
}

TEST(UIDeviceIKAddTest, CounterExtensionCarriesWrapsOver32Bits) {
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  struct Case {
    std::uint64_t total;
    std::uint32_t reading;
    std::uint64_t expected;
  };
  // A reading below the low 32 bits of the total means one wrap: from k32 + 100, whose low half is
  // 100, a reading of 50 gives 2 * k32 + 50. An equal or larger reading replaces the low half, as
  // in the last row, where 7 becomes 4294967295 above the same 3 * k32.
  const Case cases[] = {
      {0, 500, 500},                  // first reading
      {500, 800, 800},                // grows
      {4294967000u, 100, k32 + 100},  // wraps once
      {k32 + 100, 100, k32 + 100},    // unchanged after a wrap
      {k32 + 100, 50, 2 * k32 + 50},  // wraps again
      {3 * k32 + 7, 4294967295u, 3 * k32 + 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(IKExtendTrafficCounter(c.total, c.reading), c.expected) << c.total;
}

TEST(UIDeviceIKAddTest, TrafficTotalsByInterfaceFamily) {
  testkit::TempDevice device;
  FakeProc proc;
  auto& d = *ui::Device::currentDevice();
  // One Linux interface (the loopback) stands behind one platform name at a time.
  auto mapLoopbackTo = [&](const char* name) {
    device.setProfileFact("interfaces", ns::Value(ns::Dictionary{{name, ns::Value("lo")}}));
  };
  proc.write("net/dev", netDev(1000, 300));
  mapLoopbackTo("en0");
  EXPECT_EQ(getNetworkTrafficBytes(d, 0), 0u);
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWIFIReceived), 1000u);
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWIFISent), 300u);
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeALL), 1300u);
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWWANSent | IKNetworkTrafficTypeWWANReceived), 0u);
  mapLoopbackTo("pdp_ip0");
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWWANSent | IKNetworkTrafficTypeWWANReceived), 1300u);
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWIFIReceived | IKNetworkTrafficTypeAWDLReceived), 0u);
  mapLoopbackTo("awdl0");
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeAWDLSent), 300u);
  mapLoopbackTo("utun0");  // tracked, in no family
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeALL), 0u);

  // The 32-bit counter wraps: en0's total carries on past 2^32.
  mapLoopbackTo("en0");
  // en0 last read 1000, so 40 in the low 32 bits means one wrap. The step depends on that earlier
  // reading having been taken first.
  proc.write("net/dev", netDev((std::uint64_t{1} << 32) + 40, 300));
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWIFIReceived), (std::uint64_t{1} << 32) + 40);
  proc.write("net/dev", "garbage\n");
  EXPECT_EQ(getNetworkTrafficBytes(d, IKNetworkTrafficTypeWIFIReceived), 0u);  // no reading, no sum
}

TEST(UIDeviceIKAddTest, MemoryAndProcessorFiguresFromProc) {
  testkit::TempDevice device;
  FakeProc proc;
  auto& d = *ui::Device::currentDevice();
  proc.write("meminfo",
             "MemTotal:        8000000 kB\nMemFree:          100000 kB\nActive:          2000000 kB\n"
             "Inactive:        1000000 kB\nUnevictable:        5000 kB\n");
  EXPECT_EQ(memoryTotal(d), 8000000ll * 1024);
  EXPECT_EQ(memoryFree(d), 100000ll * 1024);
  EXPECT_EQ(memoryActive(d), 2000000ll * 1024);
  EXPECT_EQ(memoryInactive(d), 1000000ll * 1024);
  EXPECT_EQ(memoryWired(d), 5000ll * 1024);
  // Used is active plus inactive plus wired, 3005000 kB here, and not total minus free, which
  // would give 7900000 kB.
  EXPECT_EQ(memoryUsed(d), (2000000ll + 1000000 + 5000) * 1024);
  EXPECT_EQ(memoryPurgable(d), 0);
  proc.write("meminfo", "MemTotal: lots\n");
  EXPECT_EQ(memoryTotal(d), -1);
  EXPECT_EQ(memoryUsed(d), -1);

  // Tick counts past 32 bits are summed in 64.
  proc.write("stat",
             "cpu  1 2 3 4\n"
             "cpu0 300 100 100 500 0 0 0\n"
             "cpu1 5000000000 0 0 5000000000\n"
             "intr 1 2 3\n");
  // cpu0 was busy for 300 + 100 + 100 of 1000 ticks, hence 0.5. The list may hold a single
  // processor, so the second is checked when present.
  auto per = cpuUsagePerProcessor(d);
  ASSERT_TRUE(per);
  ASSERT_GE(per->size(), 1u);
  EXPECT_FLOAT_EQ((*per)[0], 0.5f);
  if (per->size() > 1) {
    EXPECT_FLOAT_EQ((*per)[1], 0.5f);
    // The overall figure adds the processors up, 0.5 + 0.5, and is no average.
    EXPECT_FLOAT_EQ(cpuUsage(d), 1.0f);
  }
  proc.write("stat", "");
  EXPECT_EQ(cpuUsage(d), -1.0f);
}

TEST(UIDeviceIKAddTest, HostFigures) {
  testkit::TempDevice device;
  auto& d = *ui::Device::currentDevice();
  EXPECT_GT(diskSpace(d), 0);
  EXPECT_GE(diskSpaceFree(d), 0);
  // Other processes write meanwhile: compare with a reading taken while the free figure
  // stood still, or else keep within the free figures read around it.
  const std::int64_t total = diskSpace(d);
  // Ends at the first undisturbed reading or at attempt 50. With a total of 100 and free figures
  // of 40 and 42 around it, used must lie between 58 and 60.
  for (int attempt = 0;; ++attempt) {
    const std::int64_t freeBefore = diskSpaceFree(d);
    const std::int64_t used = diskSpaceUsed(d);
    const std::int64_t freeAfter = diskSpaceFree(d);
    if (freeBefore == freeAfter) {
      EXPECT_EQ(used, total - freeBefore);
      break;
    }
    if (attempt == 50) {
      EXPECT_GE(used, total - std::max(freeBefore, freeAfter));
      EXPECT_LE(used, total - std::min(freeBefore, freeAfter));
      break;
    }
  }
  EXPECT_GT(memoryTotal(d), 0);
  EXPECT_GE(cpuCount(d), 1u);
  EXPECT_GE(cpuUsage(d), 0.0f);
  auto boot = systemUptime(d);
  // systemUptime() returns the moment of the boot, not a length of time, so it lies before now.
  EXPECT_LT(boot.timeIntervalSinceNow(), 0);
  EXPECT_FALSE(ipAddressWithIfaName(d, ""));
  EXPECT_FALSE(ipAddressWithIfaName(d, "nosuch9"));
}

TEST(UIDeviceIKAddTest, InterfaceAddressesGoThroughTheProfile) {
  testkit::TempDevice device;
  device.setProfileFact("interfaces", ns::Value(ns::Dictionary{{"en0", ns::Value("lo")}}));
  auto& d = *ui::Device::currentDevice();
  auto address = ipAddressWIFI(d);
  ASSERT_TRUE(address);
  EXPECT_TRUE(*address == "127.0.0.1" || *address == "::1") << *address;
  EXPECT_FALSE(ipAddressCell(d));
}

TEST(UIDeviceIKAddTest, ModelAndSystemFactsAreReadOnce) {
  testkit::TempDevice device;
  device.setProfileFact("systemVersion", ns::Value("8.4.1"));
  device.setProfileFact("machine", ns::Value("iPad4,4"));
  auto& d = *ui::Device::currentDevice();
  // Whatever another test read first stays; the values are the same on every call.
  double version = systemVersion();
  EXPECT_GT(version, 0);
  device.setProfileFact("systemVersion", ns::Value("3.0"));
  EXPECT_EQ(systemVersion(), version);
  auto model = machineModel(d);
  ASSERT_TRUE(model);
  EXPECT_EQ(machineModel(d), model);
  // An identifier without a table entry serves as its own name.
  EXPECT_EQ(machineModelName(d), IKMachineModelNameForIdentifier(*model).value_or(*model));
  EXPECT_FALSE(isSimulator(d));
  EXPECT_FALSE(canMakePhoneCalls(d));
  EXPECT_FALSE(isPad(d) && model->rfind("iPhone", 0) == 0);

  EXPECT_EQ(IKMachineModelNameForIdentifier("iPad4,4"), "iPad mini 2");
  EXPECT_EQ(IKMachineModelNameForIdentifier("iPhone8,4"), "iPhone SE");
  EXPECT_EQ(IKMachineModelNameForIdentifier("x86_64"), "Simulator x64");
  EXPECT_FALSE(IKMachineModelNameForIdentifier("iPhone9,1"));
}

}  // namespace
