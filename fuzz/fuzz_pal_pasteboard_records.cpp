// What other applications leave on the Pal SDK's shared pasteboards: an archived list of
// archived registrations and advertisement items, and the large-data record read as the
// common-content dictionary. Any bytes give records or nothing.
#include <cstdint>
#include <cstdlib>

#include "ns/KeyedUnarchiver.h"
#include "pal/PalApiAdItem.h"
#include "pal/PalApiObject.h"
#include "pal/PalDataArray.h"
#include "pal/PalPluginMetadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> elements = [] {
    std::vector<std::string> names = PalPluginMetadata::archivedClassNames();
    names.push_back(PalApiAdItem::archivedClassNames().front());
    return names;
  }();
  const ns::Data bytes(data, size);
  if (auto list = ns::KeyedUnarchiver::unarchivedObject(bytes, PalDataArray::archivedClassNames())) {
    if (auto array = list->getObject<PalDataArray>()) {
      const ns::Array objects = array->objectArray(elements);
      if (objects.size() != static_cast<std::size_t>(array->count())) std::abort();
      for (const auto& object : objects) {
        if (auto record = object.getObject<PalPluginMetadata>()) (void)record->description();
      }
    }
  }
  if (auto record = ns::KeyedUnarchiver::unarchivedObject(bytes, {})) {
    if (auto content = PalApiCommonContentObject::objectWithDictionary(*record)) {
      auto again = PalApiCommonContentObject::objectWithDictionary(ns::Value(content->toDictionary()));
      if (!again || again->toDictionary() != content->toDictionary()) std::abort();
    }
  }
  return 0;
}
