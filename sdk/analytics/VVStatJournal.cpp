/*
 * Keeps a process's analytics state in a file that outlives a crash. One locked, append-only
 * journal of checksummed entries starts with the process, its images and its session; records,
 * page views and changes are appended under the mutex, and restart swaps in a new generation with
 * only what is still unsaved. The crash path takes no mutex and works through a descriptor and a
 * path held in globals, which open must have set. A later process finds abandoned journals with
 * leftovers and decodes their bytes with read.
 */
#include "analytics/VVStatJournal.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"

// Invariant: while the shared journal is open, crashFd is a descriptor of the file at
// crashPath, except between restart()'s rename and its dup3, which writeCrash waits out;
// crashFd's number never changes, so the crash handler needs no lock to find it.

namespace {

// read refuses bytes that do not begin with these eight.
constexpr char kMagic[8] = {'V', 'V', 'S', 'J', 'R', 'N', 'L', '1'};
constexpr const char* kSuffix = ".journal";
// The head is type and payload length, four bytes each; the tail is a checksum over head and
// payload.
constexpr std::size_t kEntryHead = 8;
constexpr std::size_t kEntryTail = 4;
// Anything larger is not an entry we wrote.
constexpr std::uint32_t kMaxPayload = 16 * 1024 * 1024;

// Stays -1 until open succeeds, which makes writeCrash return at once.
std::atomic<int> crashFd{-1};
// A plain array, so the crash handler can read it without a lock or an allocation. Empty until
// open succeeds.
char crashPath[4096];
// Once set, a restart that has not yet checked it leaves the file alone, and removeAtExit keeps
// it.
std::atomic<bool> crashing{false};

// Passing an earlier result as the starting hash continues it, so head and payload are hashed as
// one run without being joined in memory.
std::uint32_t fnv1a(const std::uint8_t* bytes, std::size_t length, std::uint32_t hash = 2166136261u) noexcept {
  for (std::size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

void putU32(std::uint8_t* at, std::uint32_t value) noexcept {
  // Lowest byte first whatever the host's byte order, and with no alignment needed: 0x01020304 is
  // stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void putU64(std::uint8_t* at, std::uint64_t value) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t getU32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Starts at the highest byte, the last one stored, to undo putU32.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

std::uint64_t getU64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

// Appends head, payload and tail: a payload of 5 bytes takes 8 + 5 + 4 = 17. writeCrash builds the
// same layout by hand, so a change here must be made there and in read too.
void appendEntry(ns::MutableData& out, VVStatJournal::Entry type, const std::uint8_t* payload, std::size_t length) {
  std::uint8_t head[kEntryHead];
  putU32(head, type);
  putU32(head + 4, static_cast<std::uint32_t>(length));
  std::uint8_t tail[kEntryTail];
  // The head is covered as well, so a damaged type or length also fails the check.
  putU32(tail, fnv1a(payload, length, fnv1a(head, sizeof head)));
  out.append(head, sizeof head);
  out.append(payload, length);
  out.append(tail, sizeof tail);
}

bool writeAll(int fd, const std::uint8_t* bytes, std::size_t length) noexcept {
  while (length > 0) {
    // write may take only part of the bytes, so the loop goes on from where it stopped. A failure
    // midway leaves a partial entry at the end of the file, which read reports as damage.
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<ns::Data> plist(const ns::Value& value) {
  return ns::PropertyList::write(value, ns::PropertyList::BinaryFormat_v1_0);
}

ns::Value sessionValue(const VVStatJournalSession& session) {
  return ns::Value::dictionary(
      {{"id", session.id}, {"launch", session.launchTime}, {"open", session.open}, {"version", session.appVersion}});
}

ns::Value imagesValue(const std::vector<VVStatJournalImage>& images) {
  ns::Array array;
  array.reserve(images.size());
  for (const auto& image : images)
    array.emplace_back(ns::Value::dictionary({{"name", image.name}, {"base", image.base}, {"end", image.end}}));
  return ns::Value(std::move(array));
}

// How many times libraries were loaded and unloaded so far.
std::uint64_t imagesStamp() {
  std::uint64_t stamp = 0;
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t size, void* data) -> int {
        // The callback gets the size of the structure the C library filled in. If it ends before
        // these counters they are not read, and the stamp stays 0.
        if (size >= offsetof(struct dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
          *static_cast<std::uint64_t*>(data) = info->dlpi_adds + info->dlpi_subs;
        // A nonzero return ends the walk: the counters are global, so the first object is enough.
        // Since both only grow, one load plus one unload still moves the sum by 2.
        return 1;
      },
      &stamp);
  return stamp;
}

// Writes a generation beside the path, locks it and renames it into place: its descriptor,
// or -1 with the old file left as it was.
int replaceFile(const std::string& path, const ns::MutableData& bytes) {
  // In the same directory, hence on the same file system, where rename replaces the old file in
  // one step.
  const std::string temporary = path + ".tmp";
  // O_APPEND sends each write to the current end, whichever thread or handler makes it. O_CLOEXEC
  // keeps a program started by exec from inheriting the descriptor, and with it the lock.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Locked and filled before the rename, so the final name never shows an unlocked or half-written
  // generation.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !writeAll(fd, bytes.bytes(), bytes.length()) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return -1;
  }
  return fd;
}

void removeAtExit() {
  // A process that ends in order leaves nothing to recover: what it had not saved by now it
  // has chosen to drop.
  if (crashPath[0] && !crashing.load()) ::unlink(crashPath);
}

}  // namespace

VVStatJournal& VVStatJournal::shared() {
  static auto* journal = new VVStatJournal;
  return *journal;
}

std::string VVStatJournal::newToken() const {
  // The random 64 bits keep names apart when the system hands out the same process id again.
  std::random_device random;
  const std::uint64_t value = (static_cast<std::uint64_t>(random()) << 32) | random();
  return ns::format("%d-%016llx", static_cast<int>(::getpid()), static_cast<unsigned long long>(value));
}

bool VVStatJournal::open(const std::string& directory, const ns::Dictionary& mainImage,
                         const VVStatJournalSession& session) {
  dispatch::MutexLock lock(mutex_);
  // A second call while open succeeds and ignores its arguments. After a failure open_ is still
  // false, so a new call starts over with a new token.
  if (open_) return true;
  directory_ = directory;
  fileId_ = newToken();
  generation_ = 1;
  path_ = ns::path::appendingPathComponent(directory, fileId_ + kSuffix);
  process_ = mainImage;
  process_.set("pid", static_cast<std::int64_t>(::getpid()));
  images_ = currentImages();
  imagesStamp_ = imagesStamp();
  session_ = session;
  // The path and its terminating zero must fit, so 4095 characters is the longest accepted.
  if (path_.size() >= sizeof crashPath) return false;
  const int fd = replaceFile(path_, generationLocked());
  if (fd < 0) return false;
  // The path goes in before the descriptor is published: a handler that sees a valid descriptor
  // also finds the path complete.
  std::memcpy(crashPath, path_.c_str(), path_.size() + 1);
  crashFd.store(fd);
  open_ = true;
  // Exit handlers run on exit or a return from main, not when a signal kills the process, so a
  // crash leaves the journal behind.
  std::atexit(&removeAtExit);
  return true;
}

bool VVStatJournal::isOpen() const {
  dispatch::MutexLock lock(mutex_);
  return open_;
}

std::string VVStatJournal::token() const {
  dispatch::MutexLock lock(mutex_);
  if (!open_) return {};
  // The number after the slash rises with each successful restart, so a token names one
  // generation, not just one file.
  return ns::format("%@/%llu", fileId_, static_cast<unsigned long long>(generation_));
}

std::string VVStatJournal::path() const {
  dispatch::MutexLock lock(mutex_);
  return path_;
}

ns::MutableData VVStatJournal::generationLocked() {
  ns::MutableData bytes;
  bytes.append(kMagic, sizeof kMagic);
  // The token goes into a copy, since it differs in each generation while process_ stays the same.
  ns::Dictionary process = process_;
  process.set("token", ns::format("%@/%llu", fileId_, static_cast<unsigned long long>(generation_)));
  // These entries open each generation, so it can be read without the one it replaces. A value
  // that cannot be serialized is left out.
  const std::pair<Entry, ns::Value> entries[] = {
      {Process, ns::Value(std::move(process))}, {Images, imagesValue(images_)}, {Session, sessionValue(session_)}};
  for (const auto& [type, value] : entries)
    if (auto payload = plist(value)) appendEntry(bytes, type, payload->bytes(), payload->length());
  return bytes;
}

// The caller holds mutex_, which keeps restart from changing the file during the write.
bool VVStatJournal::appendLocked(Entry type, const ns::Data& payload) {
  if (!open_) return false;
  ns::MutableData bytes;
  appendEntry(bytes, type, payload.bytes(), payload.length());
  // One write: entries of other threads and of the crash handler never interleave with it.
  return writeAll(crashFd.load(), bytes.bytes(), bytes.length());
}

void VVStatJournal::recordSession(const VVStatJournalSession& session) {
  // Takes mutex_ itself, so it runs before the lock below. Images loaded since the last check are
  // thus in the journal ahead of the session.
  refreshImages();
  dispatch::MutexLock lock(mutex_);
  // Kept for restart, which writes the latest session into the next generation.
  session_ = session;
  if (auto payload = plist(sessionValue(session))) appendLocked(Session, *payload);
}

void VVStatJournal::recordAccepted(const std::shared_ptr<VVANBaseEvent>& record) {
  if (!record || !isOpen()) return;
  // Archiving happens before the lock, so other threads are not held up by it. The journal's state
  // may change meanwhile, which is why appendLocked tests open_ again.
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(record));
  if (!archive) return;
  dispatch::MutexLock lock(mutex_);
  appendLocked(Record, *archive);
}

void VVStatJournal::recordPageView(const ns::Value& pageView) {
  if (!isOpen()) return;
  // read accepts only an array of a string and a number; another shape is written here but
  // reported as damage there.
  auto payload = plist(pageView);
  if (!payload) return;
  dispatch::MutexLock lock(mutex_);
  appendLocked(PageView, *payload);
}

// Starts a generation that holds only the given records and page views, which drops entries no
// longer needed. Everything is serialized before the lock, and an item that cannot be serialized
// is skipped.
void VVStatJournal::restart(const std::vector<std::shared_ptr<VVANBaseEvent>>& unsaved, const ns::Array& pageViews) {
  std::vector<ns::Data> records;
  records.reserve(unsaved.size());
  for (const auto& record : unsaved)
    if (auto archive = ns::KeyedArchiver::archivedData(ns::Value(record))) records.push_back(std::move(*archive));
  std::vector<ns::Data> pages;
  for (const auto& page : pageViews)
    if (auto payload = plist(page)) pages.push_back(std::move(*payload));

  dispatch::MutexLock lock(mutex_);
  // A crash being written goes to the file as it is.
  if (!open_ || crashing.load()) return;
  // Raised first because generationLocked writes it into the token; a failed replacement takes it
  // back, so token() keeps matching the file on disk.
  ++generation_;
  ns::MutableData bytes = generationLocked();
  for (const auto& record : records) appendEntry(bytes, Record, record.bytes(), record.length());
  // Page views must follow the session entry: read clears those it has collected when it meets a
  // closed session.
  for (const auto& page : pages) appendEntry(bytes, PageView, page.bytes(), page.length());
  // The lock belongs to the open file, not to the descriptor number, so it survives the dup3 and
  // close below. The same dup3 closes the old generation.
  const int fd = replaceFile(path_, bytes);
  if (fd < 0) {
    // The old generation stays; its records may come back once more after a crash.
    --generation_;
    return;
  }
  // The crash handler's descriptor now names the new file (same number, new file).
  ::dup3(fd, crashFd.load(), O_CLOEXEC);
  ::close(fd);
}

void VVStatJournal::refreshImages() {
  // Read before the images: a library loaded in between makes the list newer than its stamp, so
  // the next call writes it again instead of missing it.
  const std::uint64_t stamp = imagesStamp();
  dispatch::MutexLock lock(mutex_);
  if (!open_ || stamp == imagesStamp_) return;
  imagesStamp_ = stamp;
  images_ = currentImages();
  if (auto payload = plist(imagesValue(images_))) appendLocked(Images, *payload);
}

void VVStatJournal::writeCrash(int signal, const char* reason, std::size_t reasonLength, const std::uintptr_t* frames,
                               std::size_t frameCount) noexcept {
  // Sized for the largest entry, so the handler needs neither the heap nor much stack. Being
  // static, it serves one call at a time.
  static std::uint8_t buffer[kEntryHead + 4 + 8 + 4 + 4 + kMaxReason + 4 + 8 * kMaxFrames + kEntryTail];
  const int fd = crashFd.load();
  if (fd < 0) return;
  // Stops later restarts; one already past its check can still replace the file, which the loop at
  // the end deals with.
  crashing.store(true);
  // Both limits keep the entry within the buffer and are the ones readCrash enforces.
  reasonLength = std::min(reasonLength, kMaxReason);
  frameCount = std::min(frameCount, kMaxFrames);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  // The payload starts behind space left for the head, with signal, seconds, nanoseconds and
  // reason length in 20 bytes. Reason, frame count and frames follow: 3 characters and 2 frames
  // make 20 + 3 + 4 + 16 = 43 bytes, or 55 with head and tail.
  std::uint8_t* at = buffer + kEntryHead;
  putU32(at, static_cast<std::uint32_t>(signal));
  putU64(at + 4, static_cast<std::uint64_t>(now.tv_sec));
  putU32(at + 12, static_cast<std::uint32_t>(now.tv_nsec));
  putU32(at + 16, static_cast<std::uint32_t>(reasonLength));
  at += 20;
  if (reasonLength) std::memcpy(at, reason, reasonLength);
  at += reasonLength;
  putU32(at, static_cast<std::uint32_t>(frameCount));
  at += 4;
  for (std::size_t i = 0; i < frameCount; ++i, at += 8) putU64(at, frames[i]);
  const std::size_t payload = static_cast<std::size_t>(at - (buffer + kEntryHead));
  // The head comes last because the payload length is known only now, and the checksum after it
  // because it covers the head.
  putU32(buffer, Crash);
  putU32(buffer + 4, static_cast<std::uint32_t>(payload));
  putU32(at, fnv1a(buffer + kEntryHead, payload, fnv1a(buffer, kEntryHead)));
  const std::size_t total = kEntryHead + payload + kEntryTail;

  // A new generation may replace the file while this writes: then write again once the
  // descriptor names the new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before {};
    if (::fstat(fd, &before) != 0) return;
    writeAll(fd, buffer, total);
    struct stat current {};
    // If the path still names the file just written, the entry is where a later process will look.
    // A different inode means that a rename came in between and the entry went into the replaced
    // file.
    if (::stat(crashPath, &current) != 0 || (current.st_ino == before.st_ino && current.st_dev == before.st_dev))
      return;
    // Up to 2000 waits of a millisecond, about two seconds, for restart's dup3 to point the
    // descriptor at the new file.
    for (int wait = 0; wait < 2000; ++wait) {
      struct stat held {};
      if (::fstat(fd, &held) == 0 && held.st_ino == current.st_ino) break;
      const timespec millisecond{0, 1000000};
      ::nanosleep(&millisecond, nullptr);
    }
  }
}

std::vector<std::string> VVStatJournal::leftovers(const std::string& directory) {
  std::vector<std::pair<std::int64_t, std::string>> found;
  const std::string own = shared().path();
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return {};
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string path = ns::path::appendingPathComponent(directory, name);
    // A new generation that never replaced its journal: litter once nobody holds it.
    if (name.ends_with(std::string(kSuffix) + ".tmp") && path != own + ".tmp") {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The lock is granted only if no living process holds the file, so a generation still being
      // written is not removed once its writer has locked it.
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
      if (fd >= 0) ::close(fd);
      continue;
    }
    // The length test skips a file named just ".journal", which has no token in front.
    if (name.size() <= std::strlen(kSuffix) || !name.ends_with(kSuffix)) continue;
    if (path == own) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // A living process holds its journal locked.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat info {};
    ::fstat(fd, &info);
    ::close(fd);
    if (free)
      found.emplace_back(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, path);
  }
  ::closedir(dir);
  // Oldest last write first; equal times fall back to the order of the paths.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [time, path] : found) paths.push_back(std::move(path));
  return paths;
}

namespace {

std::optional<VVStatJournalSession> readSession(const ns::Value& value) {
  const ns::Dictionary* dict = value.getDictionary();
  if (!dict) return std::nullopt;
  const ns::Value& id = (*dict)["id"];
  const ns::Value& launch = (*dict)["launch"];
  const ns::Value& open = (*dict)["open"];
  const ns::Value& version = (*dict)["version"];
  // One field of the wrong type refuses the whole entry, so read keeps the session it had before.
  if (!id.isString() || !launch.isNumber() || !open.isBool() || !version.isString()) return std::nullopt;
  return VVStatJournalSession{*id.getString(), launch.doubleValue(), open.boolValue(), *version.getString()};
}

std::optional<std::vector<VVStatJournalImage>> readImages(const ns::Value& value) {
  const ns::Array* array = value.getArray();
  if (!array) return std::nullopt;
  std::vector<VVStatJournalImage> images;
  for (const auto& item : *array) {
    const ns::Dictionary* dict = item.getDictionary();
    if (!dict) return std::nullopt;
    const ns::Value& name = (*dict)["name"];
    const ns::Value& base = (*dict)["base"];
    const ns::Value& end = (*dict)["end"];
    // One bad image refuses the whole list, since a partial one would replace the complete list
    // read earlier.
    if (!name.isString() || !base.isNumber() || !end.isNumber()) return std::nullopt;
    images.push_back({*name.getString(), base.unsignedValue(), end.unsignedValue()});
  }
  return images;
}

std::optional<VVStatJournalCrash> readCrash(const std::uint8_t* at, std::size_t length) {
  // 20 bytes of fixed fields plus the frame count, the size with no reason and no frames.
  if (length < 24) return std::nullopt;
  VVStatJournalCrash crash;
  crash.signal = static_cast<std::int32_t>(getU32(at));
  const std::uint64_t seconds = getU64(at + 4);
  const std::uint32_t nanoseconds = getU32(at + 12);
  // Values outside these ranges are refused; the seconds allowed are small enough for a double to
  // hold exactly.
  if (nanoseconds >= 1000000000u || seconds > (1ull << 40)) return std::nullopt;
  crash.time = static_cast<double>(seconds) + nanoseconds / 1e9;
  const std::uint32_t reasonLength = getU32(at + 16);
  // Must come before the reason and the frame count are read, as it proves that both lie inside
  // the payload.
  if (reasonLength > VVStatJournal::kMaxReason || 20 + std::size_t{reasonLength} + 4 > length) return std::nullopt;
  crash.reason.assign(reinterpret_cast<const char*>(at + 20), reasonLength);
  const std::uint8_t* frames = at + 20 + reasonLength;
  const std::uint32_t count = getU32(frames);
  // The frames must fill the rest exactly: with 43 bytes and a reason of 3, 16 remain, so only a
  // count of 2 is accepted.
  if (count > VVStatJournal::kMaxFrames || std::size_t{count} * 8 != length - (20 + reasonLength + 4))
    return std::nullopt;
  frames += 4;
  for (std::uint32_t i = 0; i < count; ++i) crash.frames.push_back(getU64(frames + 8 * i));
  return crash;
}

}  // namespace

// Damage to the framing ends the reading, because the start of the next entry is then unknown. An
// intact entry that cannot be understood is only noted. What was collected before is returned in
// both cases.
VVStatJournalContents VVStatJournal::read(const ns::Data& bytes) {
  VVStatJournalContents contents;
  const std::uint8_t* at = bytes.bytes();
  std::size_t left = bytes.length();
  if (left < sizeof kMagic || std::memcmp(at, kMagic, sizeof kMagic) != 0) {
    contents.damage.push_back("not a journal");
    return contents;
  }
  at += sizeof kMagic;
  left -= sizeof kMagic;
  const auto& allowed = VVANBaseEvent::archivedClassNames();
  for (std::size_t index = 0; left > 0; ++index) {
    // Also keeps the subtraction in the next length test from wrapping below zero.
    if (left < kEntryHead + kEntryTail) {
      contents.damage.push_back(ns::format("entry %lu is cut short", static_cast<unsigned long>(index)));
      break;
    }
    const std::uint32_t type = getU32(at);
    const std::uint32_t length = getU32(at + 4);
    // With 40 bytes left, a payload may take at most 28. The test must precede the checksum, which
    // reads as far as this length says.
    if (length > kMaxPayload || length > left - kEntryHead - kEntryTail) {
      contents.damage.push_back(ns::format("entry %lu is cut short", static_cast<unsigned long>(index)));
      break;
    }
    const std::uint8_t* payload = at + kEntryHead;
    if (getU32(payload + length) != fnv1a(payload, length, fnv1a(at, kEntryHead))) {
      contents.damage.push_back(ns::format("entry %lu fails its check", static_cast<unsigned long>(index)));
      break;
    }
    // Moves on before decoding, so an entry that is not understood does not hold up those behind
    // it.
    at += kEntryHead + length + kEntryTail;
    left -= kEntryHead + length + kEntryTail;

    const ns::Data data(payload, length);
    bool understood = false;
    if (type == Crash) {
      if (auto crash = readCrash(payload, length)) {
        // The first crash is kept, as writeCrash may put the same one into a file more than once.
        if (!contents.crash) contents.crash = std::move(crash);
        understood = true;
      }
    } else if (type == Record) {
      ns::Error error;
      auto root = ns::KeyedUnarchiver::unarchivedObject(data, allowed, &error);
      if (root) {
        if (auto record = root->getObject<VVANBaseEvent>()) {
          contents.records.push_back(std::move(record));
          understood = true;
        }
      }
    } else {
      const auto value = ns::PropertyList::read(data);
      if (value && type == Process && value->isDictionary()) {
        contents.process = *value->getDictionary();
        contents.token = contents.process["token"].stringValue();
        // Removed so that the dictionary holds just what open was given plus the process id.
        contents.process.remove("token");
        understood = true;
      } else if (value && type == Images) {
        if (auto images = readImages(*value)) {
          // Each images entry is a full list, so the last valid one replaces those before it.
          contents.images = std::move(*images);
          understood = true;
        }
      } else if (value && type == Session) {
        if (auto session = readSession(*value)) {
          // Page views after a session ended belong to the next one.
          if (!session->open) contents.pageViews.clear();
          contents.session = std::move(session);
          understood = true;
        }
      } else if (value && type == PageView) {
        const ns::Array* pair = value->getArray();
        if (pair && pair->size() == 2 && (*pair)[0].isString() && (*pair)[1].isNumber()) {
          contents.pageViews.push_back(*value);
          understood = true;
        }
      }
    }
    if (!understood)
      contents.damage.push_back(
          ns::format("entry %lu (type %u) is not understood", static_cast<unsigned long>(index), type));
  }
  return contents;
}

// Lists each loaded object with its base, where its ELF header is mapped, and the end of its
// highest segment.
std::vector<VVStatJournalImage> VVStatJournal::currentImages() {
  std::vector<VVStatJournalImage> images;
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& found = *static_cast<std::vector<VVStatJournalImage>*>(data);
        VVStatJournalImage image;
        bool haveHeader = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          // Segment addresses are relative to the load address: 0x7000 plus 0x1000 starts at
          // 0x8000, and a size of 0x500 ends at 0x8500.
          const std::uint64_t start = info->dlpi_addr + segment.p_vaddr;
          // File offset 0 is where the ELF header lies, so this segment's start serves as the
          // base.
          if (segment.p_offset == 0 && !haveHeader) {
            image.base = start;
            haveHeader = true;
          }
          image.end = std::max<std::uint64_t>(image.end, start + segment.p_memsz);
        }
        // Without a mapped header there is no base to record; returning 0 skips this object and
        // continues the walk.
        if (!haveHeader) return 0;
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        // The main program comes first and may have an empty name, so its path is read from /proc.
        // Later unnamed objects stay unnamed.
        if (name.empty() && found.empty()) {
          char executable[4096];
          const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
          // readlink writes no terminating zero, so the returned length sets the end of the name.
          if (length > 0) name.assign(executable, static_cast<std::size_t>(length));
        }
        image.name = ns::path::lastPathComponent(name);
        found.push_back(std::move(image));
        return 0;
      },
      &images);
  return images;
}
