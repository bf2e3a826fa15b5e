/*
 * Archives, reads and checks the content items of a message, and registers the classes an archive
 * may hold. Each item type handles the base fields first, through the base encoder or decodeBase,
 * then its own under matching keys. Reading checks only the kind of a field; sizes and
 * type-specific needs are judged when isVaild is called. The combined item delegates to an image
 * item and a video item, and its factory and setters decide which of the two keeps its content.
 */
#include "pal/OrbisBaseMessageObj.h"

#include <mutex>

#include "ns/StringUtils.h"
#include "pal/OrbisApiReq.h"
#include "pal/OrbisMessageFields.h"
#include "pal/PalArchiveFields.h"
#include "ui/Image.h"

namespace {

// Counts UTF-16 units, not stored bytes: "é" is 2 bytes in UTF-8 but 1 unit, and an emoji outside
// the basic plane is 4 bytes but 2 units. Absent text counts as 0, so it passes every upper limit.
std::size_t textLength(const std::optional<std::string>& text) { return text ? ns::utf16Length(*text) : 0; }
std::size_t dataLength(const std::optional<ns::Data>& data) { return data ? data->length() : 0; }

// Absent or empty data is refused before the decoder is tried.
bool decodesAsImage(const std::optional<ns::Data>& data) {
  return data && !data->empty() && ui::Image::imageWithData(*data) != nullptr;
}

}  // namespace

std::optional<ns::Dictionary> OrbisDecodeDictionary(ns::KeyedUnarchiver& coder, std::string_view key) {
  const ns::Value value = coder.decodeObject(key);
  if (const ns::Dictionary* entries = value.getDictionary()) return *entries;
  // Null means the field was absent and is no failure; a value of another kind fails the archive.
  // Both return nullopt, while an empty dictionary comes back as an empty dictionary.
  if (!value.isNull()) PalFailWrongKind(coder, key, "a dictionary");
  return std::nullopt;
}

// OrbisBaseMessageObj

bool OrbisBaseMessageObj::isVaild() const { return textLength(sName) <= OrbisMessageMaxTextLength; }

void OrbisBaseMessageObj::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeInt64(nVersion, "nVersion");
  PalEncodeText(coder, sName, "sName");
  coder.encodeObject(dictExpandInfo ? ns::Value(*dictExpandInfo) : ns::Value(), "dictExpandInfo");
}

// Shared by the initWithCoder of each item class, which first creates its own type. The archived
// version replaces the one the constructor set.
void OrbisBaseMessageObj::decodeBase(ns::KeyedUnarchiver& coder) {
  nVersion = coder.decodeInt64("nVersion");
  sName = PalDecodeText(coder, "sName");
  dictExpandInfo = OrbisDecodeDictionary(coder, "dictExpandInfo");
}

std::shared_ptr<OrbisBaseMessageObj> OrbisBaseMessageObj::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisBaseMessageObj>();
  item->decodeBase(coder);
  return item;
}

const std::vector<std::string>& OrbisBaseMessageObj::archivedClassNames() {
  static std::once_flag once;
  // Registration runs once, even with concurrent first calls, and before the names are returned,
  // so whoever holds the list can already decode its classes. A new record class needs an entry
  // both here and in the list below, spelled as its className() returns it.
  std::call_once(once, [] {
    ns::KeyedUnarchiver::registerClass<OrbisBaseMessageObj>("OrbisBaseMessageObj");
    ns::KeyedUnarchiver::registerClass<OrbisTextMessageObjV1>("OrbisTextMessageObjV1");
    ns::KeyedUnarchiver::registerClass<OrbisImageMessageObjV1>("OrbisImageMessageObjV1");
    ns::KeyedUnarchiver::registerClass<OrbisAudioMessageObjV1>("OrbisAudioMessageObjV1");
    ns::KeyedUnarchiver::registerClass<OrbisVideoMessageV1>("OrbisVideoMessageV1");
    ns::KeyedUnarchiver::registerClass<OrbisImageAndVideoMessageObjV1>("OrbisImageAndVideoMessageObjV1");
    ns::KeyedUnarchiver::registerClass<OrbisApiReq>("OrbisApiReq");
    ns::KeyedUnarchiver::registerClass<OrbisApiResp>("OrbisApiResp");
  });
  static const std::vector<std::string> names = {"OrbisApiReq",
                                                 "OrbisApiResp",
                                                 "OrbisBaseMessageObj",
                                                 "OrbisTextMessageObjV1",
                                                 "OrbisImageMessageObjV1",
                                                 "OrbisAudioMessageObjV1",
                                                 "OrbisVideoMessageV1",
                                                 "OrbisImageAndVideoMessageObjV1"};
  return names;
}

