#pragma once

// How a PalApiObject travels in a keyed archive: the wrapper stores the object's kind under
// "objectType" and then the fields of the first matching row (a subclass takes its
// ancestor's row):
//
//   PalApiTextObject                   title, description, text
//   PalApiImageObject                  title, description, data, previewImageData
//   PalApiImageArrayForPalSpaceObject  title, image_data_list
//   PalApiVideoForPalSpaceObject       title, assetURL
//   PalApiExtendObject                 title, description, data, previewImageData
//   PalApiAudioObject, PalApiVideoObject, PalApiNewsObject, PalApiURLObject
//                                      title, description, targetContentType, url,
//                                      previewImageData
//   PalApiResultObject                 title, description, error, errorDescription
//   any other PalApiObject             title, description ("PalApiObject")
//
// So a group tribe image returns as an image, a file as an extend object, and a link loses
// its previewImageURL (and an audio or video link its flashURL); pay, chat and the others
// keep only title and description. Reading: an "ApiVersion" below 1 leaves the object
// empty; an unknown "objectType" gives no object.

#include <memory>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "pal/PalApiObject.h"

class PalApiObjectCoderImpl : public ns::Object, public ns::Coding {
public:
  PalApiObjectCoderImpl() = default;
  explicit PalApiObjectCoderImpl(std::shared_ptr<PalApiObject> obj) : obj_(std::move(obj)) {}

  const std::shared_ptr<PalApiObject>& obj() const { return obj_; }
  void setObj(std::shared_ptr<PalApiObject> obj) { obj_ = std::move(obj); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<PalApiObjectCoderImpl> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "PalApiObjectCoderImpl"; }

  // The classes an archive of a wrapped object may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

  // The archive whose root is the wrapper of `object`, and back (nullptr with an error for
  // an archive that does not read; a wrapper without an object is no error).
  [[nodiscard]] static std::optional<ns::Data> archivedObject(const std::shared_ptr<PalApiObject>& object,
                                                              ns::Error* error = nullptr);
  [[nodiscard]] static std::shared_ptr<PalApiObjectCoderImpl> unarchivedWrapper(const ns::Data& data,
                                                                                ns::Error* error = nullptr);

private:
  std::shared_ptr<PalApiObject> obj_;
};
