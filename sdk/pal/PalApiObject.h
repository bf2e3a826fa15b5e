/*
 * Models share content as small classes rooted at PalApiObject, which holds the title, description
 * and flag; derived classes add fields of their own and inherit those. Data enters by value
 * through constructors, class methods or setters and leaves as const references, and no inline
 * setter checks its value or touches another field. Two templates sit between some bases and their
 * kinds so that the class methods return the concrete type. PalApiObjectCoderImpl creates the
 * kinds it knows with their default constructors and fills them through the setters, so both must
 * stay public on those classes.
 */
#pragma once

// The content objects of a Pal share: what a PalApiMessage carries between the application
// and Pal. Every field is optional and starts empty. The class-method forms (objectWith...)
// make an instance of the class they are called on.
//
// The `description` field of the platform's classes is descriptionText() here: the name
// description() is ns::Object's text for "%@".
//
// Plain records: use from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"

using PalOptionalText = std::optional<std::string>;
using PalOptionalData = std::optional<ns::Data>;
using PalOptionalURL = std::optional<ns::URL>;

// Values of PalApiObject::cflag.
inline constexpr std::uint64_t PalApiObjectCflagFavorites = 8;
// The two flags are separate bits, so one value can hold both: 8 | 16 = 24. Test for one with a
// mask rather than with ==.
inline constexpr std::uint64_t PalApiObjectCflagDataLine = 16;

// Base of the content classes below. Code that handles any share takes a PalApiObject and finds
// the concrete kind with dynamic_cast, which works because className() is virtual.
class PalApiObject : public ns::Object {
public:
  PalApiObject() = default;
  // Leaves cflag at 0. An absent text (std::nullopt) and an empty string are different values
  // here, and both are kept as given.
  PalApiObject(PalOptionalText title, PalOptionalText description)
      : title_(std::move(title)), description_(std::move(description)) {}

  // The getters that return a reference refer to the member itself: the reference shows later
  // changes made by the setter and must not outlive the object. Copy the value to keep it.
  const PalOptionalText& title() const { return title_; }
  // Passing std::nullopt clears the title. The argument is taken by value and moved, so a caller
  // that passes a temporary or uses std::move pays for no copy.
  void setTitle(PalOptionalText title) { title_ = std::move(title); }
  const PalOptionalText& descriptionText() const { return description_; }
  void setDescriptionText(PalOptionalText description) { description_ = std::move(description); }
  // The control flag: 8 saves to Pal favourites, 16 sends to the data line.
  std::uint64_t cflag() const { return cflag_; }
  // Replaces the whole value and does not merge bits: setCflag(8) followed by setCflag(16) leaves
  // 16. To hold both, pass 8 | 16 in one call.
  void setCflag(std::uint64_t cflag) { cflag_ = cflag; }

  // A class that does not override this reports its nearest ancestor's name. PalApiFlashURLObject,
  // for example, answers "PalApiURLObject".
  std::string className() const override { return "PalApiObject"; }

private:
  PalOptionalText title_;
  PalOptionalText description_;
  std::uint64_t cflag_ = 0;
};

// Plain text content. The text is a field of its own beside the inherited title and description,
// so setting one leaves the others alone.
class PalApiTextObject : public PalApiObject {
public:
  PalApiTextObject() = default;
  // Explicit, so that a string is not silently turned into a share object. Title and description
  // stay empty until their setters are called.
  explicit PalApiTextObject(PalOptionalText text) : text_(std::move(text)) {}
  static std::shared_ptr<PalApiTextObject> objectWithText(PalOptionalText text);

  const PalOptionalText& text() const { return text_; }
  void setText(PalOptionalText text) { text_ = std::move(text); }

  std::string className() const override { return "PalApiTextObject"; }

private:
  PalOptionalText text_;
};

