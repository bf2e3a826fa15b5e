/*
 * Loads a picture into one slot of a view, with the slot described by closures so that one routine
 * serves several view types. A load ends early if the slot is already fetching the same URL;
 * otherwise it gives up the old download, tries the image cache and only then starts a download.
 * The receipt stored in the slot ties this together: cancelling clears it, which also silences
 * answers still on their way.
 */
#pragma once

// The picture-loading rule shared by the image-view and button extensions: one download
// per view slot, a placeholder while it runs, and no picture from a request the slot has
// since given up (each answer carries the receipt id the slot must still hold).

#include <functional>
#include <memory>
#include <string>

#include "httpclient/HCImageDownloader.h"
#include "ui/View.h"

// The downloader registered for views whose className() is `className`, or the default one.
std::shared_ptr<HCImageDownloader> hc_sharedImageDownloaderForClass(const std::string& className);
void hc_setSharedImageDownloaderForClass(const std::string& className, std::shared_ptr<HCImageDownloader> downloader);

// The closures take the view as an argument instead of holding it, so a slot copied into a pending
// download need not keep the view alive.
template <class V>
struct HCImageSlot {
  std::function<std::shared_ptr<HCImageDownloadReceipt>(V&)> receipt;
  std::function<void(V&, std::shared_ptr<HCImageDownloadReceipt>)> setReceipt;
  std::function<void(V&, ui::ImagePtr)> setImage;
  bool placeholderForRequestWithoutURL = false;
};

// Only the URLs are compared, as strings, so a request for the same URL with other headers counts
// as already active. A missing receipt, task or URL gives false.
template <class V>
bool hc_isActiveTaskURLEqualToURLRequest(V& view, const HCImageSlot<V>& slot, const ns::URLRequest& request) {
  auto receipt = slot.receipt(view);
  if (!receipt || !receipt->task()) return false;
  auto original = receipt->task()->originalRequest();
  if (!original || !original->url() || !request.url()) return false;
  return original->url()->absoluteString() == request.url()->absoluteString();
}

template <class V>
void hc_cancelImageDownload(V& view, const HCImageSlot<V>& slot) {
  if (auto receipt = slot.receipt(view)) {
    hc_sharedImageDownloaderForClass(view.className())->cancelTaskForImageDownloadReceipt(receipt);
    slot.setReceipt(view, nullptr);
  }
}

template <class V>
void hc_loadImage(const std::shared_ptr<V>& view, const HCImageSlot<V>& slot, const ns::URLRequest& request,
                  const ui::ImagePtr& placeholder, HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  if (slot.placeholderForRequestWithoutURL && !request.url()) {
    hc_cancelImageDownload(*view, slot);
    slot.setImage(*view, placeholder);
    return;
  }
  // The running download keeps its own closures; this call's placeholder, success and failure go
  // unused.
  if (hc_isActiveTaskURLEqualToURLRequest(*view, slot, request)) return;
  hc_cancelImageDownload(*view, slot);

  auto downloader = hc_sharedImageDownloaderForClass(view->className());
  if (ui::ImagePtr cached = downloader->imageCache()->imageforRequest(request, std::nullopt)) {
    // A success closure takes over showing the picture, here and after a download; the slot sets
    // it only when there is none.
    if (success) {
      success(request, nullptr, cached);
    } else {
      slot.setImage(*view, cached);
    }
    slot.setReceipt(*view, nullptr);
    return;
  }

  // A null placeholder leaves the current picture in place.
  if (placeholder) slot.setImage(*view, placeholder);
  const ns::UUID receiptID;
  std::weak_ptr<V> weak = view;
  auto isActive = [weak, slot, receiptID]() -> std::shared_ptr<V> {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    auto receipt = slot.receipt(*strong);
    return receipt && receipt->receiptID() == receiptID ? strong : nullptr;
  };
  auto receipt = downloader->downloadImageForURLRequest(
      request, receiptID,
      [isActive, slot, success](const ns::URLRequest& request, const std::shared_ptr<ns::HTTPURLResponse>& response,
                                const ui::ImagePtr& image) {
        auto strong = isActive();
        if (!strong) return;
        if (success) {
          success(request, response, image);
        } else if (image) {
          slot.setImage(*strong, image);
        }
        // Unless the closure has started another download meanwhile.
        if (isActive()) slot.setReceipt(*strong, nullptr);
      },
      [isActive, slot, failure](const ns::URLRequest& request, const std::shared_ptr<ns::HTTPURLResponse>& response,
                                const ns::Error& error) {
        auto strong = isActive();
        if (!strong) return;
        if (failure) failure(request, response, error);
        if (isActive()) slot.setReceipt(*strong, nullptr);
      });
  // Until this line the slot holds no receipt, so isActive() would turn down an answer delivered
  // before it.
  slot.setReceipt(*view, receipt);
}
