#pragma once

// The format of the URLs between the application and Pal. A message becomes the URL that
// opens Pal: "mpalapi://share/to_fri?..." for shares, or a URL on another Pal scheme (pay,
// chat, group chat, add friend, game group binding). Texts travel as Base64 of their UTF-8
// bytes; what is too large for a URL (images, files) goes to the large-data pasteboard as
// the record {"previewimagedata", "file_data", "image_data_list"}. The way back reads the
// URL with which Pal opens the application (host "response_from_pal" or
// "request_from_pal"), or the web share's callback (PalWebViewKit).
//
// A builder that refuses answers nullopt, after a "param error: ..." line in the share log
// for most refusals. Readers never fail loudly: anything unexpected gives nullptr.
//
// Main thread (the pasteboard record and the datastore are shared); the slot of the object
// being sent is per thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/URL.h"
#include "ns/Value.h"
#include "pal/PalApiMessage.h"
#include "pal/PalApiObject.h"
#include "pal/PalApiURLDecoder.h"

// Limits of a share, in UTF-16 units or bytes.
inline constexpr std::size_t PalApiMaxTitleLength = 128;
inline constexpr std::size_t PalApiMaxDescriptionLength = 512;
inline constexpr std::size_t PalApiMaxTextLength = 1536;
inline constexpr std::size_t PalApiMaxURLLength = 1024;
inline constexpr std::size_t PalApiMaxDataSize = 5 * 1024 * 1024;
inline constexpr std::size_t PalApiMaxPreviewImageSize = 1024 * 1024;

class PalApiMessageAndUrlConverter {
public:
  using OptionalURL = std::optional<ns::URL>;
  using MessagePtr = std::shared_ptr<PalApiMessage>;

  static OptionalURL urlWithMessage(const MessagePtr& message);

  static OptionalURL urlWithTextObject(const PalApiTextObject& object, std::uint64_t type);
  static OptionalURL urlWithExtendObject(const PalApiExtendObject& object, std::uint64_t type);
  static OptionalURL urlWithImageObject(const PalApiImageObject& object, std::uint64_t type);
  static OptionalURL urlWithImageArrayForPalSpaceObject(const PalApiImageArrayForPalSpaceObject& object,
                                                        std::uint64_t type);
  static OptionalURL urlWithVideoForPalSpaceObject(const PalApiVideoForPalSpaceObject& object, std::uint64_t type);
  static OptionalURL urlWithWebImageObject(const PalApiWebImageObject& object, std::uint64_t type);
  static OptionalURL urlWithGroupTribeImageObject(const PalApiGroupTribeImageObject& object, std::uint64_t type);
  static OptionalURL urlWithFileObject(const PalApiFileObject& object, std::uint64_t type);
  static OptionalURL urlWithURLObject(const PalApiURLObject& object, std::uint64_t type);
  static OptionalURL urlWithCommonContentObject(const PalApiCommonContentObject& object, std::uint64_t type);
  static OptionalURL urlWithPayObject(const PalApiPayObject& object, std::uint64_t type);
  static OptionalURL urlWithWPAObject(const PalApiWPAObject& object, std::uint64_t type);
  static OptionalURL urlWithGroupChatObject(const PalApiGroupChatObject& object, std::uint64_t type);
  static OptionalURL urlWithApiGameConsortiumBindingGroupObject(const PalApiGameConsortiumBindingGroupObject& object,
                                                                std::uint64_t type);
  static OptionalURL urlWithAddFriendObject(const PalApiAddFriendObject& object, std::uint64_t type);

  // The share URL of a query: adds "messagetype", "shareType", "openId", "uin",
  // "generalpastboard" and "cflag" as they apply.
  static OptionalURL urlWithQueryItem(ns::Dictionary queryItem, std::uint64_t type);
  static OptionalURL urlWithQueryItemForPay(const ns::Dictionary& queryItem, std::uint64_t type);
  static OptionalURL urlWithQueryItemForWPA(const ns::Dictionary& queryItem, std::uint64_t type);
  static OptionalURL urlWithQueryItemForAddFriend(const ns::Dictionary& queryItem, std::uint64_t type);
  static OptionalURL urlWithQueryItemForGameBindingGroup(const ns::Dictionary& queryItem, std::uint64_t type);

  // "title" and "description" as Base64 when set, and "thirdAppDisplayName" for an app name.
  static void setTitle(const PalOptionalText& title, const PalOptionalText& description,
                       const std::optional<std::string>& appName, ns::Dictionary& queryItem);
  static void setTitle(const PalOptionalText& title, const PalOptionalText& description, ns::Dictionary& queryItem);
  static void setPreviewImageData(const PalOptionalData& data, ns::Dictionary& queryItem);
  static void setString(const PalOptionalText& text, const std::string& key, ns::Dictionary& queryItem);
  static void setURL(const PalOptionalURL& url, const std::string& key, ns::Dictionary& queryItem);
  // Replaces the large-data record (also with an empty one); false when it cannot be written
  // (a full device), and then no URL is made: Pal would find nothing to share.
  [[nodiscard]] static bool setPasteBoardPrevImageData(const PalOptionalData& preview, const PalOptionalData& fileData,
                                                       const std::vector<ns::Data>& dataArray);
  static std::optional<std::string> smartURLString(const PalOptionalURL& url);

  // Pal's URL (or the web share's callback) as a message; nullptr for anything else.
  static MessagePtr messageWithUrl(const OptionalURL& url);
  static MessagePtr messageWithUrlNoClipboard(const OptionalURL& url);
  static MessagePtr messageWithRequestFromPal(const PalApiURLDecoder& decoder);
  static MessagePtr messageWithResponseFromPal(const PalApiURLDecoder& decoder);
  // The object of a request from Pal, from its query and the large-data record.
  static std::shared_ptr<PalApiObject> getObjectByUrl(const PalApiURLDecoder& decoder);
  static MessagePtr messageWithUrlUsedClipboard(const OptionalURL& url);

  // The object being sent on this thread, whose cflag the share URL carries. The share core
  // fills it around urlWithMessage.
  static void setSendingObject(std::shared_ptr<PalApiObject> object);
  static const std::shared_ptr<PalApiObject>& sendingObject();
};

// The two entry points of the codec.
class PalApiMessageUtil {
public:
  static std::optional<ns::URL> URLWithMessage(const std::shared_ptr<PalApiMessage>& message) {
    return PalApiMessageAndUrlConverter::urlWithMessage(message);
  }
  static std::shared_ptr<PalApiMessage> messageWithURL(const std::optional<ns::URL>& url) {
    return PalApiMessageAndUrlConverter::messageWithUrl(url);
  }
};
