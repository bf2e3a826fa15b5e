/*
 * Shows a placeholder until the shared loader supplies the picture for the view's address.
 * setImageURL drops old registrations, then takes the picture from the cache or leaves the view
 * registered to wait. The loader answers through imageLoaderDidLoad or imageLoaderDidFailToLoad,
 * which pass on to the delegate only news of the address held at that moment. The view registers
 * itself as observer, so a shared pointer must own it before an address is set.
 */
#include "share/core/VVSocialImageView.h"

#include "ns/ConsoleLog.h"

VVSocialImageView::VVSocialImageView(ui::ImagePtr placeholderImage, std::weak_ptr<VVImageViewDelegate> delegate)
    : ui::ImageView(placeholderImage), placeholderImage_(std::move(placeholderImage)), delegate_(std::move(delegate)) {
  setHidden(true);
}

// The loader's registrations end with the view: they hold it weakly and drop out once it
// is gone.
VVSocialImageView::~VVSocialImageView() = default;

std::shared_ptr<VVSocialImageLoaderObserver> VVSocialImageView::observerSelf() {
  return std::dynamic_pointer_cast<VVSocialImageLoaderObserver>(shared_from_this());
}

std::shared_ptr<VVSocialImageView> VVSocialImageView::self() {
  return std::dynamic_pointer_cast<VVSocialImageView>(shared_from_this());
}

void VVSocialImageView::setImageURL(const std::optional<ns::URL>& url) {
  const auto loader = VVSocialImageLoader::sharedImageLoader();
  const auto observer = observerSelf();
  if (imageURL_) loader->removeObserver(observer, *imageURL_);
  imageURL_.reset();
  if (!url) {
    setImage(placeholderImage_);
    return;
  }
  imageURL_ = url;
  // Has to come before imageForURL, which registers the view for the new address; afterwards it
  // would remove that registration as well.
  loader->removeObserver(observer);
  if (isGif_) return;
  if (auto image = loader->imageForURL(url, observer, true)) {
    setImage(std::move(image));
    setHidden(false);
    isCacheImage_ = true;
    if (auto delegate = delegate_.lock()) delegate->imageViewLoadedImage(self());
    return;
  }
  isCacheImage_ = false;
  setImage(placeholderImage_);
}

// Compares by address, so a notification for an address the view has since left is rejected. It is
// also false when either side has no address.
bool VVSocialImageView::isOwnURL(const ns::Notification& notification) const {
  const auto url = notification.userInfo()["imageURL"].getObject<ns::URL>();
  return url && imageURL_ && *url == *imageURL_;
}

void VVSocialImageView::imageLoaderDidLoad(const ns::Notification& notification) {
  setHidden(false);
  if (!isOwnURL(notification)) return;
  status_ = VVSocialImageViewStatusLoaded;
  if (!isGif_) {
    if (auto image = notification.userInfo()["image"].getObject<ui::Image>()) setImage(std::move(image));
  }
  setNeedsDisplay();
  if (auto delegate = delegate_.lock()) delegate->imageViewLoadedImage(self());
}

void VVSocialImageView::imageLoaderDidFailToLoad(const ns::Notification& notification) {
  status_ = VVSocialImageViewStatusFailed;
  if (!isOwnURL(notification)) return;
  ns::Error error;
  if (auto e = notification.userInfo()["error"].getObject<ns::Error>()) error = *e;
  if (auto delegate = delegate_.lock()) delegate->imageViewFailedToLoadImage(self(), error);
}

void VVSocialImageView::cancelImageLoad() {
  if (!imageURL_) return;
  const auto loader = VVSocialImageLoader::sharedImageLoader();
  loader->removeObserver(observerSelf(), *imageURL_);
  // Another view of the same address still waits for the shared download.
  if (!loader->hasObserversForURL(*imageURL_)) loader->cancelLoadForURL(*imageURL_);
}

void VVSocialImageView::setCacheSecondes(double seconds) {
  // The negated test also refuses NaN, for which every comparison is false. An accepted value goes
  // to the shared loader and so affects all views.
  if (!(seconds > 0)) {
    ns::log("[%f] is error", seconds);
    return;
  }
  VVSocialImageLoader::sharedImageLoader()->setCache_seconds(seconds);
}
