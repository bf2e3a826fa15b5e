/*
 * Writes a friend's five optional texts to a keyed archive and reads them back.
 */
#include "share/core/VODFriendEntity.h"

#include "ns/KeyedArchiver.h"
#include "share/core/VODReplyValues.h"

// The keys must match those in initWithCoder; renaming one loses that field in archives already
// written.
void VODFriendEntity::encodeWithCoder(ns::KeyedArchiver& coder) const {
  coder.encodeObject(VVSocialTextObject(linkName_), "linkName");
  coder.encodeObject(VVSocialTextObject(name_), "name");
  coder.encodeObject(VVSocialTextObject(imageURL_), "imageURL");
  coder.encodeObject(VVSocialTextObject(usid_), "usid");
  coder.encodeObject(VVSocialTextObject(pinyin_), "pinyin");
}

std::shared_ptr<VODFriendEntity> VODFriendEntity::initWithCoder(ns::KeyedUnarchiver& coder) {
  auto entity = std::make_shared<VODFriendEntity>();
  // A value that is neither text nor integer leaves the field unset instead of failing the whole
  // friend.
  entity->linkName_ = VVSocialTextValue(coder.decodeObject("linkName"));
  entity->name_ = VVSocialTextValue(coder.decodeObject("name"));
  entity->imageURL_ = VVSocialTextValue(coder.decodeObject("imageURL"));
  entity->usid_ = VVSocialTextValue(coder.decodeObject("usid"));
  entity->pinyin_ = VVSocialTextValue(coder.decodeObject("pinyin"));
  return entity;
}
