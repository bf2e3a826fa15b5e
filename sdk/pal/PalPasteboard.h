#pragma once

// One named, persistent pasteboard that Pal reads too; its name is also the type of its one
// item. Made persistent at every access, so that it outlives the process. The object keeps
// no content: every read and write goes to the device's pasteboard store, which other
// applications share.
//
// PalObjectPasteboard keeps one object as its keyed archive; PalArrayPasteboard keeps a list
// (a PalDataArray). Readers name the classes they accept, so that an archive another
// application left decodes only into what the reader expects.
//
// Thread-safe (the store is). An edit of a list reads it and writes it back in two steps,
// so two processes that edit one list at the same moment can lose one edit.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Value.h"

namespace ui {
class Pasteboard;
}

class PalPasteboard {
public:
  explicit PalPasteboard(std::string name);
  virtual ~PalPasteboard() = default;
  PalPasteboard(const PalPasteboard&) = delete;
  PalPasteboard& operator=(const PalPasteboard&) = delete;

  const std::string& name() const { return name_; }
  // Leaves empty data under the type on this pasteboard. The general pasteboard, which
  // holds the user's clipboard, is left alone.
  [[nodiscard]] bool clear();

protected:
  std::shared_ptr<ui::Pasteboard> pasteboard() const;
  std::optional<ns::Data> storedData() const;
  [[nodiscard]] bool store(const ns::Data& data) const;

private:
  std::string name_;
};

class PalObjectPasteboard : public PalPasteboard {
public:
  using PalPasteboard::PalPasteboard;

  // Stores the object's archive (empty data for null); false when it cannot be archived
  // or written.
  [[nodiscard]] bool setObject(const ns::Value& object);
  // The same on the general pasteboard (replacing all it holds), under this pasteboard's
  // name as the type.
  [[nodiscard]] bool setObjectByGeneralPastboard(const ns::Value& object);
  // The stored object; null when there is none or it does not read as the allowed classes.
  ns::Value object(const std::vector<std::string>& allowedClasses) const;
  ns::Value objectFromGeneralPastboard(const std::vector<std::string>& allowedClasses) const;
};

class PalArrayPasteboard : public PalPasteboard {
public:
  using PalPasteboard::PalPasteboard;

  // Appends the object to the stored list. A stored list that does not read is logged and
  // replaced by a list of the new object alone.
  [[nodiscard]] bool addObject(const ns::Value& object);
  // Replaces one element of the stored list; nothing happens for a null object, no stored
  // list or an index outside it.
  [[nodiscard]] bool replaceObjectAtIndex(int index, const ns::Value& object);
  // Removes one element of the stored list; false (and nothing changes) for an index
  // outside it.
  [[nodiscard]] bool removeObjectAtIndex(int index);
  // The stored elements (PalDataArray::objectArray); nullopt when there is no readable list.
  std::optional<ns::Array> objectArray(const std::vector<std::string>& allowedClasses) const;
};
