#pragma once

// Typed fields of the Pal SDK's keyed archives. The archives come from other applications,
// so a field of the wrong kind fails the whole archive with a clear error instead of
// handing a surprise to the code that reads the record. Missing or null fields read as
// nothing. Internal to the SDK.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/URL.h"
#include "ns/Value.h"

std::optional<std::string> PalDecodeText(ns::KeyedUnarchiver& coder, std::string_view key);
std::optional<ns::Data> PalDecodeData(ns::KeyedUnarchiver& coder, std::string_view key);
std::optional<std::vector<ns::Data>> PalDecodeDataArray(ns::KeyedUnarchiver& coder, std::string_view key);
// A dictionary whose values are all of one kind (data); nullopt for none.
std::optional<ns::Dictionary> PalDecodeDataDictionary(ns::KeyedUnarchiver& coder, std::string_view key);

// Absent values are written as the archive's null.
void PalEncodeText(ns::KeyedArchiver& coder, const std::optional<std::string>& text, std::string_view key);
void PalEncodeData(ns::KeyedArchiver& coder, const std::optional<ns::Data>& data, std::string_view key);
void PalEncodeDataArray(ns::KeyedArchiver& coder, const std::vector<ns::Data>& array, std::string_view key);

// Fails the archive: the field holds a value of another kind.
void PalFailWrongKind(ns::KeyedUnarchiver& coder, std::string_view key, std::string_view expected);

// The root record of an archive: null with an error (CocoaErrorDomain, 4864) for bytes that
// are not an archive of those classes, or whose root is not a T ("The archive's root is not
// <what>.").
template <class T>
[[nodiscard]] std::shared_ptr<T> PalUnarchivedRoot(const ns::Data& data, const std::vector<std::string>& classNames,
                                                   std::string_view what, ns::Error* error) {
  auto root = ns::KeyedUnarchiver::unarchivedObject(data, classNames, error);
  if (!root) return nullptr;
  auto record = root->getObject<T>();
  if (!record && error) {
    *error = ns::Error::withDescription(ns::CocoaErrorDomain, ns::CoderReadCorruptError,
                                        "The archive's root is not " + std::string(what) + ".");
  }
  return record;
}
