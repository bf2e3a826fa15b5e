/*
 * Builds the record's text by collecting the set fields in a dictionary and describing that.
 */
#include "share/core/VVSocialResponseEntity.h"

std::string VVSocialResponseEntity::description() const {
  ns::Dictionary fields;
  if (responseCode_ != 0) fields.set("responseCode", responseCode_);
  if (!data_.isNull()) fields.set("data", data_);
  // An empty message that was set still appears; only an absent one is left out.
  if (message_) fields.set("message", *message_);
  if (responseType_ != 0) fields.set("responseType", responseType_);
  if (viewControllerType_ != 0) fields.set("viewControllerType", viewControllerType_);
  // The dictionary gets its own shared copy; the record keeps its error.
  if (error_) fields.set("error", std::make_shared<ns::Error>(*error_));
  if (!thirdPlatformResponse_.isNull()) fields.set("thirdPlatformResponse", thirdPlatformResponse_);
  if (!thirdPlatformUserProfile_.isNull()) fields.set("thirdPlatformUserProfile", thirdPlatformUserProfile_);
  return ns::Value(std::move(fields)).description();
}
