/*
 * Answers questions about the device from the device objects, the /proc files and system calls.
 * The /proc figures come through readProc, which puts a changeable root before the path, so
 * IKSetDeviceProcRoot affects later reads; the statvfs and sysconf figures do not pass through it.
 * Fixed facts such as the idiom and the model are worked out on the first call and kept, so a
 * later call with another device gets the first answer. Traffic carries state from call to call:
 * each reading extends a total per interface, under one mutex.
 */
#include "imagekit/util/UIDeviceIKAdd.h"

#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "device/Device.h"
#include "device/NetworkInterfaces.h"
#include "dispatch/Mutex.h"
#include "dispatch/Once.h"
#include "ns/PathUtils.h"
#include "ns/URL.h"
#include "ui/Application.h"

namespace {

// Allocated once and not freed, so threads still running while the process exits can lock it.
dispatch::Mutex& procRootMutex() {
  static auto* m = new dispatch::Mutex;
  return *m;
}
// The caller must hold procRootMutex while it uses the reference; readProc copies the string out
// for that reason.
std::string& procRootLocked() {
  static auto* root = new std::string;
  return *root;
}

// With an empty root "meminfo" opens "/proc/meminfo"; with "/tmp/r" it opens
// "/tmp/r/proc/meminfo". None means the file could not be opened, while an empty file gives an
// empty string.
std::optional<std::string> readProc(const std::string& relative) {
  std::string root;
  {
    // The lock covers the copy alone, so file reading does not hold up other callers.
    dispatch::MutexLock lock(procRootMutex());
    root = procRootLocked();
  }
  std::ifstream in(root + "/proc/" + relative);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // Streams to the end of the file instead of asking for its size, which /proc files commonly
  // report as 0.
  ss << in.rdbuf();
  return ss.str();
}

// A "Name: value kB" field of /proc/meminfo in bytes.
std::int64_t meminfoBytes(const std::string& field) {
  // The file is read again on each call, so two fields fetched one after the other may come from
  // slightly different moments.
  auto text = readProc("meminfo");
  if (!text) return -1;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the comparison: "Active" must match "Active:" and not the
    // "Active(anon):" line.
    if (line.compare(0, field.size() + 1, field + ":") != 0) continue;
    char* end = nullptr;
    // strtoll skips the padding spaces and stops before " kB". "MemFree:   2048 kB" gives 2048,
    // returned as 2097152 bytes. If end has not moved there was no number, and the result is -1
    // rather than 0.
    long long kb = std::strtoll(line.c_str() + field.size() + 1, &end, 10);
    if (end == line.c_str() + field.size() + 1 || kb < 0) return -1;
    return kb * 1024;
  }
  return -1;
}

// Received and sent bytes per Linux interface, from /proc/net/dev.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> interfaceCounters() {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  auto text = readProc("net/dev");
  if (!text) return out;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    // The two heading lines of the file contain no colon and are dropped here.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    // Nine numbers reach from the received bytes to the sent bytes: eight receive columns come
    // first, so the sent bytes are at index 8. A line with fewer numbers leaves the stream failed
    // and is skipped.
    std::uint64_t v[9] = {};
    for (auto& x : v)
      if (!(fields >> x)) break;
    if (!fields) continue;
    out[name] = {v[0], v[8]};  // receive bytes, transmit bytes
  }
  return out;
}

// Totals kept between calls of getNetworkTrafficBytes, keyed by the platform's interface name
// ("en0") and not the Linux one. The mutex guards both maps, so received and sent totals are
// updated together.
struct TrafficTotals {
  dispatch::Mutex mutex;
  std::unordered_map<std::string, std::uint64_t> in GUARDED_BY(mutex);
  std::unordered_map<std::string, std::uint64_t> out GUARDED_BY(mutex);
};

TrafficTotals& trafficTotals() {
  static auto* totals = new TrafficTotals;
  return *totals;
}

// Runs make on the first call for a flag and returns the kept value from then on. Later callers'
// closures are not run, so what they capture has no effect. Each use needs a flag and slot of its
// own, both static; the value is not freed, which keeps the returned reference valid until the
// process ends.
template <class T>
const T& once(dispatch::OnceFlag& flag, T*& slot, const std::function<T()>& make) {
  dispatch::once(flag, [&] { slot = new T(make()); });
  return *slot;
}

struct ModelEntry {
  const char* identifier;
  const char* name;
};

