#pragma once

// Operations the kit adds to the platform image (ui::Image) to make, redraw and filter
// images: a small animated GIF decoder, colour and closure-drawn images, drawing with a
// content mode, resizing, cropping, insetting, rounded corners with a border, rotation and
// flipping, tinting, greyscale and blur effects. Every operation returns a new image and
// leaves the receiver as it is; bad input gives none. Any thread: each call works on its
// own contexts and buffers (ik_drawInRect draws into the calling thread's current context).
//
// Results keep the receiver's scale and orientation, except that drawn results (resize,
// inset, corners, tint, blurs with a tint or mask) are upright. Unlike the platform's, a
// plain blur or greyscale keeps the receiver's scale and orientation too, so a preview
// shows at the size of the picture it stands for.

#include <cstddef>
#include <functional>

#include "cg/Context.h"
#include "cg/Geometry.h"
#include "cg/Path.h"
#include "ns/Data.h"
#include "ui/Color.h"
#include "ui/Geometry.h"
#include "ui/Image.h"
#include "ui/View.h"

// Every frame expanded into memory, each repeated in proportion to its delay (0.02 s
// units; delays under 0.02 s play as 0.1 s) in one animated image; a still image for data
// of one frame; none when any frame fails. Meant for small pictures: all frames together
// may hold at most IKMaxPixelCount pixels.
ui::ImagePtr ik_imageWithSmallGIFData(const ns::Data& data, double scale);

// 1 x 1 point of the colour, at the main screen's scale.
ui::ImagePtr ik_imageWithColor(const ui::ColorPtr& color);
// None without a colour or with a side of 0 or less.
ui::ImagePtr ik_imageWithColor(const ui::ColorPtr& color, cg::Size size);
// An image context of `size` points at the main screen's scale (y down, origin top left),
// drawn by the closure. None without a closure or a context.
ui::ImagePtr ik_imageWithSize(cg::Size size, const std::function<void(cg::Context& context)>& drawBlock);

// Whether the bitmap has an alpha channel (false without a bitmap).
bool ik_hasAlphaChannel(const ui::ImagePtr& image);

// Draws the image into `rect` of the current context, placed by the content mode (modes
// outside the thirteen fill the rectangle), clipped to it when asked.
void ik_drawInRect(const ui::ImagePtr& image, cg::Rect rect, ui::ViewContentMode contentMode, bool clipsToBounds);

// `size` in points; none when a side is 0 or less. The first stretches, the second places
// the picture by the content mode without clipping.
ui::ImagePtr ik_imageByResizeToSize(const ui::ImagePtr& image, cg::Size size);
ui::ImagePtr ik_imageByResizeToSize(const ui::ImagePtr& image, cg::Size size, ui::ViewContentMode contentMode);
// `rect` in points of the bitmap (made pixels by the scale); none when nothing is left.
ui::ImagePtr ik_imageByCropToRect(const ui::ImagePtr& image, cg::Rect rect);
// Positive insets crop; negative ones pad, with the colour when one is given (else
// transparent). None when nothing is left.
ui::ImagePtr ik_imageByInsetEdge(const ui::ImagePtr& image, ui::EdgeInsets insets, const ui::ColorPtr& color);

// All corners, miter joins; no border for the first.
ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius);
ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius, double borderWidth,
                                         const ui::ColorPtr& borderColor);
// `corners` is a set of cg::RectCorner. A border at least half the shorter side as wide
// leaves nothing: the result is then fully transparent.
ui::ImagePtr ik_imageByRoundCornerRadius(const ui::ImagePtr& image, double radius, unsigned corners, double borderWidth,
                                         const ui::ColorPtr& borderColor, cg::LineJoin borderLineJoin);

// Counter-clockwise by `radians` (as shown upright). Fitting grows the canvas to the turned
// picture's bounding box; otherwise the corners outside the original size are cut off.
ui::ImagePtr ik_imageByRotate(const ui::ImagePtr& image, double radians, bool fitSize);
ui::ImagePtr ik_imageByRotateLeft90(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByRotateRight90(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByRotate180(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByFlipVertical(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByFlipHorizontal(const ui::ImagePtr& image);

// The colour in the receiver's shape (its alpha).
ui::ImagePtr ik_imageByTintColor(const ui::ImagePtr& image, const ui::ColorPtr& color);

// Presets of the blur core. Greyscale sets red, green and blue to (18 B + 183 G + 54 R) / 256.
ui::ImagePtr ik_imageByGrayscale(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByBlurSoft(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByBlurLight(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByBlurExtraLight(const ui::ImagePtr& image);
ui::ImagePtr ik_imageByBlurDark(const ui::ImagePtr& image);
// Radius 20, the colour at alpha 0.6, saturation -1.
ui::ImagePtr ik_imageByBlurWithTint(const ui::ImagePtr& image, const ui::ColorPtr& tintColor);

// The blur core: up to three box passes approximating a Gaussian of `blurRadius` points,
// then a saturation change (1 keeps the colours, 0 is grey), then the tint colour filled
// over with `tintMode` and the result shown through the mask, whose alpha lets the blurred
// picture through over the receiver. Logs why and gives none for an image under 1 x 1
// point or without a bitmap, or a mask without a bitmap.
ui::ImagePtr ik_imageByBlurRadius(const ui::ImagePtr& image, double blurRadius, const ui::ColorPtr& tintColor,
                                  cg::BlendMode tintMode, double saturation, const ui::ImagePtr& maskImage);
