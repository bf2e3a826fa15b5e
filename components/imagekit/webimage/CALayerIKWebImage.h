#pragma once

// Loading a URL into a layer's contents (the image's bitmap; none clears them), built like
// the image-view extension (UIImageViewIKWebImage.h). A layer has no highlighted state, so
// with IKWebImageOptionFadeIn it always fades. Any thread.

#include <memory>

#include "imagekit/webimage/IKWebImageForms.h"
#include "ui/Layer.h"

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<ui::Layer>& layer);
void ik_setImageURL(const std::shared_ptr<ui::Layer>& layer, IKWebImageURL url);
void ik_setImageWithURL(const std::shared_ptr<ui::Layer>& layer, IKWebImageURL url, const ui::ImagePtr& placeholder,
                        IKWebImageOptions options, std::shared_ptr<IKWebImageManager> manager,
                        IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                        IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_SHORT_FORMS(std::shared_ptr<ui::Layer>, ik_setImageWithURL)
void ik_cancelCurrentImageRequest(const std::shared_ptr<ui::Layer>& layer);
