/*
 * Implements a 2D drawing context on top of Cairo, either over a bitmap in memory or over a
 * cairo_t handed in by the caller. Painting calls build a path or pattern and end in render, which
 * applies blend mode, alpha and mask clip, then drops the path and notes that the surface changed.
 * Bitmaps in a layout Cairo cannot use are held twice and converted lazily, when drawing or
 * reading needs the other copy. Graphics state is split between Cairo's stack and states_, so
 * saves and restores must go through saveGState and restoreGState to keep the two level. An
 * image-mask clip is kept as an alpha surface in device space and multiplied into the coverage of
 * whatever is drawn.
 */
#include "cg/Context.h"

#include <cairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "cg/PixelKernels.h"
#include "dispatch/Check.h"

// Invariants:
// - states_ is never empty; states_.back() mirrors what Cairo's own state stack holds
//   (transform, clip, line settings), plus what Cairo keeps no slot for (colours, alpha,
//   blend mode, interpolation, the mask clip).
// - Cairo's matrix is always ctm() followed by the flip of the bottom-left device space
//   into Cairo's top-left one.
// - For a layout Cairo lacks, at most one of the twin surface and the caller's memory is
//   ahead of the other (surfaceIsAhead_ / externalIsAhead_).

namespace cg {

// Saving a level copies this struct, so copies share one mask surface. That works because
// clipToMask installs a new surface instead of writing into the old one: a saved level gets its
// former mask back on restore.
struct Context::GState {
  Color fill = Color::black();
  Color stroke = Color::black();
  double alpha = 1;
  BlendMode blend = BlendMode::Normal;
  InterpolationQuality interpolation = InterpolationQuality::Default;
  // Coverage of an image-mask clip, alpha-only, in Cairo device space; null when none.
  std::shared_ptr<cairo_surface_t> mask;
};

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a mode added
// later without a case.
cairo_operator_t cairoOperator(BlendMode mode) {
  switch (mode) {
    case BlendMode::Normal:
    // Cairo has no operator for this mode, so it draws as Normal.
    case BlendMode::PlusDarker:
      return CAIRO_OPERATOR_OVER;
    case BlendMode::Multiply:
      return CAIRO_OPERATOR_MULTIPLY;
    case BlendMode::Screen:
      return CAIRO_OPERATOR_SCREEN;
    case BlendMode::Overlay:
      return CAIRO_OPERATOR_OVERLAY;
    case BlendMode::Darken:
      return CAIRO_OPERATOR_DARKEN;
    case BlendMode::Lighten:
      return CAIRO_OPERATOR_LIGHTEN;
    case BlendMode::ColorDodge:
      return CAIRO_OPERATOR_COLOR_DODGE;
    case BlendMode::ColorBurn:
      return CAIRO_OPERATOR_COLOR_BURN;
    case BlendMode::SoftLight:
      return CAIRO_OPERATOR_SOFT_LIGHT;
    case BlendMode::HardLight:
      return CAIRO_OPERATOR_HARD_LIGHT;
    case BlendMode::Difference:
      return CAIRO_OPERATOR_DIFFERENCE;
    case BlendMode::Exclusion:
      return CAIRO_OPERATOR_EXCLUSION;
    case BlendMode::Hue:
      return CAIRO_OPERATOR_HSL_HUE;
    case BlendMode::Saturation:
      return CAIRO_OPERATOR_HSL_SATURATION;
    case BlendMode::Color:
      return CAIRO_OPERATOR_HSL_COLOR;
    case BlendMode::Luminosity:
      return CAIRO_OPERATOR_HSL_LUMINOSITY;
    case BlendMode::Clear:
      return CAIRO_OPERATOR_CLEAR;
    case BlendMode::Copy:
      return CAIRO_OPERATOR_SOURCE;
    case BlendMode::SourceIn:
      return CAIRO_OPERATOR_IN;
    case BlendMode::SourceOut:
      return CAIRO_OPERATOR_OUT;
    case BlendMode::SourceAtop:
      return CAIRO_OPERATOR_ATOP;
    case BlendMode::DestinationOver:
      return CAIRO_OPERATOR_DEST_OVER;
    case BlendMode::DestinationIn:
      return CAIRO_OPERATOR_DEST_IN;
    case BlendMode::DestinationOut:
      return CAIRO_OPERATOR_DEST_OUT;
    case BlendMode::DestinationAtop:
      return CAIRO_OPERATOR_DEST_ATOP;
    case BlendMode::XOR:
      return CAIRO_OPERATOR_XOR;
    case BlendMode::PlusLighter:
      return CAIRO_OPERATOR_ADD;
  }
  // Reached only for a value outside the enumerators; it then draws as Normal.
  return CAIRO_OPERATOR_OVER;
}

// Cairo lets these change pixels outside the drawn shape; the platform never does.
bool isUnbounded(cairo_operator_t op) {
  // With each of these, a spot the source does not cover still loses its destination: for IN the
  // result there is 0 times the destination alpha, so 0. render therefore confines them with a
  // clip or a coverage mask.
  return op == CAIRO_OPERATOR_IN || op == CAIRO_OPERATOR_OUT || op == CAIRO_OPERATOR_DEST_IN ||
         op == CAIRO_OPERATOR_DEST_ATOP;
}

// The two types order their fields alike: a, b, c, d, tx, ty correspond to xx, yx, xy, yy, x0, y0.
// Note that b goes with yx and c with xy; swapping them would reverse rotations.
cairo_matrix_t toCairo(const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  return m;
}

AffineTransform fromCairo(const cairo_matrix_t& m) { return {m.xx, m.yx, m.xy, m.yy, m.x0, m.y0}; }

// Tells whether a Cairo image surface can sit directly on memory of this layout. The format is
// written only when the answer is true, so the caller's initial value survives a refusal.
bool isNativeLayout(std::size_t bitsPerPixel, BitmapInfo info, cairo_format_t* format) {
  if (bitsPerPixel == 8 && alphaInfo(info) == ImageAlphaOnly) {
    *format = CAIRO_FORMAT_A8;
    return true;
  }
  if (bitsPerPixel != 32) return false;
  // Cairo keeps a 32-bit pixel as one word in the host's byte order, so the little-endian layouts
  // match it only on a little-endian host.
  if constexpr (std::endian::native == std::endian::little) {
    // The comma expression stores the format first and then returns true.
    if (info == (BitmapByteOrder32Little | ImageAlphaPremultipliedFirst)) return *format = CAIRO_FORMAT_ARGB32, true;
    if (info == (BitmapByteOrder32Little | ImageAlphaNoneSkipFirst)) return *format = CAIRO_FORMAT_RGB24, true;
  }
  return false;
}

}  // namespace

// Pushes the bottom state at once, so gs() is valid before a factory function has set up Cairo.
Context::Context() { states_.emplace_back(); }

