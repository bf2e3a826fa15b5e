#pragma once

// Pasteboards: the general one and named ones, shared by every application process of
// the device.
//
// A pasteboard holds a list of items; an item holds data under one or more types
// ("public.utf8-plain-text", "content", "org.SharedUDID", ...). It lives on disk under
// the device's pasteboards/ folder, one file per item and type, so separate processes
// see each other's writes at once. Every change replaces files atomically under an
// exclusive file lock and every read takes a shared one, so a reader sees one whole
// state, never a mix of two writes. A Pasteboard object keeps no content in memory.
//
// Setting data or a value for a type replaces the whole pasteboard (all items) with one
// item holding that type. The change count grows by one with every change.
//
// Named pasteboards remember whether they are persistent; the general pasteboard always
// is. Non-persistent named pasteboards made by this process are removed by
// removeTransientPasteboards() (the application driver calls it at termination).
//
// Thread-safety: every member may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ns/Data.h"
#include "ns/Value.h"

namespace ui {

inline constexpr const char* PasteboardNameGeneral = "general";
// The type under which strings are stored.
inline constexpr const char* PasteboardTypeUTF8PlainText = "public.utf8-plain-text";

class Pasteboard {
public:
  // One item: (type, data) pairs in the order they were given.
  using Item = std::vector<std::pair<std::string, ns::Data>>;

  static std::shared_ptr<Pasteboard> generalPasteboard();
  // The named pasteboard; nullptr when it does not exist and create is false, or when
  // the name is empty or the pasteboard cannot be made.
  static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name, bool create);
  // A new pasteboard with a name no other has.
  static std::shared_ptr<Pasteboard> pasteboardWithUniqueName();
  static void removePasteboardWithName(const std::string& name);
  // Removes the non-persistent named pasteboards this process created.
  static void removeTransientPasteboards();

  const std::string& name() const { return name_; }
  bool isPersistent() const;
  void setPersistent(bool persistent);
  std::int64_t changeCount() const;

  // Types of the first item, in order.
  std::vector<std::string> pasteboardTypes() const;
  bool containsPasteboardTypes(const std::vector<std::string>& types) const;
  // The first item's data for the type; nullopt when there is none, or when it is larger
  // than maxLength (then it is not read).
  std::optional<ns::Data> dataForPasteboardType(const std::string& type, std::uint64_t maxLength = UINT64_MAX) const;
  // The first item's value for the type: text for the plain-text types, a property-list
  // value when the bytes are one, else the bytes (null when there is no such type).
  ns::Value valueForPasteboardType(const std::string& type) const;
  // Replace the whole pasteboard with one item of that type. Returns false (and changes
  // nothing) when the store cannot be written.
  [[nodiscard]] bool setData(const ns::Data& data, const std::string& type);
  // Texts are stored as UTF-8, data as they are, other values as binary property
  // lists. Values that cannot be stored that way (a null, an object) change nothing.
  [[nodiscard]] bool setValue(const ns::Value& value, const std::string& type);

  // The first item's text (nullopt when it has none).
  std::optional<std::string> string() const;
  [[nodiscard]] bool setString(const std::string& text);

  std::vector<Item> items() const;
  std::size_t numberOfItems() const;
  [[nodiscard]] bool setItems(const std::vector<Item>& items);
  [[nodiscard]] bool addItems(const std::vector<Item>& items);

  // The folder that holds this pasteboard (for tests and diagnostics).
  std::string storagePath() const;

  explicit Pasteboard(std::string name);

private:
  std::string name_;
};

}  // namespace ui
