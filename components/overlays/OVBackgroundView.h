#pragma once

// The view of a HUD's bezel and of its full-size background: a plain colour (solid style)
// or a light blur under a translucent colour (blur style, the default). It clips its
// subviews and has no size of its own. Main thread only.

#include <cstdint>
#include <memory>

#include "ui/Indicators.h"
#include "ui/View.h"

enum OVProgressHUDBackgroundStyle : std::int64_t {
  OVProgressHUDBackgroundStyleSolidColor = 0,
  OVProgressHUDBackgroundStyleBlur = 1,
};

class OVBackgroundView : public ui::View {
  struct Passkey {
    explicit Passkey() = default;
  };

public:
  // Views join a tree only once they are owned, so the look is built after construction.
  static std::shared_ptr<OVBackgroundView> create(const ui::Rect& frame = ui::Rect());
  // Use create().
  OVBackgroundView(Passkey, const ui::Rect& frame);

  OVProgressHUDBackgroundStyle style() const { return style_; }
  void setStyle(OVProgressHUDBackgroundStyle style);
  const ui::ColorPtr& color() const { return color_; }
  // Becomes the background colour at once, under either style.
  void setColor(ui::ColorPtr color);
  // The blur's effect view while the style is blur.
  const std::shared_ptr<ui::VisualEffectView>& effectView() const { return effectView_; }

  ui::Size intrinsicContentSize() const override { return ui::Size{0, 0}; }
  std::string className() const override { return "OVBackgroundView"; }

private:
  void updateForBackgroundStyle();
  void updateViewsForColor(const ui::ColorPtr& color);

  OVProgressHUDBackgroundStyle style_ = OVProgressHUDBackgroundStyleBlur;
  ui::ColorPtr color_;
  std::shared_ptr<ui::VisualEffectView> effectView_;
};