// Each handle is tested because createBitmap may drop a half-built context when Cairo reports an
// error.
Context::~Context() {
  if (cr_) {
    // Pairs with the cairo_save in createForCairo. It undoes a single level, so saveGState calls
    // must be balanced by now for the caller to get its own state back.
    if (foreign_) cairo_restore(cr_);
    cairo_destroy(cr_);
  }
  if (surface_) {
    // Drawing not yet copied back reaches the caller's memory here, before the surface goes away.
    // Memory passed to createBitmap must therefore outlive the context.
    if (!foreign_) exportPixels();
    cairo_surface_destroy(surface_);
  }
}

// Returns null for any size, depth or layout it does not accept. Otherwise it puts the Cairo
// surface right on the pixels if layout and row length allow, or else creates a twin surface that
// importPixels and exportPixels keep matched with the memory.
ContextRef Context::createBitmap(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                 std::size_t bytesPerRow, BitmapInfo info) {
  // The upper limit is the largest side Cairo accepts for an image surface; it also keeps the
  // later casts of width and height to int in range.
  if (width == 0 || height == 0 || width > 32767 || height > 32767 || bitsPerComponent != 8) return nullptr;
  // A bit outside the alpha and byte-order fields asks for something that is not handled here, so
  // it is refused rather than ignored.
  if (info & ~(BitmapAlphaInfoMask | BitmapByteOrderMask)) return nullptr;
  const ImageAlphaInfo alpha = alphaInfo(info);
  const BitmapInfo order = byteOrder(info);
  std::size_t bitsPerPixel = 32;
  if (alpha == ImageAlphaOnly) {
    if (order != BitmapByteOrderDefault) return nullptr;
    bitsPerPixel = 8;
  } else {
    const bool drawable = alpha == ImageAlphaPremultipliedLast || alpha == ImageAlphaPremultipliedFirst ||
                          alpha == ImageAlphaNoneSkipLast || alpha == ImageAlphaNoneSkipFirst;
    if (!drawable) return nullptr;
    if (order != BitmapByteOrderDefault && order != BitmapByteOrder32Big && order != BitmapByteOrder32Little) {
      return nullptr;
    }
  }
  // Smallest row that holds the pixels: 100 pixels take 400 bytes at 32 bits and 100 bytes at 8
  // bits.
  const std::size_t minRow = width * bitsPerPixel / 8;
  cairo_format_t format = CAIRO_FORMAT_ARGB32;
  const bool native = isNativeLayout(bitsPerPixel, info, &format);
  // Alpha-only bitmaps were accepted as native above, so only 32-bit layouts get here. The twin
  // keeps an alpha channel only if the caller's layout has one.
  if (!native) format = hasAlpha(info) ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  // Zero lets the function pick the row length, which makes sense only when it also allocates the
  // memory. Cairo's stride is used then, for example 12 bytes for an alpha-only row of 10 pixels.
  if (bytesPerRow == 0) {
    if (data) return nullptr;
    bytesPerRow = static_cast<std::size_t>(cairo_format_stride_for_width(format, static_cast<int>(width)));
  }
  if (bytesPerRow < minRow) return nullptr;

  ContextRef ctx(new Context());
  ctx->width_ = width;
  ctx->height_ = height;
  ctx->bitsPerComponent_ = 8;
  ctx->bitsPerPixel_ = bitsPerPixel;
  ctx->bytesPerRow_ = bytesPerRow;
  ctx->info_ = info;
  ctx->deviceHeight_ = static_cast<double>(height);
  // Cairo takes only strides that are multiples of 4. An alpha-only bitmap with rows of 10 bytes
  // has a native format and still needs the twin. On this branch external_ stays null, which turns
  // importPixels and exportPixels into no-ops.
  if (native && bytesPerRow % 4 == 0) {
    auto* pixels = static_cast<unsigned char*>(data);
    if (!pixels) {
      ctx->ownedExternal_.assign(bytesPerRow * height, 0);
      pixels = ctx->ownedExternal_.data();
    }
    ctx->surface_ = cairo_image_surface_create_for_data(pixels, format, static_cast<int>(width),
                                                        static_cast<int>(height), static_cast<int>(bytesPerRow));
  } else {
    ctx->external_ = static_cast<std::uint8_t*>(data);
    if (!ctx->external_) {
      ctx->ownedExternal_.assign(bytesPerRow * height, 0);
      ctx->external_ = ctx->ownedExternal_.data();
    }
    ctx->surface_ = cairo_image_surface_create(format, static_cast<int>(width), static_cast<int>(height));
    // Pixels supplied by the caller have to be read in before the first drawing. A buffer
    // allocated here is all zero, as is a new Cairo surface, so the two already agree.
    ctx->externalIsAhead_ = data != nullptr;
  }
  // Cairo reports failure through an object in an error state, not through null. Returning here
  // lets the destructor release what was made so far.
  if (cairo_surface_status(ctx->surface_) != CAIRO_STATUS_SUCCESS) return nullptr;
  ctx->cr_ = cairo_create(ctx->surface_);
  if (cairo_status(ctx->cr_) != CAIRO_STATUS_SUCCESS) return nullptr;
  cairo_matrix_t flip;
  // Maps y to height - y. With height 100, user y 0 lands on Cairo's y 100, the bottom edge, and
  // user y 100 on 0.
  cairo_matrix_init(&flip, 1, 0, 0, -1, 0, ctx->deviceHeight_);
  cairo_set_matrix(ctx->cr_, &flip);
  return ctx;
}

ContextRef Context::createBitmap(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                 std::size_t bytesPerRow, const ColorSpaceRef& space, BitmapInfo info) {
  // An alpha-only bitmap must come without a colour space, and the other layouts must come with an
  // RGB one.
  if (alphaInfo(info) == ImageAlphaOnly ? space != nullptr : !space || space->model() != ColorSpaceModel::RGB) {
    return nullptr;
  }
  return createBitmap(data, width, height, bitsPerComponent, bytesPerRow, info);
}

// Wraps a cairo_t owned elsewhere, taking a reference of its own. surface_ stays null, so data()
// and makeImage() return null for such a context.
ContextRef Context::createForCairo(cairo_t* cr, double height, bool flipped) {
  if (!cr || cairo_status(cr) != CAIRO_STATUS_SUCCESS) return nullptr;
  ContextRef ctx(new Context());
  ctx->cr_ = cairo_reference(cr);
  ctx->foreign_ = true;
  ctx->deviceHeight_ = height;
  // Saved before the flip is applied, so that the destructor's restore gives the caller its old
  // matrix, clip and line settings.
  cairo_save(cr);
  // Composes with the matrix cr already has; the result is y to height - y, as in createBitmap.
  // When flipped is true, the caller has arranged this already and a second flip would turn the
  // drawing upside down.
  if (!flipped) {
    cairo_translate(cr, 0, height);
    cairo_scale(cr, 1, -1);
  }
  return ctx;
}

// Don't hold the returned reference across saveGState or restoreGState: both change which element
// is at the back.
Context::GState& Context::gs() { return states_.back(); }
const Context::GState& Context::gs() const { return states_.back(); }

// --- pixels -------------------------------------------------------------------------------

