#pragma once

// The on-disk index of one pasteboard (pasteboards/<name>/index.json), shared with
// other processes and therefore read as untrusted input:
//   {"persistent": true, "changeCount": 3, "generation": 3,
//    "items": [["public.utf8-plain-text", "content"], ["org.SharedUDID"]]}
// Item i's type t lives in "<generation>_<i>_<t>.bin" beside it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Value.h"

namespace ui::pasteboard {

struct Index {
  bool persistent = false;
  std::int64_t changeCount = 0;
  std::int64_t generation = 0;
  std::vector<std::vector<std::string>> items;  // types per item, in order
};

// Limits that keep a damaged or hostile index from costing much.
inline constexpr std::size_t kMaxItems = 4096;
inline constexpr std::size_t kMaxTypesPerItem = 256;
// The largest index read or written. It holds type names alone (the data stands beside it),
// so this is thousands of items, and a scan over many pasteboards that another process grew
// costs a bounded read per pasteboard rather than the shared-file cap's.
inline constexpr std::uint64_t kMaxIndexLength = std::uint64_t{256} << 10;

// nullopt with an error (NSCocoaErrorDomain 259) when the bytes are not an index.
[[nodiscard]] std::optional<Index> parseIndex(const ns::Data& json, ns::Error* error = nullptr);
ns::Data serializeIndex(const Index& index);

}  // namespace ui::pasteboard