// Bytes with a preview: the base of images and files.
class PalApiExtendObject : public PalApiObject {
public:
  PalApiExtendObject() = default;
  // The first two arguments have the same type, as do the next two, so a swapped pair still
  // compiles. The order is content bytes, preview bytes, title, description.
  PalApiExtendObject(PalOptionalData data, PalOptionalData previewImageData, PalOptionalText title,
                     PalOptionalText description, std::vector<ns::Data> imageDataArray = {});
  // Static, so it cannot be overridden. The concrete kinds hide it with the version in
  // PalApiExtendKind, which returns their own type.
  static std::shared_ptr<PalApiExtendObject> objectWithData(PalOptionalData data, PalOptionalData previewImageData,
                                                            PalOptionalText title, PalOptionalText description,
                                                            std::vector<ns::Data> imageDataArray = {});

  const PalOptionalData& data() const { return data_; }
  void setData(PalOptionalData data) { data_ = std::move(data); }
  const PalOptionalData& previewImageData() const { return previewImageData_; }
  void setPreviewImageData(PalOptionalData data) { previewImageData_ = std::move(data); }
  // A list separate from data(): filling one does not fill the other. It has no absent state, so
  // an empty vector stands for no images.
  const std::vector<ns::Data>& imageDataArray() const { return imageDataArray_; }
  void setImageDataArray(std::vector<ns::Data> array) { imageDataArray_ = std::move(array); }

  std::string className() const override { return "PalApiExtendObject"; }

private:
  PalOptionalData data_;
  PalOptionalData previewImageData_;
  std::vector<ns::Data> imageDataArray_;
};

// The kinds of bytes whose class-method constructor makes an object of their own class.
template <class Self, class Base>
class PalApiExtendKind : public Base {
public:
  using Base::Base;
  // Self is the final class and Base the class it extends. This declaration hides the one
  // inherited from Base; without it PalApiImageObject::objectWithData would give a pointer to a
  // PalApiExtendObject, and the object would no longer be recognised as an image.
  static std::shared_ptr<Self> objectWithData(PalOptionalData data, PalOptionalData previewImageData,
                                              PalOptionalText title, PalOptionalText description,
                                              std::vector<ns::Data> imageDataArray = {}) {
    // Needs a public five-argument constructor on Self, which the kinds obtain by repeating the
    // using-declaration for their template base. A new kind without that line fails to compile
    // once objectWithData is called on it.
    return std::make_shared<Self>(std::move(data), std::move(previewImageData), std::move(title),
                                  std::move(description), std::move(imageDataArray));
  }
};

// Adds no fields. The separate type is what matters: the archive code recognises an image by it
// and stores it under its own name.
class PalApiImageObject : public PalApiExtendKind<PalApiImageObject, PalApiExtendObject> {
public:
  using PalApiExtendKind::PalApiExtendKind;
  std::string className() const override { return "PalApiImageObject"; }
};

// An image for a Pal group tribe.
class PalApiGroupTribeImageObject : public PalApiExtendKind<PalApiGroupTribeImageObject, PalApiImageObject> {
public:
  using PalApiExtendKind::PalApiExtendKind;

  // The group tribe's id (decimal) and name.
  const PalOptionalText& bid() const { return bid_; }
  // The id is kept as text exactly as given. The constructors do not take bid or bname, so both
  // are set after the object is made.
  void setBid(PalOptionalText bid) { bid_ = std::move(bid); }
  const PalOptionalText& bname() const { return bname_; }
  void setBname(PalOptionalText bname) { bname_ = std::move(bname); }

  std::string className() const override { return "PalApiGroupTribeImageObject"; }

private:
  PalOptionalText bid_;
  PalOptionalText bname_;
};

// Bytes with a file name. The name is not a constructor argument: call objectWithData first and
// then setFileName, otherwise fileName() stays empty.
class PalApiFileObject : public PalApiExtendKind<PalApiFileObject, PalApiExtendObject> {
public:
  using PalApiExtendKind::PalApiExtendKind;

  const PalOptionalText& fileName() const { return fileName_; }
  void setFileName(PalOptionalText fileName) { fileName_ = std::move(fileName); }

  std::string className() const override { return "PalApiFileObject"; }

private:
  PalOptionalText fileName_;
};

