#pragma once

// An advertisement item the share datastore keeps for Pal: archived as "version" 1,
// "title", "desc", "imgdata" and "target"; the fields are read back only from an archive
// of version 1. Plain record: use from one thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/Data.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/URL.h"

class PalApiAdItem : public ns::Object, public ns::Coding {
public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
  // The item's `description` (ns::Object::description() is the "%@" text).
  const std::optional<std::string>& descriptionText() const { return description_; }
  void setDescriptionText(std::optional<std::string> description) { description_ = std::move(description); }
  const std::optional<ns::Data>& imageData() const { return imageData_; }
  void setImageData(std::optional<ns::Data> data) { imageData_ = std::move(data); }
  const std::optional<ns::URL>& target() const { return target_; }
  void setTarget(std::optional<ns::URL> target) { target_ = std::move(target); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<PalApiAdItem> initWithCoder(ns::KeyedUnarchiver& coder);

  std::string className() const override { return "PalApiAdItem"; }

  // The classes an archive of an item may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

private:
  std::optional<std::string> title_;
  std::optional<std::string> description_;
  std::optional<ns::Data> imageData_;
  std::optional<ns::URL> target_;
};
