#pragma once

// An image view that shows a placeholder, asks the share SDK's picture loader for its
// address and shows the picture when it arrives (at once, and marked as cached, when the
// disk cache already has it). Hidden until a picture is there.
//
// Threading: the main thread, as every view.

#include <cstdint>
#include <memory>
#include <optional>

#include "ns/Error.h"
#include "ns/URL.h"
#include "share/core/VVSocialImageLoader.h"
#include "ui/Label.h"

class VVSocialImageView;

class VVImageViewDelegate {
public:
  virtual ~VVImageViewDelegate() = default;
  virtual void imageViewLoadedImage(const std::shared_ptr<VVSocialImageView>& imageView) {}
  virtual void imageViewFailedToLoadImage(const std::shared_ptr<VVSocialImageView>& imageView, const ns::Error& error) {
  }
};

enum VVSocialImageViewStatus : std::int32_t {
  VVSocialImageViewStatusNone = 0,
  VVSocialImageViewStatusLoaded = 1,
  VVSocialImageViewStatusFailed = 2,
};

class VVSocialImageView : public ui::ImageView, public VVSocialImageLoaderObserver {
public:
  explicit VVSocialImageView(ui::ImagePtr placeholderImage, std::weak_ptr<VVImageViewDelegate> delegate = {});
  ~VVSocialImageView() override;

  const std::optional<ns::URL>& imageURL() const { return imageURL_; }
  // Stops watching the previous address; a new one is shown from the cache or loaded
  // (unless in GIF mode), none shows the placeholder.
  void setImageURL(const std::optional<ns::URL>& url);
  const ui::ImagePtr& placeholderImage() const { return placeholderImage_; }
  void setPlaceholderImage(ui::ImagePtr image) { placeholderImage_ = std::move(image); }
  std::shared_ptr<VVImageViewDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<VVImageViewDelegate> delegate) { delegate_ = std::move(delegate); }

  std::int32_t status() const { return status_; }
  void setStatus(std::int32_t status) { status_ = status; }
  bool isGif() const { return isGif_; }
  void setIsGif(bool isGif) { isGif_ = isGif; }
  bool isAutoStart() const { return isAutoStart_; }
  void setIsAutoStart(bool autoStart) { isAutoStart_ = autoStart; }
  // Whether the picture shown came from the cache.
  bool isCacheImage() const { return isCacheImage_; }
  void setIsCacheImage(bool cached) { isCacheImage_ = cached; }

  // Stops watching the address, and cancels its download unless another observer of the
  // loader still waits for it.
  void cancelImageLoad();
  // The lifetime of every later download; values that are not positive are refused with a
  // console line.
  void setCacheSecondes(double seconds);

  void imageLoaderDidLoad(const ns::Notification& notification) override;
  void imageLoaderDidFailToLoad(const ns::Notification& notification) override;

  std::string className() const override { return "VVSocialImageView"; }

private:
  std::shared_ptr<VVSocialImageLoaderObserver> observerSelf();
  std::shared_ptr<VVSocialImageView> self();
  bool isOwnURL(const ns::Notification& notification) const;

  std::optional<ns::URL> imageURL_;
  ui::ImagePtr placeholderImage_;
  std::weak_ptr<VVImageViewDelegate> delegate_;
  std::int32_t status_ = VVSocialImageViewStatusNone;
  bool isGif_ = false;
  bool isAutoStart_ = false;
  bool isCacheImage_ = false;
};
