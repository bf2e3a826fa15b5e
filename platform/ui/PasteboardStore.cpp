/*
 * Turns a pasteboard's index between JSON bytes and the Index struct. Parsing checks the field
 * types first, then the ranges, then each item, and the first mismatch ends it with an error and
 * nullopt, so a caller gets a complete Index or none. Serializing writes the same four fields back
 * without applying the limits.
 */
#include "ui/PasteboardStore.h"

#include "ns/JSON.h"

namespace ui::pasteboard {

namespace {

// Every parse failure shares this domain and code; the text alone tells the causes apart.
ns::Error corrupt(const std::string& why) {
  return ns::Error::withDescription(ns::CocoaErrorDomain, ns::FileReadCorruptFileError,
                                    "pasteboard index is damaged: " + why);
}

}  // namespace

std::optional<Index> parseIndex(const ns::Data& json, ns::Error* error) {
  ns::Error jsonError;
  auto root = ns::JSON::read(json, 0, &jsonError);
  if (!root) {
    ns::setError(error, corrupt(jsonError.localizedDescription()));
    return std::nullopt;
  }
  if (!root->isDictionary()) {
    ns::setError(error, corrupt("not an object"));
    return std::nullopt;
  }
  Index index;
  const ns::Value& persistent = (*root)["persistent"];
  const ns::Value& changeCount = (*root)["changeCount"];
  const ns::Value& generation = (*root)["generation"];
  const ns::Array* items = (*root)["items"].getArray();
  // Both integers must be present here, because the lines below dereference them without another
  // check.
  if (!persistent.isBool() || !changeCount.getInt() || !generation.getInt() || !items) {
    ns::setError(error, corrupt("missing or mistyped fields"));
    return std::nullopt;
  }
  index.persistent = persistent.boolValue();
  index.changeCount = *changeCount.getInt();
  index.generation = *generation.getInt();
  // Checked before any name is copied, so an oversized list costs no further work: 4096 items
  // pass, 4097 fail.
  if (index.changeCount < 0 || index.generation < 0 || items->size() > kMaxItems) {
    ns::setError(error, corrupt("values out of range"));
    return std::nullopt;
  }
  for (const ns::Value& item : *items) {
    const ns::Array* types = item.getArray();
    // An empty list passes, giving an item without types.
    if (!types || types->size() > kMaxTypesPerItem) {
      ns::setError(error, corrupt("an item is not a list of types"));
      return std::nullopt;
    }
    std::vector<std::string> names;
    for (const ns::Value& type : *types) {
      const std::string* name = type.getString();
      if (!name) {
        ns::setError(error, corrupt("a type is not a text"));
        return std::nullopt;
      }
      names.push_back(*name);
    }
    index.items.push_back(std::move(names));
  }
  return index;
}

ns::Data serializeIndex(const Index& index) {
  ns::Array items;
  for (const auto& types : index.items) {
    ns::Array names;
    for (const auto& t : types) names.emplace_back(t);
    items.emplace_back(std::move(names));
  }
  ns::Value root(ns::Dictionary{{"persistent", ns::Value(index.persistent)},
                                {"changeCount", ns::Value(index.changeCount)},
                                {"generation", ns::Value(index.generation)},
                                {"items", ns::Value(std::move(items))}});
  auto data = ns::JSON::writeData(root);
  // A failure to write JSON comes back as empty data with no error, so a caller can tell it only
  // by the length.
  return data ? *data : ns::Data();
}

}  // namespace ui::pasteboard
