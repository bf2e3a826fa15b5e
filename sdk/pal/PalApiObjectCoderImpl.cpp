/*
 * Turns a content object into archive bytes and back by way of a wrapper, PalApiObjectCoderImpl,
 * that holds it. A static table pairs a kind name with a type test, a maker and two field
 * functions. Encoding takes the first row whose test accepts the object and writes the row's name,
 * a version and the fields; decoding finds the row by that name, makes an empty object and fills
 * it. The order of the table and the spelling of the keys are therefore part of the stored format.
 */
#include "pal/PalApiObjectCoderImpl.h"

#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ns/KeyedArchiver.h"
#include "pal/PalArchiveFields.h"

namespace {

constexpr const char* kObjectType = "objectType";
constexpr const char* kApiVersion = "ApiVersion";

// Writes the two texts that most rows share. The keys must match those in decodeHead, or the
// values are lost on reading.
void encodeHead(ns::KeyedArchiver& coder, const PalApiObject& object) {
  PalEncodeText(coder, object.title(), "title");
  PalEncodeText(coder, object.descriptionText(), "description");
}

void decodeHead(ns::KeyedUnarchiver& coder, PalApiObject& object) {
  object.setTitle(PalDecodeText(coder, "title"));
  object.setDescriptionText(PalDecodeText(coder, "description"));
}

// One row: the kind written as "objectType", how to recognise an object of it (a subclass
// counts), and its fields both ways.
struct Row {
  // This name is stored and later compared, so renaming a row makes its older archives unreadable.
  // It is the row's name and not the object's className(), and the two differ when a subclass is
  // stored under its parent's row.
  const char* name;
  std::function<bool(const PalApiObject&)> matches;
  // Gives an empty object of the row's class for decode to fill, which is why T needs a public
  // default constructor.
  std::function<std::shared_ptr<PalApiObject>()> make;
  std::function<void(ns::KeyedArchiver&, const PalApiObject&)> encode;
  std::function<void(ns::KeyedUnarchiver&, PalApiObject&)> decode;
};

// Hides T behind functions on PalApiObject so that rows of different types fit one table. The
// static_casts are valid only because encode runs after matches has accepted the object, and
// decode runs on an object from the same row's make.
template <class T>
Row row(const char* name, std::function<void(ns::KeyedArchiver&, const T&)> encode,
        std::function<void(ns::KeyedUnarchiver&, T&)> decode) {
  return Row{
      name,
      [](const PalApiObject& object) {
        // Every object matches the last row.
        if constexpr (std::is_same_v<T, PalApiObject>) {
          return true;
        } else {
          return dynamic_cast<const T*>(&object) != nullptr;
        }
      },
      [] { return std::make_shared<T>(); },
      [encode](ns::KeyedArchiver& coder, const PalApiObject& object) { encode(coder, static_cast<const T&>(object)); },
      [decode](ns::KeyedUnarchiver& coder, PalApiObject& object) { decode(coder, static_cast<T&>(object)); },
  };
}

// Serves both the image row and the extend row; the stored kind name alone tells them apart when
// reading.
void encodeExtend(ns::KeyedArchiver& coder, const PalApiExtendObject& object) {
  encodeHead(coder, object);
  PalEncodeData(coder, object.data(), "data");
  PalEncodeData(coder, object.previewImageData(), "previewImageData");
}

void decodeExtend(ns::KeyedUnarchiver& coder, PalApiExtendObject& object) {
  decodeHead(coder, object);
  object.setData(PalDecodeData(coder, "data"));
  object.setPreviewImageData(PalDecodeData(coder, "previewImageData"));
}

void encodeLink(ns::KeyedArchiver& coder, const PalApiURLObject& object) {
  encodeHead(coder, object);
  coder.encodeInt32(object.targetContentType(), "targetContentType");
  coder.encodeURL(object.url(), "url");
  PalEncodeData(coder, object.previewImageData(), "previewImageData");
}

void decodeLink(ns::KeyedUnarchiver& coder, PalApiURLObject& object) {
  decodeHead(coder, object);
  // Overwrites the type of the new object, so an audio link made with type 0 gets back the number
  // that was stored.
  object.setTargetContentType(coder.decodeInt32("targetContentType"));
  object.setUrl(coder.decodeURL("url"));
  object.setPreviewImageData(PalDecodeData(coder, "previewImageData"));
}

// The link functions take the base PalApiURLObject, and std::function accepts them for any T
// derived from it. T still decides what is matched and made.
template <class T>
Row linkRow(const char* name) {
  return row<T>(name, encodeLink, decodeLink);
}

// In the order they are tested: an image is an extend object too, and must meet its own
// row first.
const std::vector<Row>& rows() {
  // Built once, on first use, and never deleted, so it stays usable while other statics are being
  // destroyed. Put a new subclass above its base: the audio, video and news rows precede
  // PalApiURLObject, and PalApiObject must stay last because it accepts everything.
  static const auto* table = new std::vector<Row>{
      row<PalApiTextObject>(
          "PalApiTextObject",
          [](ns::KeyedArchiver& coder, const PalApiTextObject& object) {
            encodeHead(coder, object);
            PalEncodeText(coder, object.text(), "text");
          },
          [](ns::KeyedUnarchiver& coder, PalApiTextObject& object) {
            decodeHead(coder, object);
            object.setText(PalDecodeText(coder, "text"));
          }),
      row<PalApiImageObject>("PalApiImageObject", encodeExtend, decodeExtend),
      row<PalApiImageArrayForPalSpaceObject>(
          "PalApiImageArrayForPalSpaceObject",
          [](ns::KeyedArchiver& coder, const PalApiImageArrayForPalSpaceObject& object) {
            PalEncodeText(coder, object.title(), "title");
            PalEncodeDataArray(coder, object.imageDataArray(), "image_data_list");
          },
          [](ns::KeyedUnarchiver& coder, PalApiImageArrayForPalSpaceObject& object) {
            object.setTitle(PalDecodeText(coder, "title"));
            // The field is a plain vector, so a list that cannot be read becomes an empty one.
            object.setImageDataArray(PalDecodeDataArray(coder, "image_data_list").value_or(std::vector<ns::Data>{}));
          }),
      // The title is written as well, so that the video keeps it both ways.
      row<PalApiVideoForPalSpaceObject>(
          "PalApiVideoForPalSpaceObject",
          [](ns::KeyedArchiver& coder, const PalApiVideoForPalSpaceObject& object) {
            PalEncodeText(coder, object.title(), "title");
            PalEncodeText(coder, object.assetURL(), "assetURL");
          },
          [](ns::KeyedUnarchiver& coder, PalApiVideoForPalSpaceObject& object) {
            object.setTitle(PalDecodeText(coder, "title"));
            object.setAssetURL(PalDecodeText(coder, "assetURL"));
          }),
      row<PalApiExtendObject>("PalApiExtendObject", encodeExtend, decodeExtend),
      linkRow<PalApiAudioObject>("PalApiAudioObject"),
      linkRow<PalApiVideoObject>("PalApiVideoObject"),
      linkRow<PalApiNewsObject>("PalApiNewsObject"),
      linkRow<PalApiURLObject>("PalApiURLObject"),
      row<PalApiResultObject>(
          "PalApiResultObject",
          [](ns::KeyedArchiver& coder, const PalApiResultObject& object) {
            encodeHead(coder, object);
            PalEncodeText(coder, object.error(), "error");
            PalEncodeText(coder, object.errorDescription(), "errorDescription");
          },
          [](ns::KeyedUnarchiver& coder, PalApiResultObject& object) {
            decodeHead(coder, object);
            object.setError(PalDecodeText(coder, "error"));
            object.setErrorDescription(PalDecodeText(coder, "errorDescription"));
          }),
      row<PalApiObject>("PalApiObject", encodeHead, decodeHead),
  };
  return *table;
}

}  // namespace

