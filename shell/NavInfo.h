/*
 * Holds two optional texts for the navigation bar, both absent until set; NavView::build reads the
 * colour when a bar is created.
 */
#pragma once

#include <optional>
#include <string>

#include "ns/Object.h"

// The navigation bar's colour and its "0"-means-shown flag.
class NavInfo : public ns::Object {
public:
  const std::optional<std::string>& tintColor() const { return tintColor_; }
  void setTintColor(std::optional<std::string> v) { tintColor_ = std::move(v); }
  // Kept as text, so an absent flag stays distinct from "0".
  const std::optional<std::string>& hidden() const { return hidden_; }
  void setHidden(std::optional<std::string> v) { hidden_ = std::move(v); }

  std::string className() const override { return "NavInfo"; }

private:
  std::optional<std::string> tintColor_, hidden_;
};