void Context::importPixels() {
  // Nothing to do when Cairo draws straight into the bitmap, or when the caller's memory has not
  // been handed out since the last import.
  if (!external_ || !externalIsAhead_) return;
  // Cairo has to finish pending work before its pixels are written directly, and must be told
  // afterwards through cairo_surface_mark_dirty, or it may go on using what it cached.
  cairo_surface_flush(surface_);
  PixelBuffer from{external_, height_, width_, bytesPerRow_};
  PixelBuffer to{cairo_image_surface_get_data(surface_), height_, width_,
                 static_cast<std::size_t>(cairo_image_surface_get_stride(surface_))};
  if (bitsPerPixel_ == 8) {
    // Copied row by row because the strides differ: rows of 10 bytes outside may be rows of 12 in
    // the surface. Only width_ bytes are moved, so padding is left alone.
    for (std::size_t y = 0; y < height_; ++y) {
      std::memcpy(static_cast<std::uint8_t*>(to.data) + y * to.rowBytes, external_ + y * bytesPerRow_, width_);
    }
  } else {
    const BitmapInfo twin =
        BitmapByteOrder32Little | (hasAlpha(info_) ? ImageAlphaPremultipliedFirst : ImageAlphaNoneSkipFirst);
    // createBitmap admits only the 32-bit layouts the kernel converts, at the surface's size.
    (void)convertLayout32(from, info_, to, twin);
  }
  cairo_surface_mark_dirty(surface_);
  externalIsAhead_ = false;
}

// The reverse of importPixels. Clearing the flag at the end makes repeated reads cheap: a second
// call without drawing in between returns at once.
void Context::exportPixels() {
  if (!external_ || !surfaceIsAhead_) return;
  cairo_surface_flush(surface_);
  PixelBuffer from{cairo_image_surface_get_data(surface_), height_, width_,
                   static_cast<std::size_t>(cairo_image_surface_get_stride(surface_))};
  PixelBuffer to{external_, height_, width_, bytesPerRow_};
  if (bitsPerPixel_ == 8) {
    // Writes only the pixel bytes of each row; whatever the caller keeps in the row padding stays
    // as it was.
    for (std::size_t y = 0; y < height_; ++y) {
      std::memcpy(external_ + y * bytesPerRow_, static_cast<std::uint8_t*>(from.data) + y * from.rowBytes, width_);
    }
  } else {
    const BitmapInfo twin =
        BitmapByteOrder32Little | (hasAlpha(info_) ? ImageAlphaPremultipliedFirst : ImageAlphaNoneSkipFirst);
    // As in importPixels: a layout createBitmap admitted, at the surface's size.
    (void)convertLayout32(from, twin, to, info_);
  }
  surfaceIsAhead_ = false;
}

// Gives the caller writable pixels in the layout it asked for. Call it again after drawing: with a
// twin surface, the memory behind an earlier pointer is not refreshed until the next export.
std::uint8_t* Context::data() {
  if (!surface_ || foreign_) return nullptr;
  if (!external_) {
    cairo_surface_flush(surface_);
    // The caller may write; Cairo must not keep stale copies.
    cairo_surface_mark_dirty(surface_);
    return cairo_image_surface_get_data(surface_);
  }
  exportPixels();
  // Writes through the pointer cannot be seen from here, so the memory is assumed changed and the
  // next drawing imports it. The export has to come first, or that import would overwrite drawing
  // that exists only in the surface.
  externalIsAhead_ = true;
  DCHECK(!surfaceIsAhead_);
  return external_;
}

// Must run before Cairo touches the twin surface, since blending reads the pixels that are already
// there.
void Context::beforeDrawing() {
  if (external_) importPixels();
}

// Must follow each drawing on the twin surface, or exportPixels would skip it and the caller would
// see old pixels. The check catches drawing done without beforeDrawing.
void Context::afterDrawing() {
  if (external_) surfaceIsAhead_ = true;
  DCHECK(!(surfaceIsAhead_ && externalIsAhead_));
}

// This pair is for code that draws on the cairo_t itself instead of through render. Both calls are
// needed around such drawing when there is a twin surface; otherwise they change nothing.
void Context::prepareForDirectDrawing() { beforeDrawing(); }
void Context::finishDirectDrawing() { afterDrawing(); }

// --- state --------------------------------------------------------------------------------

void Context::saveGState() {
  // Both stacks grow together here and shrink together in restoreGState. Calling cairo_save alone
  // would pair later restores with the wrong entry of states_.
  cairo_save(cr_);
  states_.push_back(states_.back());
}

void Context::restoreGState() {
  // A surplus restore is ignored. Going on would empty states_ and, for a wrapped cairo_t, use up
  // the save that belongs to the destructor.
  if (states_.size() <= 1) return;
  cairo_restore(cr_);  // keeps the current path, as the platform does
  states_.pop_back();
  DCHECK(!states_.empty());
}

// Cairo applies the new transform to user coordinates before the existing matrix. The flip thus
// stays the last step, which ctm() relies on.
void Context::translateCTM(double tx, double ty) { cairo_translate(cr_, tx, ty); }
void Context::scaleCTM(double sx, double sy) { cairo_scale(cr_, sx, sy); }
void Context::rotateCTM(double angle) { cairo_rotate(cr_, angle); }

void Context::concatCTM(const AffineTransform& t) {
  const cairo_matrix_t m = toCairo(t);
  cairo_transform(cr_, &m);
}

// The flip is its own inverse, since height - (height - y) is y, so applying it once more takes it
// out of Cairo's matrix. With height 100, a new bitmap context has d = -1 and ty = 100; afterwards
// d is 1 and ty is -100 + 100 = 0, the identity.
AffineTransform Context::ctm() const {
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  const AffineTransform flip{1, 0, 0, -1, 0, deviceHeight_};
  return fromCairo(m).concatenating(flip);
}

// Device space here has its origin at the bottom left, unlike Cairo's own device coordinates, in
// which the mask clip is kept.
Point Context::convertPointToDeviceSpace(Point p) const { return ctm().apply(p); }
Point Context::convertPointToUserSpace(Point p) const { return ctm().inverted().apply(p); }

void Context::setFillColor(const Color& c) { gs().fill = c; }
void Context::setStrokeColor(const Color& c) { gs().stroke = c; }
const Color& Context::fillColor() const { return gs().fill; }
const Color& Context::strokeColor() const { return gs().stroke; }
// A negative width becomes 0, with which Cairo strokes nothing.
void Context::setLineWidth(double width) { cairo_set_line_width(cr_, std::max(0.0, width)); }
double Context::lineWidth() const { return cairo_get_line_width(cr_); }

void Context::setLineCap(LineCap cap) {
  cairo_set_line_cap(cr_, cap == LineCap::Round    ? CAIRO_LINE_CAP_ROUND
                          : cap == LineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                   : CAIRO_LINE_CAP_BUTT);
}

