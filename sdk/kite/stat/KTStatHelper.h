#pragma once

// What the statistics part reports about the device and the application (the environment,
// filled once when the helper is made, and the user record), the statistics on/off flag,
// the event index, and the codecs of the report path: RC4, gzip and gunzip, MD5, JSON.
//
// Thread-safety: any thread. getUser's update is serialised; the first getUser loads the
// record through the store's hook and must not run on the store's queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "kite/stat/KTStatEnv.h"
#include "kite/stat/KTStatUser.h"
#include "ns/Data.h"
#include "ns/Value.h"

inline constexpr const char* KTStatSDKVersion = "1.4.12";

class KTStatHelper {
public:
  // How the user record is loaded (the store makes the row of a new user) and saved.
  struct UserStore {
    std::function<std::shared_ptr<KTStatUser>()> loadUser;
    std::function<void(const KTStatUser&)> storeUser;
  };

  static KTStatHelper& getInstance();

  // Enciphers or deciphers the bytes in place with the report key.
  static void ChiperRC4(ns::Data& bytes);
  // 0 and a gzip stream in `out`, or -1 (empty input).
  static int GZip(const ns::Data& bytes, ns::Data* out);
  // 0 and the inflated bytes in `out`, or -1 (empty, truncated or corrupt input, or more
  // than maxInflatedSize bytes).
  static int GUnzip(const ns::Data& bytes, ns::Data* out);
  static constexpr std::size_t maxInflatedSize = 64u << 20;
  // "0A:1B:..." of the device's "en0", or the text of the failure.
  static std::string getMacAddress();
  // 32 lower-case hex digits; nullopt for an empty text.
  static std::optional<std::string> md5encrypt(const std::string& text);
  static bool isWiFiAvailable();
  static bool isJB();
  // "statsharedudid" of the vendor-domain keychain item.
  static std::optional<std::string> getSharedUDID();
  // Keeps the item's other entries (the push token) and sets "statsharedudid".
  static void saveSharedUDID(const std::string& udid);
  static std::uint64_t currentIndex();
  // 0 is refused (logged) and leaves the index as it was.
  static void setCurrentIndex(std::uint64_t index);
  // Advances the index by one in one atomic step and returns the new value; near the top of
  // the signed range it starts again at 1.
  static std::uint64_t nextIndex();
  // Compact JSON; "" (logged as "error json format") for what is not a JSON object.
  static std::string getJson(const ns::Value& object);

  KTStatEnv& getEnv() { return env_; }
  // The user record, its type brought up to date; null when the store gives none.
  std::shared_ptr<KTStatUser> getUser();
  // The next getUser loads the record through it.
  void setUserStore(UserStore store);
  // {"ss": network name, "bs": BSSID}, each "Not Found" when missing.
  std::string fetchSSIDInfo() const;
  // "WIFI", "2G", "3G", "4G", "CellNetwork" or "".
  std::string getNetworkType() const;
  std::optional<std::string> getPushDeviceToken() const;
  bool checkSTATEnable() const;
  std::string getMid() const;
  void saveMid(const std::string& mid);
  bool STATEnableFlag() const { return enableFlag_; }
  void setSTATEnableFlag(bool v) { enableFlag_ = v; }

private:
  KTStatHelper();

  KTStatEnv env_;
  std::atomic<bool> enableFlag_{false};
  dispatch::Mutex userMutex_;
  UserStore userStore_ GUARDED_BY(userMutex_);
  std::shared_ptr<KTStatUser> user_ GUARDED_BY(userMutex_);
};

// The user type at `now` for a record of `userType` last changed at `tagTime` and seen with
// `recordVersion`: 1 on a later day (year and day of the year in local time), plus 2 when
// the application's version differs.
std::int32_t KTStatUserTypeAt(std::int32_t userType, std::uint32_t tagTime, const std::string& recordVersion,
                              std::uint32_t now, const std::string& appVersion);

// Keeps small values on the application vendor's named persistent pasteboard.
class KTStatPasteboard {
public:
  // The bundle identifier without its last component ("com.example.app" -> "com.example").
  static std::string getCompanyDomain();
  static void set(const std::string& type, const std::string& value);
  static std::optional<std::string> get(const std::string& type);
};