// Identifiers are compared whole and case-sensitively, so each variant needs its own row, even
// where several share a name. An identifier without a row makes machineModelName return the
// identifier itself.
constexpr ModelEntry kModels[] = {
    {"Watch1,1", "Apple Watch"},
    {"Watch1,2", "Apple Watch"},
    {"iPod1,1", "iPod touch 1"},
    {"iPod2,1", "iPod touch 2"},
    {"iPod3,1", "iPod touch 3"},
    {"iPod4,1", "iPod touch 4"},
    {"iPod5,1", "iPod touch 5"},
    {"iPod7,1", "iPod touch 6"},
    {"iPhone1,1", "iPhone 1G"},
    {"iPhone1,2", "iPhone 3G"},
    {"iPhone2,1", "iPhone 3GS"},
    {"iPhone3,1", "iPhone 4 (GSM)"},
    {"iPhone3,2", "iPhone 4"},
    {"iPhone3,3", "iPhone 4 (CDMA)"},
    {"iPhone4,1", "iPhone 4S"},
    {"iPhone5,1", "iPhone 5"},
    {"iPhone5,2", "iPhone 5"},
    {"iPhone5,3", "iPhone 5c"},
    {"iPhone5,4", "iPhone 5c"},
    {"iPhone6,1", "iPhone 5s"},
    {"iPhone6,2", "iPhone 5s"},
    {"iPhone7,1", "iPhone 6 Plus"},
    {"iPhone7,2", "iPhone 6"},
    {"iPhone8,1", "iPhone 6s"},
    {"iPhone8,2", "iPhone 6s Plus"},
    {"iPhone8,4", "iPhone SE"},
    {"iPad1,1", "iPad 1"},
    {"iPad2,1", "iPad 2 (WiFi)"},
    {"iPad2,2", "iPad 2 (GSM)"},
    {"iPad2,3", "iPad 2 (CDMA)"},
    {"iPad2,4", "iPad 2"},
    {"iPad2,5", "iPad mini 1"},
    {"iPad2,6", "iPad mini 1"},
    {"iPad2,7", "iPad mini 1"},
    {"iPad3,1", "iPad 3 (WiFi)"},
    {"iPad3,2", "iPad 3 (4G)"},
    {"iPad3,3", "iPad 3 (4G)"},
    {"iPad3,4", "iPad 4"},
    {"iPad3,5", "iPad 4"},
    {"iPad3,6", "iPad 4"},
    {"iPad4,1", "iPad Air"},
    {"iPad4,2", "iPad Air"},
    {"iPad4,3", "iPad Air"},
    {"iPad4,4", "iPad mini 2"},
    {"iPad4,5", "iPad mini 2"},
    {"iPad4,6", "iPad mini 2"},
    {"iPad4,7", "iPad mini 3"},
    {"iPad4,8", "iPad mini 3"},
    {"iPad4,9", "iPad mini 3"},
    {"iPad5,1", "iPad mini 4"},
    {"iPad5,2", "iPad mini 4"},
    {"iPad5,3", "iPad Air 2"},
    {"iPad5,4", "iPad Air 2"},
    {"iPad6,3", "iPad Pro (9.7 inch)"},
    {"iPad6,4", "iPad Pro (9.7 inch)"},
    {"iPad6,7", "iPad Pro (12.9 inch)"},
    {"iPad6,8", "iPad Pro (12.9 inch)"},
    {"AppleTV2,1", "Apple TV 2"},
    {"AppleTV3,1", "Apple TV 3"},
    {"AppleTV3,2", "Apple TV 3"},
    {"AppleTV5,3", "Apple TV 4"},
    {"i386", "Simulator x86"},
    {"x86_64", "Simulator x64"},
};

}  // namespace

// Takes effect from the next readProc call. Values already kept by once, and the traffic totals,
// are not reset.
void IKSetDeviceProcRoot(const std::string& root) {
  dispatch::MutexLock lock(procRootMutex());
  procRootLocked() = root;
}

double systemVersion() {
  static dispatch::OnceFlag flag;
  static double* value = nullptr;
  // strtod stops at the second dot and gives 0 for text without a leading number.
  return once<double>(flag, value,
                      [] { return std::strtod(ui::Device::currentDevice()->systemVersion().c_str(), nullptr); });
}

bool isPad(const ui::Device& device) {
  static dispatch::OnceFlag flag;
  static bool* value = nullptr;
  return once<bool>(flag, value, [&] { return device.userInterfaceIdiom() == ui::UserInterfaceIdiom::Pad; });
}

bool isSimulator(const ui::Device& device) {
  static dispatch::OnceFlag flag;
  static bool* value = nullptr;
  return once<bool>(flag, value, [&] { return device.model().find("Simulator") != std::string::npos; });
}

// With no shared application the answer is false, and it is kept: the application must exist
// before the first call.
bool canMakePhoneCalls(const ui::Device& device) {
  static dispatch::OnceFlag flag;
  static bool* value = nullptr;
  return once<bool>(flag, value, [] {
    auto app = ui::Application::sharedApplication();
    auto url = ns::URL::URLWithString("tel://");
    return app && url && app->canOpenURL(*url);
  });
}

