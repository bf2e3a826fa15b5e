/*
 * Gathers the device and application facts that statistics reports carry, and supplies what the
 * report path leans on: ciphering, compression, hashing, JSON, event numbering and small
 * persistent values. The constructor fills the environment from the device, the bundle, the user
 * defaults and the keychain; getUser later compares the user record with the version kept there.
 * The shared UDID and the push token live in one keychain item, so a save reads the item, changes
 * its entry and writes the whole back. Profile facts pass through currentProfile, which turns a
 * device exception into an absent value, and each caller picks its own fallback.
 */
#include "kite/stat/KTStatHelper.h"

#include <net/if.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <utility>

#include "device/Device.h"
#include "device/NetworkInterfaces.h"
#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatGCNetworkReachability.h"
#include "kite/stat/KTStatKeyChain.h"
#include "kite/stat/KTStatLog.h"
#include "kite/stat/KTStatSharedUDID.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/PathUtils.h"
#include "ns/TimeZone.h"
#include "ns/UserDefaults.h"
#include "sec/Cryptor.h"
#include "sec/Digest.h"
#include "ui/Device.h"
#include "ui/Pasteboard.h"
#include "ui/Screen.h"

namespace {

// ChiperRC4 passes these 32 characters themselves as the key bytes; they are not decoded from hex,
// so whoever reads the reports has to use the same text form.
constexpr const char* kRC4Key = "5d81f0b7c2a94e36e07b3c9d1f46a2b8";
constexpr const char* kUDIDEntry = "statsharedudid";
constexpr const char* kPushTokenEntry = "pushtoken";

// Holds the last index given out. From 0 the first nextIndex returns 1, so 0 can only mean that
// none was given out yet.
std::atomic<std::uint64_t> eventIndex{0};

std::optional<device::Profile> currentProfile() {
  try {
    return device::Device::current()->profile();
  } catch (const ns::Exception&) {
    return std::nullopt;
  }
}

// A text fact of the device profile (the radio and Wi-Fi facts a Linux machine lacks).
std::optional<std::string> profileText(const char* key) {
  auto profile = currentProfile();
  if (!profile) return std::nullopt;
  const std::string* text = profile->fact(key).getString();
  // An empty fact counts as missing, so a caller's value_or fallback covers both cases.
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

// A missing entry, one that is not a string and an empty one all give nullopt, which lets the
// constructor fall from one version key to the next.
std::optional<std::string> infoText(const char* key) {
  const ns::Value value = ns::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  const std::string* text = value.getString();
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

bool below(const std::string& version, const char* than) { return KTStatCompareVersions(version, than) < 0; }

// Year and day of the year in local time: a new year is a new day too.
std::pair<int, int> localDay(std::uint32_t seconds) {
  // Only the equality of two pairs matters: 31 December 2023 gives {123, 364} and 1 January 2024
  // gives {124, 0}. The year has to be there, or the same date one year later would pass for the
  // same day.
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year, tm.tm_yday};
}

// nullopt means that there is no profile to ask; an empty list means a device without addresses.
// getMacAddress answers the two with different texts.
std::optional<std::vector<device::InterfaceAddress>> addresses() {
  auto profile = currentProfile();
  if (!profile) return std::nullopt;
  return device::interfaceAddresses(*profile);
}

// Gives a dictionary whatever the load returned, so callers can index it or set entries without
// checking for a missing item.
ns::Value vendorItem() {
  ns::Value item = KTStatKeyChain::load(KTStatPasteboard::getCompanyDomain());
  return item.isDictionary() ? item : ns::Value::dictionary();
}

}  // namespace

// The day test assigns and the version test adds a bit, so their order matters. A record of type 0
// from yesterday with another version becomes 1, then 3; a type 2 record of the same version stays
// 2 today and becomes 1 on a later day.
std::int32_t KTStatUserTypeAt(std::int32_t userType, std::uint32_t tagTime, const std::string& recordVersion,
                              std::uint32_t now, const std::string& appVersion) {
  // A clock set back to before tagTime is not taken for a new day.
  if (now > tagTime && localDay(now) != localDay(tagTime)) userType = 1;
  if (recordVersion != appVersion) userType |= 2;
  return userType;
}

KTStatHelper& KTStatHelper::getInstance() {
  // Never deleted, so threads still reporting while the process exits do not meet a destroyed
  // helper.
  static auto* instance = new KTStatHelper();
  return *instance;
}

// Runs inside getInstance's static initialisation, so nothing called from here may call
// getInstance again: re-entering that initialisation is undefined behaviour. This is why the
// helpers used here are static or free functions.
KTStatHelper::KTStatHelper() {
  auto device = ui::Device::currentDevice();
  env_.setPlatform(device->systemName());
  const std::string systemVersion = device->systemVersion();
  // identifierForVendor exists from iOS 6.0 on; below that the field stays unset.
  if (!below(systemVersion, "6.0")) {
    if (auto ifv = device->identifierForVendor()) env_.setIfv(ifv->UUIDString());
  }
  env_.setDevicename(device->machine());
  env_.setModulename(device->model());
  env_.setOs_version(systemVersion);
  env_.setJailbroken(isJB());
  env_.setTimezone(ns::TimeZone::systemTimeZone()->name());
  auto screen = ui::Screen::mainScreen();
  const auto pixels = screen->nativeBounds();
  // "%.f" prints no decimals, so bounds of 1170.0 by 2532.0 become "1170x2532".
  env_.setResolution(ns::format("%.fx%.f", pixels.size.width, pixels.size.height));
  // The stored UDID wins, which keeps the device id the same from launch to launch. Only when
  // there is none is a fresh one taken and saved at once; an empty fresh value is not saved, and
  // the device id is then "".
  std::optional<std::string> udid = getSharedUDID();
  if (!udid) {
    std::string fresh = KTStatSharedUDID::value();
    if (!fresh.empty()) {
      saveSharedUDID(fresh);
      udid = std::move(fresh);
    }
  }
  env_.setDeviceid(udid.value_or(""));
  const auto languages = ns::UserDefaults::standardUserDefaults()->arrayForKey("AppleLanguages");
  // The list is in the user's order of preference, so its first entry is the language in use. The
  // bundle's list serves when this one is absent, empty or does not start with a string.
  if (languages && !languages->empty() && (*languages)[0].isString()) {
    env_.setLanguage(*(*languages)[0].getString());
  } else if (auto preferred = ns::Bundle::preferredLanguages(); !preferred.empty()) {
    env_.setLanguage(preferred.front());
  }
  const auto mcc = profileText("mobileCountryCode");
  const auto mnc = profileText("mobileNetworkCode");
  // Needs both halves, as one alone does not name a network: "310" and "260" give "310260".
  if (mcc && mnc) env_.setMccmnc(*mcc + *mnc);
  std::optional<std::string> version = infoText("CFBundleShortVersionString");
  if (!version) version = infoText("CFBundleVersion");
  // getUser compares this text with the version in the user record, so a change of its form makes
  // existing records look like those of another version.
  env_.setApp_version(version.value_or("unknown"));
  env_.setSdk_version(std::string(KTStatSDKVersion));
}

// RC4 XORs a key stream over the data, so the encrypt operation deciphers as well and the output
// is as long as the input. The bytes are replaced only when the call succeeds; otherwise they stay
// as they were.
void KTStatHelper::ChiperRC4(ns::Data& bytes) {
  if (bytes.length() == 0) return;
  std::string out(bytes.length(), '\0');
  std::size_t moved = 0;
  if (sec::crypt(sec::kCCEncrypt, sec::kCCAlgorithmRC4, 0, kRC4Key, 32, nullptr, bytes.bytes(), bytes.length(),
                 out.data(), out.size(), &moved) == sec::kCCSuccess) {
    bytes = ns::Data(std::move(out));
  }
}

int KTStatHelper::GZip(const ns::Data& bytes, ns::Data* out) {
  if (bytes.length() == 0 || !out) return -1;
  z_stream stream{};
  // 31 is the largest window, 15 bits, plus 16, which makes zlib write a gzip header and trailer
  // instead of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
  std::string buffer(8192, '\0');
  stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(bytes.bytes()));
  stream.avail_in = static_cast<uInt>(bytes.length());
  int status = Z_OK;
  do {
    // total_out is the write position, and the pointer is worked out again on each pass because
    // resize may move the buffer. For 20000 bytes of output the buffer goes 8192, 16384, 24576 and
    // is cut to 20000 at the end.
    if (stream.total_out >= buffer.size()) buffer.resize(buffer.size() + 8192);
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data()) + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    // All the input is already there, hence Z_FINISH from the first call on. Z_OK, or Z_BUF_ERROR
    // with no room left, then means that the output was full, and the loop comes back with more
    // space.
    status = deflate(&stream, Z_FINISH);
  } while (status == Z_OK || (status == Z_BUF_ERROR && stream.avail_out == 0));
  // Comes before the status check so that zlib's memory is released on failure too.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) return -1;
  buffer.resize(stream.total_out);
  *out = ns::Data(std::move(buffer));
  return 0;
}

