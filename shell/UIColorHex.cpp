/*
 * Reads red, green and blue from three two-character pieces of a hex text, with white standing in
 * for missing or short text.
 */
#include "shell/UIColorHex.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

double component(std::string_view hex, std::size_t at) {
  // Copied so that strtoul stops after two characters.
  const std::string piece(hex.substr(at, 2));
  const float value = static_cast<float>(std::strtoul(piece.c_str(), nullptr, 16)) / 255.0f;
  // "80" gives 128 / 255, about 0.502.
  return std::min(value, 1.0f);
}

}  // namespace

ui::ColorPtr ColorWithHex(std::string_view hex) {
  if (hex.size() < 6) return ui::Color::whiteColor();
  return ui::Color::colorWithRed(component(hex, 0), component(hex, 2), component(hex, 4), 1.0);
}

ui::ColorPtr ColorWithHex(const std::optional<std::string>& hex) {
  return hex ? ColorWithHex(std::string_view(*hex)) : ui::Color::whiteColor();
}