std::optional<std::string> ipAddressWithIfaName(const ui::Device& device, const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto addresses = device::interfaceAddresses(device::Device::current()->profile());
  if (!addresses) return std::nullopt;
  for (const auto& a : *addresses) {
    // An interface may have several entries, one per address, so the search goes on past those of
    // other families and those with an empty address.
    if (a.name != name || (a.family != AF_INET && a.family != AF_INET6)) continue;
    if (!a.address.empty()) return a.address;
  }
  return std::nullopt;
}

std::optional<std::string> ipAddressWIFI(const ui::Device& device) { return ipAddressWithIfaName(device, "en0"); }
std::optional<std::string> ipAddressCell(const ui::Device& device) { return ipAddressWithIfaName(device, "pdp_ip0"); }

// Replaces the low 32 bits of the total with the reading and adds 2^32 when that would go
// backwards. For a total of 4294967290 and a reading of 10, next is first 10, then 4294967306,
// which is 16 bytes more. An equal reading leaves the total unchanged. More than one wrap between
// two readings cannot be told from one, so readings must be frequent enough.
std::uint64_t IKExtendTrafficCounter(std::uint64_t total, std::uint32_t reading) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  const std::uint64_t low = total % kWrap;
  std::uint64_t next = total - low + reading;
  if (reading < low) next += kWrap;
  return next;
}

// Every call updates the totals of all matched interfaces, whatever types asks for; the bits
// choose just what is summed at the end. A result of 0 can therefore mean no traffic, no chosen
// bits or no interface list.
std::uint64_t getNetworkTrafficBytes(const ui::Device& device, std::uint64_t types) {
  auto addresses = device::interfaceAddresses(device::Device::current()->profile());
  if (!addresses) return 0;
  auto counters = interfaceCounters();
  std::uint64_t wifiIn = 0, wifiOut = 0, awdlIn = 0, awdlOut = 0, wwanIn = 0, wwanOut = 0;
  auto& totals = trafficTotals();
  dispatch::MutexLock lock(totals.mutex);
  for (const auto& a : *addresses) {
    // Address entries of the same interface are passed over; the link-level entry stands for it.
    if (a.family != AF_PACKET || a.name.empty()) continue;
    // /proc/net/dev lists Linux names, so the lookup uses systemName, while the totals and the
    // prefix tests below use the platform name.
    auto it = counters.find(a.systemName);
    if (it == counters.end()) continue;
    // The platform's interface counters are 32 bits wide.
    std::uint64_t in = IKExtendTrafficCounter(totals.in[a.name], static_cast<std::uint32_t>(it->second.first));
    std::uint64_t out = IKExtendTrafficCounter(totals.out[a.name], static_cast<std::uint32_t>(it->second.second));
    // Stored before the prefix test, so an interface outside the three families keeps a total too,
    // though it adds to no sum.
    totals.in[a.name] = in;
    totals.out[a.name] = out;
    if (a.name.starts_with("en")) {
      wifiIn += in, wifiOut += out;
    } else if (a.name.starts_with("awdl")) {
      awdlIn += in, awdlOut += out;
    } else if (a.name.starts_with("pdp_ip")) {
      wwanIn += in, wwanOut += out;
    }
  }
  std::uint64_t sum = 0;
  if (types & IKNetworkTrafficTypeWWANSent) sum += wwanOut;
  if (types & IKNetworkTrafficTypeWWANReceived) sum += wwanIn;
  if (types & IKNetworkTrafficTypeWIFISent) sum += wifiOut;
  if (types & IKNetworkTrafficTypeWIFIReceived) sum += wifiIn;
  if (types & IKNetworkTrafficTypeAWDLSent) sum += awdlOut;
  if (types & IKNetworkTrafficTypeAWDLReceived) sum += awdlIn;
  return sum;
}

// A device without a machine text gives none, and that answer is kept as well.
std::optional<std::string> machineModel(const ui::Device& device) {
  static dispatch::OnceFlag flag;
  static std::optional<std::string>* value = nullptr;
  return once<std::optional<std::string>>(flag, value, [&]() -> std::optional<std::string> {
    auto machine = device.machine();
    if (machine.empty()) return std::nullopt;
    return machine;
  });
}

std::optional<std::string> IKMachineModelNameForIdentifier(const std::string& identifier) {
  for (const auto& m : kModels)
    if (identifier == m.identifier) return m.name;
  return std::nullopt;
}

std::optional<std::string> machineModelName(const ui::Device& device) {
  static dispatch::OnceFlag flag;
  static std::optional<std::string>* value = nullptr;
  return once<std::optional<std::string>>(flag, value, [&]() -> std::optional<std::string> {
    // machineModel runs inside this once call but has its own flag, so the nesting does not wait
    // on itself.
    auto model = machineModel(device);
    if (!model) return std::nullopt;
    return IKMachineModelNameForIdentifier(*model).value_or(*model);
  });
}

