#pragma once

// One comment on a shared item: the one being posted (its content and location go to the
// share service) or one the service listed. Main thread, as the data manager that holds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Coding.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "share/core/VVSocialLocation.h"

class VODCommentEntity : public ns::Object, public ns::Coding {
public:
  using Text = std::optional<std::string>;

  const Text& uid() const { return uid_; }
  void setUid(Text uid) { uid_ = std::move(uid); }
  const Text& content() const { return content_; }
  void setContent(Text content) { content_ = std::move(content); }
  const Text& nickName() const { return nickName_; }
  void setNickName(Text name) { nickName_ = std::move(name); }
  // The avatar's address.
  const Text& userAvatar() const { return userAvatar_; }
  void setUserAvatar(Text address) { userAvatar_ = std::move(address); }
  const std::optional<VVSocialLocation>& location() const { return location_; }
  void setLocation(std::optional<VVSocialLocation> location) { location_ = location; }
  // Milliseconds since 1970.
  std::int64_t dateInterval() const { return dateInterval_; }
  void setDateInterval(std::int64_t milliseconds) { dateInterval_ = milliseconds; }

  // The comment's age as a short relative text ("12 秒前", "3 分钟前", "5 小时前", "2 天前").
  std::string getDateString() const;
  // The same for a comment made at `dateInterval` (milliseconds) seen at `nowSeconds`.
  // Comments dated in the future read as "0 秒前".
  static std::string dateString(std::int64_t dateInterval, std::int64_t nowSeconds);
  // The content, nick name and date as a dictionary's text form.
  std::string description() const override;

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VODCommentEntity> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "VODCommentEntity"; }

private:
  Text uid_, content_, nickName_, userAvatar_;
  std::optional<VVSocialLocation> location_;
  std::int64_t dateInterval_ = 0;
};

using VODCommentEntityPtr = std::shared_ptr<VODCommentEntity>;
