#pragma once

// The HUD's button: a capsule outlined in its title colour, faintly filled while
// highlighted, that takes no room until it has an action. Main thread only.

#include "ui/Button.h"

class OVProgressHUDRoundedButton : public ui::Button {
public:
  explicit OVProgressHUDRoundedButton(const ui::Rect& frame = ui::Rect(), ui::ButtonType type = ui::ButtonType::Custom);

  // Also outlines the button in the colour, whatever the state.
  void setTitleColor(ui::ColorPtr color, ui::ControlState state);
  void setHighlighted(bool highlighted) override;

  void layoutSubviews() override;
  ui::Size intrinsicContentSize() const override;
  std::string className() const override { return "OVProgressHUDRoundedButton"; }
};