int KTStatHelper::GUnzip(const ns::Data& bytes, ns::Data* out) {
  if (bytes.length() == 0 || !out) return -1;
  z_stream stream{};
  stream.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(bytes.bytes()));
  stream.avail_in = static_cast<uInt>(bytes.length());
  // 47 is a 15-bit window plus 32, which makes zlib tell a gzip header from a zlib one by itself,
  // so both kinds of input are accepted.
  if (inflateInit2(&stream, 47) != Z_OK) {
    KTStatLog("Failed to init gunzip.");
    return -1;
  }
  // Grows by half the input, but never by nothing: a one-byte input would otherwise spin.
  const std::size_t step = std::max<std::size_t>(bytes.length() / 2, 4096);
  // Guesses one and a half times the input, at least 64 bytes. A 100-byte input starts with 150
  // bytes and, with the step of 4096, grows to 4246.
  std::string buffer(std::max<std::size_t>(bytes.length() + bytes.length() / 2, 64), '\0');
  int status = Z_OK;
  bool tooLarge = false;
  while (status == Z_OK) {
    if (stream.total_out >= buffer.size()) {
      // Bounds the growth, so a small input that expands enormously ends here instead of taking
      // ever more memory.
      if (buffer.size() >= maxInflatedSize) {
        tooLarge = true;
        break;
      }
      buffer.resize(std::min(buffer.size() + step, maxInflatedSize));
    }
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data()) + stream.total_out;
    stream.avail_out = static_cast<uInt>(buffer.size() - stream.total_out);
    // A truncated input ends the loop as well: once the input is used up, a call that can make no
    // progress returns Z_BUF_ERROR, and the check below turns that into -1.
    status = inflate(&stream, Z_SYNC_FLUSH);
  }
  // Releases the stream before the result is judged. `out` is assigned only after both checks, so
  // a failure leaves the caller's data alone.
  if (inflateEnd(&stream) != Z_OK) {
    KTStatLog("Gunzip inflateEnd failed.");
    return -1;
  }
  if (tooLarge || status != Z_STREAM_END) {
    KTStatLog("Gunzip failed with status == %d", tooLarge ? Z_MEM_ERROR : status);
    return -1;
  }
  buffer.resize(stream.total_out);
  *out = ns::Data(std::move(buffer));
  return 0;
}