void Context::setLineJoin(LineJoin join) {
  cairo_set_line_join(cr_, join == LineJoin::Round   ? CAIRO_LINE_JOIN_ROUND
                           : join == LineJoin::Bevel ? CAIRO_LINE_JOIN_BEVEL
                                                     : CAIRO_LINE_JOIN_MITER);
}

void Context::setMiterLimit(double limit) { cairo_set_miter_limit(cr_, limit); }

void Context::setLineDash(double phase, std::span<const double> lengths) {
  cairo_set_dash(cr_, lengths.data(), static_cast<int>(lengths.size()), phase);
  if (cairo_status(cr_) != CAIRO_STATUS_SUCCESS) {
    // Cairo refuses an all-zero or negative pattern and would stay in error: fall back to
    // solid lines on a fresh state.
    cairo_set_dash(cr_, nullptr, 0, 0);
  }
}

// Stored here and applied at drawing time: renderSolid multiplies it into the colour, drawGradient
// into each stop, and drawImage passes it on to render. Values such as 1.5 are cut to 1.
void Context::setAlpha(double alpha) { gs().alpha = std::clamp(alpha, 0.0, 1.0); }
double Context::alpha() const { return gs().alpha; }
void Context::setBlendMode(BlendMode mode) { gs().blend = mode; }
BlendMode Context::blendMode() const { return gs().blend; }
// Held by Cairo's own state, so cairo_save and cairo_restore cover it and GState needs no field
// for it.
void Context::setShouldAntialias(bool antialias) {
  cairo_set_antialias(cr_, antialias ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}
void Context::setInterpolationQuality(InterpolationQuality quality) { gs().interpolation = quality; }
InterpolationQuality Context::interpolationQuality() const { return gs().interpolation; }

// --- path ---------------------------------------------------------------------------------

void Context::beginPath() { cairo_new_path(cr_); }
// Cairo transforms points as they are added, so a later change of the matrix does not move the
// path built so far.
void Context::moveToPoint(double x, double y) { cairo_move_to(cr_, x, y); }

void Context::addLineToPoint(double x, double y) {
  // Cairo would turn a line without a current point into a move and so start a subpath. Here the
  // call is ignored instead.
  if (!cairo_has_current_point(cr_)) return;
  cairo_line_to(cr_, x, y);
}

void Context::addCurveToPoint(double c1x, double c1y, double c2x, double c2y, double x, double y) {
  // Without this, Cairo would start a subpath at the first control point.
  if (!cairo_has_current_point(cr_)) return;
  cairo_curve_to(cr_, c1x, c1y, c2x, c2y, x, y);
}

void Context::addQuadCurveToPoint(double cx, double cy, double x, double y) {
  if (!cairo_has_current_point(cr_)) return;
  double x0, y0;
  cairo_get_current_point(cr_, &x0, &y0);
  // Raises the quadratic curve to an equal cubic by moving each end two thirds of the way to the
  // control point. From (0, 0) by way of (3, 3) to (6, 0), the cubic's control points are (2, 2)
  // and (4, 2).
  cairo_curve_to(cr_, x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0), x + 2.0 / 3.0 * (cx - x),
                 y + 2.0 / 3.0 * (cy - y), x, y);
}

void Context::closePath() {
  if (cairo_has_current_point(cr_)) cairo_close_path(cr_);
}

// Appends a Path to Cairo's current path under the matrix now in force. Pass skipFirstMove when
// the Path opens with a move to the point Cairo is already at: repeating the move would start a
// new subpath and lose the join with the line before it.
void Context::replay(const Path& path, bool skipFirstMove) {
  bool first = true;
  for (const Path::Element& e : path.elements()) {
    const Point* p = e.points;
    switch (e.type) {
      case Path::ElementType::MoveToPoint:
        if (!(first && skipFirstMove)) cairo_move_to(cr_, p[0].x, p[0].y);
        break;
      case Path::ElementType::AddLineToPoint:
        cairo_line_to(cr_, p[0].x, p[0].y);
        break;
      case Path::ElementType::AddQuadCurveToPoint:
        // Goes through the member function because Cairo has no quadratic segment.
        addQuadCurveToPoint(p[0].x, p[0].y, p[1].x, p[1].y);
        break;
      case Path::ElementType::AddCurveToPoint:
        cairo_curve_to(cr_, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
        break;
      case Path::ElementType::CloseSubpath:
        cairo_close_path(cr_);
        break;
    }
    first = false;
  }
}

void Context::addRect(const Rect& rect) { replay(Path::withRect(rect), false); }
void Context::addEllipseInRect(const Rect& rect) { replay(Path::withEllipseInRect(rect), false); }

void Context::addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise) {
  Path p;
  // The current point is handed to Path so that it can work out how the arc connects to it. replay
  // then leaves out that opening move; with no current point the arc is replayed whole.
  const std::optional<Point> current = pathCurrentPoint();
  if (current) p.moveTo(*current);
  p.addArc({x, y}, radius, startAngle, endAngle, clockwise);
  replay(p, current.has_value());
}

void Context::addArcToPoint(double x1, double y1, double x2, double y2, double radius) {
  const std::optional<Point> current = pathCurrentPoint();
  // The rounded corner is built from the current point towards the first given point, so without
  // one the call does nothing.
  if (!current) return;
  Path p;
  p.moveTo(*current);
  p.addArcToPoint({x1, y1}, {x2, y2}, radius);
  replay(p, true);
}

void Context::addPath(const Path& path) { replay(path, false); }

bool Context::isPathEmpty() const {
  cairo_path_t* path = cairo_copy_path(cr_);
  // A copy that fails holds no data either, so it reads as an empty path.
  const bool empty = path->num_data == 0;
  cairo_path_destroy(path);
  return empty;
}

std::optional<Point> Context::pathCurrentPoint() const {
  // Cairo reports (0, 0) when there is no current point, which could not be told from a real point
  // at the origin.
  if (!cairo_has_current_point(cr_)) return std::nullopt;
  double x, y;
  cairo_get_current_point(cr_, &x, &y);
  return Point{x, y};
}

