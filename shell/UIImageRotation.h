#pragma once

// A picture rendered turned by an angle, on a canvas just large enough for it.

#include "ui/Image.h"

// Clockwise on screen for a positive angle; the result has scale 1 and the size of the
// turned picture's bounding box in points (a quarter turn swaps the sides exactly). Null
// for a null or empty picture.
ui::ImagePtr imageRotatedByDegrees(const ui::ImagePtr& image, double degrees);
ui::ImagePtr imageRotatedByRadians(const ui::ImagePtr& image, double radians);
