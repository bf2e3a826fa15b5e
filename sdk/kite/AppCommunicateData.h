#pragma once

// The message that travels between the application and Kite on a pasteboard: a command
// code, the exchanged dictionary, the file data beside it, and the common fields.
//
// Writing: set conversationAccount, returnFromApp and result, then ReqToData or RespToData
// fills a fresh dictionary from a request or response, checking every field against its
// limit (texts in UTF-16 code units, bytes in bytes); a broken limit refuses the whole
// message. Reading: the constructor takes a received dictionary, then DataToReq and
// DataToResp rebuild what the delegate gets. A received value of the wrong type counts as
// missing.
//
// The exchanged dictionary holds texts (numbers as decimal texts) and, under "thumbData"
// and "fileData", bytes. Before iOS 7 the file data travels on a pasteboard of its own
// (fileData()); from iOS 7 on it is written into the dictionary.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kite/BaseReq.h"
#include "kite/BaseResp.h"
#include "kite/KTMediaMessage.h"
#include "ns/Data.h"
#include "ns/Value.h"

// A media message flattened to the keys it travels under (each field is the key of its name).
class KTMediaInternalMessage {
public:
  static std::shared_ptr<KTMediaInternalMessage> message() { return std::make_shared<KTMediaInternalMessage>(); }

  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> value) { title_ = std::move(value); }
  const std::optional<std::string>& description() const { return description_; }
  void setDescription(std::optional<std::string> value) { description_ = std::move(value); }
  const std::optional<ns::Data>& thumbData() const { return thumbData_; }
  void setThumbData(std::optional<ns::Data> value) { thumbData_ = std::move(value); }
  const std::optional<std::string>& mediaTagName() const { return mediaTagName_; }
  void setMediaTagName(std::optional<std::string> value) { mediaTagName_ = std::move(value); }
  std::uint64_t objectType() const { return objectType_; }
  void setObjectType(std::uint64_t value) { objectType_ = value; }
  const std::optional<std::string>& extInfo() const { return extInfo_; }
  void setExtInfo(std::optional<std::string> value) { extInfo_ = std::move(value); }
  const std::optional<std::string>& fileExt() const { return fileExt_; }
  void setFileExt(std::optional<std::string> value) { fileExt_ = std::move(value); }
  const std::optional<ns::Data>& fileData() const { return fileData_; }
  void setFileData(std::optional<ns::Data> value) { fileData_ = std::move(value); }
  const std::optional<std::string>& mediaUrl() const { return mediaUrl_; }
  void setMediaUrl(std::optional<std::string> value) { mediaUrl_ = std::move(value); }
  const std::optional<std::string>& mediaLowBandUrl() const { return mediaLowBandUrl_; }
  void setMediaLowBandUrl(std::optional<std::string> value) { mediaLowBandUrl_ = std::move(value); }
  const std::optional<std::string>& mediaDataUrl() const { return mediaDataUrl_; }
  void setMediaDataUrl(std::optional<std::string> value) { mediaDataUrl_ = std::move(value); }
  const std::optional<std::string>& mediaLowBandDataUrl() const { return mediaLowBandDataUrl_; }
  void setMediaLowBandDataUrl(std::optional<std::string> value) { mediaLowBandDataUrl_ = std::move(value); }
  const std::optional<std::string>& messageExt() const { return messageExt_; }
  void setMessageExt(std::optional<std::string> value) { messageExt_ = std::move(value); }
  const std::optional<std::string>& messageAction() const { return messageAction_; }
  void setMessageAction(std::optional<std::string> value) { messageAction_ = std::move(value); }

private:
  std::optional<std::string> title_;
  std::optional<std::string> description_;
  std::optional<ns::Data> thumbData_;
  std::optional<std::string> mediaTagName_;
  std::uint64_t objectType_ = 0;
  std::optional<std::string> extInfo_;
  std::optional<std::string> fileExt_;
  std::optional<ns::Data> fileData_;
  std::optional<std::string> mediaUrl_;
  std::optional<std::string> mediaLowBandUrl_;
  std::optional<std::string> mediaDataUrl_;
  std::optional<std::string> mediaLowBandDataUrl_;
  std::optional<std::string> messageExt_;
  std::optional<std::string> messageAction_;
};

// An authorisation request as received.
class KTAuthInternal {
public:
  const std::optional<std::string>& scope() const { return scope_; }
  void setScope(std::optional<std::string> value) { scope_ = std::move(value); }
  const std::optional<std::string>& state() const { return state_; }
  void setState(std::optional<std::string> value) { state_ = std::move(value); }

private:
  std::optional<std::string> scope_;
  std::optional<std::string> state_;
};
// The SDK version every message carries under "sdkver".
inline constexpr const char* KTSDKVersion = "1.6.3";

