/*
 * Reads and writes optional fields of a keyed archive while checking the kind of each value read.
 * Every reader returns nullopt both for an absent field and for one of the wrong kind; the
 * difference lies in the coder, which PalFailWrongKind() has put into a failed state in the second
 * case. Callers must therefore look at the coder's error, not only at the result.
 */
#include "pal/PalArchiveFields.h"

#include "ns/Error.h"

void PalFailWrongKind(ns::KeyedUnarchiver& coder, std::string_view key, std::string_view expected) {
  coder.failWithError(ns::Error(
      ns::CocoaErrorDomain, ns::CoderReadCorruptError,
      ns::Value::dictionary(
          {{ns::LocalizedDescriptionKey, "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
           {ns::DebugDescriptionErrorKey,
            "The value for key \"" + std::string(key) + "\" is not " + std::string(expected) + "."}})));
}

std::optional<std::string> PalDecodeText(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  if (const std::string* text = value.getString()) return *text;
  if (!value.isNull()) PalFailWrongKind(coder, key, "a string");
  return std::nullopt;
}

std::optional<ns::Data> PalDecodeData(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  if (const ns::Data* data = value.getData()) return *data;
  if (!value.isNull()) PalFailWrongKind(coder, key, "data");
  return std::nullopt;
}

std::optional<std::vector<ns::Data>> PalDecodeDataArray(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  // Absent gives nullopt, while an empty array passes the checks below and gives an empty vector.
  if (value.isNull()) return std::nullopt;
  const ns::Array* items = value.getArray();
  std::vector<ns::Data> out;
  if (items) {
    out.reserve(items->size());
    for (const auto& item : *items) {
      const ns::Data* data = item.getData();
      // Stopping early leaves out shorter than the source, which the size check below turns into a
      // failure: data, text, data yields 1 of 3, so no partial list is returned.
      if (!data) break;
      out.push_back(*data);
    }
  }
  if (!items || out.size() != items->size()) {
    PalFailWrongKind(coder, key, "an array of data");
    return std::nullopt;
  }
  return out;
}

std::optional<ns::Dictionary> PalDecodeDataDictionary(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  if (value.isNull()) return std::nullopt;
  const ns::Dictionary* entries = value.getDictionary();
  // Starts false for a value that is not a dictionary, so the dereference at the end is reached
  // only with a real one.
  bool allData = entries != nullptr;
  if (entries) {
    for (const auto& [name, item] : *entries) allData = allData && item.isData();
  }
  if (!allData) {
    PalFailWrongKind(coder, key, "a dictionary of data");
    return std::nullopt;
  }
  return *entries;
}

void PalEncodeText(ns::KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key) {
  coder.encodeObject(text ? ns::Value(*text) : ns::Value(), key);
}

void PalEncodeData(ns::KeyedArchiver& coder, const std::optional<ns::Data>& data, std::string_view key) {
  coder.encodeObject(data ? ns::Value(*data) : ns::Value(), key);
}

void PalEncodeDataArray(ns::KeyedArchiver& coder, const std::vector<ns::Data>& array, std::string_view key) {
  coder.encodeObject(ns::Value::arrayOf(array), key);
}
