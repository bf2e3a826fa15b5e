/*
 * Generates overloads that let callers leave out arguments of a web-image setter, one macro for
 * targets that take a plain URL and one for buttons with a control state. An expansion is a set of
 * complete inline functions, so it stands at namespace scope without a semicolon and after the
 * declaration of the full setter it calls. The last form of each macro leaves out just the
 * manager, which is passed as null.
 */
#pragma once

// The shorter forms every web-image setter family offers, each forwarding to the family's
// full setter (url, placeholder, options, manager, progress, transform, completion) with
// none, 0 or no closure for what it lacks.

#include "imagekit/webimage/IKWebImageSetter.h"

// Overloads are told apart by argument count and by the type of the third argument: an image
// selects the first form, options alone the second. The inner calls pass eight arguments and the
// longest form here takes seven, so they reach the full setter and not one of these forms again; a
// new form with eight parameters could break that. The first form's defaults cover options and
// completion, so a call with just target and URL matches none of these. The URL and the closures
// are taken by value and moved on.
#define IK_WEB_IMAGE_SHORT_FORMS(Target, fn)                                                                          \
  inline void fn(const Target& target, IKWebImageURL url, const ui::ImagePtr& placeholder,                            \
                 IKWebImageOptions options = 0, IKWebImageCompletionBlock completion = {}) {                          \
    fn(target, std::move(url), placeholder, options, nullptr, {}, {}, std::move(completion));                         \
  }                                                                                                                   \
  inline void fn(const Target& target, IKWebImageURL url, IKWebImageOptions options) {                                \
    fn(target, std::move(url), nullptr, options, nullptr, {}, {}, {});                                                \
  }                                                                                                                   \
  inline void fn(const Target& target, IKWebImageURL url, const ui::ImagePtr& placeholder, IKWebImageOptions options, \
                 IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,                                \
                 IKWebImageCompletionBlock completion) {                                                              \
    fn(target, std::move(url), placeholder, options, nullptr, std::move(progress), std::move(transform),              \
       std::move(completion));                                                                                        \
  }

// The same for button families, whose forms carry a control state after the URL.
#define IK_WEB_IMAGE_STATE_SHORT_FORMS(fn)                                                                      \
  inline void fn(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,          \
                 const ui::ImagePtr& placeholder, IKWebImageOptions options = 0,                                \
                 IKWebImageCompletionBlock completion = {}) {                                                   \
    fn(button, std::move(url), state, placeholder, options, nullptr, {}, {}, std::move(completion));            \
  }                                                                                                             \
  inline void fn(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,          \
                 IKWebImageOptions options) {                                                                   \
    fn(button, std::move(url), state, nullptr, options, nullptr, {}, {}, {});                                   \
  }                                                                                                             \
  inline void fn(const std::shared_ptr<ui::Button>& button, IKWebImageURL url, ui::ControlState state,          \
                 const ui::ImagePtr& placeholder, IKWebImageOptions options, IKWebImageProgressBlock progress,  \
                 IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {                    \
    fn(button, std::move(url), state, placeholder, options, nullptr, std::move(progress), std::move(transform), \
       std::move(completion));                                                                                  \
  }
