#pragma once

// The content items of the older app-to-app exchange with Pal and PalSpace (OrbisApiReq's
// item list): text, image, audio, video, and image with video. Each item archives itself
// under its class name with the keys the Orbis applications read and write; a subclass
// writes the base keys first, then its own. Items arrive from other applications, so
// reading checks every field's kind and fails the archive on a surprise; the size checks
// (isVaild) are separate, as the records themselves accept any size.
//
// Plain value records: use from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"

// Sizes of the item checks: texts count UTF-16 units, byte blocks bytes.
inline constexpr std::size_t OrbisMessageMaxTextLength = 1048576;
inline constexpr std::size_t OrbisMessageMaxImageLength = 10485760;

enum OrbisMessageVersion : std::int64_t {
  OrbisMessageVersionText = 0,
  OrbisMessageVersionImage = 1,
  OrbisMessageVersionAudio = 2,
  OrbisMessageVersionVideo = 3,
  OrbisMessageVersionImageAndVideo = 4,
};

class OrbisBaseMessageObj : public ns::Object, public ns::Coding {
public:
  OrbisBaseMessageObj() = default;
  // initWithVersion:
  explicit OrbisBaseMessageObj(std::uint64_t version) : nVersion(static_cast<std::int64_t>(version)) {}

  std::int64_t nVersion = 0;
  std::optional<std::string> sName;
  std::optional<ns::Dictionary> dictExpandInfo;

  // `sName` at most 1 MiB characters.
  virtual bool isVaild() const;

  std::string className() const override { return "OrbisBaseMessageObj"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisBaseMessageObj> initWithCoder(ns::KeyedUnarchiver& coder);

  // Every record class of the exchange (items, request, response), registered on first
  // use: the only classes an incoming archive may hold.
  static const std::vector<std::string>& archivedClassNames();

protected:
  void decodeBase(ns::KeyedUnarchiver& coder);
};

class OrbisTextMessageObjV1 : public OrbisBaseMessageObj {
public:
  OrbisTextMessageObjV1() : OrbisBaseMessageObj(OrbisMessageVersionText) {}
  explicit OrbisTextMessageObjV1(std::optional<std::string> text)
      : OrbisBaseMessageObj(OrbisMessageVersionText), sText(std::move(text)) {}

  std::optional<std::string> sText;

  // The base check and `sText` at most 1 MiB; isVaild is the base check alone.
  bool isValid() const;

  std::string className() const override { return "OrbisTextMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"OrbisBaseMessageObj", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisTextMessageObjV1> initWithCoder(ns::KeyedUnarchiver& coder);
};

class OrbisImageMessageObjV1 : public OrbisBaseMessageObj {
public:
  OrbisImageMessageObjV1() : OrbisBaseMessageObj(OrbisMessageVersionImage) {}
  static std::shared_ptr<OrbisImageMessageObjV1> initWithImageData(std::optional<ns::Data> data);
  static std::shared_ptr<OrbisImageMessageObjV1> initWithImageUrl(std::optional<std::string> url);
  static std::shared_ptr<OrbisImageMessageObjV1> initWithType(std::int32_t type);

  std::optional<ns::Data> dataImage;
  std::optional<std::string> sUrl;
  std::optional<ns::Data> dataThumbImage;
  std::optional<std::string> sDescription;
  // Width and height; archived as 32-bit floats.
  double imageWidth = 0;
  double imageHeight = 0;
  // Only its low 32 bits are archived.
  std::int64_t nType() const { return nType_; }

  // The base check; `dataImage` at most 10 MiB, the texts and thumbnail at most 1 MiB; type 1
  // needs an address, type 2 image bytes that decode.
  bool isVaild() const override;

  std::string className() const override { return "OrbisImageMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"OrbisBaseMessageObj", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisImageMessageObjV1> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  std::int64_t nType_ = 0;
};

class OrbisAudioMessageObjV1 : public OrbisBaseMessageObj {
public:
  OrbisAudioMessageObjV1() : OrbisBaseMessageObj(OrbisMessageVersionAudio) {}
  explicit OrbisAudioMessageObjV1(std::optional<std::string> url)
      : OrbisBaseMessageObj(OrbisMessageVersionAudio), sUrl(std::move(url)) {}

  std::optional<std::string> sUrl;
  std::optional<std::string> sImagePreviewUrl;
  std::optional<ns::Data> dataImagePreview;
  std::optional<std::string> sDescription;

  bool isVaild() const override;

  std::string className() const override { return "OrbisAudioMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"OrbisBaseMessageObj", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisAudioMessageObjV1> initWithCoder(ns::KeyedUnarchiver& coder);
};

class OrbisVideoMessageV1 : public OrbisBaseMessageObj {
public:
  OrbisVideoMessageV1() : OrbisBaseMessageObj(OrbisMessageVersionVideo) {}
  OrbisVideoMessageV1(std::optional<std::string> url, std::int32_t type)
      : OrbisBaseMessageObj(OrbisMessageVersionVideo), sUrl(std::move(url)), nType_(type) {}
  static std::shared_ptr<OrbisVideoMessageV1> initWithType(std::int32_t type) {
    return std::make_shared<OrbisVideoMessageV1>(std::nullopt, type);
  }

  std::optional<std::string> sUrl;
  std::optional<std::string> sImagePreviewUrl;
  std::optional<ns::Data> dataImagePreview;
  std::optional<std::string> sDescription;
  // Archived whole, as a 64-bit integer.
  std::int64_t nType() const { return nType_; }

  bool isVaild() const override;

  std::string className() const override { return "OrbisVideoMessageV1"; }
  std::vector<std::string> superclassNames() const override { return {"OrbisBaseMessageObj", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisVideoMessageV1> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  std::int64_t nType_ = 0;
};

// Holds either an image or a video address: giving it one clears the other.
class OrbisImageAndVideoMessageObjV1 : public OrbisBaseMessageObj {
public:
  OrbisImageAndVideoMessageObjV1() : OrbisBaseMessageObj(OrbisMessageVersionImageAndVideo) {}
  // Image bytes that decode go to the image item; otherwise the address to the video item.
  static std::shared_ptr<OrbisImageAndVideoMessageObjV1> initWithMessage(const std::optional<ns::Data>& data,
                                                                         const std::optional<std::string>& videoUrl);

  const std::shared_ptr<OrbisImageMessageObjV1>& objImageMessage() const { return image_; }
  const std::shared_ptr<OrbisVideoMessageV1>& objVideoMessage() const { return video_; }
  void setObjImageMessage(std::shared_ptr<OrbisImageMessageObjV1> item);
  void setObjVideoMessage(std::shared_ptr<OrbisVideoMessageV1> item);
  void setDataImage(std::optional<ns::Data> data);
  void setVideoUrl(std::optional<std::string> url);

  // The base check and both items' checks; a missing item fails.
  bool isVaild() const override;

  std::string className() const override { return "OrbisImageAndVideoMessageObjV1"; }
  std::vector<std::string> superclassNames() const override { return {"OrbisBaseMessageObj", "NSObject"}; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<OrbisImageAndVideoMessageObjV1> initWithCoder(ns::KeyedUnarchiver& coder);

private:
  std::shared_ptr<OrbisImageMessageObjV1> image_;
  std::shared_ptr<OrbisVideoMessageV1> video_;
};