void PalApiObjectCoderImpl::encodeWithCoder(ns::KeyedArchiver& coder) const {
  // With no object nothing is written, not even the kind. Reading such an archive finds no type
  // and gives an empty wrapper again.
  if (!obj_) return;
  for (const Row& r : rows()) {
    if (!r.matches(*obj_)) continue;
    coder.encodeObject(ns::Value(r.name), kObjectType);
    coder.encodeInt32(1, kApiVersion);
    r.encode(coder, *obj_);
    // Stop at the first match. An image also matches the extend and base rows, and going on would
    // write the kind and fields again under the same keys.
    return;
  }
}

// Always returns a wrapper. A missing or unknown kind leaves it without an object, so callers must
// check the content and not just the pointer.
std::shared_ptr<PalApiObjectCoderImpl> PalApiObjectCoderImpl::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto wrapper = std::make_shared<PalApiObjectCoderImpl>();
  const auto type = PalDecodeText(coder, kObjectType);
  if (!type) return wrapper;
  for (const Row& r : rows()) {
    if (*type != r.name) continue;
    auto object = r.make();
    // With a version below 1 the fields are not read, and the object keeps its kind but has
    // default values.
    if (coder.decodeInt32(kApiVersion) >= 1) r.decode(coder, *object);
    wrapper->obj_ = std::move(object);
    break;
  }
  return wrapper;
}

const std::vector<std::string>& PalApiObjectCoderImpl::archivedClassNames() {
  static std::once_flag once;
  // Registration has to happen before an archive is read. Doing it here ensures that, since
  // unarchivedWrapper calls this function to get its list of allowed classes; call_once keeps it
  // to one run across threads.
  std::call_once(once, [] { ns::KeyedUnarchiver::registerClass<PalApiObjectCoderImpl>("PalApiObjectCoderImpl"); });
  static const std::vector<std::string> names = {"PalApiObjectCoderImpl"};
  return names;
}

std::optional<ns::Data> PalApiObjectCoderImpl::archivedObject(const std::shared_ptr<PalApiObject>& object,
                                                              ns::Error* error) {
  // A null object is wrapped as well, so the result is an archive of an empty wrapper and not a
  // special case here.
  return ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<PalApiObjectCoderImpl>(object)), error);
}

std::shared_ptr<PalApiObjectCoderImpl> PalApiObjectCoderImpl::unarchivedWrapper(const ns::Data& data,
                                                                                ns::Error* error) {
  auto root = ns::KeyedUnarchiver::unarchivedObject(data, archivedClassNames(), error);
  // The archive could not be read; error was handed to the unarchiver above and is not changed
  // here.
  if (!root) return nullptr;
  auto wrapper = root->getObject<PalApiObjectCoderImpl>();
  // The archive was readable but its root is not this wrapper. The caller gets nullptr, and the
  // error is filled in only if a place for it was passed.
  if (!wrapper && error) {
    *error = ns::Error(ns::CocoaErrorDomain, ns::CoderReadCorruptError,
                       ns::Value::dictionary({{ns::DebugDescriptionErrorKey, "The archive's root is not an object."}}));
  }
  return wrapper;
}
