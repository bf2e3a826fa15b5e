#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Object.h"

// One tab of the tab bar: its title, icons and page.
class TabItemInfo : public ns::Object {
public:
  std::int64_t index() const { return index_; }
  void setIndex(std::int64_t index) { index_ = index; }
  const std::optional<std::string>& name() const { return name_; }
  void setName(std::optional<std::string> v) { name_ = std::move(v); }
  const std::optional<std::string>& image() const { return image_; }
  void setImage(std::optional<std::string> v) { image_ = std::move(v); }
  const std::optional<std::string>& imaged() const { return imaged_; }
  void setImaged(std::optional<std::string> v) { imaged_ = std::move(v); }
  // A page file name in the bundle folder "mobile" or an absolute http address.
  const std::optional<std::string>& url() const { return url_; }
  void setUrl(std::optional<std::string> v) { url_ = std::move(v); }

  std::string className() const override { return "TabItemInfo"; }

private:
  std::int64_t index_ = 0;
  std::optional<std::string> name_, image_, imaged_, url_;
};
