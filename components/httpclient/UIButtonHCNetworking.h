#pragma once

// Pictures from the network into a button's image or background image for a control
// state, with the image view's rules (UIImageViewHCNetworking.h) per state slot. The
// states normal, highlighted, disabled and selected have a slot each; any other state
// (such as highlighted and disabled together) uses the normal slot. Main thread only.

#include <memory>

#include "httpclient/HCImageDownloader.h"
#include "ns/URL.h"
#include "ui/Button.h"

void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url);
void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url,
                      ui::ImagePtr placeholderImage);
void setImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URLRequest& request,
                      ui::ImagePtr placeholderImage, HCImageDownloadSuccess success, HCImageDownloadFailure failure);
void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url);
void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state, const ns::URL& url,
                                ui::ImagePtr placeholderImage);
void setBackgroundImageForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state,
                                const ns::URLRequest& request, ui::ImagePtr placeholderImage,
                                HCImageDownloadSuccess success, HCImageDownloadFailure failure);
void cancelImageDownloadTaskForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);
void cancelBackgroundImageDownloadTaskForState(const std::shared_ptr<ui::Button>& button, ui::ControlState state);

std::shared_ptr<HCImageDownloadReceipt> hc_imageDownloadReceiptForState(const ui::Button& button,
                                                                        ui::ControlState state);
std::shared_ptr<HCImageDownloadReceipt> hc_backgroundImageDownloadReceiptForState(const ui::Button& button,
                                                                                  ui::ControlState state);

// The downloader of buttons of the button's own class; the default one when none was set
// (set with setSharedImageDownloader of UIImageViewHCNetworking.h and the class name).
std::shared_ptr<HCImageDownloader> sharedImageDownloader(const ui::Button& button);
