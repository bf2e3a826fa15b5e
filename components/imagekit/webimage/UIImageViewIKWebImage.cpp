/*
 * Gives an image view two request slots, one for the image and one for the highlighted image. Each
 * full set function gets a target for its slot from one helper and passes it to the common body;
 * reading a URL and cancelling need only the slot name. The closures reach the view through a weak
 * pointer and do nothing once it is gone, so a late result is dropped.
 */
#include "imagekit/webimage/UIImageViewIKWebImage.h"

namespace {

// Two texts mean two setters on the same view, so replacing or cancelling the request for one
// image leaves the other running.
constexpr const char* kImageSlot = "UIImageView.image";
constexpr const char* kHighlightedSlot = "UIImageView.highlightedImage";

IKWebImageTarget target(const std::shared_ptr<ui::ImageView>& view, bool highlighted, IKWebImageOptions options) {
  std::weak_ptr<ui::ImageView> weak = view;
  IKWebImageTarget t;
  t.owner = view;
  t.slot = highlighted ? kHighlightedSlot : kImageSlot;
  // The fade is tied to the highlight state in which the slot's own image is the one to be seen;
  // in the other state the image is set without it.
  t.fade = highlighted ? IKWebImageTarget::Fade::WhenHighlighted : IKWebImageTarget::Fade::WhenNormal;
  // One closure per slot: holding only the view, it is kept without an allocation.
  if (highlighted) {
    t.setImage = [weak](const ui::ImagePtr& image) {
      if (auto view = weak.lock()) view->setHighlightedImage(image);
    };
  } else {
    t.setImage = [weak](const ui::ImagePtr& image) {
      if (auto view = weak.lock()) view->setImage(image);
    };
  }
  if (!(options & IKWebImageOptionFadeIn)) return t;  // the other hooks serve the fade only
  // Once the view is gone this hook answers with a null layer and the next one with false, instead
  // of touching a dead view.
  t.layer = [weak]() -> ui::LayerPtr {
    auto view = weak.lock();
    return view ? view->layer() : nullptr;
  };
  t.isHighlighted = [weak] {
    auto view = weak.lock();
    return view && view->isHighlighted();
  };
  return t;
}

}  // namespace

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<ui::ImageView>& view) {
  return IKWebImageURLOf(view, kImageSlot);
}

void ik_setImageURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url) {
  ik_setImageWithURL(view, std::move(url), nullptr, 0, nullptr, {}, {}, {});
}

void ik_setImageWithURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url, const ui::ImagePtr& placeholder,
                        IKWebImageOptions options, std::shared_ptr<IKWebImageManager> manager,
                        IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                        IKWebImageCompletionBlock completion) {
  // Leaves before a target is built, so a null view starts no request and its completion is not
  // called.
  if (!view) return;
  IKWebImageSetImageOnTarget(target(view, false, options), url.url, placeholder, options, std::move(manager),
                             std::move(progress), std::move(transform), std::move(completion));
}

void ik_cancelCurrentImageRequest(const std::shared_ptr<ui::ImageView>& view) { IKWebImageCancel(view, kImageSlot); }

std::optional<ns::URL> ik_highlightedImageURL(const std::shared_ptr<ui::ImageView>& view) {
  return IKWebImageURLOf(view, kHighlightedSlot);
}

void ik_setHighlightedImageURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url) {
  ik_setHighlightedImageWithURL(view, std::move(url), nullptr, 0, nullptr, {}, {}, {});
}

void ik_setHighlightedImageWithURL(const std::shared_ptr<ui::ImageView>& view, IKWebImageURL url,
                                   const ui::ImagePtr& placeholder, IKWebImageOptions options,
                                   std::shared_ptr<IKWebImageManager> manager, IKWebImageProgressBlock progress,
                                   IKWebImageTransformBlock transform, IKWebImageCompletionBlock completion) {
  if (!view) return;
  // The flag is the one difference from ik_setImageWithURL: it switches slot, image closure and
  // fade rule together, so they cannot get out of step.
  IKWebImageSetImageOnTarget(target(view, true, options), url.url, placeholder, options, std::move(manager),
                             std::move(progress), std::move(transform), std::move(completion));
}

void ik_cancelCurrentHighlightedImageRequest(const std::shared_ptr<ui::ImageView>& view) {
  IKWebImageCancel(view, kHighlightedSlot);
}