// Finds the machine's own name for the profile's "en0", checks that the kernel knows that
// interface, then reads its address from sysfs. A failure text comes back in place of the address,
// so a result that is not empty does not prove success.
std::string KTStatHelper::getMacAddress() {
  auto fail = [](const char* text) {
    KTStatLog("Error: %@", text);
    return std::string(text);
  };
  const auto list = addresses();
  if (!list) return fail("sysctl mgmtInfoBase failure");
  std::string systemName;
  for (const auto& a : *list) {
    if (a.name == "en0") systemName = a.systemName;
  }
  if (systemName.empty() || if_nametoindex(systemName.c_str()) == 0) return fail("if_nametoindex failure");
  std::ifstream file("/sys/class/net/" + systemName + "/address");
  std::string text;
  if (!(file >> text)) return fail("sysctl msgBuffer failure");
  unsigned b[6];
  // All six parts have to parse. Printing them again fixes the form: "0a:1b:2c:3d:4e:5f" becomes
  // "0A:1B:2C:3D:4E:5F".
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return fail("sysctl msgBuffer failure");
  }
  return ns::format("%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::optional<std::string> KTStatHelper::md5encrypt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return sec::md5Hex(text);
}

// Judges by an IPv4 address on "en0" and does not ask for reachability; an "en0" that has only an
// IPv6 address gives false.
bool KTStatHelper::isWiFiAvailable() {
  const auto list = addresses();
  if (!list) return false;
  for (const auto& a : *list) {
    if (a.name == "en0" && a.family == AF_INET && !(a.flags & IFF_LOOPBACK)) return true;
  }
  return false;
}