Rect Context::pathBoundingBox() const {
  // Cairo gives all zeros for an empty path, which would look like a zero-sized rectangle at the
  // origin; callers get the null rectangle instead.
  if (isPathEmpty()) return Rect::null();
  double x0, y0, x1, y1;
  cairo_path_extents(cr_, &x0, &y0, &x1, &y1);
  // Cairo returns two corners: (10, 20) and (30, 50) become a rectangle at (10, 20), 20 wide and
  // 30 high.
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// --- painting -----------------------------------------------------------------------------

void Context::render(Shape shape, cairo_pattern_t* source, double sourceAlpha) {
  // Painting in this class ends here. The path is taken from cr_, the blend mode and mask from
  // gs(), and source stays the caller's to release. Imported pixels have to be in place first,
  // because blending reads them.
  beforeDrawing();
  const cairo_operator_t op = cairoOperator(gs().blend);
  const bool unbounded = isUnbounded(op);
  // Also governs the cairo_clip used below for unbounded fills, so both routes cover the same
  // area.
  cairo_fill_rule_t rule = shape == Shape::EOFill ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING;
  cairo_set_fill_rule(cr_, rule);

  // Takes a reference of its own because source may be swapped for a group below. The one destroy
  // at the end is then right in both cases, and the caller's reference is untouched.
  cairo_pattern_reference(source);
  if (sourceAlpha < 1) {
    // Fold the alpha into the source, so every blend mode sees a fainter source rather
    // than a thinner shape.
    cairo_push_group(cr_);
    cairo_set_source(cr_, source);
    cairo_paint_with_alpha(cr_, sourceAlpha);
    cairo_pattern_destroy(source);
    // From here on source is the group, with the alpha already in it, so the steps below need not
    // know about sourceAlpha.
    source = cairo_pop_group(cr_);
  }

  // A mask always needs explicit coverage. An unbounded stroke does too, since Cairo can clip to
  // the inside of a path but not to its stroke; an unbounded fill gets by with a clip, and a paint
  // is bounded by the clip in force.
  const bool needsCoverage = gs().mask || (shape == Shape::Stroke && unbounded);
  if (!needsCoverage) {
    cairo_set_operator(cr_, op);
    cairo_set_source(cr_, source);
    switch (shape) {
      case Shape::Fill:
      case Shape::EOFill:
        if (!unbounded) {
          cairo_fill(cr_);
        } else {
          // Clipping to the shape and then painting keeps the operator from reaching pixels
          // outside it. The save and restore remove that clip again, so it does not narrow later
          // drawing.
          cairo_save(cr_);
          cairo_clip(cr_);
          cairo_paint(cr_);
          cairo_restore(cr_);
        }
        break;
      case Shape::Stroke:
        cairo_stroke(cr_);
        break;
      case Shape::Paint:
        cairo_paint(cr_);
        break;
    }
  } else {
    // Coverage of the shape within the mask clip, then the source composited through it:
    // bounded operators take it as a mask directly; the others are first applied over a
    // copy of the destination, which is then blended back by the coverage.
    cairo_push_group_with_content(cr_, CAIRO_CONTENT_ALPHA);
    // The group inherits the operator in force, hence the explicit OVER. Opaque black will do as
    // the colour, because the group keeps only alpha.
    cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
    cairo_set_source_rgba(cr_, 0, 0, 0, 1);
    switch (shape) {
      case Shape::Fill:
      case Shape::EOFill:
        cairo_fill(cr_);
        break;
      case Shape::Stroke:
        cairo_stroke(cr_);
        break;
      case Shape::Paint:
        cairo_paint(cr_);
        break;
    }
    if (gs().mask) {
      cairo_save(cr_);
      // The mask is stored in device pixels, so it must be placed without the user's matrix; the
      // surrounding save and restore bring that matrix back.
      cairo_identity_matrix(cr_);
      // Multiplies the two coverages: a shape edge at 0.5 under a mask value of 0.5 leaves 0.25.
      cairo_set_operator(cr_, CAIRO_OPERATOR_DEST_IN);
      cairo_set_source_surface(cr_, gs().mask.get(), 0, 0);
      cairo_paint(cr_);
      cairo_restore(cr_);
    }
    cairo_pattern_t* coverage = cairo_pop_group(cr_);
    if (!unbounded) {
      cairo_set_operator(cr_, op);
      cairo_set_source(cr_, source);
      cairo_mask(cr_, coverage);
    } else {
      cairo_surface_t* target = cairo_get_target(cr_);
      // A new group starts out transparent, so the operator would have no destination to work on.
      // The target's pixels are copied in first, under the identity matrix so that they land one
      // to one.
      cairo_push_group(cr_);
      cairo_save(cr_);
      cairo_identity_matrix(cr_);
      cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_surface(cr_, target, 0, 0);
      cairo_paint(cr_);
      cairo_restore(cr_);
      cairo_set_operator(cr_, op);
      cairo_set_source(cr_, source);
      cairo_paint(cr_);
      cairo_pattern_t* blended = cairo_pop_group(cr_);
      // With SOURCE and a mask, Cairo mixes by coverage: at 0.25 a pixel becomes a quarter blended
      // result and three quarters old content, and at 0 it stays as it was.
      cairo_set_operator(cr_, CAIRO_OPERATOR_SOURCE);
      cairo_set_source(cr_, blended);
      cairo_mask(cr_, coverage);
      cairo_pattern_destroy(blended);
    }
    cairo_pattern_destroy(coverage);
  }
  // The context keeps no hold on the source: an image's pixels go with the call that drew them,
  // and a later restore of the state would read them when it drops the source.
  cairo_set_source_rgba(cr_, 0, 0, 0, 1);
  // Releases either the reference taken at the top or the group that replaced it.
  cairo_pattern_destroy(source);
  // A paint does not use up the path, so it is cleared here for each shape. Callers that need the
  // path afterwards, such as drawPath and drawImage, copy it beforehand.
  cairo_new_path(cr_);
  afterDrawing();
}

void Context::renderSolid(Shape shape, const Color& color) {
  const Color::RGBA v = color.rgba();
  // For a single colour, folding the context's alpha in is a multiplication: 0.5 times 0.5 gives
  // 0.25. Passing 1 to render then spares the extra group.
  cairo_pattern_t* p = cairo_pattern_create_rgba(v.red, v.green, v.blue, std::clamp(v.alpha * gs().alpha, 0.0, 1.0));
  render(shape, p, 1);
  cairo_pattern_destroy(p);
}

// Blend mode and mask live in GState, not in Cairo, so only when neither is set does drawing on
// the cairo_t itself come out like render. The context's alpha is not part of the test; a caller
// has to apply it.
bool Context::drawsDirectly() const { return gs().blend == BlendMode::Normal && !gs().mask; }

void Context::fillPath() { renderSolid(Shape::Fill, gs().fill); }
void Context::eoFillPath() { renderSolid(Shape::EOFill, gs().fill); }
void Context::strokePath() { renderSolid(Shape::Stroke, gs().stroke); }

void Context::drawPath(PathDrawingMode mode) {
  if (mode == PathDrawingMode::Stroke) return strokePath();
  if (mode == PathDrawingMode::Fill) return fillPath();
  if (mode == PathDrawingMode::EOFill) return eoFillPath();
  // The modes left here fill and then stroke. Filling through render clears the path, so a copy is
  // put back for the stroke; the matrix has not changed in between, so it lands in the same place.
  cairo_path_t* path = cairo_copy_path(cr_);
  renderSolid(mode == PathDrawingMode::EOFillStroke ? Shape::EOFill : Shape::Fill, gs().fill);
  cairo_append_path(cr_, path);
  cairo_path_destroy(path);
  strokePath();
}

void Context::fillRect(const Rect& rect) {
  // The current path is replaced, and it is empty once the fill is done. The other rectangle and
  // ellipse helpers do the same.
  beginPath();
  addRect(rect);
  fillPath();
}

void Context::fillRects(std::span<const Rect> rects) {
  beginPath();
  // The rectangles go into one path and one fill, so a translucent colour is not laid down twice
  // where they overlap.
  for (const Rect& r : rects) addRect(r);
  fillPath();
}

void Context::strokeRect(const Rect& rect) {
  beginPath();
  addRect(rect);
  strokePath();
}

void Context::strokeRectWithWidth(const Rect& rect, double width) {
  // The save is there for the line width alone, which Cairo keeps in its state; restoring it
  // returns the caller's width.
  saveGState();
  setLineWidth(width);
  strokeRect(rect);
  restoreGState();
}

void Context::fillEllipseInRect(const Rect& rect) {
  beginPath();
  addEllipseInRect(rect);
  fillPath();
}

void Context::strokeEllipseInRect(const Rect& rect) {
  beginPath();
  addEllipseInRect(rect);
  strokePath();
}

void Context::clearRect(const Rect& rect) {
  saveGState();
  // Changes the copy just pushed, so the caller's blend mode and alpha come back with the restore.
  // Clip and mask still apply to the clearing.
  gs().blend = BlendMode::Clear;
  gs().alpha = 1;
  beginPath();
  addRect(rect);
  renderSolid(Shape::Fill, Color::black());
  restoreGState();
}

void Context::strokeLineSegments(std::span<const Point> points) {
  beginPath();
  // Takes points in pairs and drops an odd last one: five points give the segments 0-1 and 2-3.
  // Writing the test as i + 1 < size avoids an unsigned wrap when the span is empty.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
    moveToPoint(points[i].x, points[i].y);
    addLineToPoint(points[i + 1].x, points[i + 1].y);
  }
  strokePath();
}