// Several images under one title. It derives from PalApiObject directly, so it has no single
// data() or previewImageData(), and code that looks for a PalApiExtendObject does not match it.
class PalApiImageArrayForPalSpaceObject : public PalApiObject {
public:
  PalApiImageArrayForPalSpaceObject() = default;
  // The images come first and the title second. The list is a plain vector, so "no images" is an
  // empty list and not an absent one.
  PalApiImageArrayForPalSpaceObject(std::vector<ns::Data> imageDataArray, PalOptionalText title);
  static std::shared_ptr<PalApiImageArrayForPalSpaceObject> objectWithimageDataArray(
      std::vector<ns::Data> imageDataArray, PalOptionalText title);

  const std::vector<ns::Data>& imageDataArray() const { return imageDataArray_; }
  void setImageDataArray(std::vector<ns::Data> array) { imageDataArray_ = std::move(array); }

  std::string className() const override { return "PalApiImageArrayForPalSpaceObject"; }

private:
  std::vector<ns::Data> imageDataArray_;
};

// A video named by its address and not carried as bytes, so the object stays small whatever the
// length of the video.
class PalApiVideoForPalSpaceObject : public PalApiObject {
public:
  PalApiVideoForPalSpaceObject() = default;
  // Both arguments are optional texts, so the compiler does not catch a swap: the address comes
  // first, then the title.
  PalApiVideoForPalSpaceObject(PalOptionalText assetURL, PalOptionalText title);
  static std::shared_ptr<PalApiVideoForPalSpaceObject> objectWithAssetURL(PalOptionalText assetURL,
                                                                          PalOptionalText title);

  // The video's asset-library address.
  const PalOptionalText& assetURL() const { return assetURL_; }
  // The address is held as text and not as ns::URL, so it is stored as given with no parsing at
  // this point.
  void setAssetURL(PalOptionalText assetURL) { assetURL_ = std::move(assetURL); }

  std::string className() const override { return "PalApiVideoForPalSpaceObject"; }

private:
  PalOptionalText assetURL_;
};

// An image known by its address. Unlike PalApiImageObject it holds no bytes, only previewImageURL
// beside the inherited fields.
class PalApiWebImageObject : public PalApiObject {
public:
  PalApiWebImageObject() = default;
  PalApiWebImageObject(PalOptionalURL previewImageURL, PalOptionalText title, PalOptionalText description);
  static std::shared_ptr<PalApiWebImageObject> objectWithPreviewImageURL(PalOptionalURL previewImageURL,
                                                                         PalOptionalText title,
                                                                         PalOptionalText description);

  const PalOptionalURL& previewImageURL() const { return previewImageURL_; }
  void setPreviewImageURL(PalOptionalURL url) { previewImageURL_ = std::move(url); }

  std::string className() const override { return "PalApiWebImageObject"; }

private:
  PalOptionalURL previewImageURL_;
};

// Values of PalApiURLObject::targetContentType.
enum PalApiURLTargetType : int {
  // Zero is also the initial value in PalApiURLObject. The archive stores these numbers as they
  // are under "targetContentType", so renumbering them would change the meaning of archives
  // already written.
  PalApiURLTargetTypeNotSpecified = 0,
  PalApiURLTargetTypeAudio = 1,
  PalApiURLTargetTypeVideo = 2,
  PalApiURLTargetTypeNews = 3,
};

// A link, with the audio, video and news variants.
class PalApiURLObject : public PalApiObject {
public:
  PalApiURLObject() = default;
  // Sets the link alone: the title, description and both previews stay empty and the type stays 0.
  explicit PalApiURLObject(PalOptionalURL url) : url_(std::move(url)) {}
  // This constructor and the next differ only in the fourth argument, preview bytes here and a
  // preview address there. A bare std::nullopt fits both and is ambiguous, so a caller without a
  // preview must name the type, as in PalOptionalData{}.
  PalApiURLObject(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                  PalOptionalData previewImageData, int targetContentType);
  PalApiURLObject(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                  PalOptionalURL previewImageURL, int targetContentType);
  static std::shared_ptr<PalApiURLObject> objectWithURL(PalOptionalURL url);
  // The same choice between bytes and address applies to the class methods: the static type of the
  // fourth argument picks the overload.
  static std::shared_ptr<PalApiURLObject> objectWithURL(PalOptionalURL url, PalOptionalText title,
                                                        PalOptionalText description, PalOptionalData previewImageData,
                                                        int targetContentType);
  static std::shared_ptr<PalApiURLObject> objectWithURL(PalOptionalURL url, PalOptionalText title,
                                                        PalOptionalText description, PalOptionalURL previewImageURL,
                                                        int targetContentType);

