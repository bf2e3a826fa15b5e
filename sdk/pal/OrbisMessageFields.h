#pragma once

// Typed fields of the app-to-app records' archives (beside PalArchiveFields). Internal to
// the SDK.

#include <memory>
#include <optional>
#include <string_view>

#include "ns/KeyedUnarchiver.h"
#include "ns/Value.h"
#include "pal/PalArchiveFields.h"

std::optional<ns::Dictionary> OrbisDecodeDictionary(ns::KeyedUnarchiver& coder, std::string_view key);

// A record of class T (or a subclass) or nothing; anything else fails the archive.
template <class T>
std::shared_ptr<T> OrbisDecodeRecord(ns::KeyedUnarchiver& coder, std::string_view key, std::string_view what) {
  const ns::Value value = coder.decodeObject(key);
  if (value.isNull()) return nullptr;
  auto record = value.getObject<T>();
  if (!record) PalFailWrongKind(coder, key, what);
  return record;
}
