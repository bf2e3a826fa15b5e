/*
 * Carries one optional colour text that callers set and read back; it starts empty, so a reader
 * must cope with no colour.
 */
#pragma once

#include <optional>
#include <string>

#include "ns/Object.h"

// The status-bar strip's and the pull-to-refresh control's colour.
class RefreshInfo : public ns::Object {
public:
  const std::optional<std::string>& tintColor() const { return tintColor_; }
  void setTintColor(std::optional<std::string> v) { tintColor_ = std::move(v); }

  std::string className() const override { return "RefreshInfo"; }

private:
  std::optional<std::string> tintColor_;
};