  const PalOptionalURL& url() const { return url_; }
  void setUrl(PalOptionalURL url) { url_ = std::move(url); }
  const PalOptionalData& previewImageData() const { return previewImageData_; }
  void setPreviewImageData(PalOptionalData data) { previewImageData_ = std::move(data); }
  int targetContentType() const { return targetContentType_; }
  // Takes any int, not just the four enum values. Code that switches on the type needs a branch
  // for other numbers.
  void setTargetContentType(int type) { targetContentType_ = type; }
  const PalOptionalURL& previewImageURL() const { return previewImageURL_; }
  // The preview address and the preview bytes are independent. Setting one does not clear the
  // other, so both can be present at once.
  void setPreviewImageURL(PalOptionalURL url) { previewImageURL_ = std::move(url); }

  std::string className() const override { return "PalApiURLObject"; }

private:
  PalOptionalURL url_;
  PalOptionalData previewImageData_;
  // Stored as int and not as the enum, so a number read from an archive is kept even when it has
  // no enumerator.
  int targetContentType_ = PalApiURLTargetTypeNotSpecified;
  PalOptionalURL previewImageURL_;
};

// The base of audio and video links: a stream address beside the link.
class PalApiFlashURLObject : public PalApiURLObject {
public:
  using PalApiURLObject::PalApiURLObject;

  const PalOptionalURL& flashURL() const { return flashURL_; }
  // The inherited constructors have no argument for the stream address, so it has to be set after
  // construction. url() is a different field and is not used in its place.
  void setFlashURL(PalOptionalURL url) { flashURL_ = std::move(url); }

private:
  PalOptionalURL flashURL_;
};

// The link kinds with a fixed targetContentType: their class-method constructors make an
// object of their own class with that type.
template <class Self, class Base, int TargetContentType>
class PalApiTypedURLObject : public Base {
public:
  using Base::Base;
  // Hides the objectWithURL forms of the base, including those with one and with five arguments.
  // On these kinds the caller gives four arguments and cannot choose the type.
  static std::shared_ptr<Self> objectWithURL(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                                             PalOptionalData previewImageData) {
    // The type is fixed only on this path. PalApiAudioObject::objectWithURL gives
    // targetContentType() 1, while a default-constructed PalApiAudioObject has 0 and the inherited
    // five-argument constructor keeps whatever number it is passed.
    return std::make_shared<Self>(std::move(url), std::move(title), std::move(description), std::move(previewImageData),
                                  TargetContentType);
  }
  // The form for a preview known by its address; previewImageData() stays empty on the result.
  static std::shared_ptr<Self> objectWithURL(PalOptionalURL url, PalOptionalText title, PalOptionalText description,
                                             PalOptionalURL previewImageURL) {
    return std::make_shared<Self>(std::move(url), std::move(title), std::move(description), std::move(previewImageURL),
                                  TargetContentType);
  }
};

// An audio link: type 1 when made through objectWithURL, with a flashURL() because its base is
// PalApiFlashURLObject.
class PalApiAudioObject
    : public PalApiTypedURLObject<PalApiAudioObject, PalApiFlashURLObject, PalApiURLTargetTypeAudio> {
public:
  using PalApiTypedURLObject::PalApiTypedURLObject;
  std::string className() const override { return "PalApiAudioObject"; }
};

// Built like the audio kind but with type 2. The two are unrelated classes, so a dynamic_cast to
// one never matches the other.
class PalApiVideoObject
    : public PalApiTypedURLObject<PalApiVideoObject, PalApiFlashURLObject, PalApiURLTargetTypeVideo> {
public:
  using PalApiTypedURLObject::PalApiTypedURLObject;
  std::string className() const override { return "PalApiVideoObject"; }
};

// A news link, type 3. It sits directly on PalApiURLObject and so has no flashURL().
class PalApiNewsObject : public PalApiTypedURLObject<PalApiNewsObject, PalApiURLObject, PalApiURLTargetTypeNews> {
public:
  using PalApiTypedURLObject::PalApiTypedURLObject;
  std::string className() const override { return "PalApiNewsObject"; }
};

