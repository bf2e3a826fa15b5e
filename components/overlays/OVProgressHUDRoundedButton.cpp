/*
 * Derives the button's fill, outline and corner radius from its title colours, highlight and
 * height, and reports a zero size while no control events are registered.
 */
#include "overlays/OVProgressHUDRoundedButton.h"

#include <cmath>

OVProgressHUDRoundedButton::OVProgressHUDRoundedButton(const ui::Rect& frame, ui::ButtonType type)
    : ui::Button(frame, type) {
  layer()->setBorderWidth(1);
}

void OVProgressHUDRoundedButton::setTitleColor(ui::ColorPtr color, ui::ControlState state) {
  ui::Button::setTitleColor(color, state);
  // Reapplies the current highlight so that its fill is rebuilt from the new title colour; without
  // this a highlighted button would keep the old tint.
  setHighlighted(isHighlighted());
  layer()->setBorderColor(std::move(color));
}

void OVProgressHUDRoundedButton::setHighlighted(bool highlighted) {
  ui::Button::setHighlighted(highlighted);
  // A state without its own title colour shows the normal one.
  ui::ColorPtr base = titleColorForState(ui::ControlStateSelected);
  if (!base) base = titleColorForState(ui::ControlStateNormal);
  if (highlighted && base) {
    setBackgroundColor(base->colorWithAlphaComponent(static_cast<double>(0.1f)));
  } else {
    setBackgroundColor(ui::Color::clearColor());
  }
}

void OVProgressHUDRoundedButton::layoutSubviews() {
  ui::Button::layoutSubviews();
  // Recomputed on each layout because it follows the height: 31 points give a radius of 16.
  layer()->setCornerRadius(std::ceil(bounds().height() / 2));
}

ui::Size OVProgressHUDRoundedButton::intrinsicContentSize() const {
  if (allControlEvents() == 0) return ui::Size{0, 0};
  ui::Size size = ui::Button::intrinsicContentSize();
  size.width += 20;
  return size;
}
