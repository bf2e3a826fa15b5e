/*
 * Writes a registration record to a keyed archive, reads it back and renders it as text for
 * display. The encoder and decoder share their key strings by spelling alone, so a key changed in
 * one must change in the other, and records already stored keep the old one. archivedClassNames
 * registers the class for decoding before it hands out the name that readers pass as their allowed
 * class.
 */
#include "pal/PalPluginMetadata.h"

#include <mutex>

#include "ns/Format.h"
#include "ns/KeyedArchiver.h"
#include "pal/PalArchiveFields.h"

void PalPluginMetadata::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt32(apiVersion_, "ApiVersion");
  PalEncodeText(coder, scheme_, "scheme");
  PalEncodeText(coder, displayName_, "displayName");
  PalEncodeText(coder, bundleIdentifier_, "bundleIdentifier");
  PalEncodeText(coder, version_, "version");
  coder.encodeObject(iconFiles_ ? ns::Value(*iconFiles_) : ns::Value(), "iconFiles");
}

std::shared_ptr<PalPluginMetadata> PalPluginMetadata::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto record = std::make_shared<PalPluginMetadata>();
  record->apiVersion_ = coder.decodeInt32("ApiVersion");
  // The early return gives a record, not null, so a caller has to look at ApiVersion() to tell it
  // from a full one.
  if (record->apiVersion_ < 1) return record;
  record->scheme_ = PalDecodeText(coder, "scheme");
  record->displayName_ = PalDecodeText(coder, "displayName");
  record->bundleIdentifier_ = PalDecodeText(coder, "bundleIdentifier");
  record->version_ = PalDecodeText(coder, "version");
  record->iconFiles_ = PalDecodeDataDictionary(coder, "iconFiles");
  return record;
}

std::string PalPluginMetadata::description() const {
  std::string text = ns::format("ApiVersion: %d\n", apiVersion_);
  text += ns::format("scheme: %@\n", scheme_);
  text += ns::format("displayName: %@\n", displayName_);
  text += ns::format("bundleIdentifier: %@\n", bundleIdentifier_);
  text += ns::format("version: %@\n", version_);
  text += "iconFiles:\n{\n";
  if (iconFiles_) {
    for (const auto& [name, bytes] : *iconFiles_) {
      // An entry that is not data is still listed, with size 0.
      const ns::Data* data = bytes.getData();
      text += ns::format("iconname: %@\niconsize: %d\n", name, static_cast<int>(data ? data->length() : 0));
    }
  }
  text += "}";
  return text;
}

const std::vector<std::string>& PalPluginMetadata::archivedClassNames() {
  static std::once_flag once;
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<PalPluginMetadata>("PalPluginMetadata"); });
  static const std::vector<std::string> names = {"PalPluginMetadata"};
  return names;
}
