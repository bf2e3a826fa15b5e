#pragma once

// A picture redrawn at another size.

#include "ui/Image.h"

// Stretched to exactly `size` points (the aspect ratio is not kept), at scale 1. Null for a
// null picture or an empty size.
ui::ImagePtr scaleImage(const ui::ImagePtr& image, ui::Size size);
