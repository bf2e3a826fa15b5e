#pragma once

// Loading a URL into an image view's image or highlighted image (see IKWebImageSetter.h):
// the placeholder at once, a memory-cache hit before the call returns, otherwise the
// download's partial and final images on the main thread, with a fade when asked. A new
// request or a cancellation supersedes the previous one, whose completion then reports
// stage cancelled. The two families are independent. Any thread.

#include <memory>

#include "imagekit/webimage/IKWebImageForms.h"
#include "ui/Label.h"

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<ui::ImageView>& view);
// The URL alone: no placeholder, options 0.
void ik_setImageURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url);
void ik_setImageWithURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url, const ui::ImagePtr& placeholder,
                        IKWebImageOptions options, std::shared_ptr<IKWebImageManager> manager,
                        IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                        IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_SHORT_FORMS(std::shared_ptr<ui::ImageView>, ik_setImageWithURL)
// The image stays as it is.
void ik_cancelCurrentImageRequest(const std::shared_ptr<ui::ImageView>& view);

std::optional<ns::URL> ik_highlightedImageURL(const std::shared_ptr<ui::ImageView>& view);
void ik_setHighlightedImageURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url);
void ik_setHighlightedImageWithURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url,
                                   const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                   std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                   IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_SHORT_FORMS(std::shared_ptr<ui::ImageView>, ik_setHighlightedImageWithURL)
void ik_cancelCurrentHighlightedImageRequest(const std::shared_ptr<ui::ImageView>& view);