// OrbisTextMessageObjV1

bool OrbisTextMessageObjV1::isValid() const {
  return OrbisBaseMessageObj::isVaild() && textLength(sText) <= OrbisMessageMaxTextLength;
}

void OrbisTextMessageObjV1::encodeWithCoder(ns::KeyedArchiver& coder) const {
  OrbisBaseMessageObj::encodeWithCoder(coder);
  PalEncodeText(coder, sText, "sText");
}

std::shared_ptr<OrbisTextMessageObjV1> OrbisTextMessageObjV1::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisTextMessageObjV1>();
  item->decodeBase(coder);
  item->sText = PalDecodeText(coder, "sText");
  return item;
}

// OrbisImageMessageObjV1

std::shared_ptr<OrbisImageMessageObjV1> OrbisImageMessageObjV1::initWithImageData(std::optional<ns::Data> data) {
  // The type stays 0 here and in initWithImageUrl, so isVaild applies only the size limits to such
  // an item.
  auto item = std::make_shared<OrbisImageMessageObjV1>();
  item->dataImage = std::move(data);
  return item;
}

std::shared_ptr<OrbisImageMessageObjV1> OrbisImageMessageObjV1::initWithImageUrl(std::optional<std::string> url) {
  auto item = std::make_shared<OrbisImageMessageObjV1>();
  item->sUrl = std::move(url);
  return item;
}

std::shared_ptr<OrbisImageMessageObjV1> OrbisImageMessageObjV1::initWithType(std::int32_t type) {
  auto item = std::make_shared<OrbisImageMessageObjV1>();
  // Type 1 or 2 makes an item that fails isVaild until its address (1) or decodable image bytes
  // (2) are filled in.
  item->nType_ = type;
  return item;
}

bool OrbisImageMessageObjV1::isVaild() const {
  if (!OrbisBaseMessageObj::isVaild()) return false;
  // Limits are inclusive: exactly 10485760 bytes pass, one more fails. Testing the size first also
  // keeps oversized data away from the image decoder below.
  if (dataLength(dataImage) > OrbisMessageMaxImageLength) return false;
  // The thumbnail shares the text limit but is measured in bytes: a 2 MiB block passes as
  // `dataImage` and fails as `dataThumbImage`.
  if (textLength(sUrl) > OrbisMessageMaxTextLength || dataLength(dataThumbImage) > OrbisMessageMaxTextLength ||
      textLength(sDescription) > OrbisMessageMaxTextLength) {
    return false;
  }
  // An absent address and an empty one both count as length 0, so both fail.
  if (nType_ == 1 && textLength(sUrl) == 0) return false;
  if (nType_ == 2 && !decodesAsImage(dataImage)) return false;
  return true;
}

void OrbisImageMessageObjV1::encodeWithCoder(ns::KeyedArchiver& coder) const {
  OrbisBaseMessageObj::encodeWithCoder(coder);
  PalEncodeData(coder, dataImage, "dataImage");
  PalEncodeText(coder, sUrl, "sUrl");
  PalEncodeData(coder, dataThumbImage, "dataThumbImage");
  PalEncodeText(coder, sDescription, "description");
  // Narrowing to float keeps about 7 significant digits: 1080.5 survives exactly, 16777217 reads
  // back as 16777216.
  coder.encodeFloat(static_cast<float>(imageWidth), "imageWidth");
  coder.encodeFloat(static_cast<float>(imageHeight), "imageHeight");
  // Going through the unsigned type keeps the low 32 bits, so -1 becomes 4294967295 and then -1
  // again. The type is only ever set from 32-bit values, so nothing is lost.
  coder.encodeInt32(static_cast<std::int32_t>(static_cast<std::uint32_t>(nType_)), "nType");
}

