/*
 * Serves settings from memory and reconciles them with a property-list file that other objects and
 * processes may also write. Setters change values_ and note the key in dirty_; synchronizeLocked
 * later replays just those keys over a fresh read of the file, so a change that skips dirty_ would
 * not reach the disk. Each object's mutex_ covers that state, while two process-wide mutexes cover
 * the standard instance and the global values. Locks nest in one order: standardMutex, then
 * mutex_, then the file lock. globalMutex is taken here with none of the others held.
 */
#include "ns/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dispatch/Mutex.h"
#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"

namespace ns {

namespace {

// Never destroyed: worker threads (an upload storing its counters) outlive statics at exit.
dispatch::Mutex& standardMutex() {
  static auto* m = new dispatch::Mutex;
  return *m;
}

std::shared_ptr<UserDefaults>& standardInstance() REQUIRES(standardMutex()) {
  static auto* instance = new std::shared_ptr<UserDefaults>;
  return *instance;
}

dispatch::Mutex& globalMutex() {
  static auto* m = new dispatch::Mutex;
  return *m;
}

Dictionary& globalValues() REQUIRES(globalMutex()) {
  static auto* values = new Dictionary;
  return *values;
}

// Leaf types reach the default case and qualify. Containers qualify when each nested element does,
// so an empty array passes and an array of 1 and null fails.
bool isPropertyList(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
    case Value::Type::Object:
      return false;
    case Value::Type::Array:
      for (const auto& e : *v.getArray()) {
        if (!isPropertyList(e)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [k, e] : *v.getDictionary()) {
        if (!isPropertyList(e)) return false;
      }
      return true;
    default:
      return true;
  }
}

// flock on "<path>.lock"; released on destruction.
class PreferencesLock {
public:
  // The lock sits on a companion file because a write renames a new file over path: a flock on the
  // replaced file would not stop a process that opens the new one. O_CLOEXEC keeps a program
  // started by exec from inheriting the descriptor and prolonging the lock.
  explicit PreferencesLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // The call blocks until the current holder lets go; a signal can cut the wait short with
    // EINTR, and then it starts again.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~PreferencesLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return fd_ >= 0; }
  // A copy would close the same descriptor a second time and end the lock while the other object
  // still relied on it.
  PreferencesLock(const PreferencesLock&) = delete;
  PreferencesLock& operator=(const PreferencesLock&) = delete;

private:
  int fd_ = -1;
};

// Damaged: the bytes are no property list of values, and a write may replace them.
// Unreadable: the file could not be read at all (permission, I/O error); its values may be
// fine, so it is neither replaced nor moved.
enum class ReadResult { Missing, Read, Damaged, Unreadable };

// Assigns out for Read alone, so callers must check the result before using it. Missing leaves
// error untouched, as a first run without a file is normal.
ReadResult readValues(const std::string& path, Dictionary& out, Error* error) {
  Error readError;
  auto data = readFile(path, &readError);
  if (!data) {
    if (readError.code() == FileReadNoSuchFileError) return ReadResult::Missing;
    setError(error, readError);
    return ReadResult::Unreadable;
  }
  auto value = PropertyList::read(*data, PropertyList::Immutable, nullptr, error);
  if (!value || !value->isDictionary()) {
    // A list that parses but has, say, an array at its root is no failure to PropertyList::read,
    // so the error is made here.
    if (value) {
      setError(error, Error::withDescription(CocoaErrorDomain, PropertyListReadCorruptError,
                                             "the preferences are not a dictionary"));
    }
    return ReadResult::Damaged;
  }
  out = *value->getDictionary();
  return ReadResult::Read;
}

// A crash between writing the new file and renaming it over the old one leaves
// ".<name>.tmp-XXXXXX" behind (writeFileAtomically); writers make theirs only under the
// preferences lock, so with the lock held every such file is an orphan.
void removeLeftoverTemporaryFiles(const std::string& path) {
  const std::string dir = path::deletingLastPathComponent(path);
  // For "Preferences/app.plist" the prefix is ".app.plist.tmp-", which matches neither the
  // preferences file nor its ".lock" companion.
  const std::string prefix = "." + path::lastPathComponent(path) + ".tmp-";
  const auto names = FileManager::defaultManager().contentsOfDirectoryAtPath(dir, nullptr);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.rfind(prefix, 0) == 0) ::unlink(path::appendingPathComponent(dir, name).c_str());
  }
}

}  // namespace

