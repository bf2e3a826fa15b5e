/*
 * Puts pictures into buttons by turning a control state and an image kind into a slot for the
 * shared loader. The URL overloads lead to the request overloads, which call hc_loadImage;
 * cancelling builds a slot from the same state and kind and so reaches the same receipt. The
 * receipts sit in one table keyed by button, with separate arrays for images and background
 * images, so a load of one kind does not cancel the other.
 */
#include "httpclient/UIButtonHCNetworking.h"

#include <array>

#include "httpclient/HCViewAttachments.h"
#include "httpclient/HCViewImageLoad.h"

namespace {

using Receipts = std::array<std::shared_ptr<HCImageDownloadReceipt>, 4>;

// Both arrays start with null receipts, which means no download is held for that slot.
struct ButtonReceipts {
  Receipts images;
  Receipts backgroundImages;
};

HCViewAttachments<ButtonReceipts>& attachments() {
  static auto* table = new HCViewAttachments<ButtonReceipts>();
  return *table;
}

// The result indexes the four-element Receipts arrays, so a state given its own index of 4 or more
// would need a larger array. Combined flags match no case: highlighted together with disabled
// gives 0, and such a load shares its receipt with the normal state.
std::size_t slotIndex(ui::ControlState state) {
  switch (state) {
    case ui::ControlStateHighlighted:
      return 1;
    case ui::ControlStateDisabled:
      return 2;
    case ui::ControlStateSelected:
      return 3;
    default:
      return 0;
  }
}

// The closures capture by value because the loader copies the slot into download callbacks that
// run after this function has returned. They keep the exact state besides the index: a combined
// state shares receipt 0, yet its picture is still set for the combined state.
HCImageSlot<ui::Button> slotFor(ui::ControlState state, bool background) {
  const std::size_t index = slotIndex(state);
  auto receiptsOf = [background](ButtonReceipts& r) -> Receipts& { return background ? r.backgroundImages : r.images; };
  return HCImageSlot<ui::Button>{
      [=](ui::Button& button) -> std::shared_ptr<HCImageDownloadReceipt> {
        // Reading uses find() so that asking about a button never adds an entry; storing a receipt
        // below uses of(), which makes one when needed.
        auto* receipts = attachments().find(button);
        return receipts ? receiptsOf(*receipts)[index] : nullptr;
      },
      [=](ui::Button& button, std::shared_ptr<HCImageDownloadReceipt> receipt) {
        receiptsOf(attachments().of(button))[index] = std::move(receipt);
      },
      [=](ui::Button& button, ui::ImagePtr image) {
        if (background) {
          button.setBackgroundImage(std::move(image), state);
        } else {
          button.setImage(std::move(image), state);
        }
      },
      false,
  };
}

// Used by the URL overloads only; a caller that passes its own request chooses its own headers.
ns::URLRequest imageRequest(const ns::URL& url) {
  ns::URLRequest request(url);
  request.addValue("image/*", "Accept");
  return request;
}

}  // namespace

void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url) {
  setImageForState(button, state, url, nullptr);
}

void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url,
                      ui::ImagePtr placeholderImage) {
  setImageForState(button, state, imageRequest(url), std::move(placeholderImage), nullptr, nullptr);
}

void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URLRequest& request,
                      ui::ImagePtr placeholderImage, HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  hc_loadImage(button, slotFor(state, false), request, placeholderImage, std::move(success), std::move(failure));
}

void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url) {
  setBackgroundImageForState(button, state, url, nullptr);
}

void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url,
                                ui::ImagePtr placeholderImage) {
  setBackgroundImageForState(button, state, imageRequest(url), std::move(placeholderImage), nullptr, nullptr);
}

void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state,
                                const ns::URLRequest& request, ui::ImagePtr placeholderImage,
                                HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  hc_loadImage(button, slotFor(state, true), request, placeholderImage, std::move(success), std::move(failure));
}

// Does nothing when the slot holds no receipt. A combined state cancels whatever the normal slot
// holds.
void cancelImageDownloadTaskForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  hc_cancelImageDownload(*button, slotFor(state, false));
}

void cancelBackgroundImageDownloadTaskForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state) {
  hc_cancelImageDownload(*button, slotFor(state, true));
}

// Null means either that the button has no entry or that this slot is idle.
std::shared_ptr<HCImageDownloadReceipt> hc_imageDownloadReceiptForState(const ui::Button& button,
                                                                        ui::ControlState state) {
  auto* receipts = attachments().find(button);
  return receipts ? receipts->images[slotIndex(state)] : nullptr;
}

std::shared_ptr<HCImageDownloadReceipt> hc_backgroundImageDownloadReceiptForState(const ui::Button& button,
                                                                                  ui::ControlState state) {
  auto* receipts = attachments().find(button);
  return receipts ? receipts->backgroundImages[slotIndex(state)] : nullptr;
}

std::shared_ptr<HCImageDownloader> sharedImageDownloader(const ui::Button& button) {
  return hc_sharedImageDownloaderForClass(button.className());
}