std::shared_ptr<OrbisImageMessageObjV1> OrbisImageMessageObjV1::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisImageMessageObjV1>();
  item->decodeBase(coder);
  item->dataImage = PalDecodeData(coder, "dataImage");
  item->sUrl = PalDecodeText(coder, "sUrl");
  item->dataThumbImage = PalDecodeData(coder, "dataThumbImage");
  item->sDescription = PalDecodeText(coder, "description");
  item->imageWidth = coder.decodeFloat("imageWidth");
  item->imageHeight = coder.decodeFloat("imageHeight");
  item->nType_ = coder.decodeInt32("nType");
  return item;
}

// OrbisAudioMessageObjV1

bool OrbisAudioMessageObjV1::isVaild() const {
  // Only upper limits are tested: an item with no address or preview passes. The preview image is
  // counted in bytes against the text limit.
  return OrbisBaseMessageObj::isVaild() && textLength(sUrl) <= OrbisMessageMaxTextLength &&
         textLength(sImagePreviewUrl) <= OrbisMessageMaxTextLength &&
         dataLength(dataImagePreview) <= OrbisMessageMaxTextLength &&
         textLength(sDescription) <= OrbisMessageMaxTextLength;
}

void OrbisAudioMessageObjV1::encodeWithCoder(ns::KeyedArchiver& coder) const {
  OrbisBaseMessageObj::encodeWithCoder(coder);
  PalEncodeText(coder, sUrl, "sUrl");
  PalEncodeText(coder, sImagePreviewUrl, "sImagePreviewUrl");
  PalEncodeData(coder, dataImagePreview, "dataImagePreview");
  PalEncodeText(coder, sDescription, "description");
}

std::shared_ptr<OrbisAudioMessageObjV1> OrbisAudioMessageObjV1::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisAudioMessageObjV1>();
  item->decodeBase(coder);
  item->sUrl = PalDecodeText(coder, "sUrl");
  item->sImagePreviewUrl = PalDecodeText(coder, "sImagePreviewUrl");
  item->dataImagePreview = PalDecodeData(coder, "dataImagePreview");
  item->sDescription = PalDecodeText(coder, "description");
  return item;
}

// OrbisVideoMessageV1

bool OrbisVideoMessageV1::isVaild() const {
  // The type plays no part in this check, unlike the image item's, and an absent address passes.
  return OrbisBaseMessageObj::isVaild() && textLength(sUrl) <= OrbisMessageMaxTextLength &&
         textLength(sImagePreviewUrl) <= OrbisMessageMaxTextLength &&
         dataLength(dataImagePreview) <= OrbisMessageMaxTextLength &&
         textLength(sDescription) <= OrbisMessageMaxTextLength;
}

void OrbisVideoMessageV1::encodeWithCoder(ns::KeyedArchiver& coder) const {
  OrbisBaseMessageObj::encodeWithCoder(coder);
  PalEncodeText(coder, sUrl, "sUrl");
  // Written as 64 bits, where the image item uses 32 under the same key name; the decoder below
  // must keep the matching width.
  coder.encodeInt64(nType_, "nType");
  PalEncodeText(coder, sImagePreviewUrl, "sImagePreviewUrl");
  PalEncodeData(coder, dataImagePreview, "dataImagePreview");
  PalEncodeText(coder, sDescription, "description");
}

std::shared_ptr<OrbisVideoMessageV1> OrbisVideoMessageV1::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisVideoMessageV1>();
  item->decodeBase(coder);
  item->sUrl = PalDecodeText(coder, "sUrl");
  item->nType_ = coder.decodeInt64("nType");
  item->sImagePreviewUrl = PalDecodeText(coder, "sImagePreviewUrl");
  item->dataImagePreview = PalDecodeData(coder, "dataImagePreview");
  item->sDescription = PalDecodeText(coder, "description");
  return item;
}