// Limits of what the application writes.
struct KTMessageLimits {
  static constexpr std::size_t text = 10240;
  static constexpr std::size_t title = 512;
  static constexpr std::size_t description = 1024;
  static constexpr std::size_t thumbData = 32768;
  static constexpr std::size_t mediaTagName = 64;
  static constexpr std::size_t messageExt = 2048;
  static constexpr std::size_t messageAction = 2048;
  static constexpr std::size_t url = 10240;
  static constexpr std::size_t extInfo = 2048;
  static constexpr std::size_t fileExtension = 64;
  static constexpr std::size_t fileData = 10485760;
  static constexpr std::size_t scope = 1024;
  static constexpr std::size_t state = 1024;
};

class AppCommunicateData {
public:
  // An empty message: command 0, no dictionary, result 1.
  AppCommunicateData() = default;
  // A received message (result 0 unless it says otherwise). Without a "command", or with
  // one that is not a number, it stays empty.
  explicit AppCommunicateData(const ns::Dictionary& received);

  // The exchanged dictionary; nullopt until one was started or received.
  const std::optional<ns::Dictionary>& propertList() const { return dictionary_; }

  std::uint64_t command() const { return command_; }
  const std::optional<std::string>& openID() const { return openID_; }
  void setOpenID(std::optional<std::string> value) { openID_ = std::move(value); }
  const std::optional<std::string>& sdkVer() const { return sdkVer_; }
  void setSdkVer(std::optional<std::string> value) { sdkVer_ = std::move(value); }
  const std::optional<std::string>& lang() const { return lang_; }
  void setLang(std::optional<std::string> value) { lang_ = std::move(value); }
  const std::optional<std::string>& country() const { return country_; }
  void setCountry(std::optional<std::string> value) { country_ = std::move(value); }
  const std::optional<ns::Data>& fileData() const { return fileData_; }
  void setFileData(std::optional<ns::Data> value) { fileData_ = std::move(value); }
  const std::optional<std::string>& conversationAccount() const { return conversationAccount_; }
  void setConversationAccount(std::optional<std::string> value) { conversationAccount_ = std::move(value); }
  bool returnFromApp() const { return returnFromApp_; }
  void setReturnFromApp(bool value) { returnFromApp_ = value; }
  std::int32_t result() const { return result_; }
  void setResult(std::int32_t value) { result_ = value; }
  std::int32_t scene() const { return scene_; }
  void setScene(std::int32_t value) { scene_ = value; }

  // Starts a new dictionary with "command", "returnFromApp", "result", "account" (when
  // there is one) and "sdkver".
  void initCommonField(std::uint64_t command);
  [[nodiscard]] bool MakeCommand(std::uint64_t command);

  // Fill the dictionary; false when a limit is broken or the class is not one the codec
  // writes (the dictionary may then hold part of the message: discard it).
  [[nodiscard]] bool ReqToData(const BaseReq& request,
                               const std::shared_ptr<KTMediaInternalMessage>& internalMessage = nullptr);
  [[nodiscard]] bool RespToData(const BaseResp& response);
  [[nodiscard]] bool MakeAuthRequest(const SendAuthReq& request);
  [[nodiscard]] bool MakeAuthResp(const SendAuthResp& response);
  [[nodiscard]] bool MakeTextMessage(const std::optional<std::string>& text);
  [[nodiscard]] bool MakeMediaMessage(const std::shared_ptr<KTMediaMessage>& message);
  [[nodiscard]] bool MakeLinkObject(const std::shared_ptr<KTMediaObject>& object);
  // Writes the fields without checking them.
  [[nodiscard]] bool MakeMediaInternalMessage(const std::shared_ptr<KTMediaInternalMessage>& message);

  // A received request (commands 2040, 2000, 1010) or response (2010, 2020, 2030, 2050,
  // 2060); null for other commands and for a 1010 whose media message cannot be rebuilt.
  std::shared_ptr<BaseReq> DataToReq() const;
  std::shared_ptr<BaseResp> DataToResp() const;
  // The media message of a received 1010 or 2040; null without one.
  std::shared_ptr<KTMediaMessage> mediaMessage() const;
  // Further readers of a received message, each checking the limits of what it reads.
  std::shared_ptr<KTAuthInternal> authRequest() const;
  std::shared_ptr<SendAuthResp> authResp() const;
  std::optional<std::string> textMessage() const;
  std::shared_ptr<KTMediaInternalMessage> mediaInternalMessage() const;

private:
  void set(const char* key, const std::optional<std::string>& text);
  void set(const char* key, const std::optional<ns::Data>& bytes);
  void putFileData(const std::optional<ns::Data>& bytes);
  std::optional<std::string> text(const char* key) const;
  std::optional<ns::Data> bytes(const char* key) const;
  template <class Request>
  std::shared_ptr<BaseReq> fromKite(std::shared_ptr<KTMediaMessage> message) const;

  std::uint64_t command_ = 0;
  std::optional<ns::Dictionary> dictionary_;
  std::optional<ns::Data> fileData_;
  std::optional<std::string> conversationAccount_;
  bool returnFromApp_ = false;
  std::int32_t result_ = 1;
  std::int32_t scene_ = 0;
  std::optional<std::string> openID_;
  std::optional<std::string> sdkVer_;
  std::optional<std::string> lang_;
  std::optional<std::string> country_;
};