// The mutex is held across creation, so threads racing on the first call get the same object.
std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
  dispatch::MutexLock lock(standardMutex());
  if (!standardInstance()) {
    std::string id = "app";
    if (auto bundle = Bundle::mainBundle()) id = bundle->bundleIdentifier().value_or("app");
    std::string prefs = searchPathForDirectory(SearchPathDirectory::Preferences);
    // Without the folder the first synchronize fails with the error that says why.
    (void)FileManager::defaultManager().createDirectoryAtPath(prefs, true);
    standardInstance() = std::make_shared<UserDefaults>(path::appendingPathComponent(prefs, id + ".plist"));
  }
  return standardInstance();
}

void UserDefaults::resetStandardUserDefaults() {
  std::shared_ptr<UserDefaults> old;
  {
    dispatch::MutexLock lock(standardMutex());
    // Swapping under the lock and synchronising after it keeps file work from blocking callers of
    // standardUserDefaults. Holders of the old pointer can go on using that object.
    old.swap(standardInstance());
  }
  // A failed write keeps the changes; the destructor tries once more and reports it.
  if (old) (void)old->synchronize();
}

void UserDefaults::setGlobalDefaults(const Dictionary& values) {
  dispatch::MutexLock lock(globalMutex());
  // Replaces the whole set, unlike registerDefaults, which adds to what is there.
  globalValues() = values;
}

UserDefaults::UserDefaults(std::string path) : path_(std::move(path)) {
  // No other thread can know the object yet; the lock meets the REQUIRES(mutex_) contract of
  // loadLocked.
  dispatch::MutexLock lock(mutex_);
  loadLocked();
}

UserDefaults::~UserDefaults() {
  dispatch::MutexLock lock(mutex_);
  Error error;
  if (!dirty_.empty() && !synchronizeLocked(&error))
    std::fprintf(stderr, "user defaults: changes to %s are lost: %s\n", path_.c_str(),
                 error.localizedDescription().c_str());
}

void UserDefaults::loadLocked() {
  {
    // The lock is needed for the cleanup, since without it a temporary file could belong to a
    // writer still at work. The read below goes without it because writers rename a finished file
    // into place.
    PreferencesLock fileLock(path_);
    if (fileLock.held()) removeLeftoverTemporaryFiles(path_);
  }
  Error error;
  Dictionary loaded;
  const ReadResult state = readValues(path_, loaded, &error);
  if (state == ReadResult::Damaged || state == ReadResult::Unreadable) {
    reportReadFailureLocked(error);
    return;
  }
  // A missing file also ends up here, with loaded still empty.
  values_ = std::move(loaded);
}

void UserDefaults::reportReadFailureLocked(const Error& error) {
  // The flag is not reset, so one object reports a read failure once in its lifetime, however many
  // synchronisations repeat it.
  if (reportedDamage_) return;
  reportedDamage_ = true;
  std::fprintf(stderr, "user defaults: cannot read %s: %s\n", path_.c_str(), error.localizedDescription().c_str());
}

// mutex_ is released before globalMutex is taken and then locked again, so the two never nest. The
// three steps are therefore no single snapshot: a value set between them may be missed by this
// call.
Value UserDefaults::objectForKey(const std::string& key) const {
  {
    dispatch::MutexLock lock(mutex_);
    if (const Value* v = values_.find(key)) return *v;
  }
  {
    dispatch::MutexLock lock(globalMutex());
    if (const Value* v = globalValues().find(key)) return *v;
  }
  dispatch::MutexLock lock(mutex_);
  if (const Value* v = registered_.find(key)) return *v;
  return Value();
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  // Checked before anything is locked or changed, so a throw leaves the settings as they were. A
  // null at the top level passes because it means removal.
  if (!value.isNull() && !isPropertyList(value)) {
    throw Exception(InvalidArgumentException,
                    "Attempt to insert non-property list object " + value.description() + " for key " + key);
  }
  dispatch::MutexLock lock(mutex_);
  if (value.isNull()) {
    values_.remove(key);
  } else {
    values_.set(key, value);
  }
  // Removals are recorded too: a dirty key absent from values_ is what tells synchronizeLocked to
  // delete it from the file.
  dirty_.insert(key);
}

