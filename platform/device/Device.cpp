#include "device/Device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "device/ApplicationLaunch.h"
#include "device/ApplicationLock.h"
#include "device/FileLock.h"
#include "device/SharedFile.h"
#include "dispatch/Mutex.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/Locale.h"
#include "ns/Loggable.h"
#include "ns/PathUtils.h"
#include "ns/TimeZone.h"
#include "ns/UUID.h"
#include "ns/UserDefaults.h"

#ifndef APP_SOURCE_DIR
#define APP_SOURCE_DIR "."
#endif

namespace device {

namespace {

using ns::path::appendingPathComponent;

// The globals are never destroyed: worker threads outlive statics.
dispatch::Mutex& currentMutex() {
  static dispatch::Mutex m;
  return m;
}

std::shared_ptr<Device>& currentDevice() REQUIRES(currentMutex()) {
  static auto* device = new std::shared_ptr<Device>;
  return *device;
}

// In-process URL receivers, keyed by device root and bundle id.
struct Receiver {
  pid_t pid;  // a forked child inherits the list but not the receivers' run loops
  uint64_t token;
  std::string root;
  std::string bundleIdentifier;
  Device::URLHandler handler;
};

dispatch::Mutex& receiversMutex() {
  static dispatch::Mutex m;
  return m;
}

std::vector<Receiver>& receivers() REQUIRES(receiversMutex()) {
  static auto* list = new std::vector<Receiver>;
  return *list;
}

std::atomic<uint64_t> nextToken{1};
std::atomic<uint64_t> inboxCounter{0};

// Keeps a damaged shared file beside its replacement, so that nothing is lost.
void keepDamaged(const std::string& path) {
  std::string damaged = path + ".damaged";
  ::unlink(damaged.c_str());
  ::rename(path.c_str(), damaged.c_str());
}

// The file's bytes before it is rewritten; nullopt when there are none to keep. One that is
// there but cannot be read (no regular file, too large, unreadable) is kept as damaged
// rather than replaced unseen.
std::optional<ns::Data> readForRewrite(const std::string& path) {
  ns::Error error;
  auto data = readSharedFile(path, &error, kRegistryFileMaxLength);
  if (!data && error.code() != ns::FileReadNoSuchFileError) keepDamaged(path);
  return data;
}

ns::Error unavailable(const std::string& path) {
  return ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileLockingError,
                                    path + " is locked by another process; unavailable");
}

ns::Error invalidArgument(const std::string& what) {
  return ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileWriteInvalidFileNameError, what);
}

// A bundle id must stay one path component inside the device.
bool isSafeName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Device::Device(std::string rootPath) : root_(ns::path::standardizingPath(rootPath)) {}

std::string Device::defaultRootPath() {
  const char* env = std::getenv("DEVICE_ROOT");
  if (env && *env) return ns::path::standardizingPath(env);
  return ns::path::standardizingPath(std::string(APP_SOURCE_DIR) + "/var/device");
}

std::shared_ptr<Device> Device::open(const std::string& rootPath, ns::Error* error) {
  auto device = std::make_shared<Device>(rootPath);
  if (device->root_.size() > kMaxRootLength) {
    ns::setError(error, invalidArgument(device->root_ + ": the path is too long for the device's databases (" +
                                        std::to_string(device->root_.size()) + " bytes; at most " +
                                        std::to_string(kMaxRootLength) + ")"));
    return nullptr;
  }
  // The device's folders are private, also when an earlier version made them with the
  // desktop modes: the root holds the keychain beside them. A root that is a link is where
  // the person put it and is left as it is.
  for (const std::string& dir :
       {device->root_, device->appsPath(), device->pasteboardsPath(), appendingPathComponent(device->root_, "inbox")}) {
    if (!ns::createPrivateDirectory(dir, error)) return nullptr;
  }
  return device;
}

std::shared_ptr<Device> Device::current() {
  dispatch::MutexLock lock(currentMutex());
  if (!currentDevice()) {
    ns::Error error;
    currentDevice() = open(defaultRootPath(), &error);
    if (!currentDevice()) {
      throw ns::Exception(ns::InternalInconsistencyException,
                          "cannot open the device at " + defaultRootPath() + ": " + error.localizedDescription());
    }
  }
  return currentDevice();
}

