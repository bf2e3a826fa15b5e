#pragma once

// The per-platform share records of one content object, one record of each platform's
// class, reachable by property and by platform name: both lead to the same object, so a
// change made through one is seen through the other. Also the Kite message kind for every
// Kite record that sets none, a ready-made Kite media object and a title.
// Main thread, as the content that holds it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "share/core/VVSocialSnsData.h"

class VVSocialExtConfig : public ns::Object {
public:
  // Kite message kinds the application sets (0 lets the handler choose from the content).
  static constexpr std::int32_t KTMessageTypePicture = 2;
  static constexpr std::int32_t KTMessageTypeApplication = 3;

  VVSocialExtConfig();

  // Platform name -> record; "whatsapp" and "line" have none.
  const std::map<std::string, VVSocialSnsDataPtr>& snsDataDictionary() const { return snsDataDictionary_; }
  // The record under the name, or null.
  VVSocialSnsDataPtr snsData(const std::string& platformName) const;

  const std::shared_ptr<VVSocialSinaData>& sinaData() const { return sinaData_; }
  const std::shared_ptr<VVSocialOrbisData>& orbisData() const { return orbisData_; }
  const std::shared_ptr<VVSocialKiteSessionData>& kiteSessionData() const { return kiteSessionData_; }
  const std::shared_ptr<VVSocialKiteTimelineData>& kiteTimelineData() const { return kiteTimelineData_; }
  const std::shared_ptr<VVSocialKiteFavorite>& kiteFavoriteData() const { return kiteFavoriteData_; }
  const std::shared_ptr<VVSocialAlipaySessionData>& alipaySessionData() const { return alipaySessionData_; }
  const std::shared_ptr<VVSocialPalData>& palData() const { return palData_; }
  const std::shared_ptr<VVSocialPalSpaceData>& palspaceData() const { return palspaceData_; }
  const std::shared_ptr<VVSocialRenrenData>& renrenData() const { return renrenData_; }
  const std::shared_ptr<VVSocialDoubanData>& doubanData() const { return doubanData_; }
  const std::shared_ptr<VVSocialEmailData>& emailData() const { return emailData_; }
  const std::shared_ptr<VVSocialSmsData>& smsData() const { return smsData_; }
  const std::shared_ptr<VVSocialFacebookData>& facebookData() const { return facebookData_; }
  const std::shared_ptr<VVSocialTwitterData>& twitterData() const { return twitterData_; }
  const std::shared_ptr<VVSocialYXSessionData>& yxsessionData() const { return yxsessionData_; }
  const std::shared_ptr<VVSocialYXTimelineData>& yxtimelineData() const { return yxtimelineData_; }
  const std::shared_ptr<VVSocialLWSessionData>& lwsessionData() const { return lwsessionData_; }
  const std::shared_ptr<VVSocialLWTimelineData>& lwtimelineData() const { return lwtimelineData_; }
  const std::shared_ptr<VVSocialInstagramData>& instagramData() const { return instagramData_; }
  const std::shared_ptr<VVSocialTumblrData>& tumblrData() const { return tumblrData_; }

  // The mail subject when the e-mail record has none.
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  std::int32_t ktMessageType() const { return ktMessageType_; }
  void setKtMessageType(std::int32_t type) { ktMessageType_ = type; }
  // A Kite media object sent as it is for the custom kind.
  const ns::Value& ktMediaObject() const { return ktMediaObject_; }
  void setKtMediaObject(ns::Value object) { ktMediaObject_ = std::move(object); }

  std::string className() const override { return "VVSocialExtConfig"; }

private:
  template <class Record>
  std::shared_ptr<Record> add(const char* platformName);

  std::map<std::string, VVSocialSnsDataPtr> snsDataDictionary_;
  std::shared_ptr<VVSocialSinaData> sinaData_;
  std::shared_ptr<VVSocialOrbisData> orbisData_;
  std::shared_ptr<VVSocialKiteSessionData> kiteSessionData_;
  std::shared_ptr<VVSocialKiteTimelineData> kiteTimelineData_;
  std::shared_ptr<VVSocialKiteFavorite> kiteFavoriteData_;
  std::shared_ptr<VVSocialAlipaySessionData> alipaySessionData_;
  std::shared_ptr<VVSocialPalData> palData_;
  std::shared_ptr<VVSocialPalSpaceData> palspaceData_;
  std::shared_ptr<VVSocialRenrenData> renrenData_;
  std::shared_ptr<VVSocialDoubanData> doubanData_;
  std::shared_ptr<VVSocialEmailData> emailData_;
  std::shared_ptr<VVSocialSmsData> smsData_;
  std::shared_ptr<VVSocialFacebookData> facebookData_;
  std::shared_ptr<VVSocialTwitterData> twitterData_;
  std::shared_ptr<VVSocialYXSessionData> yxsessionData_;
  std::shared_ptr<VVSocialYXTimelineData> yxtimelineData_;
  std::shared_ptr<VVSocialLWSessionData> lwsessionData_;
  std::shared_ptr<VVSocialLWTimelineData> lwtimelineData_;
  std::shared_ptr<VVSocialInstagramData> instagramData_;
  std::shared_ptr<VVSocialTumblrData> tumblrData_;
  std::optional<std::string> title_;
  std::int32_t ktMessageType_ = 0;
  ns::Value ktMediaObject_;
};

using VVSocialExtConfigPtr = std::shared_ptr<VVSocialExtConfig>;
