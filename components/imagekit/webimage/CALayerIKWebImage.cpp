/*
 * Loads web images into a layer by describing it as an IKWebImageTarget and leaving the request to
 * the shared setter code. Setting, reading the URL and cancelling all name the layer with the same
 * kSlot, which is how they reach the same request.
 */
#include "imagekit/webimage/CALayerIKWebImage.h"

namespace {

constexpr const char* kSlot = "CALayer.contents";

}  // namespace

std::optional<ns::URL> ik_imageURL(const std::shared_ptr<ui::Layer>& layer) { return IKWebImageURLOf(layer, kSlot); }

void ik_setImageURL(const std::shared_ptr<ui::Layer>& layer, IKWebImageURL url) {
  ik_setImageWithURL(layer, std::move(url), nullptr, 0, nullptr, {}, {}, {});
}

void ik_setImageWithURL(const std::shared_ptr<ui::Layer>& layer, IKWebImageURL url, const ui::ImagePtr& placeholder,
                        IKWebImageOptions options, std::shared_ptr<IKWebImageManager> manager,
                        IKWebImageProgressBlock progress, IKWebImageTransformBlock transform,
                        IKWebImageCompletionBlock completion) {
  if (!layer) return;
  std::weak_ptr<ui::Layer> weak = layer;
  IKWebImageTarget target;
  target.owner = layer;
  target.slot = kSlot;
  target.fade = IKWebImageTarget::Fade::Always;
  // The closures hold the layer weakly, so a running request does not keep it alive through them,
  // and an image that arrives after the layer is gone is dropped.
  target.setImage = [weak](const ui::ImagePtr& image) {
    if (auto layer = weak.lock()) layer->setContents(image ? image->CGImage() : nullptr);
  };
  target.layer = [weak] { return weak.lock(); };
  IKWebImageSetImageOnTarget(std::move(target), url.url, placeholder, options, std::move(manager), std::move(progress),
                             std::move(transform), std::move(completion));
}

void ik_cancelCurrentImageRequest(const std::shared_ptr<ui::Layer>& layer) { IKWebImageCancel(layer, kSlot); }