void Device::setCurrent(std::shared_ptr<Device> device) {
  dispatch::MutexLock lock(currentMutex());
  currentDevice() = std::move(device);
}

std::string Device::appsPath() const { return appendingPathComponent(root_, "apps"); }
std::string Device::pasteboardsPath() const { return appendingPathComponent(root_, "pasteboards"); }
std::string Device::keychainPath() const { return appendingPathComponent(root_, "keychain.db"); }
std::string Device::appsRegistryPath() const { return appendingPathComponent(root_, "apps.json"); }
std::string Device::profilePath() const { return appendingPathComponent(root_, "profile.json"); }
std::string Device::inboxPath(const std::string& bundleIdentifier) const {
  return appendingPathComponent(appendingPathComponent(root_, "inbox"), bundleIdentifier);
}

std::string Device::containerPath(const std::string& bundleIdentifier) const {
  return appendingPathComponent(appsPath(), bundleIdentifier);
}

bool Device::createContainer(const std::string& bundleIdentifier, ns::Error* error) const {
  if (!isSafeName(bundleIdentifier)) {
    ns::setError(error, invalidArgument("invalid bundle identifier \"" + bundleIdentifier + "\""));
    return false;
  }
  std::string container = containerPath(bundleIdentifier);
  // Made private at each install (each launch), also when an earlier version made them with
  // the desktop modes: what lies below them is the application's alone.
  for (const char* sub : {"", "Documents", "Library", "Library/Caches", "Library/Preferences", "tmp"}) {
    if (!ns::createPrivateDirectory(appendingPathComponent(container, sub), error)) return false;
  }
  return true;
}

// Readers of profile.json and apps.json take no lock: writers replace them whole, so a
// reader sees one version or the other, and another process that keeps the lock cannot stop
// a reader.
ns::Value Device::readProfileOverrides(ns::Error* error) const {
  ns::Error readError;
  auto data = readSharedFile(profilePath(), &readError, kRegistryFileMaxLength);
  if (!data) {
    bool missing = readError.code() == ns::FileReadNoSuchFileError;
    if (!missing) ns::setError(error, readError);
    return ns::Value::dictionary();
  }
  ns::Error jsonError;
  auto value = ns::JSON::read(*data, 0, &jsonError);
  if (!value || !value->isDictionary()) {
    ns::setError(error,
                 ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileReadCorruptFileError,
                                            "profile.json is damaged: " + (value ? std::string("not an object")
                                                                                 : jsonError.localizedDescription())));
    return ns::Value::dictionary();
  }
  return *value;
}

Profile Device::profile() const { return *sharedProfile(); }

std::shared_ptr<const Profile> Device::sharedProfile() const {
  const FileStamp stamp = stampOf(profilePath());
  {
    dispatch::MutexLock lock(mutex_);
    if (cachedProfile_ && stamp.settled && cachedProfile_->first == stamp) return cachedProfile_->second;
  }
  ns::Error error;
  ns::Value overrides = readProfileOverrides(&error);
  auto profile = std::make_shared<const Profile>(Profile::fromFacts(overrides));
  dispatch::MutexLock lock(mutex_);
  if (error && !reportedProfile_) {
    reportedProfile_ = true;
    std::fprintf(stderr, "device: %s; using the default facts\n", error.localizedDescription().c_str());
  }
  cachedProfile_ = std::make_pair(stamp, profile);
  return profile;
}

bool Device::setProfileFact(const std::string& key, const ns::Value& value, ns::Error* error) {
  FileLock lock(profilePath() + ".lock", FileLock::Mode::Exclusive);
  if (!lock.locked()) {
    ns::setError(error, unavailable(profilePath()));
    return false;
  }
  ns::Value overrides = ns::Value::dictionary();
  if (auto data = readForRewrite(profilePath())) {
    auto parsed = ns::JSON::read(*data);
    if (parsed && parsed->isDictionary()) {
      overrides = *parsed;
    } else {
      keepDamaged(profilePath());
    }
  }
  if (value.isNull()) {
    overrides.remove(key);
  } else {
    overrides.set(key, value);
  }
  auto bytes = ns::JSON::writeData(overrides, ns::JSON::PrettyPrinted, error);
  if (!bytes) return false;
  return ns::writeFileAtomically(profilePath(), *bytes, error);
}

