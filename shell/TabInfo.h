/*
 * Keeps the tab bar's settings for others to read and change: colours and visibility as optional
 * text, and the tab items in the order they were given. Texts start unset and the list starts
 * empty, so readers must handle both.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Object.h"
#include "shell/TabItemInfo.h"

// The tab bar's settings. Colours are six hexadecimal digits, kept as text.
class TabInfo : public ns::Object {
public:
  const std::optional<std::string>& tintColor() const { return tintColor_; }
  void setTintColor(std::optional<std::string> v) { tintColor_ = std::move(v); }
  const std::optional<std::string>& textColor() const { return textColor_; }
  void setTextColor(std::optional<std::string> v) { textColor_ = std::move(v); }
  const std::optional<std::string>& textselectedColor() const { return textselectedColor_; }
  void setTextselectedColor(std::optional<std::string> v) { textselectedColor_ = std::move(v); }
  // Refers to the live list, so setTabItems changes what a held reference shows. Entries are not
  // checked for null here; readers must do that.
  const std::vector<std::shared_ptr<TabItemInfo>>& tabItems() const { return tabItems_; }
  void setTabItems(std::vector<std::shared_ptr<TabItemInfo>> v) { tabItems_ = std::move(v); }
  // "0" shows the bar; page controllers overwrite it from their level.
  const std::optional<std::string>& hidden() const { return hidden_; }
  void setHidden(std::optional<std::string> v) { hidden_ = std::move(v); }

  std::string className() const override { return "TabInfo"; }

private:
  std::optional<std::string> tintColor_, textColor_, textselectedColor_;
  std::vector<std::shared_ptr<TabItemInfo>> tabItems_;
  std::optional<std::string> hidden_;
};