void UserDefaults::removeObjectForKey(const std::string& key) { setObject(Value(), key); }

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (v.isString()) return *v.getString();
  if (v.isNumber()) return v.stringValue();
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Array* a = v.getArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Dictionary* d = v.getDictionary()) return *d;
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
  Value v = objectForKey(key);
  if (const Data* d = v.getData()) return *d;
  return std::nullopt;
}

std::optional<std::vector<std::string>> UserDefaults::stringArrayForKey(const std::string& key) const {
  auto array = arrayForKey(key);
  if (!array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *array) {
    // One element that is not a string rejects the whole array; an empty array gives an empty
    // vector, not nullopt.
    if (!e.isString()) return std::nullopt;
    out.push_back(*e.getString());
  }
  return out;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const { return objectForKey(key).integerValue(); }
double UserDefaults::doubleForKey(const std::string& key) const { return objectForKey(key).doubleValue(); }
bool UserDefaults::boolForKey(const std::string& key) const { return objectForKey(key).boolValue(); }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  dispatch::MutexLock lock(mutex_);
  // Later registrations override earlier ones key by key. Nothing enters dirty_, which is why
  // these values stay out of the file.
  for (const auto& [k, v] : defaults) registered_.set(k, v);
}

// Layers run from lowest to highest priority, each overwriting the last: a key registered as 1,
// global as 2 and set as 3 comes out as 3.
Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary out;
  {
    dispatch::MutexLock lock(mutex_);
    out = registered_;
  }
  {
    dispatch::MutexLock lock(globalMutex());
    for (const auto& [k, v] : globalValues()) out.set(k, v);
  }
  dispatch::MutexLock lock(mutex_);
  for (const auto& [k, v] : values_) out.set(k, v);
  return out;
}

bool UserDefaults::synchronize(Error* error) {
  dispatch::MutexLock lock(mutex_);
  return synchronizeLocked(error);
}

bool UserDefaults::synchronizeLocked(Error* error) {
  // Held until return, so no other holder of this lock can write between the read below and the
  // replacement of the file.
  PreferencesLock fileLock(path_);
  Dictionary disk;
  Error readError;
  ReadResult state = readValues(path_, disk, &readError);
  if (state == ReadResult::Damaged || state == ReadResult::Unreadable) reportReadFailureLocked(readError);
  if (state == ReadResult::Unreadable) {
    // Writing now would replace values that could not be read with only the keys changed
    // here; the changes wait for a synchronisation that can read the file.
    setError(error, readError);
    return false;
  }
  if (dirty_.empty()) {
    // Nothing to write: take in what others wrote, leave a damaged file alone.
    if (state == ReadResult::Read) values_ = std::move(disk);
    return true;
  }
  // A missing or damaged file counts as empty, so the new file then holds the dirty keys alone.
  Dictionary merged = state == ReadResult::Read ? std::move(disk) : Dictionary();
  for (const auto& key : dirty_) {
    // With a=1, b=2 loaded, a set to 5 here and b changed to 3 on disk by another process, dirty_
    // holds a alone and the result is a=5, b=3.
    if (const Value* v = values_.find(key)) {
      merged.set(key, *v);
    } else {
      merged.remove(key);
    }
  }
  // Serialising comes before the damaged file is moved, so a failure here leaves the disk
  // untouched and dirty_ intact.
  auto bytes = PropertyList::write(Value(merged), PropertyList::BinaryFormat_v1_0, 0, error);
  if (!bytes) return false;
  if (state == ReadResult::Damaged) {
    std::string damaged = path_ + ".damaged";
    ::unlink(damaged.c_str());
    ::rename(path_.c_str(), damaged.c_str());
  }
  // A local error is needed because the caller's pointer may be null, yet the reason is still
  // wanted for the report.
  Error writeError;
  if (!writeFileAtomically(path_, *bytes, &writeError)) {
    // Said once for each reason (a full disk), not at every retry.
    const std::string reason = plainReason(writeError);
    if (reason != reportedWriteFailure_) {
      reportedWriteFailure_ = reason;
      std::fprintf(stderr, "user defaults: cannot write %s: %s\n", path_.c_str(), reason.c_str());
    }
    setError(error, writeError);
    return false;
  }
  // After a success, the same reason counts as news if it comes back.
  reportedWriteFailure_.clear();
  // Memory takes the merged result only once it is on disk, which also brings in keys written by
  // others.
  values_ = std::move(merged);
  dirty_.clear();
  return true;
}

}  // namespace ns