// Pal's answer to a share.
class PalApiResultObject : public PalApiObject {
public:
  // No constructor takes the result's values, so a result starts empty and is filled through the
  // setters. This text is separate from the inherited descriptionText().
  const PalOptionalText& errorDescription() const { return errorDescription_; }
  void setErrorDescription(PalOptionalText text) { errorDescription_ = std::move(text); }
  // The result code as text ("0", "-4", ...).
  const PalOptionalText& error() const { return error_; }
  // Kept as text, so an absent code differs from "0". Compare with the string and not with a
  // number.
  void setError(PalOptionalText error) { error_ = std::move(error); }
  const PalOptionalText& extendInfo() const { return extendInfo_; }
  void setExtendInfo(PalOptionalText text) { extendInfo_ = std::move(text); }

  std::string className() const override { return "PalApiResultObject"; }

private:
  PalOptionalText errorDescription_;
  PalOptionalText error_;
  PalOptionalText extendInfo_;
};

class PalApiPayObject : public PalApiObject {
public:
  PalApiPayObject() = default;
  // Two optional texts in a row: the order number first, then the app info. The inherited title
  // and description are left empty.
  PalApiPayObject(PalOptionalText orderNo, PalOptionalText appInfo)
      : orderNo_(std::move(orderNo)), appInfo_(std::move(appInfo)) {}
  static std::shared_ptr<PalApiPayObject> objectWithOrderNo(PalOptionalText orderNo, PalOptionalText appInfo);

  const PalOptionalText& OrderNo() const { return orderNo_; }
  void setOrderNo(PalOptionalText orderNo) { orderNo_ = std::move(orderNo); }
  const PalOptionalText& AppInfo() const { return appInfo_; }
  void setAppInfo(PalOptionalText appInfo) { appInfo_ = std::move(appInfo); }

  std::string className() const override { return "PalApiPayObject"; }

private:
  PalOptionalText orderNo_;
  PalOptionalText appInfo_;
};

// Texts and pictures in one of Pal's layouts. It keeps its own copy of the preview bytes.
class PalApiCommonContentObject : public PalApiObject {
public:
  // Texts and pictures are separate lists, and the type itself does not require them to be equally
  // long. Their elements are plain values, so a single entry can be empty but not absent.
  static std::shared_ptr<PalApiCommonContentObject> objectWithLayoutType(std::uint32_t layoutType,
                                                                         std::vector<std::string> textArray,
                                                                         std::vector<ns::Data> pictureArray,
                                                                         PalOptionalData previewImageData);
  // The object of a toDictionary() form; nullptr when the dictionary has neither
  // "textArray" nor "pictureArray", or holds a value of the wrong kind.
  static std::shared_ptr<PalApiCommonContentObject> objectWithDictionary(const ns::Value& dictionary);
  // "textArray", "pictureArray", "layoutType" (int) and "previewimageData" (when set).
  ns::Dictionary toDictionary() const;

  std::uint32_t layoutType() const { return layoutType_; }
  void setLayoutType(std::uint32_t type) { layoutType_ = type; }
  const PalOptionalData& previewImageData() const { return previewImageData_; }
  void setPreviewImageData(PalOptionalData data) { previewImageData_ = std::move(data); }
  const std::vector<std::string>& textArray() const { return textArray_; }
  void setTextArray(std::vector<std::string> texts) { textArray_ = std::move(texts); }
  const std::vector<ns::Data>& pictureDataArray() const { return pictureDataArray_; }
  // Replaces the whole list. To add one picture, copy pictureDataArray(), append to the copy and
  // set it back, as the getter gives const access only.
  void setPictureDataArray(std::vector<ns::Data> pictures) { pictureDataArray_ = std::move(pictures); }

  std::string className() const override { return "PalApiCommonContentObject"; }

private:
  std::uint32_t layoutType_ = 0;
  PalOptionalData previewImageData_;
  std::vector<std::string> textArray_;
  std::vector<ns::Data> pictureDataArray_;
};

