#pragma once

// Operations the kit adds to the platform image (ui::Image): a per-image mark saying that
// its bitmap is already decoded into the display layout (32-bit little-endian with
// premultiplied alpha first, in the shared device-RGB space), and the decoded copy. The kit
// marks what it decodes so that no image is decoded twice.
//
// The mark belongs to the image object, not to its bitmap: a new image made from the same
// bitmap starts unmarked. Any thread may read or set it.

#include "ui/Image.h"

// Whether the image is marked; true for an animated image (more than one frame) as well.
bool ik_isDecodedForDisplay(const ui::ImagePtr& image);
void ik_setDecodedForDisplay(const ui::ImagePtr& image, bool decoded);

// The image itself when it is marked; otherwise a new marked image over a decoded copy of
// its bitmap, with its scale and orientation. An image whose bitmap cannot be decoded comes
// back as itself, unmarked.
ui::ImagePtr ik_imageByDecoded(const ui::ImagePtr& image);
