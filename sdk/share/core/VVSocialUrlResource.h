#pragma once

// An address to share instead of attached bytes: a picture, video, music or web page.
// Main thread, as the content that holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"

enum VVSocialUrlResourceType : std::int32_t {
  VVSocialUrlResourceTypeDefault = 0,  // none
  VVSocialUrlResourceTypeImage = 1,
  VVSocialUrlResourceTypeVideo = 2,
  VVSocialUrlResourceTypeMusic = 3,
  VVSocialUrlResourceTypeWeb = 4,  // the data service asks for an inverse-flow address first
};

class VVSocialUrlResource : public ns::Object {
public:
  // Type 0, no address.
  VVSocialUrlResource() = default;
  // Null for a given type of 0; otherwise the type (as setResourceType stores it) and the URL.
  static std::shared_ptr<VVSocialUrlResource> initWithSnsResourceType(std::int32_t type,
                                                                      std::optional<std::string> url);

  std::int32_t resourceType() const { return resourceType_; }
  // 0 to 4; any other value stores 0 with a log line.
  void setResourceType(std::int32_t type);
  // The type as above, and the URL only when the stored type is not 0.
  void setResourceType(std::int32_t type, std::optional<std::string> url);
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> url) { url_ = std::move(url); }

  std::string className() const override { return "VVSocialUrlResource"; }

private:
  std::int32_t resourceType_ = VVSocialUrlResourceTypeDefault;
  std::optional<std::string> url_;
};

using VVSocialUrlResourcePtr = std::shared_ptr<VVSocialUrlResource>;