std::string Device::identifierForVendor() {
  std::string existing = profile().identifierForVendor;
  if (!existing.empty()) return existing;
  // Made under the profile's lock so that two processes agree on one identifier. A lock that
  // another process keeps is given up on: the identifier is made all the same.
  FileLock lock(profilePath() + ".lock", FileLock::Mode::Exclusive);
  ns::Value overrides = ns::Value::dictionary();
  if (auto data = readForRewrite(profilePath())) {
    auto parsed = ns::JSON::read(*data);
    if (parsed && parsed->isDictionary()) {
      overrides = *parsed;
      if (const std::string* id = overrides["identifierForVendor"].getString(); id && !id->empty()) return *id;
    } else {
      keepDamaged(profilePath());
    }
  }
  std::string id = ns::UUID().UUIDString();
  overrides.set("identifierForVendor", ns::Value(id));
  if (auto bytes = ns::JSON::writeData(overrides, ns::JSON::PrettyPrinted)) {
    if (!ns::writeFileAtomically(profilePath(), *bytes)) {
      std::fprintf(stderr, "device: cannot keep the vendor identifier in %s\n", profilePath().c_str());
    }
  }
  return id;
}

Device::FileStamp Device::stampOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long age =
      (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000LL + (now.tv_nsec - st.st_ctim.tv_nsec);
  return FileStamp{true,
                   static_cast<unsigned long long>(st.st_ino),
                   static_cast<unsigned long long>(st.st_size),
                   static_cast<long long>(st.st_mtim.tv_sec),
                   static_cast<long long>(st.st_mtim.tv_nsec),
                   static_cast<long long>(st.st_ctim.tv_sec),
                   static_cast<long long>(st.st_ctim.tv_nsec),
                   age > 100'000'000LL};
}

std::vector<InstalledApplication> Device::installedApplications(ns::Error* error) const {
  // Asked at every canOpenURL on the main thread: read and parsed again only once changed.
  const FileStamp stamp = stampOf(appsRegistryPath());
  std::shared_ptr<const Applications> apps;
  {
    dispatch::MutexLock lock(mutex_);
    if (cachedApps_ && stamp.settled && cachedApps_->first == stamp) apps = cachedApps_->second;
  }
  if (!apps) {
    auto read = std::make_shared<Applications>();
    ns::Error readError;
    if (auto data = readSharedFile(appsRegistryPath(), &readError, kRegistryFileMaxLength)) {
      if (auto parsed = parseInstalledApplications(*data, &read->error)) read->list = std::move(*parsed);
    } else if (readError.code() != ns::FileReadNoSuchFileError) {
      read->error = readError;
    }
    apps = read;
    dispatch::MutexLock lock(mutex_);
    cachedApps_ = std::make_pair(stamp, apps);
  }
  if (apps->error) ns::setError(error, apps->error);
  return apps->list;
}

std::optional<InstalledApplication> Device::installedApplication(const std::string& bundleIdentifier) const {
  for (auto& app : installedApplications()) {
    if (app.bundleIdentifier == bundleIdentifier) return app;
  }
  return std::nullopt;
}

std::optional<InstalledApplication> Device::applicationForURLScheme(const std::string& scheme) const {
  if (scheme.empty()) return std::nullopt;
  for (auto& app : installedApplications()) {
    if (app.handlesScheme(scheme)) return app;
  }
  return std::nullopt;
}

bool Device::installApplication(const InstalledApplication& application, ns::Error* error) {
  if (!createContainer(application.bundleIdentifier, error)) return false;
  FileLock lock(appsRegistryPath() + ".lock", FileLock::Mode::Exclusive);
  if (!lock.locked()) {
    ns::setError(error, unavailable(appsRegistryPath()));
    return false;
  }
  std::vector<InstalledApplication> apps;
  if (auto data = readForRewrite(appsRegistryPath())) {
    auto parsed = parseInstalledApplications(*data);
    if (parsed) {
      apps = std::move(*parsed);
    } else {
      keepDamaged(appsRegistryPath());
    }
  }
  auto same = std::find_if(apps.begin(), apps.end(), [&](const InstalledApplication& a) {
    return a.bundleIdentifier == application.bundleIdentifier;
  });
  if (same != apps.end()) {
    // Installed as it is already: nothing to write, so a full or read-only device still runs it.
    if (*same == application) return true;
    *same = application;
  } else {
    apps.push_back(application);
  }
  return ns::writeFileAtomically(appsRegistryPath(), serializeInstalledApplications(apps), error);
}

