/*
 * Builds the content objects that a message carries and converts one of them, the common content
 * object, to and from a dictionary. The factories that take fields directly move their arguments
 * into a new shared object and check nothing, so getting an object back does not mean that a share
 * URL can be made from it. The dictionary reader is the strict path: it checks the kind of each
 * entry it uses and answers nullptr rather than a half-filled object. The dictionary writer uses
 * the same keys, so a key changed on one side must be changed on the other.
 */
#include "pal/PalApiObject.h"

#include "ns/StringUtils.h"

namespace {

// Reads an array whose every element is of one kind; nullopt when it is not.
template <class T, class Get>
std::optional<std::vector<T>> arrayOf(const ns::Value& value, Get get) {
  // Null here means that the value is not an array. An empty array passes and gives an empty
  // vector, which callers can tell apart from nullopt.
  const ns::Array* items = value.getArray();
  if (!items) return std::nullopt;
  std::vector<T> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    const T* element = get(item);
    // All or nothing: with a getter for strings, ["a", 5] gives nullopt and not {"a"}, so a bad
    // element can't silently shift the positions of those after it.
    if (!element) return std::nullopt;
    // The getter's pointer leads into the source value; the element is copied so that the result
    // can outlive the dictionary.
    out.push_back(*element);
  }
  return out;
}

}  // namespace

std::shared_ptr<PalApiTextObject> PalApiTextObject::objectWithText(PalOptionalText text) {
  return std::make_shared<PalApiTextObject>(std::move(text));
}

PalApiExtendObject::PalApiExtendObject(PalOptionalData data, PalOptionalData previewImageData, PalOptionalText title,
                                       PalOptionalText description, std::vector<ns::Data> imageDataArray)
    : PalApiObject(std::move(title), std::move(description)),
      data_(std::move(data)),
      previewImageData_(std::move(previewImageData)),
      imageDataArray_(std::move(imageDataArray)) {}

// The first two arguments have the same type, as do title and description, so the compiler won't
// notice a swap: the content comes first, its preview second.
std::shared_ptr<PalApiExtendObject> PalApiExtendObject::objectWithData(PalOptionalData data,
                                                                       PalOptionalData previewImageData,
                                                                       PalOptionalText title,
                                                                       PalOptionalText description,
                                                                       std::vector<ns::Data> imageDataArray) {
  return std::make_shared<PalApiExtendObject>(std::move(data), std::move(previewImageData), std::move(title),
                                              std::move(description), std::move(imageDataArray));
}

// The base class takes a title and a description; this kind has no description to pass on, so that
// one is always unset.
PalApiImageArrayForPalSpaceObject::PalApiImageArrayForPalSpaceObject(std::vector<ns::Data> imageDataArray,
                                                                     PalOptionalText title)
    : PalApiObject(std::move(title), std::nullopt), imageDataArray_(std::move(imageDataArray)) {}

std::shared_ptr<PalApiImageArrayForPalSpaceObject> PalApiImageArrayForPalSpaceObject::objectWithimageDataArray(
    std::vector<ns::Data> imageDataArray, PalOptionalText title) {
  return std::make_shared<PalApiImageArrayForPalSpaceObject>(std::move(imageDataArray), std::move(title));
}

// The asset URL is kept as the text given. It is not parsed here, so a malformed one goes
// unnoticed at this point.
PalApiVideoForPalSpaceObject::PalApiVideoForPalSpaceObject(PalOptionalText assetURL, PalOptionalText title)
    : PalApiObject(std::move(title), std::nullopt), assetURL_(std::move(assetURL)) {}

std::shared_ptr<PalApiVideoForPalSpaceObject> PalApiVideoForPalSpaceObject::objectWithAssetURL(PalOptionalText assetURL,
                                                                                               PalOptionalText title) {
  return std::make_shared<PalApiVideoForPalSpaceObject>(std::move(assetURL), std::move(title));
}

PalApiWebImageObject::PalApiWebImageObject(PalOptionalURL previewImageURL, PalOptionalText title,
                                           PalOptionalText description)
    : PalApiObject(std::move(title), std::move(description)), previewImageURL_(std::move(previewImageURL)) {}

std::shared_ptr<PalApiWebImageObject> PalApiWebImageObject::objectWithPreviewImageURL(PalOptionalURL previewImageURL,
                                                                                      PalOptionalText title,
                                                                                      PalOptionalText description) {
  return std::make_shared<PalApiWebImageObject>(std::move(previewImageURL), std::move(title), std::move(description));
}

PalApiURLObject::PalApiURLObject(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                                 PalOptionalData previewImageData, int targetContentType)
    : PalApiObject(std::move(title), std::move(description)),
      url_(std::move(url)),
      previewImageData_(std::move(previewImageData)),
      targetContentType_(targetContentType) {}

// Differs from the constructor above only in the type of the fourth argument, which picks the
// overload: image bytes there, the address of an image here. The preview member that isn't passed
// keeps its default, so an object built this way never holds both.
PalApiURLObject::PalApiURLObject(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                                 PalOptionalURL previewImageURL, int targetContentType)
    : PalApiObject(std::move(title), std::move(description)),
      url_(std::move(url)),
      targetContentType_(targetContentType),
      previewImageURL_(std::move(previewImageURL)) {}

// Gives only the address; title, description, preview and target content type are left to the
// constructor's defaults.
std::shared_ptr<PalApiURLObject> PalApiURLObject::objectWithURL(PalOptionalURL url) {
  return std::make_shared<PalApiURLObject>(std::move(url));
}