// Three tests must pass in turn: one of the known paths exists, an application answers the "cydia"
// scheme, and one of the two application directories exists. A leftover etc/apt alone therefore
// gives false, as does having no current device.
bool KTStatHelper::isJB() {
  std::shared_ptr<device::Device> device;
  try {
    device = device::Device::current();
  } catch (const ns::Exception&) {
    return false;
  }
  auto& files = ns::FileManager::defaultManager();
  auto exists = [&](const char* path) {
    // Paths are resolved under the device's root, not the root of the machine that runs the
    // process.
    return files.fileExistsAtPath(ns::path::appendingPathComponent(device->rootPath(), path));
  };
  if (!exists("Applications/Cydia.app") && !exists("Library/MobileSubstrate/MobileSubstrate.dylib") &&
      !exists("etc/apt")) {
    return false;
  }
  if (!device->applicationForURLScheme("cydia")) return false;
  if (exists("User/Applications") || exists("User/Containers/Bundle/Application")) {
    KTStatLog("device is JB");
    return true;
  }
  return false;
}

std::optional<std::string> KTStatHelper::getSharedUDID() {
  const ns::Value item = vendorItem();
  const std::string* udid = item[kUDIDEntry].getString();
  // An entry that is present but empty would come back as "" and count as found; saveSharedUDID
  // refuses empty text and so does not create one.
  if (!udid) return std::nullopt;
  return *udid;
}

void KTStatHelper::saveSharedUDID(const std::string& udid) {
  if (udid.empty()) return;
  // The push token shares the item: it is kept.
  ns::Value item = vendorItem();
  item.set(kUDIDEntry, ns::Value(udid));
  KTStatKeyChain::save(KTStatPasteboard::getCompanyDomain(), item);
}

std::uint64_t KTStatHelper::currentIndex() { return eventIndex; }
void KTStatHelper::setCurrentIndex(std::uint64_t index) {
  if (index == 0) {
    KTStatLog("Warning:set idx failed!");
    return;
  }
  // Numbering goes on from here: after setCurrentIndex(41) the next index is 42.
  eventIndex = index;
}

std::uint64_t KTStatHelper::nextIndex() {
  // Wraps 10000 below the largest signed value, so that readers that keep the index signed
  // never see it overflow.
  constexpr std::uint64_t kWrapAt = 9223372036854765808ull;
  std::uint64_t current = eventIndex.load();
  std::uint64_t next = 0;
  // A failed exchange reloads `current`, and `next` is worked out again. If two threads both read
  // 7, one stores 8 and the other retries from 8 and gets 9, so no index is given out twice.
  do {
    next = current >= kWrapAt ? 1 : current + 1;
  } while (!eventIndex.compare_exchange_weak(current, next));
  return next;
}

std::string KTStatHelper::getJson(const ns::Value& object) {
  if (!ns::JSON::isValidJSONObject(object)) {
    KTStatLog("error json format");
    return {};
  }
  return ns::JSON::write(object).value_or("");
}

void KTStatHelper::setUserStore(UserStore store) {
  // The lock getUser holds, so a store cannot be swapped between its load and its save.
  dispatch::MutexLock lock(userMutex_);
  userStore_ = std::move(store);
  // The record comes afresh from the new store.
  user_ = nullptr;
}

std::shared_ptr<KTStatUser> KTStatHelper::getUser() {
  dispatch::MutexLock lock(userMutex_);
  if (!user_) {
    // A null result is not remembered: the next call asks the store again. Both hooks run with
    // userMutex_ held, so neither may wait for a thread that is inside getUser or setUserStore.
    if (userStore_.loadUser) user_ = userStore_.loadUser();
    if (!user_) return nullptr;
  }
  const auto now = static_cast<std::uint32_t>(ns::Date::now().timeIntervalSince1970());
  const std::int32_t before = user_->userType();
  const std::string version = env_.app_version().value_or("");
  const std::int32_t after = KTStatUserTypeAt(before, user_->tagTime(), user_->appVer(), now, version);
  // Must follow the comparison above, which needs the version the record had before.
  user_->setAppVer(version);
  if (after != before) {
    user_->setUserType(after);
    // Moving tagTime with the type makes the change happen once: a type 0 record from yesterday
    // becomes 1, tagged today, and a second call today finds nothing to change or save.
    user_->setTagTime(now);
    if (userStore_.storeUser) userStore_.storeUser(*user_);
  }
  return user_;
}

