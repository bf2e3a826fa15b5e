#pragma once

// The list an array pasteboard stores: each element kept as its own keyed archive, so that
// a reader decodes only the elements and classes it expects. Archived under the class name
// "PalDataArray" with the key "array" (a list of byte strings; an element that could not be
// archived, or that is not bytes, is a null placeholder). Plain record: use from one thread
// at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"

class PalDataArray : public ns::Object, public ns::Coding {
public:
  PalDataArray() { dataArray_.reserve(4); }
  // Archives each element in order.
  explicit PalDataArray(const ns::Array& objects);
  static std::shared_ptr<PalDataArray> arrayWithObjectArray(const ns::Array& objects);

  // The elements, each unarchived with the given classes allowed; a placeholder, or an
  // element that does not read, is null.
  ns::Array objectArray(const std::vector<std::string>& allowedClasses) const;
  int count() const { return static_cast<int>(dataArray_.size()); }
  // A null object is ignored.
  void addObject(const ns::Value& object);
  // False (and nothing changes) for an index outside 0 ... count-1 or a null object.
  [[nodiscard]] bool replaceObjectAtIndex(int index, const ns::Value& object);
  [[nodiscard]] bool removeObjectAtIndex(int index);
  void removeAllObjects() { dataArray_.clear(); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<PalDataArray> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "PalDataArray"; }

  // The classes an archive of the list itself may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

private:
  bool inRange(int index) const { return index >= 0 && index < count(); }

  // The archived elements; null for a placeholder.
  std::vector<ns::Value> dataArray_;
};
