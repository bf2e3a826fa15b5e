#pragma once

// The content the application shares: text, picture, an address to share instead of the
// picture, and per-platform records that override them (the ext config).
//
// A facade: each content object has an identifier, and each identifier has its data
// manager (VODDataManager), whose bar entity holds everything but the identifier and the
// title; so two objects with one identifier share their content. Reading or writing the
// content makes the identifier's manager the current one.
//
// The class operations start the SDK: setAppKey distributes the application key and asks
// the share service for the application's platform keys.
//
// Main thread only (defaultData may be first reached from any thread).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"
#include "share/core/VVSocialAccountEntity.h"
#include "share/core/VVSocialExtConfig.h"
#include "share/core/VVSocialUrlResource.h"

class VODDataManager;
class VODBarEntity;

class VVSocialData : public ns::Object {
public:
  using Text = std::optional<std::string>;

  // The identifier's manager becomes current (made when new), with a fresh ext config and
  // a fresh resource of type 0; without a service key and user id for the item, the
  // item's counters are asked for.
  explicit VVSocialData(const std::string& identifier);
  VVSocialData(const std::string& identifier, const Text& title);

  // The application's default content, identifier "VVSocialDefault".
  static std::shared_ptr<VVSocialData> defaultData();

  // The SDK's start: stores the key for the service requests, the handlers and the cipher,
  // then asks the share service for the application's platform keys and merges them into
  // the handlers' application information (a "sina" entry with a local "key" is kept).
  static void setAppKey(const std::string& appKey);
  static std::string appKey();
  // The SDK's console log, prefixed "VVSocial: ".
  static void openLog(bool open);
  // Reported with the next setAppKey.
  static void setSdkType(const std::string& sdkType, const std::string& version);

  const std::string& identifier() const { return identifier_; }
  const Text& title() const { return title_; }
  void setTitle(const Text& title);

  Text shareText() const;
  void setShareText(const Text& text);
  Text commentText() const;
  void setCommentText(const Text& text);
  // An image (a ui::Image object), image bytes, or null.
  ns::Value shareImage() const;
  // Anything else is refused with a log line and changes nothing.
  void setShareImage(const ns::Value& image);
  ns::Value commentImage() const;
  void setCommentImage(const ns::Value& image);
  VVSocialUrlResourcePtr urlResource() const;
  // Null does nothing; a resource without an address is refused with a log line.
  void setUrlResource(const VVSocialUrlResourcePtr& resource);
  VVSocialExtConfigPtr extConfig() const;
  void setExtConfig(const VVSocialExtConfigPtr& config);
  bool isLike() const;
  // The service's key for this content.
  Text hashIdentifier() const;
  VVSocialAccountDictionary socialAccount() const;

  // Asks for the item's counters when the service's key for it is not known yet.
  void refresh();
  // 0 likes, 1 shares, 2 comments; 0 for any other kind.
  std::int64_t getNumber(std::int32_t kind) const;

  // Whether a value can be a share image: null, bytes or an image.
  static bool isShareImage(const ns::Value& image);

  std::string className() const override { return "VVSocialData"; }

private:
  void setIdentifier(const std::string& identifier);
  std::shared_ptr<VODDataManager> dataManager() const;
  std::shared_ptr<VODBarEntity> barEntity() const;

  std::string identifier_;
  Text title_;
};

using VVSocialDataPtr = std::shared_ptr<VVSocialData>;
