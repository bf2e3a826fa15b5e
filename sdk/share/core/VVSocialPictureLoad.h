#pragma once

// Loads a picture from an address for a share without holding up the main thread: the
// bytes come over the network, are decoded off the main thread, and the picture (null when
// the address, the transfer or the bytes fail, or the transfer stalls for longer than the
// time-out) reaches the completion on the main queue, always later than the call.

#include <functional>
#include <string>

#include "ui/Image.h"

inline constexpr double VVSocialPictureLoadTimeout = 20;

void VVSocialLoadPicture(const std::string& address, std::function<void(const ui::ImagePtr& picture)> completion);