std::shared_ptr<PalApiURLObject> PalApiURLObject::objectWithURL(PalOptionalURL url, PalOptionalText title,
                                                                PalOptionalText description,
                                                                PalOptionalData previewImageData,
                                                                int targetContentType) {
  return std::make_shared<PalApiURLObject>(std::move(url), std::move(title), std::move(description),
                                           std::move(previewImageData), targetContentType);
}

std::shared_ptr<PalApiURLObject> PalApiURLObject::objectWithURL(PalOptionalURL url, PalOptionalText title,
                                                                PalOptionalText description,
                                                                PalOptionalURL previewImageURL, int targetContentType) {
  return std::make_shared<PalApiURLObject>(std::move(url), std::move(title), std::move(description),
                                           std::move(previewImageURL), targetContentType);
}

std::shared_ptr<PalApiPayObject> PalApiPayObject::objectWithOrderNo(PalOptionalText orderNo, PalOptionalText appInfo) {
  return std::make_shared<PalApiPayObject>(std::move(orderNo), std::move(appInfo));
}

std::shared_ptr<PalApiCommonContentObject> PalApiCommonContentObject::objectWithLayoutType(
    std::uint32_t layoutType, std::vector<std::string> textArray, std::vector<ns::Data> pictureArray,
    PalOptionalData previewImageData) {
  // Filled field by field after default construction. Nothing compares the number of texts or
  // pictures with the layout type.
  auto object = std::make_shared<PalApiCommonContentObject>();
  object->layoutType_ = layoutType;
  object->textArray_ = std::move(textArray);
  object->pictureDataArray_ = std::move(pictureArray);
  object->previewImageData_ = std::move(previewImageData);
  return object;
}

// Reads what toDictionary writes. Unknown keys are ignored, and a refusal at any step drops the
// object begun so far.
std::shared_ptr<PalApiCommonContentObject> PalApiCommonContentObject::objectWithDictionary(
    const ns::Value& dictionary) {
  const ns::Value& texts = dictionary["textArray"];
  const ns::Value& pictures = dictionary["pictureArray"];
  // One of the two lists is enough, and the other then stays empty; with neither there is no
  // content, whatever layout or preview is present.
  if (texts.isNull() && pictures.isNull()) return nullptr;
  auto object = std::make_shared<PalApiCommonContentObject>();
  if (!texts.isNull()) {
    auto read = arrayOf<std::string>(texts, [](const ns::Value& v) { return v.getString(); });
    if (!read) return nullptr;
    object->textArray_ = std::move(*read);
  }
  if (!pictures.isNull()) {
    auto read = arrayOf<ns::Data>(pictures, [](const ns::Value& v) { return v.getData(); });
    if (!read) return nullptr;
    object->pictureDataArray_ = std::move(*read);
  }
  const ns::Value& layout = dictionary["layoutType"];
  // The layout may come as a number or as text, so 3 and "3" both give 3. Null leaves the default,
  // and any other kind refuses the whole dictionary.
  if (layout.isNumber()) {
    object->layoutType_ = static_cast<std::uint32_t>(layout.intValue());
  } else if (const std::string* text = layout.getString()) {
    object->layoutType_ = static_cast<std::uint32_t>(ns::intValue(*text));
  } else if (!layout.isNull()) {
    return nullptr;
  }
  // The key has a capital D, unlike "previewimagedata" in the large-data record; the two are not
  // interchangeable. A missing preview is fine, but one of the wrong kind is refused.
  const ns::Value& preview = dictionary["previewimageData"];
  if (const ns::Data* data = preview.getData()) {
    object->previewImageData_ = *data;
  } else if (!preview.isNull()) {
    return nullptr;
  }
  return object;
}

ns::Dictionary PalApiCommonContentObject::toDictionary() const {
  ns::Dictionary dictionary;
  dictionary.set("textArray", ns::Value::arrayOf(textArray_));
  dictionary.set("pictureArray", ns::Value::arrayOf(pictureDataArray_));
  // Stored signed, and the reader's cast back to unsigned undoes it: 4294967295 is written as -1
  // and read as 4294967295 again.
  dictionary.set("layoutType", static_cast<std::int32_t>(layoutType_));
  // Left out when unset, which the reader takes as no preview; the two lists are written even when
  // empty.
  if (previewImageData_) dictionary.set("previewimageData", *previewImageData_);
  return dictionary;
}

std::shared_ptr<PalApiWPAObject> PalApiWPAObject::objectWithUin(PalOptionalText uin) {
  return std::make_shared<PalApiWPAObject>(std::move(uin));
}

std::shared_ptr<PalApiAddFriendObject> PalApiAddFriendObject::objecWithOpenID(PalOptionalText openID) {
  return std::make_shared<PalApiAddFriendObject>(std::move(openID));
}

// All four arguments are texts of one type, so only their order tells them apart: signature, union
// id, zone id, display name.
std::shared_ptr<PalApiGameConsortiumBindingGroupObject>
PalApiGameConsortiumBindingGroupObject::objectWithGameConsortium(PalOptionalText signature, PalOptionalText unionid,
                                                                 PalOptionalText zoneID,
                                                                 PalOptionalText appDisplayName) {
  return std::make_shared<PalApiGameConsortiumBindingGroupObject>(std::move(signature), std::move(unionid),
                                                                  std::move(zoneID), std::move(appDisplayName));
}

std::shared_ptr<PalApiGroupChatObject> PalApiGroupChatObject::objectWithGroup(PalOptionalText groupID) {
  return std::make_shared<PalApiGroupChatObject>(std::move(groupID));
}