// --- clipping -----------------------------------------------------------------------------

void Context::clip() {
  // The rule is set on each call because render and eoClip leave their own behind. cairo_clip
  // intersects with the clip in force and uses up the path, so a clip can widen again only through
  // restoreGState.
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

void Context::eoClip() {
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  cairo_clip(cr_);
}

void Context::clipToRect(const Rect& rect) { clipToRects(std::span<const Rect>(&rect, 1)); }

void Context::clipToRects(std::span<const Rect> rects) {
  // Unlike clip(), these leave the current path alone.
  cairo_path_t* path = cairo_copy_path(cr_);
  cairo_new_path(cr_);
  for (const Rect& r : rects) replay(Path::withRect(r), false);
  // Being one path, the rectangles let through their combined area, not their intersection. An
  // empty span gives an empty path, which clips everything away.
  clip();
  // Appending a path that carries an error would put cr_ itself into that error state.
  if (path->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path);
  cairo_path_destroy(path);
}

// The box is in user space under the present matrix, so the same clip gives different numbers
// after a scale or rotation.
Rect Context::clipBoundingBox() const {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr_, &x0, &y0, &x1, &y1);
  return Rect(x0, y0, x1 - x0, y1 - y0);
}

// --- images -------------------------------------------------------------------------------

namespace {

// A Cairo surface over an image's pixels: its own bytes when they already are in Cairo's
// layout, else a converted copy. Holds the bytes for as long as it lives.
class ImageSurface {
public:
  // Picks one of three routes: use the image's bytes in place, copy alpha rows to a stride Cairo
  // takes, or convert to premultiplied 32-bit pixels. Each early return without a surface leaves
  // surface_ null, which get() passes on as failure.
  explicit ImageSurface(const Image& image) {
    if (image.alphaInfo() == ImageAlphaOnly) {
      if (image.bitsPerComponent() != 8 || image.bitsPerPixel() != 8) return;
      format_ = CAIRO_FORMAT_A8;
      // Cairo needs a stride that is a multiple of 4; rows of any other length are copied into
      // padded ones.
      if (image.bytesPerRow() % 4 == 0) {
        wrap(image);
      } else {
        copyRows(image, image.width());
      }
      return;
    }
    const BitmapInfo native = BitmapByteOrder32Little | ImageAlphaPremultipliedFirst;
    const BitmapInfo opaque = BitmapByteOrder32Little | ImageAlphaNoneSkipFirst;
    // In-place use needs an RGB colour space besides a fitting layout and stride; what fails the
    // test goes through copyPixels below.
    const bool rgb8 = image.bitsPerComponent() == 8 && image.bitsPerPixel() == 32 && image.colorSpace() &&
                      image.colorSpace()->model() == ColorSpaceModel::RGB && image.bytesPerRow() % 4 == 0;
    if constexpr (std::endian::native == std::endian::little) {
      if (rgb8 && (image.bitmapInfo() == native || image.bitmapInfo() == opaque)) {
        format_ = image.bitmapInfo() == native ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
        wrap(image);
        return;
      }
    }
    format_ = CAIRO_FORMAT_ARGB32;
    const std::size_t stride = image.width() * 4;
    // The surface will point into this buffer, so it must not be resized once the surface exists.
    copy_.resize(stride * image.height());
    if (!image.copyPixels(native, copy_.data(), stride)) return;
    surface_ = cairo_image_surface_create_for_data(copy_.data(), format_, static_cast<int>(image.width()),
                                                   static_cast<int>(image.height()), static_cast<int>(stride));
  }
  // The destructor body runs before the members are destroyed, so the surface is gone before the
  // bytes it points to.
  ~ImageSurface() {
    if (surface_) cairo_surface_destroy(surface_);
  }
  // A copy would destroy the same surface twice, and its pixels would still be those of the first
  // object.
  ImageSurface(const ImageSurface&) = delete;
  ImageSurface& operator=(const ImageSurface&) = delete;

  cairo_surface_t* get() const {
    return surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS ? surface_ : nullptr;
  }
  cairo_format_t format() const { return format_; }

private:
  void wrap(const Image& image) {
    // Kept in a member, not a local, because the surface goes on reading these bytes after wrap
    // returns.
    bytes_ = image.data();
    if (bytes_.length() < image.bytesPerRow() * image.height()) return;
    // Cairo only reads from a source surface.
    surface_ = cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(bytes_.bytes()), format_,
                                                   static_cast<int>(image.width()), static_cast<int>(image.height()),
                                                   static_cast<int>(image.bytesPerRow()));
  }
  void copyRows(const Image& image, std::size_t rowBytes) {
    // Rounds up to a multiple of 4: 10 becomes 13 and then 12 once the low two bits are cleared,
    // while 12 stays 12.
    const std::size_t stride = (rowBytes + 3) & ~std::size_t{3};
    const ns::Data data = image.data();
    // The last row may end without its padding: with 3 rows of 10 bytes and 9 pixels each, 29
    // bytes are enough.
    if (data.length() < image.bytesPerRow() * (image.height() - 1) + rowBytes) return;
    copy_.assign(stride * image.height(), 0);
    for (std::size_t y = 0; y < image.height(); ++y) {
      std::memcpy(copy_.data() + y * stride, data.bytes() + y * image.bytesPerRow(), rowBytes);
    }
    surface_ = cairo_image_surface_create_for_data(copy_.data(), format_, static_cast<int>(image.width()),
                                                   static_cast<int>(image.height()), static_cast<int>(stride));
  }