bool Device::uninstallApplication(const std::string& bundleIdentifier, ns::Error* error) {
  FileLock lock(appsRegistryPath() + ".lock", FileLock::Mode::Exclusive);
  if (!lock.locked()) {
    ns::setError(error, unavailable(appsRegistryPath()));
    return false;
  }
  ns::Error readError;
  auto data = readSharedFile(appsRegistryPath(), &readError, kRegistryFileMaxLength);
  if (!data) {
    ns::setError(error, readError);
    return false;
  }
  auto apps = parseInstalledApplications(*data, error);
  if (!apps) return false;
  auto end = std::remove_if(apps->begin(), apps->end(),
                            [&](const InstalledApplication& a) { return a.bundleIdentifier == bundleIdentifier; });
  if (end == apps->end()) {
    ns::setError(error, ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileNoSuchFileError,
                                                   bundleIdentifier + " is not installed"));
    return false;
  }
  apps->erase(end, apps->end());
  return ns::writeFileAtomically(appsRegistryPath(), serializeInstalledApplications(*apps), error);
}

uint64_t Device::registerURLHandler(const std::string& bundleIdentifier, URLHandler handler) {
  uint64_t token = nextToken++;
  dispatch::MutexLock lock(receiversMutex());
  auto& list = receivers();
  list.erase(
      std::remove_if(list.begin(), list.end(),
                     [&](const Receiver& r) { return r.root == root_ && r.bundleIdentifier == bundleIdentifier; }),
      list.end());
  list.push_back(Receiver{::getpid(), token, root_, bundleIdentifier, std::move(handler)});
  return token;
}

void Device::unregisterURLHandler(uint64_t token) {
  dispatch::MutexLock lock(receiversMutex());
  auto& list = receivers();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Receiver& r) { return r.token == token; }), list.end());
}

bool Device::deliverURL(const std::string& bundleIdentifier, const std::string& url,
                        const std::string& sourceApplication) {
  URLHandler handler;
  {
    dispatch::MutexLock lock(receiversMutex());
    pid_t self = ::getpid();
    for (const auto& r : receivers()) {
      if (r.pid == self && r.root == root_ && r.bundleIdentifier == bundleIdentifier) handler = r.handler;
    }
  }
  if (handler) {
    handler(url, sourceApplication);
    return true;
  }
  if (!isSafeName(bundleIdentifier)) return false;
  auto inbox = SharedDirectory::open(inboxPath(bundleIdentifier), true);
  if (!inbox) return false;
  auto now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  char name[96];
  std::snprintf(name, sizeof name, "%020lld-%d-%llu.json", static_cast<long long>(now), static_cast<int>(::getpid()),
                static_cast<unsigned long long>(inboxCounter++));
  ns::Value entry(ns::Dictionary{{"url", ns::Value(url)}, {"sourceApplication", ns::Value(sourceApplication)}});
  auto bytes = ns::JSON::writeData(entry);
  // One the receiver would drop unread is not written.
  return bytes && bytes->length() <= kInboxEntryMaxLength && inbox->write(name, *bytes, true);
}

bool Device::isApplicationRunning(const std::string& bundleIdentifier) const {
  {
    dispatch::MutexLock lock(receiversMutex());
    const pid_t self = ::getpid();
    for (const auto& r : receivers()) {
      if (r.pid == self && r.root == root_ && r.bundleIdentifier == bundleIdentifier) return true;
    }
  }
  return isStartedByThisProcess(*this, bundleIdentifier) ||
         ApplicationLock::holder(*this, bundleIdentifier).has_value();
}

void Device::setInboxListingBoundsForTesting(std::size_t listedNames, std::size_t stuckNames) {
  dispatch::MutexLock guard(inboxMutex_);
  inboxListedNames_ = listedNames;
  inboxStuckNames_ = stuckNames;
}

