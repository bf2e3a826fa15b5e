#pragma once

// Loading a URL into an annotation view's image, built like the image-view extension
// (UIImageViewIKWebImage.h), fading only while the view is not highlighted. Any thread.

#include <memory>

#include "imagekit/webimage/IKWebImageForms.h"
#include "mk/AnnotationView.h"

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<mk::AnnotationView>& view);
void ik_setImageURL(const std::shared_ptr<mk::AnnotationView>& view, IKWebImageURL url);
void ik_setImageWithURL(const std::shared_ptr<mk::AnnotationView>& view, IKWebImageURL url,
                        const ui::ImagePtr& placeholder, IKWebImageOptions options,
                        std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                        IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion);
IK_WEB_IMAGE_SHORT_FORMS(std::shared_ptr<mk::AnnotationView>, ik_setImageWithURL)
void ik_cancelCurrentImageRequest(const std::shared_ptr<mk::AnnotationView>& view);
