/*
 * Spreads one button request over the single control states it covers, for the image and the
 * background image alike. The public functions pick the family by a flag; the helpers split the
 * state, name a slot after family and single state, and start or cancel one request per slot.
 * Setting and cancelling share the split and the names, so a cancel reaches what a set with the
 * same state started. Reading a URL looks at one single state.
 */
#include "imagekit/webimage/UIButtonIKWebImage.h"

#include <string>

namespace {

// Family and state number together form the key, so the image and the background of one state keep
// separate setters: state 0 gives "UIButton.image.0" and "UIButton.backgroundImage.0".
std::string slotFor(bool background, ui::ControlState single) {
  return std::string(background ? "UIButton.backgroundImage." : "UIButton.image.") + std::to_string(single);
}

// Must test in the same order as IKButtonStatesForControlState, so that for a combined state the
// URL read belongs to the first request a set would start.
ui::ControlState firstSingleState(ui::ControlState state) {
  if (state & ui::ControlStateHighlighted) return ui::ControlStateHighlighted;
  if (state & ui::ControlStateDisabled) return ui::ControlStateDisabled;
  if (state & ui::ControlStateSelected) return ui::ControlStateSelected;
  return ui::ControlStateNormal;
}

void setForStates(bool background, const std::shared_ptr<ui::Button>& button, const std::optional<ns::URL>& url,
                  ui::ControlState state, const ui::ImagePtr& placeholder, IKWebImageOptions options,
                  const std::shared_ptr<IKWebImageManager>& manager, const IKWebImageProgressBlock& progress,
                  const IKWebImageTransformBlock& transform, const IKWebImageCompletionBlock& completion) {
  if (!button) return;
  std::weak_ptr<ui::Button> weak = button;
  for (ui::ControlState single : IKButtonStatesForControlState(state)) {
    // The target holds only a string_view of this text, so the string has to stay alive until the
    // call at the end of the loop body returns.
    const std::string slot = slotFor(background, single);
    IKWebImageTarget target;
    target.owner = button;
    target.slot = slot;
    target.fade = IKWebImageTarget::Fade::None;
    target.setImage = [weak, single, background](const ui::ImagePtr& image) {
      auto button = weak.lock();
      if (!button) return;
      background ? button->setBackgroundImage(image, single) : button->setImage(image, single);
    };
    // The blocks and the manager are passed on without a move because the next turn needs them
    // again: highlighted with selected starts two requests, each with the same completion.
    IKWebImageSetImageOnTarget(std::move(target), url, placeholder, options, manager, progress, transform, completion);
  }
}

void cancelForStates(bool background, const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  for (ui::ControlState single : IKButtonStatesForControlState(state)) {
    IKWebImageCancel(button, slotFor(background, single));
  }
}

}  // namespace

std::vector<ui::ControlState> IKButtonStatesForControlState(ui::ControlState state) {
  std::vector<ui::ControlState> states;
  if (state & ui::ControlStateHighlighted) states.push_back(ui::ControlStateHighlighted);
  if (state & ui::ControlStateDisabled) states.push_back(ui::ControlStateDisabled);
  if (state & ui::ControlStateSelected) states.push_back(ui::ControlStateSelected);
  // Higher bits are masked out, so a state with only those set still counts as normal. A low bit
  // other than the three above gives an empty list, and then nothing is started or cancelled.
  if ((state & 0xFFu) == 0) states.push_back(ui::ControlStateNormal);
  return states;
}

std::optional<ns::URL> ik_imageURLForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  return IKWebImageURLOf(button, slotFor(false, firstSingleState(state)));
}

void ik_setImageWithURL(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,
                        const ui::ImagePtr& placeholder, IKWebImageOptions options,
                        std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                        IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {
  setForStates(false, button, url.url, state, placeholder, options, manager, progress, transform, completion);
}

void ik_cancelImageRequestForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  cancelForStates(false, button, state);
}

std::optional<ns::URL> ik_backgroundImageURLForState(const std::shared_ptr<ui::Button>& button,
                                                     ui::ControlState state) {
  return IKWebImageURLOf(button, slotFor(true, firstSingleState(state)));
}

void ik_setBackgroundImageWithURL(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,
                                  const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                  std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                  IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {
  setForStates(true, button, url.url, state, placeholder, options, manager, progress, transform, completion);
}

void ik_cancelBackgroundImageRequestForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  cancelForStates(true, button, state);
}