  ns::Data bytes_;
  std::vector<std::uint8_t> copy_;
  cairo_format_t format_ = CAIRO_FORMAT_ARGB32;
  cairo_surface_t* surface_ = nullptr;
};

cairo_filter_t filterFor(InterpolationQuality q) {
  switch (q) {
    case InterpolationQuality::None:
      return CAIRO_FILTER_NEAREST;
    case InterpolationQuality::Low:
      return CAIRO_FILTER_BILINEAR;
    case InterpolationQuality::High:
      return CAIRO_FILTER_BEST;
    case InterpolationQuality::Default:
    case InterpolationQuality::Medium:
      break;
  }
  // Serves Default and Medium, which break out of the switch, and any value outside the
  // enumerators.
  return CAIRO_FILTER_GOOD;
}

// User space -> image pixels for an image stretched over `r`, first row at the top (max y).
cairo_matrix_t imageMatrix(const Rect& r, std::size_t width, std::size_t height) {
  // A 200 by 100 image over the rectangle at (10, 20) sized 100 by 50 gives sx = 2, sy = -2 and
  // offsets -20 and 140. The top-left corner (10, 70) then maps to pixel (0, 0), and (110, 20) to
  // (200, 100). The rectangle must not be empty, as its sides are divisors.
  const double sx = double(width) / r.width(), sy = -double(height) / r.height();
  cairo_matrix_t m;
  cairo_matrix_init(&m, sx, 0, 0, sy, -sx * r.minX(), -sy * r.maxY());
  return m;
}

}  // namespace

void Context::drawImage(const Rect& rect, const ImageRef& image) {
  if (!image) return;
  // Turns negative sizes into positive ones, so the later test and imageMatrix see an ordinary
  // rectangle. Empty or infinite ones draw nothing.
  const Rect r = rect.standardized();
  if (r.isEmpty() || !std::isfinite(r.width()) || !std::isfinite(r.height())) return;
  ImageSurface surface(*image);
  if (!surface.get()) return;
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface.get());
  const cairo_matrix_t m = imageMatrix(r, image->width(), image->height());
  cairo_pattern_set_matrix(pattern, &m);
  cairo_pattern_set_filter(pattern, filterFor(gs().interpolation));
  // Padding keeps the edges crisp; the rectangle bounds the drawing.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);

  // render clears the path, so the caller's path is set aside here and appended again at the end.
  cairo_path_t* path = cairo_copy_path(cr_);
  cairo_new_path(cr_);
  addRect(r);
  if (surface.format() == CAIRO_FORMAT_A8) {
    // An alpha-only image paints the fill colour through its alpha.
    const Color::RGBA c = gs().fill.rgba();
    // The fill colour is painted through the image into a group, which becomes the source. Its own
    // alpha is used here and the context's alpha in render, so each counts once.
    cairo_push_group(cr_);
    cairo_set_source_rgba(cr_, c.red, c.green, c.blue, c.alpha);
    cairo_mask(cr_, pattern);
    cairo_pattern_t* painted = cairo_pop_group(cr_);
    render(Shape::Fill, painted, gs().alpha);
    cairo_pattern_destroy(painted);
  } else {
    render(Shape::Fill, pattern, gs().alpha);
  }
  cairo_pattern_destroy(pattern);
  if (path->status == CAIRO_STATUS_SUCCESS) cairo_append_path(cr_, path);
  cairo_path_destroy(path);
}

void Context::clipToMask(const Rect& rect, const ImageRef& mask) {
  const Rect r = rect.standardized();
  if (!mask || r.isEmpty()) {
    // An empty clip is what makes later drawing vanish; simply returning would let it through
    // unmasked.
    clipToRect(Rect(0, 0, 0, 0));  // nothing to let through
    return;
  }
  if (foreign_) {
    // A foreign target's size is unknown: the rectangle alone bounds the drawing.
    clipToRect(r);
    return;
  }
  // The mask's coverage as alpha: its alpha channel, or its grey level when it has none.
  const std::size_t w = mask->width(), h = mask->height();
  cairo_surface_t* coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(w), static_cast<int>(h));
  cairo_surface_flush(coverage);
  std::uint8_t* cov = cairo_image_surface_get_data(coverage);
  const std::size_t covStride = static_cast<std::size_t>(cairo_image_surface_get_stride(coverage));
  if (mask->alphaInfo() == ImageAlphaOnly) {
    const ns::Data data = mask->data();
    // Any other depth, or too little data, leaves the coverage at the zeros Cairo starts it with,
    // so nothing is let through. The same happens below when copyPixels fails.
    if (mask->bitsPerPixel() == 8 && data.length() >= mask->bytesPerRow() * (h - 1) + w) {
      for (std::size_t y = 0; y < h; ++y) std::memcpy(cov + y * covStride, data.bytes() + y * mask->bytesPerRow(), w);
    }
  } else {
    std::vector<std::uint8_t> argb(w * h * 4);
    const bool alpha = hasAlpha(mask->bitmapInfo());
    if (mask->copyPixels(BitmapByteOrder32Little | ImageAlphaPremultipliedFirst, argb.data(), w * 4)) {
      for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* p = argb.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, p += 4) {
          // Bytes lie in the order blue, green, red, alpha. The weights add up to 256, so white
          // gives (255 * 256 + 128) >> 8 = 255, and pure red gives (255 * 77 + 128) >> 8 = 77.
          cov[y * covStride + x] =
              alpha ? p[3] : static_cast<std::uint8_t>((p[2] * 77u + p[1] * 150u + p[0] * 29u + 128) >> 8);
        }
      }
    }
  }
  cairo_surface_mark_dirty(coverage);

  // Into device space, intersected with the mask clip in force.
  cairo_surface_t* device = cairo_surface_create_similar_image(
      surface_, CAIRO_FORMAT_A8, cairo_image_surface_get_width(surface_), cairo_image_surface_get_height(surface_));
  cairo_t* m = cairo_create(device);
  // Starts from the old mask, or from full coverage if there is none. SOURCE copies it as it
  // stands, and the old surface is not written to, since saved states may share it.
  if (gs().mask) {
    cairo_set_source_surface(m, gs().mask.get(), 0, 0);
  } else {
    cairo_set_source_rgba(m, 0, 0, 0, 1);
  }
  cairo_set_operator(m, CAIRO_OPERATOR_SOURCE);
  cairo_paint(m);
  cairo_matrix_t ctm;
  // Uses the drawing matrix, flip included, so the mask falls where drawImage would put the same
  // image in the same rectangle.
  cairo_get_matrix(cr_, &ctm);
  cairo_set_matrix(m, &ctm);
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(coverage);
  const cairo_matrix_t pm = imageMatrix(r, w, h);
  cairo_pattern_set_matrix(pattern, &pm);
  cairo_pattern_set_filter(pattern, filterFor(gs().interpolation));
  cairo_set_source(m, pattern);
  // IN multiplies the coverage already there by the mask's: 0.5 under 0.5 becomes 0.25, so
  // successive masks narrow each other.
  cairo_set_operator(m, CAIRO_OPERATOR_IN);  // outside the image nothing is let through
  cairo_paint(m);
  cairo_pattern_destroy(pattern);
  cairo_destroy(m);
  cairo_surface_destroy(coverage);
  gs().mask = std::shared_ptr<cairo_surface_t>(device, cairo_surface_destroy);
  // Also puts the rectangle into Cairo's clip, so clipBoundingBox and the gradient reach take
  // account of it.
  clipToRect(r);
}