// OrbisImageAndVideoMessageObjV1

std::shared_ptr<OrbisImageAndVideoMessageObjV1> OrbisImageAndVideoMessageObjV1::initWithMessage(
    const std::optional<ns::Data>& data, const std::optional<std::string>& videoUrl) {
  auto item = std::make_shared<OrbisImageAndVideoMessageObjV1>();
  // Both parts are created whichever is filled, so the result has the two items isVaild demands.
  item->image_ = OrbisImageMessageObjV1::initWithImageData(std::nullopt);
  item->video_ = std::make_shared<OrbisVideoMessageV1>(std::nullopt, 0);
  // Decodable image bytes win: given both a readable picture and an address, the address is
  // dropped. Otherwise the data is dropped and the address is stored, even when it is nullopt.
  if (decodesAsImage(data)) {
    item->image_->dataImage = data;
  } else {
    item->video_->sUrl = videoUrl;
  }
  return item;
}

void OrbisImageAndVideoMessageObjV1::setObjImageMessage(std::shared_ptr<OrbisImageMessageObjV1> item) {
  image_ = std::move(item);
  // The address is cleared only when the new image has bytes that decode; an image item with just
  // an address of its own leaves the video alone. The items are shared, so other holders of the
  // video item see the change.
  if (image_ && video_ && decodesAsImage(image_->dataImage)) video_->sUrl.reset();
}

void OrbisImageAndVideoMessageObjV1::setObjVideoMessage(std::shared_ptr<OrbisVideoMessageV1> item) {
  video_ = std::move(item);
  // A video item with an absent or empty address leaves the image bytes in place.
  if (video_ && image_ && textLength(video_->sUrl) > 0) image_->dataImage.reset();
}

void OrbisImageAndVideoMessageObjV1::setDataImage(std::optional<ns::Data> data) {
  if (!image_) image_ = std::make_shared<OrbisImageMessageObjV1>();
  image_->dataImage = std::move(data);
  // Tests the stored bytes, because `data` has been moved from. Setting nullopt or bytes that do
  // not decode leaves the video address as it was.
  if (video_ && decodesAsImage(image_->dataImage)) video_->sUrl.reset();
}

void OrbisImageAndVideoMessageObjV1::setVideoUrl(std::optional<std::string> url) {
  // A default-constructed item has neither part, so the video item is created on demand.
  if (!video_) video_ = std::make_shared<OrbisVideoMessageV1>(std::nullopt, 0);
  video_->sUrl = std::move(url);
  // Only a non-empty address displaces the image bytes, so passing nullopt removes the address and
  // keeps the image.
  if (image_ && textLength(video_->sUrl) > 0) image_->dataImage.reset();
}

bool OrbisImageAndVideoMessageObjV1::isVaild() const {
  // The null tests must come before the calls through the pointers. A default-constructed item
  // fails here until both parts are set.
  return OrbisBaseMessageObj::isVaild() && image_ && video_ && image_->isVaild() && video_->isVaild();
}

void OrbisImageAndVideoMessageObjV1::encodeWithCoder(ns::KeyedArchiver& coder) const {
  OrbisBaseMessageObj::encodeWithCoder(coder);
  coder.encodeObject(image_ ? ns::Value(image_) : ns::Value(), "imageMessage");
  coder.encodeObject(video_ ? ns::Value(video_) : ns::Value(), "videoMessage");
}

std::shared_ptr<OrbisImageAndVideoMessageObjV1> OrbisImageAndVideoMessageObjV1::initWithCoder(
    ns::KeyedUnarchiver& coder) {
  auto item = std::make_shared<OrbisImageAndVideoMessageObjV1>();
  item->decodeBase(coder);
  // The parts are assigned directly, not through the setters, so an archive with both image bytes
  // and a video address reads back with both.
  item->image_ = OrbisDecodeRecord<OrbisImageMessageObjV1>(coder, "imageMessage", "an image item");
  item->video_ = OrbisDecodeRecord<OrbisVideoMessageV1>(coder, "videoMessage", "a video item");
  return item;
}
