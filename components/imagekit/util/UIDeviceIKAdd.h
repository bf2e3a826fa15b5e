#pragma once

// Operations the kit adds to the device: system version, idiom and simulator tests, interface
// addresses and traffic totals, the model's name, uptime, disk, memory and processor figures.
//
// The device is the simulated one (its profile names the model, system and interfaces: a
// platform name such as "en0" maps to a Linux interface); memory, processor, uptime and
// traffic figures are the host's, read from /proc. Values marked "once" are read on the first
// call and kept for the life of the process. Every function is thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ns/Date.h"
#include "ui/Device.h"

// Once: the leading number of the system version ("8.4.1" gives 8.4).
double systemVersion();
// Once: the idiom is the pad's.
bool isPad(const ui::Device& device);
// Once: the model text contains "Simulator".
bool isSimulator(const ui::Device& device);
// Once: an application answers "tel://".
bool canMakePhoneCalls(const ui::Device& device);

// The interface's first IPv4 or IPv6 address, in the system's order; none for an empty name
// or an interface without one.
std::optional<std::string> ipAddressWithIfaName(const ui::Device& device, const std::string& name);
std::optional<std::string> ipAddressWIFI(const ui::Device& device);  // "en0"
std::optional<std::string> ipAddressCell(const ui::Device& device);  // "pdp_ip0"

// Traffic type bits; several add up.
inline constexpr std::uint64_t IKNetworkTrafficTypeWWANSent = 1 << 0;
inline constexpr std::uint64_t IKNetworkTrafficTypeWWANReceived = 1 << 1;
inline constexpr std::uint64_t IKNetworkTrafficTypeWIFISent = 1 << 2;
inline constexpr std::uint64_t IKNetworkTrafficTypeWIFIReceived = 1 << 3;
inline constexpr std::uint64_t IKNetworkTrafficTypeAWDLSent = 1 << 4;
inline constexpr std::uint64_t IKNetworkTrafficTypeAWDLReceived = 1 << 5;
inline constexpr std::uint64_t IKNetworkTrafficTypeALL = 63;
// Bytes through the device's interfaces by family ("en", "awdl", "pdp_ip" name prefixes),
// as running totals the process keeps per interface from the interfaces' 32-bit counters.
std::uint64_t getNetworkTrafficBytes(const ui::Device& device, std::uint64_t types);
// The running total after a 32-bit counter reads `reading`: a reading below the total's
// low 32 bits means the counter wrapped once since the last reading.
std::uint64_t IKExtendTrafficCounter(std::uint64_t total, std::uint32_t reading);

// Once: the hardware model identifier ("iPhone8,1"); none when the device names none.
std::optional<std::string> machineModel(const ui::Device& device);
// Once: the model's marketing name ("iPhone 6s"), the identifier itself when unknown.
std::optional<std::string> machineModelName(const ui::Device& device);
// The identifier's marketing name; none when the table has no entry.
std::optional<std::string> IKMachineModelNameForIdentifier(const std::string& identifier);
// The moment the system started.
ns::Date systemUptime(const ui::Device& device);

// Bytes of the file system holding the home directory; -1 when it cannot be read.
std::int64_t diskSpace(const ui::Device& device);
std::int64_t diskSpaceFree(const ui::Device& device);
std::int64_t diskSpaceUsed(const ui::Device& device);

// Bytes; -1 when the figures cannot be read. Linux has no purgeable pages: 0.
std::int64_t memoryTotal(const ui::Device& device);
std::int64_t memoryUsed(const ui::Device& device);  // active + inactive + wired
std::int64_t memoryFree(const ui::Device& device);
std::int64_t memoryActive(const ui::Device& device);
std::int64_t memoryInactive(const ui::Device& device);
std::int64_t memoryWired(const ui::Device& device);
std::int64_t memoryPurgable(const ui::Device& device);

std::uint64_t cpuCount(const ui::Device& device);
// The sum of the per-processor figures; -1 when they cannot be read.
float cpuUsage(const ui::Device& device);
// Per processor, the share of its ticks since boot spent in use (user, system and nice);
// none when the load cannot be read.
std::optional<std::vector<float>> cpuUsagePerProcessor(const ui::Device& device);

// Tests: read /proc files under this root instead of "/" (empty for the real ones).
void IKSetDeviceProcRoot(const std::string& root);
