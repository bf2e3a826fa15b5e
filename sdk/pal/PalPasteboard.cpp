/*
 * Stores one object or a list of objects as keyed archives on named pasteboards. The pasteboard's
 * name also serves as the type of the item on it. Reads and writes of the named board go through
 * storedData and store, while two object methods use the general pasteboard under the same type
 * name. List changes read the whole list, alter the decoded copy and write it back, so a change
 * that fails on the way leaves the stored item as it was.
 */
#include "pal/PalPasteboard.h"

#include "ns/ConsoleLog.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "pal/PalApiDatastore.h"
#include "pal/PalDataArray.h"
#include "ui/Pasteboard.h"

namespace {

ns::Value unarchived(const std::optional<ns::Data>& data, const std::vector<std::string>& allowedClasses) {
  // Empty data is how a cleared item is stored, so it reads as null without reaching the
  // unarchiver.
  if (!data || data->empty()) return ns::Value();
  return ns::KeyedUnarchiver::unarchivedObject(*data, allowedClasses).value_or(ns::Value());
}

std::shared_ptr<PalDataArray> unarchivedList(const ns::Data& data, ns::Error* error) {
  auto root = ns::KeyedUnarchiver::unarchivedObject(data, PalDataArray::archivedClassNames(), error);
  if (!root) return nullptr;
  // The archive may be readable and yet hold another kind of object. That case gets an error of
  // its own, as the unarchiver reported none.
  auto list = root->getObject<PalDataArray>();
  if (!list && error) {
    *error = ns::Error::withDescription(ns::CocoaErrorDomain, ns::CoderReadCorruptError,
                                        "The stored list is not a PalDataArray.");
  }
  return list;
}

}  // namespace

PalPasteboard::PalPasteboard(std::string name) : name_(std::move(name)) {}

std::shared_ptr<ui::Pasteboard> PalPasteboard::pasteboard() const {
  // Passing true creates the board when there is none yet, so reading can create it too.
  auto board = ui::Pasteboard::pasteboardWithName(name_, true);
  if (board) board->setPersistent(true);
  return board;
}

std::optional<ns::Data> PalPasteboard::storedData() const {
  auto board = pasteboard();
  // Only the app registration board has a size limit on reading; UINT64_MAX leaves the others
  // without a practical one.
  const std::uint64_t cap = name_ == PalApiRegisterAppPluginPasteboard ? PalApiRegisterAppPluginMaxLength : UINT64_MAX;
  return board ? board->dataForPasteboardType(name_, cap) : std::nullopt;
}

bool PalPasteboard::store(const ns::Data& data) const {
  auto board = pasteboard();
  return board && board->setData(data, name_);
}

// Writes empty data and does not remove the board; a later object call then gives null.
bool PalPasteboard::clear() { return store(ns::Data()); }

bool PalObjectPasteboard::setObject(const ns::Value& object) {
  if (object.isNull()) return store(ns::Data());
  auto archive = ns::KeyedArchiver::archivedData(object);
  // If archiving fails, nothing is written and the earlier object stays.
  return archive && store(*archive);
}

bool PalObjectPasteboard::setObjectByGeneralPastboard(const ns::Value& object) {
  // Null becomes empty data, which is a value and gets written; a failed archive is nullopt and
  // stops before the write.
  auto archive = object.isNull() ? std::optional<ns::Data>(ns::Data()) : ns::KeyedArchiver::archivedData(object);
  return archive && ui::Pasteboard::generalPasteboard()->setData(*archive, name());
}

ns::Value PalObjectPasteboard::object(const std::vector<std::string>& allowedClasses) const {
  return unarchived(storedData(), allowedClasses);
}

ns::Value PalObjectPasteboard::objectFromGeneralPastboard(const std::vector<std::string>& allowedClasses) const {
  return unarchived(ui::Pasteboard::generalPasteboard()->dataForPasteboardType(name()), allowedClasses);
}

bool PalArrayPasteboard::addObject(const ns::Value& object) {
  if (object.isNull()) return false;
  std::shared_ptr<PalDataArray> list;
  if (auto stored = storedData(); stored && !stored->empty()) {
    ns::Error error;
    list = unarchivedList(*stored, &error);
    if (!list) ns::log("PalArrayPasteboard addobject exception %@", error.localizedDescription());
  }
  // An absent, empty or unreadable item leads to a new list, so the write below replaces it with a
  // list holding just this object.
  if (!list) list = std::make_shared<PalDataArray>();
  list->addObject(object);
  // The write replaces the stored item in one step; no empty list is ever visible between.
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(list));
  return archive && store(*archive);
}

bool PalArrayPasteboard::replaceObjectAtIndex(int index, const ns::Value& object) {
  if (object.isNull()) return false;
  auto stored = storedData();
  auto list = stored ? unarchivedList(*stored, nullptr) : nullptr;
  // A refused index returns before anything is written, so the stored list keeps its contents.
  if (!list || list->count() == 0 || !list->replaceObjectAtIndex(index, object)) return false;
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(list));
  return archive && store(*archive);
}

bool PalArrayPasteboard::removeObjectAtIndex(int index) {
  auto stored = storedData();
  auto list = stored ? unarchivedList(*stored, nullptr) : nullptr;
  if (!list || !list->removeObjectAtIndex(index)) return false;
  // Removing the last element stores the archive of an empty list, not empty data as clear does.
  auto archive = ns::KeyedArchiver::archivedData(ns::Value(list));
  return archive && store(*archive);
}

std::optional<ns::Array> PalArrayPasteboard::objectArray(const std::vector<std::string>& allowedClasses) const {
  auto stored = storedData();
  auto list = stored ? unarchivedList(*stored, nullptr) : nullptr;
  // nullopt means that no list could be read, while a list without elements gives an empty array.
  if (!list) return std::nullopt;
  return list->objectArray(allowedClasses);
}