std::string KTStatHelper::fetchSSIDInfo() const {
  return getJson(ns::Value::dictionary({{"ss", ns::Value(profileText("wifiSSID").value_or("Not Found"))},
                                        {"bs", ns::Value(profileText("wifiBSSID").value_or("Not Found"))}}));
}

std::string KTStatHelper::getNetworkType() const {
  auto v4 = KTStatGCNetworkReachability::reachabilityForInternetConnection();
  auto v6 = KTStatGCNetworkReachability::reachabilityForIPv6InternetConnection();
  // Wi-Fi over either address family wins; the cellular test below looks at IPv4 only.
  if ((v4 && v4->isReachableViaWiFi()) || (v6 && v6->isReachableViaWiFi())) return "WIFI";
  if (!v4 || !v4->isReachableViaWWAN()) return {};
  // The radio technology can be asked for from iOS 7.0 on, so older systems get the general name.
  if (below(ui::Device::currentDevice()->systemVersion(), "7.0")) return "CellNetwork";
  const std::string radio = profileText("radioAccessTechnology").value_or("");
  static const std::pair<const char*, const char*> kinds[] = {
      {"CTRadioAccessTechnologyLTE", "4G"},          {"CTRadioAccessTechnologyeHRPD", "4G"},
      {"CTRadioAccessTechnologyCDMAEVDORev0", "3G"}, {"CTRadioAccessTechnologyCDMAEVDORevA", "3G"},
      {"CTRadioAccessTechnologyCDMAEVDORevB", "3G"}, {"CTRadioAccessTechnologyWCDMA", "3G"},
      {"CTRadioAccessTechnologyHSDPA", "3G"},        {"CTRadioAccessTechnologyHSUPA", "3G"},
      {"CTRadioAccessTechnologyCDMA1x", "2G"},       {"CTRadioAccessTechnologyGPRS", "2G"},
      {"CTRadioAccessTechnologyEdge", "2G"},
  };
  for (const auto& [name, kind] : kinds) {
    if (radio == name) return kind;
  }
  // A radio name outside the table gives "", the same answer as no connection at all.
  return {};
}

// Reads the vendor keychain item, whereas getMid reads "pushDeviceToken" from the pasteboard: the
// two are separate values despite their names.
std::optional<std::string> KTStatHelper::getPushDeviceToken() const {
  const ns::Value item = vendorItem();
  const std::string* token = item[kPushTokenEntry].getString();
  if (!token) return std::nullopt;
  return *token;
}

bool KTStatHelper::checkSTATEnable() const {
  // Read once, so that the logged state and the returned one agree even if another thread changes
  // the flag in between.
  const bool enabled = enableFlag_;
  if (!enabled && KTStatConfig::getInstance().debugEnable()) {
    KTStatLog("STAT is not enabled , because of the online config");
  }
  return enabled;
}

std::string KTStatHelper::getMid() const {
  auto mid = KTStatPasteboard::get("pushDeviceToken");
  // "0" stands for no mid, whether it is absent or empty.
  return mid && !mid->empty() ? *mid : "0";
}

void KTStatHelper::saveMid(const std::string& mid) { KTStatPasteboard::set("pushDeviceToken", mid); }

// Names both the pasteboard and the keychain item, so values saved under one result are not found
// under another. An identifier without a dot is used whole.
std::string KTStatPasteboard::getCompanyDomain() {
  const std::string identifier = ns::Bundle::mainBundle()->bundleIdentifier().value_or("");
  const std::size_t dot = identifier.rfind('.');
  return dot == std::string::npos ? identifier : identifier.substr(0, dot);
}

void KTStatPasteboard::set(const std::string& type, const std::string& value) {
  auto board = ui::Pasteboard::pasteboardWithName(getCompanyDomain(), true);
  if (!board) return;
  board->setPersistent(true);
  if (!board->setData(ns::Data(value), type)) KTStatLog("Pasteboard %@ could not keep %@", getCompanyDomain(), type);
}

std::optional<std::string> KTStatPasteboard::get(const std::string& type) {
  // Passes false for creation, unlike set, so that looking a value up does not leave an empty
  // pasteboard behind.
  auto board = ui::Pasteboard::pasteboardWithName(getCompanyDomain(), false);
  if (!board) return std::nullopt;
  // Its values are identifiers of a few dozen characters.
  constexpr std::uint64_t kValueMaxLength = 4096;
  auto data = board->dataForPasteboardType(type, kValueMaxLength);
  if (!data) return std::nullopt;
  return std::string(data->view());
}
