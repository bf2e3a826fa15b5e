#include "ui/Pasteboard.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "device/Device.h"
#include "device/FileLock.h"
#include "device/SharedFile.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "ns/FileManager.h"
#include "ns/JSON.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/UUID.h"
#include "ui/PasteboardStore.h"

// Layout of one pasteboard (see PasteboardStore.h for the index):
//   pasteboards/<escaped name>.lock     flock: shared for readers, exclusive for writers
//   pasteboards/<escaped name>/index.json
//   pasteboards/<escaped name>/<generation>_<item>_<type>.bin
// A change writes the new data files under a new generation, then replaces index.json
// atomically, then deletes the old generation. Whatever moment a writer dies at, the
// index names a complete set of files.
//
// Other applications write these files too, so they are read as device::SharedDirectory
// reads them (no links, no FIFOs, nothing above the cap), and a lock another process keeps
// past the deadline makes the pasteboard unavailable for that call: reads answer nothing,
// writes fail and change nothing.

namespace ui {

namespace {

using ns::path::appendingPathComponent;

constexpr const char* kIndexName = "index.json";

dispatch::Mutex& transientMutex() {
  static dispatch::Mutex m;
  return m;
}

std::set<std::string>& createdHere() REQUIRES(transientMutex()) {
  static dispatch::NoDestructor<std::set<std::string>> names;
  return *names;
}

std::string escapeName(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = std::isalnum(c) || c == '-' || c == '_' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string pasteboardsRoot() { return device::Device::current()->pasteboardsPath(); }

struct Paths {
  std::string dir;
  std::string lock;
};

Paths pathsFor(const std::string& name) {
  std::string root = pasteboardsRoot();
  std::string escaped = escapeName(name);
  return Paths{appendingPathComponent(root, escaped), appendingPathComponent(root, escaped + ".lock")};
}

// One pasteboard's folder, opened under its lock; available() is false when the lock or the
// folder is not to be had (or, without create, the folder does not exist).
class Store {
public:
  Store(const std::string& name, device::FileLock::Mode mode, bool create = false)
      : paths_(pathsFor(name)), lock_(paths_.lock, mode) {
    if (lock_.locked()) dir_ = device::SharedDirectory::open(paths_.dir, create);
  }
  bool available() const { return dir_.has_value(); }
  const device::SharedDirectory& dir() const { return *dir_; }

private:
  Paths paths_;
  device::FileLock lock_;
  std::optional<device::SharedDirectory> dir_;
};

// Reads the index; a missing one is an empty pasteboard. A damaged one is reported and
// read as empty; the next write replaces it.
pasteboard::Index readIndex(const device::SharedDirectory& dir) {
  ns::Error error;
  auto data = dir.read(kIndexName, &error, pasteboard::kMaxIndexLength);
  if (!data) return {};
  auto index = pasteboard::parseIndex(*data, &error);
  if (!index) {
    std::fprintf(stderr, "pasteboard: %s/%s: %s\n", dir.path().c_str(), kIndexName,
                 error.localizedDescription().c_str());
    return {};
  }
  return *index;
}

std::string dataFile(int64_t generation, size_t item, size_t type) {
  return std::to_string(generation) + "_" + std::to_string(item) + "_" + std::to_string(type) + ".bin";
}

// A write the file system refuses (a full disk) is said in one line with its reason: the
// exchange it carried (a share to another application) does not happen.
void reportWriteFailure(const device::SharedDirectory& dir, const ns::Error& error) {
  std::fprintf(stderr, "pasteboard: cannot write %s\n", ns::plainReason(error).c_str());
}

// A pasteboard is an exchange between processes, not storage: the index replaces the old
// one whole, but nothing waits for the disk (a large item would hold its writer for as long
// as the flush takes).
bool writeIndex(const device::SharedDirectory& dir, const pasteboard::Index& index) {
  const ns::Data bytes = pasteboard::serializeIndex(index);
  if (bytes.length() > pasteboard::kMaxIndexLength) {
    std::fprintf(stderr, "pasteboard: %s: more types than a pasteboard holds\n", dir.path().c_str());
    return false;
  }
  ns::Error error;
  if (dir.write(kIndexName, bytes, false, &error)) return true;
  reportWriteFailure(dir, error);
  return false;
}

// Deletes data files that the index does not name (older generations, leftovers of a
// writer that died).
void sweep(const device::SharedDirectory& dir, const pasteboard::Index& index) {
  std::string keep = std::to_string(index.generation) + "_";
  for (const auto& name : dir.names()) {
    if (name == kIndexName) continue;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bin") == 0 && name.rfind(keep, 0) == 0) continue;
    (void)dir.remove(name);  // one left behind is swept again next time
  }
}

// Values other than texts and bytes travel as binary property lists.
std::optional<ns::Value> decodePropertyList(const ns::Data& data) {
  static const std::string_view binary = "bplist00";
  std::string_view head = data.view().substr(0, 64);
  bool looksLikeOne = head.substr(0, binary.size()) == binary || head.find("<plist") != std::string_view::npos ||
                      head.rfind("<?xml", 0) == 0;
  if (!looksLikeOne) return std::nullopt;
  return ns::PropertyList::read(data);
}

std::optional<ns::Data> encodePropertyList(const ns::Value& value) {
  return ns::PropertyList::write(value, ns::PropertyList::BinaryFormat_v1_0);
}

bool isTextType(const std::string& type) {
  return type == PasteboardTypeUTF8PlainText || type == "public.text" || type == "public.plain-text";
}

std::vector<Pasteboard::Item> readItemsLocked(const device::SharedDirectory& dir, const std::string& name) {
  pasteboard::Index index = readIndex(dir);
  std::vector<Pasteboard::Item> items;
  for (size_t i = 0; i < index.items.size(); ++i) {
    Pasteboard::Item item;
    for (size_t t = 0; t < index.items[i].size(); ++t) {
      auto data = dir.read(dataFile(index.generation, i, t));
      if (!data) {
        std::fprintf(stderr, "pasteboard: %s: missing data of \"%s\"\n", name.c_str(), index.items[i][t].c_str());
        continue;
      }
      item.emplace_back(index.items[i][t], std::move(*data));
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The caller holds the exclusive lock.
bool replaceLocked(const device::SharedDirectory& dir, const std::string& name,
                   const std::vector<Pasteboard::Item>& items) {
  // What no reader would take is not written.
  for (const auto& item : items) {
    for (const auto& [type, data] : item) {
      if (data.length() > device::kSharedFileMaxLength) {
        std::fprintf(stderr, "pasteboard: %s: data of \"%s\" is larger than a pasteboard holds\n", name.c_str(),
                     type.c_str());
        return false;
      }
    }
  }
  pasteboard::Index old = readIndex(dir);
  pasteboard::Index next;
  next.persistent = old.persistent || name == PasteboardNameGeneral;
  next.changeCount = old.changeCount + 1;
  next.generation = old.generation + 1;
  for (size_t i = 0; i < items.size(); ++i) {
    std::vector<std::string> types;
    for (size_t t = 0; t < items[i].size(); ++t) {
      // A new generation's name: no reader looks at it before the index names it.
      ns::Error error;
      if (!dir.write(dataFile(next.generation, i, t), items[i][t].second, false, &error)) {
        reportWriteFailure(dir, error);
        sweep(dir, old);
        return false;
      }
      types.push_back(items[i][t].first);
    }
    next.items.push_back(std::move(types));
  }
  if (!writeIndex(dir, next)) {
    sweep(dir, old);
    return false;
  }
  sweep(dir, next);
  return true;
}

}  // namespace

Pasteboard::Pasteboard(std::string name) : name_(std::move(name)) {}

std::shared_ptr<Pasteboard> Pasteboard::generalPasteboard() {
  auto board = pasteboardWithName(PasteboardNameGeneral, true);
  return board ? board : std::make_shared<Pasteboard>(PasteboardNameGeneral);
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name, bool create) {
  if (name.empty()) return nullptr;
  // The index appears and goes whole (renamed into place, removed with the folder), so
  // whether it is there needs no lock.
  if (auto dir = device::SharedDirectory::open(pathsFor(name).dir, false); dir && dir->exists(kIndexName)) {
    return std::make_shared<Pasteboard>(name);
  }
  if (!create) return nullptr;
  Store store(name, device::FileLock::Mode::Exclusive, true);
  if (!store.available()) return nullptr;
  if (store.dir().exists(kIndexName)) return std::make_shared<Pasteboard>(name);
  pasteboard::Index index;
  index.persistent = name == PasteboardNameGeneral;
  if (!writeIndex(store.dir(), index)) return nullptr;
  if (!index.persistent) {
    dispatch::MutexLock guard(transientMutex());
    createdHere().insert(name);
  }
  return std::make_shared<Pasteboard>(name);
}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithUniqueName() {
  for (;;) {
    std::string name = ns::UUID().UUIDString();
    if (!pasteboardWithName(name, false)) return pasteboardWithName(name, true);
  }
}

void Pasteboard::removePasteboardWithName(const std::string& name) {
  if (name.empty()) return;
  Paths paths = pathsFor(name);
  device::FileLock lock(paths.lock, device::FileLock::Mode::Exclusive);
  if (!lock.locked()) return;
  // Removes a link in the folder's place, never what it points to.
  // One that cannot be removed is left as it is.
  (void)ns::FileManager::defaultManager().removeItemAtPath(paths.dir);
}

void Pasteboard::removeTransientPasteboards() {
  std::set<std::string> names;
  {
    dispatch::MutexLock guard(transientMutex());
    names.swap(createdHere());
  }
  for (const auto& name : names) {
    auto board = pasteboardWithName(name, false);
    if (board && !board->isPersistent()) removePasteboardWithName(name);
  }
}

std::string Pasteboard::storagePath() const { return pathsFor(name_).dir; }

bool Pasteboard::isPersistent() const {
  if (name_ == PasteboardNameGeneral) return true;
  Store store(name_, device::FileLock::Mode::Shared);
  return store.available() && readIndex(store.dir()).persistent;
}

void Pasteboard::setPersistent(bool persistent) {
  if (name_ == PasteboardNameGeneral) return;
  Store store(name_, device::FileLock::Mode::Exclusive, true);
  if (!store.available()) return;
  pasteboard::Index index = readIndex(store.dir());
  if (index.persistent == persistent && store.dir().exists(kIndexName)) return;
  index.persistent = persistent;
  writeIndex(store.dir(), index);
}

std::int64_t Pasteboard::changeCount() const {
  Store store(name_, device::FileLock::Mode::Shared);
  return store.available() ? readIndex(store.dir()).changeCount : 0;
}

std::vector<Pasteboard::Item> Pasteboard::items() const {
  Store store(name_, device::FileLock::Mode::Shared);
  return store.available() ? readItemsLocked(store.dir(), name_) : std::vector<Item>();
}

std::size_t Pasteboard::numberOfItems() const {
  Store store(name_, device::FileLock::Mode::Shared);
  return store.available() ? readIndex(store.dir()).items.size() : 0;
}

bool Pasteboard::setItems(const std::vector<Item>& items) {
  Store store(name_, device::FileLock::Mode::Exclusive, true);
  return store.available() && replaceLocked(store.dir(), name_, items);
}

bool Pasteboard::addItems(const std::vector<Item>& items) {
  Store store(name_, device::FileLock::Mode::Exclusive, true);
  if (!store.available()) return false;
  std::vector<Item> all = readItemsLocked(store.dir(), name_);
  all.insert(all.end(), items.begin(), items.end());
  return replaceLocked(store.dir(), name_, all);
}

std::vector<std::string> Pasteboard::pasteboardTypes() const {
  Store store(name_, device::FileLock::Mode::Shared);
  if (!store.available()) return {};
  pasteboard::Index index = readIndex(store.dir());
  return index.items.empty() ? std::vector<std::string>() : index.items.front();
}

bool Pasteboard::containsPasteboardTypes(const std::vector<std::string>& types) const {
  auto present = pasteboardTypes();
  return std::any_of(types.begin(), types.end(), [&](const std::string& t) {
    return std::find(present.begin(), present.end(), t) != present.end();
  });
}

std::optional<ns::Data> Pasteboard::dataForPasteboardType(const std::string& type, std::uint64_t maxLength) const {
  Store store(name_, device::FileLock::Mode::Shared);
  if (!store.available()) return std::nullopt;
  pasteboard::Index index = readIndex(store.dir());
  if (index.items.empty()) return std::nullopt;
  const auto& types = index.items.front();
  auto it = std::find(types.begin(), types.end(), type);
  if (it == types.end()) return std::nullopt;
  return store.dir().read(dataFile(index.generation, 0, static_cast<size_t>(it - types.begin())), nullptr,
                          std::min(maxLength, device::kSharedFileMaxLength));
}

ns::Value Pasteboard::valueForPasteboardType(const std::string& type) const {
  auto data = dataForPasteboardType(type);
  if (!data) return ns::Value();
  if (isTextType(type)) return ns::Value(data->toString());
  if (auto plist = decodePropertyList(*data)) return *plist;
  return ns::Value(*data);
}

bool Pasteboard::setData(const ns::Data& data, const std::string& type) { return setItems({Item{{type, data}}}); }

bool Pasteboard::setValue(const ns::Value& value, const std::string& type) {
  if (const std::string* text = value.getString()) return setData(ns::Data::fromString(*text), type);
  if (const ns::Data* data = value.getData()) return setData(*data, type);
  auto encoded = encodePropertyList(value);
  if (!encoded) return false;
  return setData(*encoded, type);
}

std::optional<std::string> Pasteboard::string() const {
  auto data = dataForPasteboardType(PasteboardTypeUTF8PlainText);
  if (!data) return std::nullopt;
  return data->toString();
}

bool Pasteboard::setString(const std::string& text) {
  return setData(ns::Data::fromString(text), PasteboardTypeUTF8PlainText);
}

}  // namespace ui
