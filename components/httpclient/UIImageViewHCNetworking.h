#pragma once

// Pictures from the network into an image view, through the image downloader: a
// placeholder while the download runs, the picture when it arrives, and nothing from a
// request the view has since replaced or cancelled. A picture already in the downloader's
// cache is set within the call. Main thread only.

#include <memory>
#include <optional>

#include "httpclient/HCImageDownloader.h"
#include "ns/URL.h"
#include "ui/Label.h"

// A request for the URL accepting "image/*", without placeholder or closures.
void setImageWithURL(const std::shared_ptr<ui::ImageView>& view, const ns::URL& url);
void setImageWithURL(const std::shared_ptr<ui::ImageView>& view, const ns::URL& url, ui::ImagePtr placeholderImage);
// With a success closure the view's image is left to the caller. A request without URL
// cancels the current download and shows the placeholder.
void setImageWithURLRequest(const std::shared_ptr<ui::ImageView>& view, const ns::URLRequest& request,
                            ui::ImagePtr placeholderImage, HCImageDownloadSuccess success,
                            HCImageDownloadFailure failure);
// Withdraws from the current download; neither of its closures is called.
void cancelImageDownloadTask(const std::shared_ptr<ui::ImageView>& view);
// The download the view waits for, or null.
std::shared_ptr<HCImageDownloadReceipt> hc_activeImageDownloadReceipt(const ui::ImageView& view);

// The downloader of image views of the view's own class (set for "UIImageView", it is not
// seen by subclasses); the default downloader when none was set.
std::shared_ptr<HCImageDownloader> sharedImageDownloader(const ui::ImageView& view);
void setSharedImageDownloader(const std::string& className, std::shared_ptr<HCImageDownloader> downloader);
