/*
 * Loads pictures into image views through the shared loader and keeps the registry of downloaders
 * by class name that the button code uses too. Each image view has a single slot, whose receipt
 * lives in a per-view table. Loading, cancelling and the receipt query all go through that table,
 * while the downloader is looked up anew from the view's class name for each load or cancel.
 */
#include "httpclient/UIImageViewHCNetworking.h"

#include <map>

#include "dispatch/Mutex.h"
#include "httpclient/HCViewAttachments.h"
#include "httpclient/HCViewImageLoad.h"

namespace {

// The registry has its own lock, unlike the receipt table, which is bound to the main thread.
struct ClassDownloaders {
  dispatch::Mutex mutex;
  std::map<std::string, std::shared_ptr<HCImageDownloader>> byClass GUARDED_BY(mutex);
};

ClassDownloaders& classDownloaders() {
  static auto* downloaders = new ClassDownloaders();
  return *downloaders;
}

HCViewAttachments<std::shared_ptr<HCImageDownloadReceipt>>& receipts() {
  static auto* attachments = new HCViewAttachments<std::shared_ptr<HCImageDownloadReceipt>>();
  return *attachments;
}

// One slot object serves all image views, since its closures get the view as an argument and hold
// no state. The final true makes a request without a URL show the placeholder instead of going to
// the downloader.
const HCImageSlot<ui::ImageView>& imageSlot() {
  static const auto* slot = new HCImageSlot<ui::ImageView>{
      [](ui::ImageView& view) {
        auto* receipt = receipts().find(view);
        return receipt ? *receipt : nullptr;
      },
      [](ui::ImageView& view, std::shared_ptr<HCImageDownloadReceipt> receipt) {
        receipts().of(view) = std::move(receipt);
      },
      [](ui::ImageView& view, ui::ImagePtr image) { view.setImage(std::move(image)); },
      true,
  };
  return *slot;
}

}  // namespace

// The name must match exactly; there is no search through base classes. The lock covers only the
// lookup and the copy of the pointer, and is released before the default instance is fetched.
std::shared_ptr<HCImageDownloader> hc_sharedImageDownloaderForClass(const std::string& className) {
  auto& downloaders = classDownloaders();
  {
    dispatch::MutexLock lock(downloaders.mutex);
    if (auto it = downloaders.byClass.find(className); it != downloaders.byClass.end() && it->second) {
      return it->second;
    }
  }
  return HCImageDownloader::defaultInstance();
}

void hc_setSharedImageDownloaderForClass(const std::string& className, std::shared_ptr<HCImageDownloader> downloader) {
  auto& downloaders = classDownloaders();
  dispatch::MutexLock lock(downloaders.mutex);
  // Replaces an earlier entry. A null downloader stays in the map but is skipped by the lookup, so
  // it brings the class back to the default one.
  downloaders.byClass[className] = std::move(downloader);
}

std::shared_ptr<HCImageDownloader> sharedImageDownloader(const ui::ImageView& view) {
  return hc_sharedImageDownloaderForClass(view.className());
}

void setSharedImageDownloader(const std::string& className, std::shared_ptr<HCImageDownloader> downloader) {
  hc_setSharedImageDownloaderForClass(className, std::move(downloader));
}

void setImageWithURL(const std::shared_ptr<ui::ImageView>& view, const ns::URL& url) {
  setImageWithURL(view, url, nullptr);
}

void setImageWithURL(const std::shared_ptr<ui::ImageView>& view, const ns::URL& url, ui::ImagePtr placeholderImage) {
  ns::URLRequest request(url);
  request.addValue("image/*", "Accept");
  setImageWithURLRequest(view, request, std::move(placeholderImage), nullptr, nullptr);
}

void setImageWithURLRequest(const std::shared_ptr<ui::ImageView>& view, const ns::URLRequest& request,
                            ui::ImagePtr placeholderImage, HCImageDownloadSuccess success,
                            HCImageDownloadFailure failure) {
  hc_loadImage(view, imageSlot(), request, placeholderImage, std::move(success), std::move(failure));
}

void cancelImageDownloadTask(const std::shared_ptr<ui::ImageView>& view) { hc_cancelImageDownload(*view, imageSlot()); }

std::shared_ptr<HCImageDownloadReceipt> hc_activeImageDownloadReceipt(const ui::ImageView& view) {
  auto* receipt = receipts().find(view);
  return receipt ? *receipt : nullptr;
}
