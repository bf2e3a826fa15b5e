#pragma once

// A button: a control showing, per state, a background image (stretched over the bounds),
// an image and a title beside it, laid out in the content rectangle (bounds less the
// content insets, aligned by the control's content alignment), each moved by its own
// insets. What is set for a state shows in it; a state without its own value shows the
// selected state's (for selected states) or the normal state's. A system button colours
// its title with the tint colour and dims it while highlighted; a custom button's title is
// white unless set. Main thread only.

#include <map>
#include <memory>
#include <string>

#include "ui/Control.h"
#include "ui/Label.h"

namespace ui {

enum class ButtonType { Custom = 0, System = 1, DetailDisclosure = 2, InfoLight = 3, InfoDark = 4, ContactAdd = 5 };

class Button : public Control {
public:
  explicit Button(const Rect& frame = Rect(), ButtonType type = ButtonType::Custom);
  static std::shared_ptr<Button> buttonWithType(ButtonType type);

  ButtonType buttonType() const { return type_; }

  void setTitle(const std::string& title, ControlState state);
  void setTitleColor(ColorPtr color, ControlState state);
  void setImage(ImagePtr image, ControlState state);
  void setBackgroundImage(ImagePtr image, ControlState state);
  void setAttributedTitle(std::optional<AttributedString> title, ControlState state);
  // What is set for exactly that state (no fallback).
  std::optional<std::string> titleForState(ControlState state) const;
  ColorPtr titleColorForState(ControlState state) const;
  ImagePtr imageForState(ControlState state) const;
  ImagePtr backgroundImageForState(ControlState state) const;
  // What the current state shows.
  std::string currentTitle() const;
  ColorPtr currentTitleColor() const;
  ImagePtr currentImage() const;
  ImagePtr currentBackgroundImage() const;

  // The label and image view the button shows (made on first use; set the title font on
  // the label).
  const std::shared_ptr<Label>& titleLabel();
  const std::shared_ptr<ImageView>& imageView();

  EdgeInsets contentEdgeInsets() const { return contentInsets_; }
  void setContentEdgeInsets(const EdgeInsets& insets);
  EdgeInsets titleEdgeInsets() const { return titleInsets_; }
  void setTitleEdgeInsets(const EdgeInsets& insets);
  EdgeInsets imageEdgeInsets() const { return imageInsets_; }
  void setImageEdgeInsets(const EdgeInsets& insets);
  bool adjustsImageWhenHighlighted() const { return adjustsImageWhenHighlighted_; }
  void setAdjustsImageWhenHighlighted(bool adjusts) { adjustsImageWhenHighlighted_ = adjusts; }
  bool showsTouchWhenHighlighted() const { return showsTouch_; }
  void setShowsTouchWhenHighlighted(bool shows) { showsTouch_ = shows; }

  void layoutSubviews() override;
  Size sizeThatFits(Size size) const override;
  Size intrinsicContentSize() const override { return sizeThatFits(Size{0, 0}); }
  void tintColorDidChange();
  std::string className() const override { return "UIButton"; }

protected:
  void stateDidChange() override;

private:
  template <class T>
  static const T* lookup(const std::map<ControlState, T>& values, ControlState state);
  void refreshContent();
  Size titleSize() const;
  Size imageSize() const;

  ButtonType type_;
  std::map<ControlState, std::string> titles_;
  std::map<ControlState, AttributedString> attributedTitles_;
  std::map<ControlState, ColorPtr> titleColors_;
  std::map<ControlState, ImagePtr> images_;
  std::map<ControlState, ImagePtr> backgroundImages_;
  std::shared_ptr<Label> titleLabel_;
  std::shared_ptr<ImageView> imageView_;
  std::shared_ptr<ImageView> backgroundView_;
  EdgeInsets contentInsets_;
  EdgeInsets titleInsets_;
  EdgeInsets imageInsets_;
  bool adjustsImageWhenHighlighted_ = true;
  bool showsTouch_ = false;
};

}  // namespace ui
