/*
 * Turns a comment's date into a relative age and carries the comment through the keyed archive.
 * The encoder and decoder must agree on keys and types, since a renamed key would lose that field
 * from entries already stored.
 */
#include "share/core/VODCommentEntity.h"

#include <chrono>

#include "ns/KeyedArchiver.h"
#include "share/core/VODReplyValues.h"

std::string VODCommentEntity::dateString(std::int64_t dateInterval, std::int64_t nowSeconds) {
  // Milliseconds are cut to whole seconds first: 1700000000900 seen at 1700000090 is 90 seconds
  // old and reads "1 分钟前".
  const std::int64_t age = nowSeconds - dateInterval / 1000;
  if (age <= 59) return std::to_string(age < 0 ? 0 : age) + " 秒前";
  // Minutes run up to 3659 seconds, so a full hour still reads "60 分钟前" and hours begin at 3660.
  if (age <= 3659) return std::to_string(age / 60) + " 分钟前";
  // Hours run until 25 hours have passed: 86400 seconds reads "24 小时前", 90000 reads "1 天前".
  if (age < 90000) return std::to_string(age / 3600) + " 小时前";
  return std::to_string(age / 86400) + " 天前";
}

std::string VODCommentEntity::getDateString() const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return dateString(dateInterval_, now.count());
}

std::string VODCommentEntity::description() const {
  ns::Dictionary fields;
  fields.set("_content", VVSocialTextObject(content_));
  fields.set("_nickName", VVSocialTextObject(nickName_));
  fields.set("_dateInterval", ns::Value(dateInterval_));
  return ns::Value(std::move(fields)).description();
}

void VODCommentEntity::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(VVSocialTextObject(uid_), "uid");
  coder.encodeObject(VVSocialTextObject(content_), "content");
  coder.encodeObject(VVSocialTextObject(nickName_), "nickName");
  coder.encodeObject(VVSocialTextObject(userAvatar_), "userAvatar");
  // Without a location a null is archived; the decoder accepts only a dictionary, so the location
  // stays unset.
  coder.encodeObject(
      location_ ? ns::Value::dictionary({{"latitude", location_->latitude}, {"longitude", location_->longitude}})
                : ns::Value(),
      "location");
  coder.encodeDouble(static_cast<double>(dateInterval_), "dateInterval");
}

std::shared_ptr<VODCommentEntity> VODCommentEntity::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto comment = std::make_shared<VODCommentEntity>();
  comment->uid_ = VVSocialTextValue(coder.decodeObject("uid"));
  comment->content_ = VVSocialTextValue(coder.decodeObject("content"));
  comment->nickName_ = VVSocialTextValue(coder.decodeObject("nickName"));
  comment->userAvatar_ = VVSocialTextValue(coder.decodeObject("userAvatar"));
  const ns::Value location = coder.decodeObject("location");
  if (location.isDictionary())
    comment->location_ = VVSocialLocation{location["latitude"].doubleValue(), location["longitude"].doubleValue()};
  // Converting a double outside the 64-bit range is undefined in C++, hence the bounds below; NaN
  // fails both comparisons and also gives 0.
  const double date = coder.decodeDouble("dateInterval");
  // Out-of-range stored dates read as 0 rather than overflowing.
  comment->dateInterval_ = (date > -9.2e18 && date < 9.2e18) ? static_cast<std::int64_t>(date) : 0;
  return comment;
}