// A chat with a Pal number.
class PalApiWPAObject : public PalApiObject {
public:
  PalApiWPAObject() = default;
  // The number is text, so leading zeros survive and "not set" stays distinct from any number.
  explicit PalApiWPAObject(PalOptionalText uin) : uin_(std::move(uin)) {}
  static std::shared_ptr<PalApiWPAObject> objectWithUin(PalOptionalText uin);

  const PalOptionalText& uin() const { return uin_; }
  void setUin(PalOptionalText uin) { uin_ = std::move(uin); }

  std::string className() const override { return "PalApiWPAObject"; }

private:
  PalOptionalText uin_;
};

class PalApiAddFriendObject : public PalApiObject {
public:
  PalApiAddFriendObject() = default;
  // Takes the openID only. subID and remark are extras that stay empty until they are set.
  explicit PalApiAddFriendObject(PalOptionalText openID) : openID_(std::move(openID)) {}
  // Spelled so by the SDK's callers.
  static std::shared_ptr<PalApiAddFriendObject> objecWithOpenID(PalOptionalText openID);

  const PalOptionalText& openID() const { return openID_; }
  void setOpenID(PalOptionalText openID) { openID_ = std::move(openID); }
  const PalOptionalText& subID() const { return subID_; }
  void setSubID(PalOptionalText subID) { subID_ = std::move(subID); }
  const PalOptionalText& remark() const { return remark_; }
  void setRemark(PalOptionalText remark) { remark_ = std::move(remark); }

  std::string className() const override { return "PalApiAddFriendObject"; }

private:
  PalOptionalText openID_;
  PalOptionalText subID_;
  PalOptionalText remark_;
};

// Binds a game guild to a Pal group.
class PalApiGameConsortiumBindingGroupObject : public PalApiObject {
public:
  PalApiGameConsortiumBindingGroupObject() = default;
  // All four arguments have the same type, so only their order tells them apart: signature,
  // unionid, zoneID, appDisplayName. Moving one compiles without complaint and fills the wrong
  // field.
  PalApiGameConsortiumBindingGroupObject(PalOptionalText signature, PalOptionalText unionid, PalOptionalText zoneID,
                                         PalOptionalText appDisplayName)
      : signature_(std::move(signature)),
        unionid_(std::move(unionid)),
        zoneID_(std::move(zoneID)),
        appDisplayName_(std::move(appDisplayName)) {}
  static std::shared_ptr<PalApiGameConsortiumBindingGroupObject> objectWithGameConsortium(
      PalOptionalText signature, PalOptionalText unionid, PalOptionalText zoneID, PalOptionalText appDisplayName);

  const PalOptionalText& signature() const { return signature_; }
  void setSignature(PalOptionalText signature) { signature_ = std::move(signature); }
  const PalOptionalText& unionid() const { return unionid_; }
  void setUnionid(PalOptionalText unionid) { unionid_ = std::move(unionid); }
  const PalOptionalText& zoneID() const { return zoneID_; }
  void setZoneID(PalOptionalText zoneID) { zoneID_ = std::move(zoneID); }
  const PalOptionalText& appDisplayName() const { return appDisplayName_; }
  void setAppDisplayName(PalOptionalText name) { appDisplayName_ = std::move(name); }

  std::string className() const override { return "PalApiGameConsortiumBindingGroupObject"; }

private:
  PalOptionalText signature_;
  PalOptionalText unionid_;
  PalOptionalText zoneID_;
  PalOptionalText appDisplayName_;
};

// A group chat named by its id alone, which is held as text. Nothing but the inherited fields goes
// with it.
class PalApiGroupChatObject : public PalApiObject {
public:
  PalApiGroupChatObject() = default;
  explicit PalApiGroupChatObject(PalOptionalText groupID) : groupID_(std::move(groupID)) {}
  static std::shared_ptr<PalApiGroupChatObject> objectWithGroup(PalOptionalText groupID);

  const PalOptionalText& groupID() const { return groupID_; }
  void setGroupID(PalOptionalText groupID) { groupID_ = std::move(groupID); }

  std::string className() const override { return "PalApiGroupChatObject"; }

private:
  PalOptionalText groupID_;
};
