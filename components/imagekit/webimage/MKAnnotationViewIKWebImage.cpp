/*
 * Connects an annotation view's one image slot to the common request body. A set call builds a
 * target of closures and hands it over with the request, while reading the URL and cancelling find
 * the same setter through the slot name. The closures hold the view weakly, so they do not keep it
 * alive while a request runs.
 */
#include "imagekit/webimage/MKAnnotationViewIKWebImage.h"

namespace {

// Setting, reading and cancelling must all use this one text as the key; with a different one a
// cancel would miss the running request.
constexpr const char* kMKAnnotationViewIKWebImageSlot = "MKAnnotationView.image";

}  // namespace

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<mk::AnnotationView>& view) {
  return IKWebImageURLOf(view, kMKAnnotationViewIKWebImageSlot);
}

void ik_setImageURL(const std::shared_ptr<mk::AnnotationView>& view, IKWebImageURL url) {
  ik_setImageWithURL(view, std::move(url), nullptr, 0, nullptr, {}, {}, {});
}

void ik_setImageWithURL(const std::shared_ptr<mk::AnnotationView>& view, IKWebImageURL url,
                        const ui::ImagePtr& placeholder, IKWebImageOptions options,
                        std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                        IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {
  // A null view ends the call before any request exists, so the completion is not called either.
  if (!view) return;
  std::weak_ptr<mk::AnnotationView> weak = view;
  IKWebImageTarget target;
  target.owner = view;
  target.slot = kMKAnnotationViewIKWebImageSlot;
  target.fade = IKWebImageTarget::Fade::WhenNormal;
  target.setImage = [weak](const ui::ImagePtr& image) {
    if (auto view = weak.lock()) view->setImage(image);
  };
  if (options & IKWebImageOptionFadeIn) {  // the other hooks serve the fade only
    target.layer = [weak]() -> ui::LayerPtr {
      auto view = weak.lock();
      return view ? view->layer() : nullptr;
    };
    target.isHighlighted = [weak] {
      auto view = weak.lock();
      return view && view->isHighlighted();
    };
  }
  IKWebImageSetImageOnTarget(std::move(target), url.url, placeholder, options, std::move(manager), std::move(progress),
                             std::move(transform), std::move(completion));
}

void ik_cancelCurrentImageRequest(const std::shared_ptr<mk::AnnotationView>& view) {
  IKWebImageCancel(view, kMKAnnotationViewIKWebImageSlot);
}
