#pragma once

// One share being posted through the share service: the platform, the account and what
// goes with the share (text, and a picture or an address). Main thread, as the data
// manager that holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "ns/Value.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialLocation.h"
#include "share/core/VVSocialSnsPlatform.h"
#include "share/core/VVSocialUrlResource.h"

class VVSSNSEntity : public ns::Object {
public:
  using Text = std::optional<std::string>;

  // A share to the platform of the share-to type, with the platform's stored account and
  // its authorisation page on the share service.
  static std::shared_ptr<VVSSNSEntity> initWithSNSType(std::int32_t shareToType);

  std::int32_t shareToType() const { return shareToType_; }
  void setShareToType(std::int32_t type) { shareToType_ = type; }
  const VVSocialSnsPlatformPtr& scSnsDescriptor() const { return scSnsDescriptor_; }
  void setScSnsDescriptor(VVSocialSnsPlatformPtr platform) { scSnsDescriptor_ = std::move(platform); }
  const VVSocialAccountEntityPtr& snsAccount() const { return snsAccount_; }
  void setSnsAccount(VVSocialAccountEntityPtr account) { snsAccount_ = std::move(account); }
  const Text& oauthURLString() const { return oauthURLString_; }
  void setOauthURLString(Text address) { oauthURLString_ = std::move(address); }
  const Text& accessToken() const { return accessToken_; }
  void setAccessToken(Text token) { accessToken_ = std::move(token); }
  const Text& usid() const { return usid_; }
  void setUsid(Text usid) { usid_ = std::move(usid); }
  const Text& content() const { return content_; }
  void setContent(Text content) { content_ = std::move(content); }
  const Text& shareText() const { return shareText_; }
  void setShareText(Text text) { shareText_ = std::move(text); }
  // An image object or image bytes.
  const ns::Value& shareImage() const { return shareImage_; }
  void setShareImage(ns::Value image) { shareImage_ = std::move(image); }
  const VVSocialUrlResourcePtr& urlResource() const { return urlResource_; }
  void setUrlResource(VVSocialUrlResourcePtr resource) { urlResource_ = std::move(resource); }
  const std::optional<VVSocialLocation>& location() const { return location_; }
  void setLocation(std::optional<VVSocialLocation> location) { location_ = location; }
  // Which of the picture or the address goes with the share.
  bool isSendImage() const { return isSendImage_; }
  void setIsSendImage(bool send) { isSendImage_ = send; }
  bool isSendUrlResource() const { return isSendUrlResource_; }
  void setIsSendUrlResource(bool send) { isSendUrlResource_ = send; }
  // The share comes from the shake gesture.
  bool isShake() const { return isShake_; }
  void setIsShake(bool shake) { isShake_ = shake; }

  std::string className() const override { return "VVSSNSEntity"; }

private:
  std::int32_t shareToType_ = 0;
  VVSocialSnsPlatformPtr scSnsDescriptor_;
  VVSocialAccountEntityPtr snsAccount_;
  Text oauthURLString_, accessToken_, usid_, content_, shareText_;
  ns::Value shareImage_;
  VVSocialUrlResourcePtr urlResource_;
  std::optional<VVSocialLocation> location_;
  bool isSendImage_ = false;
  bool isSendUrlResource_ = false;
  bool isShake_ = false;
};

using VVSSNSEntityPtr = std::shared_ptr<VVSSNSEntity>;
