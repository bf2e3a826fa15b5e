#pragma once

// One platform account of the user: who the user is on the platform and the authorisation
// the platform gave. Archived (keyed coding) with the other accounts in the variable cache;
// the open id, the union id and isFirstOauth are not archived (a decoded account has
// isFirstOauth NO). Main thread, as the user manager that keeps the accounts.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Date.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"

class VVSocialAccountEntity : public ns::Object, public ns::Coding {
public:
  using Text = std::optional<std::string>;

  // The texts start empty; isFirstOauth YES.
  explicit VVSocialAccountEntity(std::string platformName);

  const std::string& platformName() const { return platformName_; }
  void setPlatformName(std::string name) { platformName_ = std::move(name); }
  const Text& userName() const { return userName_; }
  void setUserName(Text name) { userName_ = std::move(name); }
  // The user's id on the platform (the open id for Kite and Pal).
  const Text& usid() const { return usid_; }
  void setUsid(Text usid) { usid_ = std::move(usid); }
  const Text& iconURL() const { return iconURL_; }
  void setIconURL(Text url) { iconURL_ = std::move(url); }
  const Text& accessToken() const { return accessToken_; }
  void setAccessToken(Text token) { accessToken_ = std::move(token); }
  const Text& accessSecret() const { return accessSecret_; }
  void setAccessSecret(Text secret) { accessSecret_ = std::move(secret); }
  const Text& profileURL() const { return profileURL_; }
  void setProfileURL(Text url) { profileURL_ = std::move(url); }
  bool isFirstOauth() const { return isFirstOauth_; }
  void setIsFirstOauth(bool first) { isFirstOauth_ = first; }
  const Text& openId() const { return openId_; }
  void setOpenId(Text id) { openId_ = std::move(id); }
  const std::optional<ns::Date>& expirationDate() const { return expirationDate_; }
  void setExpirationDate(std::optional<ns::Date> date) { expirationDate_ = date; }
  const std::optional<ns::Date>& refreshDate() const { return refreshDate_; }
  void setRefreshDate(std::optional<ns::Date> date) { refreshDate_ = date; }
  const Text& refreshToken() const { return refreshToken_; }
  void setRefreshToken(Text token) { refreshToken_ = std::move(token); }
  const Text& unionId() const { return unionId_; }
  void setUnionId(Text id) { unionId_ = std::move(id); }
  const Text& appId() const { return appId_; }
  void setAppId(Text id) { appId_ = std::move(id); }
  const std::optional<std::vector<std::string>>& permissions() const { return permissions_; }
  void setPermissions(std::optional<std::vector<std::string>> p) { permissions_ = std::move(p); }
  const std::optional<std::vector<std::string>>& dePermissions() const { return dePermissions_; }
  void setDePermissions(std::optional<std::vector<std::string>> p) { dePermissions_ = std::move(p); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVSocialAccountEntity> initWithCoder(ns::KeyedUnarchiver& coder);
  // Registers the class with the unarchiver (once).
  static void registerArchivedClass();

  std::string className() const override { return "VVSocialAccountEntity"; }
  // The set fields as a dictionary's text.
  std::string description() const override;

private:
  std::string platformName_;
  Text userName_ = std::string();
  Text usid_ = std::string();
  Text iconURL_ = std::string();
  Text accessToken_ = std::string();
  Text accessSecret_ = std::string();
  Text profileURL_ = std::string();
  bool isFirstOauth_ = true;
  Text openId_;
  std::optional<ns::Date> expirationDate_;
  std::optional<ns::Date> refreshDate_;
  Text refreshToken_ = std::string();
  Text unionId_;
  Text appId_;
  std::optional<std::vector<std::string>> permissions_;
  std::optional<std::vector<std::string>> dePermissions_;
};

using VVSocialAccountEntityPtr = std::shared_ptr<VVSocialAccountEntity>;
// Platform name -> account, with the entries "loginAccount" and "defaultAccount".
using VVSocialAccountDictionary = std::map<std::string, VVSocialAccountEntityPtr>;