ImageRef Context::makeImage() {
  if (foreign_ || !surface_) return nullptr;
  const std::uint8_t* pixels;
  if (external_) {
    // Only brings the caller's memory up to date. Unlike data(), it does not mark that memory as
    // ahead, because it is just read here.
    exportPixels();
    pixels = external_;
  } else {
    cairo_surface_flush(surface_);
    pixels = cairo_image_surface_get_data(surface_);
  }
  // The bytes are in the bitmap's own layout and row length, so info_ and bytesPerRow_ describe
  // them correctly in the image made from them.
  ns::Data copy(pixels, bytesPerRow_ * height_);
  // Mirrors the rule in createBitmap: alpha-only pixels carry no colour space.
  ColorSpaceRef space = alphaInfo(info_) == ImageAlphaOnly ? nullptr : ColorSpace::createDeviceRGB();
  return Image::create(width_, height_, bitsPerComponent_, bitsPerPixel_, bytesPerRow_, std::move(space), info_,
                       DataProvider::create(std::move(copy)), true);
}

// --- gradients ----------------------------------------------------------------------------

void Context::drawGradient(cairo_pattern_t* pattern, const Gradient& gradient, double startExtension,
                           double endExtension, unsigned options) {
  // The pattern's geometry was stretched by the extensions (in gradient units) so that the
  // extended ends cover the clip; stops move accordingly and the ends repeat their colours.
  const double span = 1 + startExtension + endExtension;
  const auto& stops = gradient.stops();
  // The context's alpha goes into every stop, so render is given 1 and needs no group for it.
  const double alpha = gs().alpha;
  auto add = [&](double at, const Color::RGBA& c) {
    cairo_pattern_add_color_stop_rgba(pattern, at, c.red, c.green, c.blue, std::clamp(c.alpha * alpha, 0.0, 1.0));
  };
  // Between this stop and the moved first one the colour stays constant, which makes the stretched
  // part a flat extension. The caller must have checked that there is at least one stop.
  if (startExtension > 0) add(0, stops.front().color);
  // With extensions of 1 before and 2 after, span is 4, so location 0 moves to 0.25 and location 1
  // to 0.5.
  for (const Gradient::Stop& s : stops) add((s.location + startExtension) / span, s.color);
  if (endExtension > 0) add(1, stops.back().color);
  const bool both = (options & GradientDrawsBeforeStartLocation) && (options & GradientDrawsAfterEndLocation);
  // Cairo's pad mode extends both ends or neither. It serves when both are wanted; for one end,
  // the geometry is stretched instead and the outside left empty.
  cairo_pattern_set_extend(pattern, both ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
  // Paints the whole area of the clip, and like other drawing it leaves the current path empty.
  render(Shape::Paint, pattern, 1);
}

namespace {

// How far, in gradient units, the far corner of the clip lies beyond an end.
double reach(cairo_t* cr, double distancePerUnit) {
  double x0, y0, x1, y1;
  cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
  // Adds the distances of both corners from the origin to the diagonal, a generous figure. For a
  // clip from (0, 0) to (300, 400) it is 500 + 0 + 500 = 1000.
  const double diagonal = std::hypot(x1 - x0, y1 - y0) + std::hypot(x0, y0) + std::hypot(x1, y1);
  // With 100 per unit, 1000 becomes 10 + 1 = 11 units. The floor on the divisor prevents division
  // by zero, and the cap keeps the stops from being squeezed into a tiny part of the range.
  return std::min(4096.0, diagonal / std::max(distancePerUnit, 1e-9) + 1);
}

}  // namespace

void Context::drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options) {
  if (gradient.stops().empty()) return;
  const double dx = end.x - start.x, dy = end.y - start.y, length = std::hypot(dx, dy);
  // With start and end in the same place the gradient has no direction, so nothing is drawn.
  if (length == 0) return;
  const bool both = (options & 3) == 3;
  // Stretching is needed only when one end alone extends; with both, drawGradient lets Cairo pad.
  const double before = !both && (options & GradientDrawsBeforeStartLocation) ? reach(cr_, length) : 0;
  const double after = !both && (options & GradientDrawsAfterEndLocation) ? reach(cr_, length) : 0;
  // Each extension moves its end along the gradient's own direction. From (0, 0) to (10, 0) with
  // before = 2, the pattern starts at (-20, 0), which is what the moved stops assume.
  cairo_pattern_t* p =
      cairo_pattern_create_linear(start.x - before * dx, start.y - before * dy, end.x + after * dx, end.y + after * dy);
  drawGradient(p, gradient, before, after, options);
  cairo_pattern_destroy(p);
}

void Context::drawRadialGradient(const Gradient& gradient, Point c0, double r0, Point c1, double r1, unsigned options) {
  if (gradient.stops().empty() || r0 < 0 || r1 < 0) return;
  const double dx = c1.x - c0.x, dy = c1.y - c0.y, dr = r1 - r0;
  // One gradient unit moves the centre by one amount and the radius by another; the larger sets
  // the scale for reach. If both are zero the circles coincide and there is nothing to draw.
  const double perUnit = std::max(std::hypot(dx, dy), std::abs(dr));
  if (perUnit == 0) return;
  const bool both = (options & 3) == 3;
  double before = !both && (options & GradientDrawsBeforeStartLocation) ? reach(cr_, perUnit) : 0;
  double after = !both && (options & GradientDrawsAfterEndLocation) ? reach(cr_, perUnit) : 0;
  // Circles end where their radius reaches zero.
  if (dr > 0) before = std::min(before, r0 / dr);
  // With r0 = 30 and r1 = 10 the radius shrinks by 20 per unit, so it reaches zero 10 / 20 = 0.5
  // units past the end and after is cut to 0.5. The line above does the same for the start of a
  // growing gradient.
  if (dr < 0) after = std::min(after, r1 / -dr);
  // Centres and radii are extended by the same number of units, which keeps the cone's shape. The
  // max calls catch a radius that rounding has pushed just below zero.
  cairo_pattern_t* p =
      cairo_pattern_create_radial(c0.x - before * dx, c0.y - before * dy, std::max(0.0, r0 - before * dr),
                                  c1.x + after * dx, c1.y + after * dy, std::max(0.0, r1 + after * dr));
  drawGradient(p, gradient, before, after, options);
  cairo_pattern_destroy(p);
}

}  // namespace cg
