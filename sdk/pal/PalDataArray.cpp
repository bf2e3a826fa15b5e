/*
 * Turns objects into separate keyed archives and back, and edits the list by index. The private
 * vector holds the archived bytes, so an object is encoded when it enters the list and decoded
 * when objectArray asks for it. A failure on one element becomes a null in its place, which keeps
 * the positions of the others. The list itself is archived through the coder methods, and
 * archivedClassNames registers the class for reading it back.
 */
#include "pal/PalDataArray.h"

#include <mutex>

#include "ns/KeyedArchiver.h"

namespace {

ns::Value archived(const ns::Value& object) {
  auto data = ns::KeyedArchiver::archivedData(object);
  return data ? ns::Value(std::move(*data)) : ns::Value();
}

}  // namespace

PalDataArray::PalDataArray(const ns::Array& objects) {
  dataArray_.reserve(objects.size());
  for (const auto& object : objects) dataArray_.push_back(archived(object));
}

std::shared_ptr<PalDataArray> PalDataArray::arrayWithObjectArray(const ns::Array& objects) {
  return std::make_shared<PalDataArray>(objects);
}

ns::Array PalDataArray::objectArray(const std::vector<std::string>& allowedClasses) const {
  ns::Array objects;
  objects.reserve(dataArray_.size());
  for (const auto& element : dataArray_) {
    const ns::Data* data = element.getData();
    std::optional<ns::Value> object;
    if (data) object = ns::KeyedUnarchiver::unarchivedObject(*data, allowedClasses);
    // A null is pushed for a failed element, so result i still belongs to stored element i.
    objects.push_back(object ? std::move(*object) : ns::Value());
  }
  return objects;
}

void PalDataArray::addObject(const ns::Value& object) {
  if (!object.isNull()) dataArray_.push_back(archived(object));
}

bool PalDataArray::replaceObjectAtIndex(int index, const ns::Value& object) {
  if (object.isNull() || !inRange(index)) return false;
  // An object that can't be archived leaves a placeholder here, and the call still returns true.
  dataArray_[static_cast<std::size_t>(index)] = archived(object);
  return true;
}

bool PalDataArray::removeObjectAtIndex(int index) {
  if (!inRange(index)) return false;
  dataArray_.erase(dataArray_.begin() + index);
  return true;
}

void PalDataArray::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(ns::Value::arrayOf(dataArray_), "array");
}

std::shared_ptr<PalDataArray> PalDataArray::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto list = std::make_shared<PalDataArray>();
  const ns::Value stored = coder.decodeObject("array");
  if (const ns::Array* elements = stored.getArray()) {
    // Entries that are not bytes become null and are not dropped, so later indexes don't shift.
    for (const auto& element : *elements) list->dataArray_.push_back(element.isData() ? element : ns::Value());
  }
  return list;
}

const std::vector<std::string>& PalDataArray::archivedClassNames() {
  static std::once_flag once;
  // Registration runs before the names are returned, so a caller that passes them to the
  // unarchiver has the class registered by then.
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<PalDataArray>("PalDataArray"); });
  static const std::vector<std::string> names = {"PalDataArray"};
  return names;
}
