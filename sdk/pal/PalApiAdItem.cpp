/*
 * Writes an advertisement item to a keyed archive and rebuilds it, using a version number to
 * decide whether the fields may be read.
 */
#include "pal/PalApiAdItem.h"

#include <mutex>

#include "ns/KeyedArchiver.h"
#include "pal/PalArchiveFields.h"

void PalApiAdItem::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt32(1, "version");
  PalEncodeText(coder, title_, "title");
  PalEncodeText(coder, description_, "desc");
  PalEncodeData(coder, imageData_, "imgdata");
  coder.encodeURL(target_, "target");
}

std::shared_ptr<PalApiAdItem> PalApiAdItem::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<PalApiAdItem>();
  // Another version yields an item with no fields set, not null.
  if (coder.decodeInt32("version") != 1) return item;
  item->title_ = PalDecodeText(coder, "title");
  item->description_ = PalDecodeText(coder, "desc");
  item->imageData_ = PalDecodeData(coder, "imgdata");
  item->target_ = coder.decodeURL("target");
  return item;
}

const std::vector<std::string>& PalApiAdItem::archivedClassNames() {
  static std::once_flag once;
  // Registration precedes the return of the names, so whoever fetches the list can decode with it
  // at once.
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<PalApiAdItem>("PalApiAdItem"); });
  static const std::vector<std::string> names = {"PalApiAdItem"};
  return names;
}
