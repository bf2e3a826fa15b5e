#pragma once

// Operations the kit adds to the platform image (ui::Image): a per-image mark saying that
// its bitmap is already decoded into the display layout (32-bit little-endian with
// premultiplied alpha first, in the shared device-RGB space), and the decoded copy; the
// data the kit stores an image as, and saving to the photo album. The kit marks what it
// decodes so that no image is decoded twice.
//
// The mark belongs to the image object, not to its bitmap: a new image made from the same
// bitmap starts unmarked. Any thread may read or set it.

#include <functional>
#include <optional>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"
#include "ui/Image.h"

// Whether the image is marked; true for an animated image (more than one frame) as well.
bool ik_isDecodedForDisplay(const ui::ImagePtr& image);
void ik_setDecodedForDisplay(const ui::ImagePtr& image, bool decoded);

// The image itself when it is marked; otherwise a new marked image over a decoded copy of
// its bitmap, with its scale and orientation. An image whose bitmap cannot be decoded comes
// back as itself, unmarked.
ui::ImagePtr ik_imageByDecoded(const ui::ImagePtr& image);

// The data the kit stores the image as: an animated IKImage's own encoded data; otherwise
// the picture turned upright, as PNG when it has alpha and as JPEG at quality 0.9 when it
// has none. None for an image with no pixels.
std::optional<ns::Data> ik_imageDataRepresentation(const ui::ImagePtr& image);

// Saves the image to the device's photo album (ui::PhotoAlbum: on this system a folder of
// the device, and the URL is the saved file's). Works on a global queue; the completion,
// when given, runs on the main thread with the URL or the error. Animated data is saved as
// it is only when it is GIF or PNG, which photo albums show; anything else as PNG or JPEG.
void ik_saveToAlbumWithCompletionBlock(
    const ui::ImagePtr& image,
    std::function<void(const std::optional<ns::URL>& assetURL, const std::optional<ns::Error>& error)> completion);
