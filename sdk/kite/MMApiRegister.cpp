/*
 * Publishes this application's record in a registry shared through a named pasteboard, and starts
 * statistics along the way. registerApp reads the whole registry, rebuilds the entry under its own
 * app id from the bundle, and writes everything back, so other applications' entries travel
 * through unchanged. Only the first launch time is carried over from the old entry. The shared
 * instance exists for the background observer, whose notifications it passes on to STATKT.
 */
#include "kite/MMApiRegister.h"

#include <cstdio>

#include "dispatch/MainThreadChecker.h"
#include "kite/KiteApiUtil.h"
#include "kite/STATKT.h"
#include "ns/Bundle.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/NotificationCenter.h"
#include "ns/StringUtils.h"
#include "ui/Application.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kMMApiRegisterType = "content";

std::string seconds(const ns::Date& date) {
  // The cast drops the fraction: 1700000000.9 becomes "1700000000".
  return std::to_string(static_cast<std::uint32_t>(date.timeIntervalSince1970()));
}

bool contains2x(const std::string& name) { return name.find("@2x") != std::string::npos; }

}  // namespace

std::shared_ptr<MMApiRegister> MMApiRegister::shareInstance() {
  // The pointer is never deleted, so the instance outlives static destruction. It must be owned by
  // a shared_ptr because startSTAT calls weak_from_this.
  static const auto* instance = new std::shared_ptr<MMApiRegister>(std::make_shared<MMApiRegister>());
  return *instance;
}

bool MMApiRegister::registerApp(const std::string& appid, std::uint64_t flag) {
  // Since the entry is rebuilt from nothing, registering without a description also drops one
  // stored earlier.
  return registerApp(appid, std::nullopt, flag);
}

bool MMApiRegister::registerApp(const std::string& appid, const std::optional<std::string>& appdesc,
                                std::uint64_t flag) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  shareInstance()->startSTAT(appid);
  auto pasteboard = ui::Pasteboard::pasteboardWithName(getRegisterPasteboardName(), true);
  if (!pasteboard) return false;
  pasteboard->setPersistent(true);
  ns::Dictionary registry = getRegisterDictionary(*pasteboard).value_or(ns::Dictionary());
  // This points into registry, so the new entry must be built before registry.set replaces the old
  // one. An entry that is no dictionary is passed on as null, like a missing one.
  const ns::Value* previous = registry.find(appid);
  ns::Dictionary entry = buildAppDictionary(appid, previous ? previous->getDictionary() : nullptr);
  if (appdesc) {
    // Counted in UTF-16 units, not bytes: an emoji outside the basic plane takes 2, so 512 of them
    // just fit. A description outside the range is left out, but the registration goes on.
    const std::size_t length = ns::utf16Length(*appdesc);
    if (length >= 1 && length <= 1024) entry.set("appDescriptionSDK", *appdesc);
  }
  // Property-list integers are signed here; a flag with its top bit set is stored as a negative
  // number with the same bits.
  entry.set("appSupportContentFlag", ns::Value(static_cast<std::int64_t>(flag)));
  registry.set(appid, ns::Value(std::move(entry)));
  auto bytes = KiteApiUtil::dataFromPropertyList(ns::Value(std::move(registry)));
  return bytes && pasteboard->setData(*bytes, kMMApiRegisterType);
}

std::string MMApiRegister::getRegisterPasteboardName() { return "kite_register"; }

std::optional<ns::Dictionary> MMApiRegister::getRegisterDictionary(const ui::Pasteboard& pasteboard) {
  auto list =
      KiteApiUtil::propertyListFromData(pasteboard.dataForPasteboardType(kMMApiRegisterType, MMApiRegisterMaxLength));
  if (!list || !list->isDictionary()) return std::nullopt;
  return *list->getDictionary();
}

std::optional<std::string> MMApiRegister::getIconString() {
  auto bundle = ns::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  const ns::Value& info = bundle->infoDictionary();
  const bool twice = KiteApiUtil::is2xScreen();
  std::string name;
  // When the array exists, CFBundleIconFile is never consulted, even if the array holds no
  // strings; the default names apply instead.
  if (const ns::Array* files = info["CFBundleIconFiles"].getArray()) {
    std::vector<std::string> names;
    for (const ns::Value& file : *files) {
      if (const std::string* text = file.getString()) names.push_back(*text);
    }
    if (names.empty()) {
      name = twice ? "Icon@2x.png" : "Icon.png";
    } else {
      name = names.back();
      for (const std::string& candidate : names) {
        if (contains2x(candidate) == twice) {
          name = candidate;
          break;
        }
      }
    }
  } else if (const std::string* file = info["CFBundleIconFile"].getString()) {
    name = *file;
  } else {
    name = twice ? "Icon@2x.png" : "Icon.png";
  }
  return bundle->bundlePath() + "/" + name;
}

ns::Dictionary MMApiRegister::buildAppDictionary(const std::string& appid, const ns::Dictionary* oldAppDictionary) {
  ns::Dictionary entry;
  auto& files = ns::FileManager::defaultManager();
  std::optional<ns::Data> icon;
  if (auto path = getIconString()) icon = files.contentsAtPath(*path);
  // getIconString does not check that its file exists, so a failed read falls back to the plain
  // icon. If that fails too, the entry simply has no "appIcon".
  if (!icon) {
    if (auto bundle = ns::Bundle::mainBundle()) icon = files.contentsAtPath(bundle->bundlePath() + "/Icon.png");
  }
  if (icon) entry.set("appIcon", ns::Value(std::move(*icon)));

  ns::Value info;
  if (auto bundle = ns::Bundle::mainBundle()) info = bundle->infoDictionary();
  if (const std::string* identifier = info["CFBundleIdentifier"].getString()) entry.set("appIdentifier", *identifier);
  const std::string* display = info["CFBundleDisplayName"].getString();
  // An empty display name counts as missing, so CFBundleName is tried next.
  if (display && !display->empty()) {
    entry.set("appName", *display);
  } else if (const std::string* name = info["CFBundleName"].getString()) {
    entry.set("appName", *name);
  }

  const std::string now = seconds(ns::Date::now());
  // The earlier value is copied as it is, which keeps the first launch time stable over later
  // registrations; without one, both times are equal.
  const ns::Value* first = oldAppDictionary ? oldAppDictionary->find("firstLaunchTime") : nullptr;
  entry.set("firstLaunchTime", first ? *first : ns::Value(now));
  entry.set("laststLaunchTime", now);
  entry.set("appID", appid);
  return entry;
}

void MMApiRegister::startSTAT(const std::string& appid) {
  STATKT::startWithAppkey(appid);
  // Once: observing again at every registration would deliver each move that many times.
  if (observing_) return;
  observing_ = true;
  // The observer holds the instance weakly, so it does not extend its life, and a notification
  // after its end does nothing.
  std::weak_ptr<MMApiRegister> self = weak_from_this();
  ns::NotificationCenter::defaultCenter().addObserver(
      self,
      [self](const ns::Notification& notification) {
        if (auto instance = self.lock()) instance->DidEnterBackground(notification);
      },
      ns::NotificationName(ui::ApplicationDidEnterBackgroundNotification));
}

void MMApiRegister::DidEnterBackground(const ns::Notification&) { STATKT::onBackground(); }
