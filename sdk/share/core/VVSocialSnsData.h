#pragma once

// The per-platform share records: what to share to one platform instead of the content's
// own text, picture and address. `VVSocialSnsData` holds what every record has; each
// platform's record adds its own fields. `snsName` is a label each record sets when made
// (mostly the platform's name; see each class).
//
// A share image is an image (a ui::Image object) or image bytes (data), or null.
// Main thread, as the content that holds the records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/Value.h"
#include "share/core/VVSocialUrlResource.h"

class VVSocialSnsData : public ns::Object {
public:
  // Every record starts with a fresh resource of type 0.
  explicit VVSocialSnsData(std::string snsName);

  const std::string& snsName() const { return snsName_; }
  void setSnsName(std::string name) { snsName_ = std::move(name); }
  const std::optional<std::string>& shareText() const { return shareText_; }
  void setShareText(std::optional<std::string> text) { shareText_ = std::move(text); }
  const ns::Value& shareImage() const { return shareImage_; }
  void setShareImage(ns::Value image) { shareImage_ = std::move(image); }
  const VVSocialUrlResourcePtr& urlResource() const { return urlResource_; }
  void setUrlResource(VVSocialUrlResourcePtr resource) { urlResource_ = std::move(resource); }

  std::string className() const override { return "VVSocialSnsData"; }

private:
  std::string snsName_;
  std::optional<std::string> shareText_;
  ns::Value shareImage_;
  VVSocialUrlResourcePtr urlResource_;
};

using VVSocialSnsDataPtr = std::shared_ptr<VVSocialSnsData>;

// A string field of a record: a copied text or nothing.
using VVSocialText = std::optional<std::string>;

class VVSocialSinaData : public VVSocialSnsData {
public:
  VVSocialSinaData() : VVSocialSnsData("sina") {}
  std::string className() const override { return "VVSocialSinaData"; }
};

class VVSocialOrbisData : public VVSocialSnsData {
public:
  VVSocialOrbisData() : VVSocialSnsData("orbis") {}
  VVSocialText title, author;
  std::string className() const override { return "VVSocialOrbisData"; }
};

class VVSocialPalSpaceData : public VVSocialSnsData {
public:
  VVSocialPalSpaceData() : VVSocialSnsData("palspace") {}
  VVSocialText title, url;
  std::string className() const override { return "VVSocialPalSpaceData"; }
};

// palMessageType: 0 lets the Pal handler send by address or as a news message, 1 sends
// the share image as a picture.
class VVSocialPalData : public VVSocialSnsData {
public:
  VVSocialPalData() : VVSocialSnsData("pal") {}
  VVSocialText url, title;
  std::int32_t palMessageType = 0;
  std::string className() const override { return "VVSocialPalData"; }
};

// The three Kite records share their fields. ktMessageType 0 leaves the kind to the ext
// config's, then to the content.
class VVSocialKiteData : public VVSocialSnsData {
public:
  using VVSocialSnsData::VVSocialSnsData;
  VVSocialText title;
  std::int32_t ktMessageType = 0;
  VVSocialText url;
  std::optional<ns::Data> fileData;
  VVSocialText extInfo;
};

class VVSocialKiteSessionData : public VVSocialKiteData {
public:
  VVSocialKiteSessionData() : VVSocialKiteData("ktsession") {}
  std::string className() const override { return "VVSocialKiteSessionData"; }
};

class VVSocialKiteTimelineData : public VVSocialKiteData {
public:
  VVSocialKiteTimelineData() : VVSocialKiteData("kttimeline") {}
  std::string className() const override { return "VVSocialKiteTimelineData"; }
};

// Its label is spelled "ktfavorate"; stored and reported data use that text.
class VVSocialKiteFavorite : public VVSocialKiteData {
public:
  VVSocialKiteFavorite() : VVSocialKiteData("ktfavorate") {}
  std::string className() const override { return "VVSocialKiteFavorite"; }
};

class VVSocialAlipaySessionData : public VVSocialSnsData {
public:
  VVSocialAlipaySessionData() : VVSocialSnsData("alipay") {}
  VVSocialText title;
  std::int64_t alipayMessageType = 0;
  VVSocialText url;
  std::string className() const override { return "VVSocialAlipaySessionData"; }
};

class VVSocialRenrenData : public VVSocialSnsData {
public:
  VVSocialRenrenData() : VVSocialSnsData("renren") {}
  VVSocialText url, appName;
  std::string className() const override { return "VVSocialRenrenData"; }
};

class VVSocialDoubanData : public VVSocialSnsData {
public:
  VVSocialDoubanData() : VVSocialSnsData("douban") {}
  std::string className() const override { return "VVSocialDoubanData"; }
};

class VVSocialEmailData : public VVSocialSnsData {
public:
  VVSocialEmailData() : VVSocialSnsData("email") {}
  VVSocialText title;  // the mail subject
  std::string className() const override { return "VVSocialEmailData"; }
};

class VVSocialSmsData : public VVSocialSnsData {
public:
  VVSocialSmsData() : VVSocialSnsData("sms") {}
  std::string className() const override { return "VVSocialSmsData"; }
};

class VVSocialFacebookData : public VVSocialSnsData {
public:
  VVSocialFacebookData() : VVSocialSnsData("facebook") {}
  VVSocialText title, linkDescription, url;
  std::string className() const override { return "VVSocialFacebookData"; }
};

class VVSocialTwitterData : public VVSocialSnsData {
public:
  VVSocialTwitterData() : VVSocialSnsData("twitter") {}
  std::string className() const override { return "VVSocialTwitterData"; }
};

class VVSocialInstagramData : public VVSocialSnsData {
public:
  VVSocialInstagramData() : VVSocialSnsData("instagram") {}
  std::string className() const override { return "VVSocialInstagramData"; }
};

class VVSocialTumblrData : public VVSocialSnsData {
public:
  VVSocialTumblrData() : VVSocialSnsData("tumblr") {}
  VVSocialText title, link, linkDescription;
  std::optional<std::vector<std::string>> tags;
  VVSocialText callbackScheme;
  std::string className() const override { return "VVSocialTumblrData"; }
};

class VVSocialLWSessionData : public VVSocialSnsData {
public:
  VVSocialLWSessionData() : VVSocialSnsData("lwsession") {}
  VVSocialText url;
  std::string className() const override { return "VVSocialLWSessionData"; }
};

class VVSocialLWTimelineData : public VVSocialSnsData {
public:
  VVSocialLWTimelineData() : VVSocialSnsData("lwtimeline") {}
  VVSocialText url;
  std::string className() const override { return "VVSocialLWTimelineData"; }
};

class VVSocialYXSessionData : public VVSocialSnsData {
public:
  VVSocialYXSessionData() : VVSocialSnsData("yxsession") {}
  std::int32_t yxMessageType = 0;
  VVSocialText url;
  std::string className() const override { return "VVSocialYXSessionData"; }
};

class VVSocialYXTimelineData : public VVSocialSnsData {
public:
  VVSocialYXTimelineData() : VVSocialSnsData("yxtimeline") {}
  std::int32_t yxMessageType = 0;
  VVSocialText url;
  std::string className() const override { return "VVSocialYXTimelineData"; }
};