std::vector<std::pair<std::string, std::string>> Device::takeInbox(const std::string& bundleIdentifier, bool* more) {
  std::vector<std::pair<std::string, std::string>> urls;
  if (more) *more = false;
  if (!isSafeName(bundleIdentifier)) return urls;
  // Another process may keep the lock or leave anything in the inbox: what cannot be taken
  // now waits for the next take, and an entry that is no readable message is dropped.
  FileLock lock(inboxPath(bundleIdentifier) + ".lock", FileLock::Mode::Exclusive);
  if (!lock.locked()) return urls;
  auto inbox = SharedDirectory::open(inboxPath(bundleIdentifier), false);
  if (!inbox) return urls;
  InboxCursor cursor;
  std::size_t listedNames, stuckNames;
  {
    dispatch::MutexLock guard(inboxMutex_);
    cursor = std::move(inboxCursors_[bundleIdentifier]);
    listedNames = inboxListedNames_;
    stuckNames = inboxStuckNames_;
  }
  // A round that found nothing more to do and a folder unchanged since: nothing to look at,
  // however often another process wakes the receiver.
  const FileStamp folder = stampOf(inbox->path());
  const bool idle = cursor.quiet && folder.settled && *cursor.quiet == folder;
  if (!idle) cursor.quiet.reset();
  bool listed = false;  // this take has listed (or gone on listing)
  std::size_t examined = 0;
  std::uint64_t bytes = 0;
  // Takes the entry away; false when it stays where it is.
  const auto takeAway = [&](const std::string& name) {
    if (inbox->remove(name)) return true;
    if (inbox->moveAside(name, cursor.aside)) {
      ++cursor.setAside;
      return true;
    }
    // An aside folder that cannot be written (another process made it so) gives way to a
    // new one, made once and kept even when this entry cannot be moved at all.
    if (::faccessat(inbox->descriptor(), cursor.aside.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
      return false;
    }
    cursor.aside = std::string(kInboxAsideFolder) + "-" + ns::UUID().UUIDString();
    if (!inbox->moveAside(name, cursor.aside)) return false;
    ++cursor.setAside;
    return true;
  };
  const auto remember = [&](const std::string& name) {
    if (cursor.stuck.size() >= stuckNames || !cursor.stuck.insert(name).second) return false;
    cursor.stuckSeen.insert(name);
    return true;
  };
  while (!idle && urls.size() < kInboxTakeEntries && bytes < kInboxTakeBytes && examined < kInboxTakeExamined) {
    if (cursor.listed.empty()) {
      // A round's last listing looked at whole ends the round: the next begins at a take.
      if (listed || (cursor.inRound && !cursor.listing && !cursor.after)) break;
      listed = cursor.inRound = true;
      const bool fresh = !cursor.listing;
      if (fresh) {
        // A round begins at the folder's first entry; what it finds remembered and still
        // there stays remembered.
        if (!cursor.after) cursor.stuckSeen.clear();
        cursor.listing = std::make_unique<SortedListing>(listedNames, cursor.after);
        cursor.listingStamp = folder;
      }
      // Temporary files of writes in progress start with a dot, as the aside folders do.
      const auto keep = [&](std::string_view name) {
        if (name[0] == '.') return false;
        auto it = cursor.stuck.find(name);
        if (it == cursor.stuck.end()) return true;
        cursor.stuckSeen.insert(*it);
        return false;
      };
      if (!cursor.listing->readMore(*inbox, kInboxListingStep, keep)) break;
      bool truncated = false;
      std::optional<SortedListing::Position> last;
      auto names = cursor.listing->take(&truncated, &last);
      cursor.listing.reset();
      cursor.listingWhole = fresh;
      cursor.after = truncated ? std::move(last) : std::nullopt;
      cursor.listed.assign(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
      if (cursor.listed.empty()) break;
    }
    const std::string name = std::move(cursor.listed.front());
    cursor.listed.pop_front();
    ++examined;
    ns::Error error;
    auto data = inbox->read(name, &error, kInboxEntryMaxLength, false);
    if (!data && error.code() == ns::FileReadNoSuchFileError) continue;  // taken meanwhile by another process
    if (data) bytes += data->length();
    auto entry = data ? ns::JSON::read(*data) : std::nullopt;
    const std::string* url = entry ? (*entry)["url"].getString() : nullptr;
    if (url) {
      // Handed out only once it is gone from the inbox (or remembered), never at every take.
      if (takeAway(name) || remember(name)) {
        urls.emplace_back(*url, (*entry)["sourceApplication"].stringOr(""));
      } else {
        ++cursor.heldBack;
      }
      continue;
    }
    // Counted once: a name remembered is not listed again, one held back is said once.
    if (takeAway(name) || remember(name)) {
      if (cursor.firstDropped.empty()) cursor.firstDropped = name;
      ++cursor.dropped;
    } else {
      ++cursor.heldBack;
    }
  }
  const bool roundEnded = cursor.inRound && !cursor.listing && cursor.listed.empty() && !cursor.after;
  if (roundEnded) {
    cursor.inRound = false;
    // Said once a round, and entries held back once until a round holds none back.
    const bool sayHeldBack = cursor.heldBack > 0 && !cursor.saidHeldBack;
    if (cursor.dropped > 0 || sayHeldBack) {
      std::string line = "device: " + inbox->path() + ": " + std::to_string(cursor.dropped) +
                         " entries that are no readable message dropped";
      if (cursor.dropped > 0) line += " (the first: " + cursor.firstDropped + ")";
      if (cursor.setAside > 0) {
        line += "; " + std::to_string(cursor.setAside) + " that could not be removed moved into " +
                appendingPathComponent(inbox->path(), cursor.aside);
      }
      if (sayHeldBack) {
        line += "; " + std::to_string(cursor.heldBack) +
                " could not be taken away and stay (said once; later entries are still taken)";
      }
      ns::logLine(ns::loggableText(line));
    }
    cursor.saidHeldBack = cursor.heldBack > 0 && (cursor.saidHeldBack || sayHeldBack);
    cursor.dropped = cursor.setAside = cursor.heldBack = 0;
    cursor.firstDropped.clear();
    cursor.stuck.swap(cursor.stuckSeen);
    cursor.stuckSeen.clear();
    // The folder unchanged since the round's last listing began: every entry there has been
    // looked at, and until it changes a take has nothing to do.
    // (A change within the clock's tick of the stamp would not show: only a folder that has
    // settled by the clock counts as unchanged.)
    const FileStamp now = stampOf(inbox->path());
    FileStamp began = cursor.listingStamp;
    began.settled = true;
    if (now.settled && now == began) cursor.quiet = now;
  }
  // Another turn while the round goes on (each take gets past names the last one looked at),
  // or when the folder changed since its last listing began in an earlier take (what came
  // meanwhile may not be in it); a listing begun and ended in this take saw every entry there.
  if (more) *more = !idle && (!roundEnded || (!cursor.quiet && !cursor.listingWhole));
  {
    dispatch::MutexLock guard(inboxMutex_);
    inboxCursors_[bundleIdentifier] = std::move(cursor);
  }
  return urls;
}

namespace {

// Shared, not copied: the locale and time zone readers take one fact each of it.
std::shared_ptr<const Profile> currentProfile() {
  try {
    return Device::current()->sharedProfile();
  } catch (const ns::Exception&) {
    return std::make_shared<const Profile>(Profile::fromFacts(ns::Value()));
  }
}

}  // namespace

bool becomeApplication(const std::shared_ptr<Device>& device, const std::string& bundleIdentifier, ns::Error* error) {
  if (!device->createContainer(bundleIdentifier, error)) return false;
  Device::setCurrent(device);
  ns::UserDefaults::resetStandardUserDefaults();
  ns::setHomeDirectory(device->containerPath(bundleIdentifier));
  Profile profile = device->profile();
  ns::Bundle::setPreferredLanguages(profile.languages);
  ns::Array languages;
  for (const auto& l : profile.languages) languages.emplace_back(l);
  ns::UserDefaults::setGlobalDefaults(
      ns::Dictionary{{"AppleLanguages", ns::Value(std::move(languages))}, {"AppleLocale", ns::Value(profile.locale)}});
  // The time zone and locale follow the current device's profile at every reading; with no
  // device to read, the platform's defaults apply.
  ns::TimeZone::setSystemTimeZoneSource([] { return currentProfile()->timeZone; });
  ns::Locale::setSource({[] { return currentProfile()->locale; }, [] { return currentProfile()->languages; }});
  return true;
}

}  // namespace device
