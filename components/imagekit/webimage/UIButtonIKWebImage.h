#pragma once

// Loading URLs into a button's image and background image per control state, built like
// the image-view extension (UIImageViewIKWebImage.h) without fades. A combined state is
// split into its single states (highlighted, disabled, selected; normal when none of the
// low eight bits is set), each with its own request, so the closures run once per single
// state. Any thread.

#include <memory>
#include <vector>

#include "imagekit/webimage/IKWebImageForms.h"
#include "ui/Button.h"

// The single states of a control state, in the order highlighted, disabled, selected; the
// normal state alone when none of the low eight bits is set; none for other bits only.
std::vector<ui::ControlState> IKButtonStatesForControlState(ui::ControlState state);

// The URL of the first single state of `state` (highlighted, disabled, selected, else normal).
std::optional<ns::URL> ik_imageURLForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);
void ik_setImageWithURL(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,
                        const ui::ImagePtr& placeholder, IKWebImageOptions options,
                        std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                        IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_STATE_SHORT_FORMS(ik_setImageWithURL)
void ik_cancelImageRequestForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);

std::optional<ns::URL> ik_backgroundImageURLForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);
void ik_setBackgroundImageWithURL(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,
                                  const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                  std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                  IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_STATE_SHORT_FORMS(ik_setBackgroundImageWithURL)
void ik_cancelBackgroundImageRequestForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);