ns::Date systemUptime(const ui::Device&) {
  double seconds = 0;
  // The file's first number is the seconds since boot, and strtod stops at the space after it:
  // "12.50 40.00" gives a moment 12.5 seconds ago. If the file cannot be read, seconds stays 0 and
  // the result is the current time.
  if (auto text = readProc("uptime")) seconds = std::strtod(text->c_str(), nullptr);
  return ns::Date::now().addingTimeInterval(-seconds);
}

namespace {
std::optional<struct statvfs> homeFileSystem() {
  struct statvfs st {};
  if (::statvfs(ns::homeDirectory().c_str(), &st) != 0) return std::nullopt;
  return st;
}
}  // namespace

std::int64_t diskSpace(const ui::Device&) {
  auto st = homeFileSystem();
  if (!st) return -1;
  // f_blocks counts units of f_frsize, not of f_bsize, so the two must be multiplied together.
  auto v = static_cast<std::int64_t>(st->f_blocks * st->f_frsize);
  return v < 0 ? -1 : v;
}

std::int64_t diskSpaceFree(const ui::Device&) {
  auto st = homeFileSystem();
  if (!st) return -1;
  // f_bavail leaves out blocks reserved for privileged users. diskSpaceUsed, being total minus
  // this, counts those blocks as used.
  auto v = static_cast<std::int64_t>(st->f_bavail * st->f_frsize);
  return v < 0 ? -1 : v;
}

std::int64_t diskSpaceUsed(const ui::Device& device) {
  std::int64_t total = diskSpace(device), free = diskSpaceFree(device);
  // The two figures come from separate statvfs calls; a difference below 0 is reported as
  // unreadable.
  if (total < 0 || free < 0 || total - free < 0) return -1;
  return total - free;
}

std::int64_t memoryTotal(const ui::Device&) { return meminfoBytes("MemTotal"); }
std::int64_t memoryFree(const ui::Device&) { return meminfoBytes("MemFree"); }
std::int64_t memoryActive(const ui::Device&) { return meminfoBytes("Active"); }
std::int64_t memoryInactive(const ui::Device&) { return meminfoBytes("Inactive"); }
// Pages the kernel cannot page out.
std::int64_t memoryWired(const ui::Device&) { return meminfoBytes("Unevictable"); }
// The file is read just to learn whether memory figures are available, so this fails with -1 as
// the others do.
std::int64_t memoryPurgable(const ui::Device&) { return readProc("meminfo") ? 0 : -1; }

// One unreadable part makes the whole sum -1, as adding a -1 would give a plausible but wrong
// number. The kernel keeps unevictable pages on a list apart from the active and inactive ones, so
// no page is counted twice.
std::int64_t memoryUsed(const ui::Device& device) {
  std::int64_t active = memoryActive(device), inactive = memoryInactive(device), wired = memoryWired(device);
  if (active < 0 || inactive < 0 || wired < 0) return -1;
  return active + inactive + wired;
}

// Counts processors now online, while cpuUsagePerProcessor limits its list by the configured ones.
// A failed query gives 1, so callers can divide by the result.
std::uint64_t cpuCount(const ui::Device&) {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 1;
}

std::optional<std::vector<float>> cpuUsagePerProcessor(const ui::Device&) {
  long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  std::size_t count = configured > 0 ? static_cast<std::size_t>(configured) : 1;
  auto text = readProc("stat");
  if (!text) return std::nullopt;
  std::vector<float> out;
  std::istringstream in(*text);
  std::string line;
  // The list stops at the number of configured processors, even if the file has more "cpuN" lines.
  while (std::getline(in, line) && out.size() < count) {
    // Per-processor lines are "cpuN user nice system idle ..."; the first "cpu " line sums them.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || !std::isdigit(static_cast<unsigned char>(line[3])))
      continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0;
    // The columns after idle are not read and count in neither figure. "cpu0 30 10 10 50" has 50
    // ticks in use out of 100, which gives 0.5.
    if (!(fields >> user >> nice >> system >> idle)) continue;
    std::uint64_t inUse = user + system + nice;
    std::uint64_t total = inUse + idle;
    // A processor without ticks gives 0 instead of a division by zero.
    out.push_back(total == 0 ? 0.0f : static_cast<float>(inUse) / static_cast<float>(total));
  }
  return out;
}

// Adds the shares without averaging: two processors at 0.5 and 0.25 give 0.75, and n busy
// processors can come close to n. -1 cannot be mistaken for a load, since shares are not negative.
float cpuUsage(const ui::Device& device) {
  auto list = cpuUsagePerProcessor(device);
  if (!list || list->empty()) return -1.0f;
  float sum = 0;
  for (float v : *list) sum += v;
  return sum;
}
