#pragma once

// One friend of the user on a platform, as the share service lists them.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ns/Coding.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"

class VODFriendEntity : public ns::Object, public ns::Coding {
public:
  using Text = std::optional<std::string>;

  const Text& linkName() const { return linkName_; }
  void setLinkName(Text name) { linkName_ = std::move(name); }
  const Text& name() const { return name_; }
  void setName(Text name) { name_ = std::move(name); }
  // The avatar's address.
  const Text& imageURL() const { return imageURL_; }
  void setImageURL(Text address) { imageURL_ = std::move(address); }
  // The friend's id on the platform.
  const Text& usid() const { return usid_; }
  void setUsid(Text usid) { usid_ = std::move(usid); }
  const Text& pinyin() const { return pinyin_; }
  void setPinyin(Text pinyin) { pinyin_ = std::move(pinyin); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VODFriendEntity> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "VODFriendEntity"; }

private:
  Text linkName_, name_, imageURL_, usid_, pinyin_;
};

using VODFriendEntityPtr = std::shared_ptr<VODFriendEntity>;
// The friend's platform id -> the friend.
using VODFriendDictionary = std::map<std::string, VODFriendEntityPtr>;
