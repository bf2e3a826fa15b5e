#pragma once

// What the share service knows of one shared item (its counters, keys and whether this
// user likes it) and the content to share with it: the default text, picture and address
// and the per-platform records that override them.
// Main thread, as the data manager that holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Coding.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialUrlResource.h"

class VODBarEntity : public ns::Object, public ns::Coding {
public:
  using Text = std::optional<std::string>;

  std::int32_t viewCount() const { return viewCount_; }
  void setViewCount(std::int32_t n) { viewCount_ = n; }
  std::int32_t likeCount() const { return likeCount_; }
  void setLikeCount(std::int32_t n) { likeCount_ = n; }
  std::int32_t commentCount() const { return commentCount_; }
  void setCommentCount(std::int32_t n) { commentCount_ = n; }
  std::int32_t shareCount() const { return shareCount_; }
  void setShareCount(std::int32_t n) { shareCount_ = n; }
  bool isLike() const { return isLike_; }
  void setIsLike(bool like) { isLike_ = like; }
  // The item's key on the service.
  const Text& entityKey() const { return entityKey_; }
  void setEntityKey(Text key) { entityKey_ = std::move(key); }
  const Text& sessionId() const { return sessionId_; }
  void setSessionId(Text id) { sessionId_ = std::move(id); }

  const Text& shareText() const { return shareText_; }
  void setShareText(Text text) { shareText_ = std::move(text); }
  // An image object or image bytes.
  const ns::Value& shareImage() const { return shareImage_; }
  void setShareImage(ns::Value image) { shareImage_ = std::move(image); }
  const Text& commentText() const { return commentText_; }
  void setCommentText(Text text) { commentText_ = std::move(text); }
  const ns::Value& commentImage() const { return commentImage_; }
  void setCommentImage(ns::Value image) { commentImage_ = std::move(image); }
  const VVSocialUrlResourcePtr& urlResource() const { return urlResource_; }
  void setUrlResource(VVSocialUrlResourcePtr resource) { urlResource_ = std::move(resource); }
  const VVSocialExtConfigPtr& extConfig() const { return extConfig_; }
  void setExtConfig(VVSocialExtConfigPtr config) { extConfig_ = std::move(config); }

  // The ext config's record for the platform; null for "alipaysession", "whatsapp", "line",
  // other names, and without an ext config.
  VVSocialSnsDataPtr getSnsData(const std::string& platformName) const;
  // The platform record's value when it has one, else the entity's own.
  Text shareText(const std::string& platformName) const;
  ns::Value shareImage(const std::string& platformName) const;
  // The platform record's resource when its type is not 0, else the entity's own.
  VVSocialUrlResourcePtr urlResource(const std::string& platformName) const;

  // Stores the current data manager's bar entity again, which archives it.
  static void writeToCache();

  // Archives the counters, the like flag, the entity key and the session id only.
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VODBarEntity> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "VODBarEntity"; }

private:
  std::int32_t viewCount_ = 0;
  std::int32_t likeCount_ = 0;
  std::int32_t commentCount_ = 0;
  std::int32_t shareCount_ = 0;
  bool isLike_ = false;
  Text entityKey_;
  Text sessionId_;
  Text shareText_;
  ns::Value shareImage_;
  Text commentText_;
  ns::Value commentImage_;
  VVSocialUrlResourcePtr urlResource_;
  VVSocialExtConfigPtr extConfig_;
};

using VODBarEntityPtr = std::shared_ptr<VODBarEntity>;
