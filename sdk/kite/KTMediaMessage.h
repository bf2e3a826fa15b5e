#pragma once

// The media message of a share to Kite, and its media objects. Plain records: the message
// codec (AppCommunicateData) gives each media class its object type, checks every field
// against its limit and refuses a message that breaks one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"

namespace ui {
class Image;
}

// The base of the media objects a KTMediaMessage carries, exactly one per message.
class KTMediaObject {
public:
  virtual ~KTMediaObject();
};

// A share that is more than plain text: title, description, thumbnail and one media object.
// Limits are checked only when the message is sent.
class KTMediaMessage {
public:
  // A new, empty message.
  static std::shared_ptr<KTMediaMessage> message();

  // Stores the image as JPEG at quality 0.6 in thumbData; nil keeps the earlier thumbnail.
  void setThumbImage(const std::shared_ptr<const ui::Image>& image);

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> value) { title_ = std::move(value); }
  const std::optional<std::string>& description() const { return description_; }
  void setDescription(std::optional<std::string> value) { description_ = std::move(value); }
  const std::optional<ns::Data>& thumbData() const { return thumbData_; }
  void setThumbData(std::optional<ns::Data> value) { thumbData_ = std::move(value); }
  const std::optional<std::string>& mediaTagName() const { return mediaTagName_; }
  void setMediaTagName(std::optional<std::string> value) { mediaTagName_ = std::move(value); }
  const std::optional<std::string>& messageExt() const { return messageExt_; }
  void setMessageExt(std::optional<std::string> value) { messageExt_ = std::move(value); }
  const std::optional<std::string>& messageAction() const { return messageAction_; }
  void setMessageAction(std::optional<std::string> value) { messageAction_ = std::move(value); }
  const std::shared_ptr<KTMediaObject>& mediaObject() const { return mediaObject_; }
  void setMediaObject(std::shared_ptr<KTMediaObject> value) { mediaObject_ = std::move(value); }

private:
  std::optional<std::string> title_;
  std::optional<std::string> description_;
  std::optional<ns::Data> thumbData_;
  std::optional<std::string> mediaTagName_;
  std::optional<std::string> messageExt_;
  std::optional<std::string> messageAction_;
  std::shared_ptr<KTMediaObject> mediaObject_;
};

// The image itself.
class KTImageObject : public KTMediaObject {
public:
  static std::shared_ptr<KTImageObject> object() { return std::make_shared<KTImageObject>(); }

  const std::optional<ns::Data>& imageData() const { return imageData_; }
  void setImageData(std::optional<ns::Data> value) { imageData_ = std::move(value); }

private:
  std::optional<ns::Data> imageData_;
};

// Music: its page and its data, each with a low-bandwidth variant.
class KTMusicObject : public KTMediaObject {
public:
  static std::shared_ptr<KTMusicObject> object() { return std::make_shared<KTMusicObject>(); }

  const std::optional<std::string>& musicUrl() const { return musicUrl_; }
  void setMusicUrl(std::optional<std::string> value) { musicUrl_ = std::move(value); }
  const std::optional<std::string>& musicLowBandUrl() const { return musicLowBandUrl_; }
  void setMusicLowBandUrl(std::optional<std::string> value) { musicLowBandUrl_ = std::move(value); }
  const std::optional<std::string>& musicDataUrl() const { return musicDataUrl_; }
  void setMusicDataUrl(std::optional<std::string> value) { musicDataUrl_ = std::move(value); }
  const std::optional<std::string>& musicLowBandDataUrl() const { return musicLowBandDataUrl_; }
  void setMusicLowBandDataUrl(std::optional<std::string> value) { musicLowBandDataUrl_ = std::move(value); }

private:
  std::optional<std::string> musicUrl_;
  std::optional<std::string> musicLowBandUrl_;
  std::optional<std::string> musicDataUrl_;
  std::optional<std::string> musicLowBandDataUrl_;
};

// A video and its low-bandwidth variant.
class KTVideoObject : public KTMediaObject {
public:
  static std::shared_ptr<KTVideoObject> object() { return std::make_shared<KTVideoObject>(); }

  const std::optional<std::string>& videoUrl() const { return videoUrl_; }
  void setVideoUrl(std::optional<std::string> value) { videoUrl_ = std::move(value); }
  const std::optional<std::string>& videoLowBandUrl() const { return videoLowBandUrl_; }
  void setVideoLowBandUrl(std::optional<std::string> value) { videoLowBandUrl_ = std::move(value); }

private:
  std::optional<std::string> videoUrl_;
  std::optional<std::string> videoLowBandUrl_;
};

// A web page.
class KTWebpageObject : public KTMediaObject {
public:
  static std::shared_ptr<KTWebpageObject> object() { return std::make_shared<KTWebpageObject>(); }

  const std::optional<std::string>& webpageUrl() const { return webpageUrl_; }
  void setWebpageUrl(std::optional<std::string> value) { webpageUrl_ = std::move(value); }

private:
  std::optional<std::string> webpageUrl_;
};

// Data for the sending application itself.
class KTAppExtendObject : public KTMediaObject {
public:
  static std::shared_ptr<KTAppExtendObject> object() { return std::make_shared<KTAppExtendObject>(); }

  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> value) { url_ = std::move(value); }
  const std::optional<std::string>& extInfo() const { return extInfo_; }
  void setExtInfo(std::optional<std::string> value) { extInfo_ = std::move(value); }
  const std::optional<ns::Data>& fileData() const { return fileData_; }
  void setFileData(std::optional<ns::Data> value) { fileData_ = std::move(value); }

private:
  std::optional<std::string> url_;
  std::optional<std::string> extInfo_;
  std::optional<ns::Data> fileData_;
};

// An emoticon image.
class KTEmoticonObject : public KTMediaObject {
public:
  static std::shared_ptr<KTEmoticonObject> object() { return std::make_shared<KTEmoticonObject>(); }

  const std::optional<ns::Data>& emoticonData() const { return emoticonData_; }
  void setEmoticonData(std::optional<ns::Data> value) { emoticonData_ = std::move(value); }

private:
  std::optional<ns::Data> emoticonData_;
};

// A file: its name extension and its bytes.
class KTFileObject : public KTMediaObject {
public:
  static std::shared_ptr<KTFileObject> object() { return std::make_shared<KTFileObject>(); }

  const std::optional<std::string>& fileExtension() const { return fileExtension_; }
  void setFileExtension(std::optional<std::string> value) { fileExtension_ = std::move(value); }
  const std::optional<ns::Data>& fileData() const { return fileData_; }
  void setFileData(std::optional<ns::Data> value) { fileData_ = std::move(value); }

private:
  std::optional<std::string> fileExtension_;
  std::optional<ns::Data> fileData_;
};

// A place; -1000.0 marks a coordinate that was not given (only received, never sent).
class KTLocationObject : public KTMediaObject {
public:
  static std::shared_ptr<KTLocationObject> object() { return std::make_shared<KTLocationObject>(); }

  double lng() const { return lng_; }
  void setLng(double value) { lng_ = value; }
  double lat() const { return lat_; }
  void setLat(double value) { lat_ = value; }

private:
  double lng_ = -1000.0;
  double lat_ = -1000.0;
};

// A text (only received, never sent).
class KTTextObject : public KTMediaObject {
public:
  static std::shared_ptr<KTTextObject> object() { return std::make_shared<KTTextObject>(); }

  const std::optional<std::string>& contentText() const { return contentText_; }
  void setContentText(std::optional<std::string> value) { contentText_ = std::move(value); }

private:
  std::optional<std::string> contentText_;
};
