/*
 * Holds the account's fields as optional values, each read and replaced on its own; nothing here
 * checks, converts or sends them.
 */
#pragma once

// An account the application defines itself (not a platform's), sent to the share service
// as the user's custom account. Main thread.

#include <memory>
#include <optional>
#include <string>

#include "ns/Date.h"
#include "ns/Object.h"
#include "ns/Value.h"

class VVSocialCustomAccount : public ns::Object {
public:
  using Text = std::optional<std::string>;

  // With no argument the account starts with every field unset. The constructor is explicit, so a
  // text does not turn into an account unnoticed.
  explicit VVSocialCustomAccount(Text userName = std::nullopt) : userName_(std::move(userName)) {}

  const Text& userName() const { return userName_; }
  void setUserName(Text name) { userName_ = std::move(name); }
  const Text& usid() const { return usid_; }
  void setUsid(Text usid) { usid_ = std::move(usid); }
  // "male" or "female".
  const Text& gender() const { return gender_; }
  // Stores the text as given, so keeping to the two words is up to the caller.
  void setGender(Text gender) { gender_ = std::move(gender); }
  const std::optional<ns::Date>& birthday() const { return birthday_; }
  void setBirthday(std::optional<ns::Date> date) { birthday_ = date; }
  const Text& profileUrl() const { return profileUrl_; }
  void setProfileUrl(Text address) { profileUrl_ = std::move(address); }
  const Text& iconUrl() const { return iconUrl_; }
  void setIconUrl(Text address) { iconUrl_ = std::move(address); }
  const std::optional<ns::Dictionary>& customData() const { return customData_; }
  // Replaces the whole dictionary rather than merging into it; nullopt removes it.
  void setCustomData(std::optional<ns::Dictionary> data) { customData_ = std::move(data); }

  std::string className() const override { return "VVSocialCustomAccount"; }

private:
  // An empty optional means the field was not given, which differs from an empty text.
  Text userName_, usid_, gender_;
  std::optional<ns::Date> birthday_;
  Text profileUrl_, iconUrl_;
  std::optional<ns::Dictionary> customData_;
};

using VVSocialCustomAccountPtr = std::shared_ptr<VVSocialCustomAccount>;
