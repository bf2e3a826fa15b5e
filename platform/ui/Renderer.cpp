/*
 * Paints a layer tree through Cairo, into a window's context, an image or a PNG file. drawTree
 * handles one layer's state, transform, opacity and shadow, then hands over to drawBody or
 * drawTransition; drawBody calls drawTree again for the sublayers. One RenderState travels through
 * the walk and carries the time, the phase and whether a native layer has been passed, which lets
 * a frame be split into a part under the native widget and a part over it. Images become Cairo
 * surfaces in a shared cache, and a delegate's drawing is recorded once and replayed from a
 * raster.
 */
#include "ui/Renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "cg/Context.h"
#include "cg/ImageContext.h"
#include "ui/Layer.h"

namespace ui {

// A layer's drawing, kept as a Cairo recording over the layer's bounds: replayed by every
// frame at the frame's own resolution until the layer needs display again.
//
// Frames paint it from pixels made from the recording at the frame's scale (the first frame
// at a new scale makes them): Cairo would otherwise turn the recording into a scratch image
// every time it is painted.
class LayerRecording {
public:
  // Takes over the caller's reference to the recording; the destructor releases it.
  LayerRecording(cairo_surface_t* recording, const Rect& bounds) : recording_(recording), bounds_(bounds) {}
  ~LayerRecording() {
    cairo_surface_destroy(recording_);
    if (raster_) cairo_surface_destroy(raster_);
  }
  // A copy would destroy the same surfaces a second time.
  LayerRecording(const LayerRecording&) = delete;
  LayerRecording& operator=(const LayerRecording&) = delete;

  // Paints the drawing into `cr` (in the layer's bounds space) at `scale` device pixels per
  // point.
  void paint(cairo_t* cr, double scale, double alpha) const {
    // Quarter steps, so that a scale animation makes a few rasters, not one a frame.
    scale = std::clamp(std::ceil(scale * 4) / 4, 0.25, 8.0);
    // Rounding up keeps the raster at least as fine as asked within the limits: 2.1 becomes 2.25,
    // while 9 is held at 8. With no raster the recording itself is painted below.
    if (cairo_surface_t* pixels = raster(scale)) {
      cairo_save(cr);
      // Pixel (0, 0) of the raster is the bounds' origin, and one raster pixel is 1/scale points.
      cairo_translate(cr, bounds_.minX(), bounds_.minY());
      cairo_scale(cr, 1 / scale, 1 / scale);
      cairo_set_source_surface(cr, pixels, 0, 0);
      cairo_paint_with_alpha(cr, alpha);
      cairo_restore(cr);
      return;
    }
    // The recording is already in bounds coordinates, so it needs no translation.
    cairo_set_source_surface(cr, recording_, 0, 0);
    cairo_paint_with_alpha(cr, alpha);
  }

private:
  // Keeps a raster for one scale only and returns it still owned by this object. Though const, it
  // replaces mutable members, so paints of one recording must not run at the same time.
  cairo_surface_t* raster(double scale) const {
    if (raster_ && rasterScale_ == scale) return raster_;
    const double w = std::ceil(bounds_.width() * scale), h = std::ceil(bounds_.height() * scale);
    // The negated test also turns away NaN sizes. The limit is 16 million pixels, 64 MB: bounds of
    // 1000 by 1000 points fit at scale 4 (4000 by 4000) but not at 4.25.
    if (!(w >= 1 && h >= 1) || w * h > 16e6) return nullptr;  // too large: replay instead
    cairo_surface_t* pixels = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    if (cairo_surface_status(pixels) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(pixels);
      return nullptr;
    }
    cairo_t* cr = cairo_create(pixels);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -bounds_.minX(), -bounds_.minY());
    cairo_set_source_surface(cr, recording_, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // The old raster goes only once the new one is complete, so a failed allocation leaves it
    // usable at its own scale.
    if (raster_) cairo_surface_destroy(raster_);
    raster_ = pixels;
    rasterScale_ = scale;
    return raster_;
  }

  cairo_surface_t* recording_;
  Rect bounds_;
  // Null until the first successful raster; rasterScale_ means something only while this is set.
  mutable cairo_surface_t* raster_ = nullptr;
  mutable double rasterScale_ = 0;
};

namespace {

// --- Images as Cairo surfaces ---

void releaseData(void* data) { delete static_cast<ns::Data*>(data); }

// A Cairo surface showing `image`: its own pixels when they already are Cairo's layout
// (the surface then shares the image's buffer), else a converted copy.
cairo_surface_t* makeSurface(const cg::Image& image) {
  const int w = static_cast<int>(image.width()), h = static_cast<int>(image.height());
  // Cairo's image surfaces reach at most 32767 pixels a side, so a larger image gets no surface
  // and is not drawn.
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767) return nullptr;
  const cg::BitmapInfo info = image.bitmapInfo();
  const bool bgra = image.bitsPerComponent() == 8 && image.bitsPerPixel() == 32 &&
                    cg::byteOrder(info) == cg::BitmapByteOrder32Little && !(info & cg::BitmapFloatComponents);
  const auto alpha = cg::alphaInfo(info);
  cairo_format_t format = CAIRO_FORMAT_INVALID;
  // 32-bit little-endian with alpha first is B, G, R, A in memory, which is Cairo's ARGB32 on a
  // little-endian machine. RGB24 has the same layout with the fourth byte ignored.
  if (bgra && alpha == cg::ImageAlphaPremultipliedFirst) format = CAIRO_FORMAT_ARGB32;
  if (bgra && alpha == cg::ImageAlphaNoneSkipFirst) format = CAIRO_FORMAT_RGB24;
  // Cairo demands a stride that is a multiple of 4 and long enough for the row: 100 pixels need
  // 400 bytes. Rows that do not fit go through the copy below.
  if (format != CAIRO_FORMAT_INVALID && image.bytesPerRow() % 4 == 0 &&
      image.bytesPerRow() >= static_cast<std::size_t>(cairo_format_stride_for_width(format, w))) {
    // This Data object must live as long as the surface, which reads its bytes; Cairo calls
    // releaseData when the last reference goes. The const_cast holds because these surfaces serve
    // only as sources and are not drawn into.
    auto* data = new ns::Data(image.data());
    cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(data->bytes()), format, w, h,
                                                             static_cast<int>(image.bytesPerRow()));
    static cairo_user_data_key_t key;
    cairo_surface_set_user_data(s, &key, data, releaseData);
    return s;
  }
  const cairo_format_t target =
      cg::hasAlpha(info) || alpha == cg::ImageAlphaOnly ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24;
  cairo_surface_t* s = cairo_image_surface_create(target, w, h);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may go on using stale contents.
  cairo_surface_flush(s);
  const cg::BitmapInfo layout =
      cg::BitmapByteOrder32Little |
      (target == CAIRO_FORMAT_ARGB32 ? cg::ImageAlphaPremultipliedFirst : cg::ImageAlphaNoneSkipFirst);
  if (!image.copyPixels(layout, cairo_image_surface_get_data(s),
                        static_cast<std::size_t>(cairo_image_surface_get_stride(s)))) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  cairo_surface_mark_dirty(s);
  return s;
}

// Surfaces of the images drawn lately, dropped once their image has gone. Main thread.
class SurfaceCache {
public:
  // The key is a bare address, which a new image can reuse after the old one is gone, so a hit
  // counts only if the weak pointer still leads to this very image. The surface stays the cache's;
  // a caller that keeps it must take its own reference. The image must not be null.
  cairo_surface_t* get(const cg::ImageRef& image) {
    auto it = entries_.find(image.get());
    if (it != entries_.end()) {
      if (!it->second.image.expired() && it->second.image.lock() == image) return it->second.surface;
      cairo_surface_destroy(it->second.surface);
      entries_.erase(it);
    }
    if (entries_.size() >= purgeAt_) purge();
    cairo_surface_t* s = makeSurface(*image);
    // Failures are not remembered, so an image that cannot be converted is tried again at every
    // draw.
    if (!s) return nullptr;
    entries_.emplace(image.get(), Entry{image, s});
    return s;
  }

private:
  struct Entry {
    // Weak, so the cache does not keep the image object alive; the surface stays until its entry
    // is purged or replaced.
    std::weak_ptr<const cg::Image> image;
    cairo_surface_t* surface;
  };
  void purge() {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.image.expired()) {
        cairo_surface_destroy(it->second.surface);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Doubling the survivors keeps full scans rare: if 40 entries remain, the next purge comes at
    // 80; if 20 remain, at 64.
    purgeAt_ = std::max<std::size_t>(64, entries_.size() * 2);
  }
  std::unordered_map<const cg::Image*, Entry> entries_;
  std::size_t purgeAt_ = 64;
};

SurfaceCache& surfaces() {
  // Never deleted, so no Cairo surface is destroyed during static destruction at exit.
  static auto* cache = new SurfaceCache();
  return *cache;
}

// --- Shapes ---

void roundedRect(cairo_t* cr, const Rect& r, double radius) {
  // Limits the radius to half the shorter side: a 100 by 20 rectangle with radius 30 gets 10, so
  // its ends are half circles. The path is only added; the caller fills, strokes or clips it.
  radius = std::min({radius, r.width() / 2, r.height() / 2});
  if (radius <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  const double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
  // Without a new subpath, Cairo would draw a line from an earlier current point to the first arc.
  // The arcs run from the top right corner round to the top left, and Cairo joins them with the
  // straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// The color must not be null. The given alpha multiplies the color's own: 0.5 and 0.5 paint at
// 0.25.
void setColor(cairo_t* cr, const ColorPtr& c, double alpha) {
  cairo_set_source_rgba(cr, c->red(), c->green(), c->blue(), c->alpha() * alpha);
}

void setMatrix(cairo_t* cr, const AffineTransform& t) {
  cairo_matrix_t m;
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  // Multiplies onto the current matrix instead of replacing it, so nested layers add up their
  // transforms.
  cairo_transform(cr, &m);
}

void addPath(cairo_t* cr, const cg::Path& path) {
  for (const auto& e : path.elements()) {
    switch (e.type) {
      case cg::Path::ElementType::MoveToPoint:
        cairo_move_to(cr, e.points[0].x, e.points[0].y);
        break;
      case cg::Path::ElementType::AddLineToPoint:
        cairo_line_to(cr, e.points[0].x, e.points[0].y);
        break;
      case cg::Path::ElementType::AddQuadCurveToPoint: {
        double x0 = 0, y0 = 0;
        cairo_get_current_point(cr, &x0, &y0);
        const auto c = e.points[0], p = e.points[1];
        // Cairo has only cubic curves; a quadratic becomes an equal cubic with its controls two
        // thirds of the way from each end to the single control point. From 0 through 3 to 6, they
        // are 2 and 4.
        cairo_curve_to(cr, x0 + 2.0 / 3 * (c.x - x0), y0 + 2.0 / 3 * (c.y - y0), p.x + 2.0 / 3 * (c.x - p.x),
                       p.y + 2.0 / 3 * (c.y - p.y), p.x, p.y);
        break;
      }
      case cg::Path::ElementType::AddCurveToPoint:
        cairo_curve_to(cr, e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y, e.points[2].x, e.points[2].y);
        break;
      case cg::Path::ElementType::CloseSubpath:
        cairo_close_path(cr);
        break;
    }
  }
}

// Where the contents image goes in the bounds, by gravity (natural sizes in points).
Rect contentsPlacement(const std::string& gravity, const Rect& b, Size natural) {
  const double w = natural.width, h = natural.height;
  if (gravity == GravityResize || w <= 0 || h <= 0) return b;
  if (gravity == GravityResizeAspect || gravity == GravityResizeAspectFill) {
    // For a 100 by 50 image in 200 by 200 bounds the factors are 2 and 4. Aspect takes 2 and gives
    // 200 by 100, centered; aspect fill takes 4 and gives 400 by 200, reaching 100 points past
    // each side.
    const double sx = b.width() / w, sy = b.height() / h;
    const double s = gravity == GravityResizeAspect ? std::min(sx, sy) : std::max(sx, sy);
    return Rect(b.midX() - w * s / 2, b.midY() - h * s / 2, w * s, h * s);
  }
  // Other gravities keep the natural size, starting from the center. Left and right are looked for
  // in both spellings since they can stand alone or follow top or bottom, which count only at the
  // start.
  double x = b.midX() - w / 2, y = b.midY() - h / 2;
  if (gravity.find("left") != std::string::npos || gravity.find("Left") != std::string::npos) x = b.minX();
  if (gravity.find("right") != std::string::npos || gravity.find("Right") != std::string::npos) x = b.maxX() - w;
  if (gravity.rfind("top", 0) == 0) y = b.minY();
  if (gravity.rfind("bottom", 0) == 0) y = b.maxY() - h;
  return Rect(x, y, w, h);
}

// --- Blur for shadows ---

// One box pass of width 2r+1 over each row (then, transposed, each column) of an A8 mask.
void boxBlur(std::vector<unsigned char>& px, int w, int h, int stride, int r, bool horizontal) {
  if (r <= 0) return;
  // One loop serves both directions: n pixels make a line, step leads to the next pixel and
  // lineStep to the next line.
  const int n = horizontal ? w : h, lines = horizontal ? h : w;
  const int step = horizontal ? 1 : stride, lineStep = horizontal ? stride : 1;
  // The line is copied first because the pass overwrites pixels that the moving window still has
  // to subtract.
  std::vector<unsigned char> line(static_cast<std::size_t>(n));
  const int div = 2 * r + 1;
  for (int l = 0; l < lines; ++l) {
    unsigned char* p = px.data() + static_cast<std::ptrdiff_t>(l) * lineStep;
    for (int i = 0; i < n; ++i) line[static_cast<std::size_t>(i)] = p[static_cast<std::ptrdiff_t>(i) * step];
    int sum = 0;
    // Pixels beyond the ends count as zero. The sum then slides, one value out and one in, so the
    // cost does not grow with r. With r = 1, the row 0 0 90 0 0 becomes 0 30 30 30 0.
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? line[static_cast<std::size_t>(i)] : 0;
    for (int i = 0; i < n; ++i) {
      p[static_cast<std::ptrdiff_t>(i) * step] = static_cast<unsigned char>(sum / div);
      const int out = i - r, in = i + r + 1;
      if (out >= 0) sum -= line[static_cast<std::size_t>(out)];
      if (in < n) sum += line[static_cast<std::size_t>(in)];
    }
  }
}

// --- Drawing ---

enum class Phase { All, Under, Over };

// Shared by reference through one whole walk, so what one layer sets is seen by those drawn after
// it. Within a walk, passedNative and animating go from false to true and not back.
struct RenderState {
  double time;
  Phase phase = Phase::All;
  bool passedNative = false;
  bool animating = false;
  // Under paints until the first native layer has been passed, Over only from then on.
  bool paints() const { return phase == Phase::All || (phase == Phase::Under ? !passedNative : passedNative); }
};

void drawTree(Layer& layer, cairo_t* cr, RenderState& st, double alpha, bool ownGeometry);

// The device pixels per layer unit under the current transform.
double deviceScale(cairo_t* cr) {
  cairo_matrix_t m;
  cairo_get_matrix(cr, &m);
  // The determinant is the area factor, so its root is a mean scale that rotation does not change:
  // 2 by 2 gives 2, and so does 1 by 4. A singular matrix gives 1.
  const double det = std::fabs(m.xx * m.yy - m.xy * m.yx);
  return det > 0 ? std::sqrt(det) : 1;
}

// Background, contents, drawing, sublayers and border of a layer, in its bounds space.
void drawBody(Layer& layer, const LayerState& s, cairo_t* cr, RenderState& st, double alpha) {
  const Rect b = s.bounds;
  const double radius = s.cornerRadius;
  // Only a split frame treats native content specially; in Phase::All such a layer is painted like
  // the others.
  const bool native = layer.hostsNativeContent() && st.phase != Phase::All;
  const bool paint = st.paints() && !native;
  // A native widget lies over its view's background, which shows wherever the widget draws
  // nothing (a web page before its first frame).
  const bool paintBackground = paint || (native && st.phase == Phase::Under && !st.passedNative);
  if (paintBackground && s.backgroundColor && s.backgroundColor->alpha() > 0) {
    roundedRect(cr, b, radius);
    setColor(cr, s.backgroundColor, alpha);
    cairo_fill(cr);
  }
  const bool clip = layer.masksToBounds();
  if (paint && s.contents) {
    if (cairo_surface_t* surface = surfaces().get(s.contents)) {
      const double iw = static_cast<double>(s.contents->width()), ih = static_cast<double>(s.contents->height());
      // contentsRect is in fractions of the image: (0.5, 0, 0.5, 1) of 200 by 100 pixels selects
      // the right half, (100, 0, 100, 100). A rectangle with nothing inside the image falls back
      // to the whole of it.
      const Rect unit = s.contentsRect.intersection(Rect(0, 0, 1, 1));
      const Rect src = unit.isNull() || unit.isEmpty()
                           ? Rect(0, 0, iw, ih)
                           : Rect(unit.minX() * iw, unit.minY() * ih, unit.width() * iw, unit.height() * ih);
      // Turns pixels into points: 200 pixels at scale 2 are 100 points wide. A scale of zero or
      // less counts as 1.
      const double scale = layer.contentsScale() > 0 ? layer.contentsScale() : 1;
      const Rect dst = contentsPlacement(layer.contentsGravity(), b, Size{src.width() / scale, src.height() / scale});
      if (dst.width() > 0 && dst.height() > 0 && src.width() > 0 && src.height() > 0) {
        cairo_save(cr);
        if (clip) {
          roundedRect(cr, b, radius);
          cairo_clip(cr);
        }
        // Painting fills the whole clip, and the padded source below repeats its edge pixels
        // endlessly, so this clip is what ends the image at dst.
        cairo_rectangle(cr, dst.minX(), dst.minY(), dst.width(), dst.height());
        cairo_clip(cr);
        cairo_translate(cr, dst.minX(), dst.minY());
        cairo_scale(cr, dst.width() / src.width(), dst.height() / src.height());
        // A part of the image is sampled on its own, so pixels around it do not bleed in.
        const bool whole = src == Rect(0, 0, iw, ih);
        // Taking a reference for the whole image lets both cases end in the same destroy without
        // taking the cache's surface away.
        cairo_surface_t* part =
            whole ? cairo_surface_reference(surface)
                  : cairo_surface_create_for_rectangle(surface, src.minX(), src.minY(), src.width(), src.height());
        cairo_set_source_surface(cr, part, 0, 0);
        // Without padding, the filter would mix in transparent pixels from outside and fade the
        // image's edges.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
        cairo_paint_with_alpha(cr, alpha);
        cairo_restore(cr);
        cairo_surface_destroy(part);
      }
    }
  }
  if (paint && layer.backingStore()) {
    cairo_save(cr);
    // A recording ends at the bounds it was made over, so only rounded corners need a clip here.
    if (clip && radius > 0) {
      roundedRect(cr, b, radius);
      cairo_clip(cr);
    }
    layer.backingStore()->paint(cr, deviceScale(cr), alpha);
    cairo_restore(cr);
  }
  // Set after the native layer's background and before its sublayers, so those sublayers belong to
  // the part over the widget.
  if (native && !st.passedNative) st.passedNative = true;
  if (!layer.sublayers().empty()) {
    cairo_save(cr);
    if (clip) {
      roundedRect(cr, b, radius);
      cairo_clip(cr);
    }
    // Walks a copy, because drawTree calls displayIfNeeded, and a change to the sublayers during
    // that would invalidate the iteration.
    for (const auto& sub : std::vector<LayerPtr>(layer.sublayers())) drawTree(*sub, cr, st, alpha, true);
    cairo_restore(cr);
  }
  // Asks paints() again instead of using the earlier answer: a native layer among the sublayers
  // may have been passed meanwhile, and the border, lying above them, then belongs to the upper
  // part.
  if (st.paints() && !native && s.borderWidth > 0 && s.borderColor && s.borderColor->alpha() > 0) {
    const double w = std::min({s.borderWidth, b.width() / 2, b.height() / 2});
    // A stroke is centered on its path, so the path moves in by half the width. Width 4 and radius
    // 10 give an inset of 2 and a radius of 8, whose outer edge again has radius 10.
    roundedRect(cr, b.insetBy(w / 2, w / 2), std::max(0.0, radius - w / 2));
    cairo_set_line_width(cr, w);
    setColor(cr, s.borderColor, alpha);
    cairo_stroke(cr);
  }
}

void drawShadow(Layer& layer, const LayerState& s, cairo_t* cr, RenderState& st) {
  if (!(s.shadowOpacity > 0) || !s.shadowColor || !st.paints()) return;
  // The mask follows the device resolution up to 4 pixels per unit; beyond that it is enlarged
  // when painted, which bounds its size.
  const double scale = std::min(deviceScale(cr), 4.0);
  const double blur = std::max(0.0, s.shadowRadius);
  // The shadow's shape: the shadow path, else what the layer draws (over its bounds).
  const Rect b = layer.shadowPath() ? layer.shadowPath()->pathBoundingBox() : s.bounds;
  if (b.isNull() || b.isEmpty()) return;
  // Room on each side for the blur to run out: a radius of 3 gives 7 points.
  const double margin = std::ceil(blur * 2 + 1);
  // The shape goes in a mask with room for the blur around it.
  const int w = static_cast<int>(std::ceil((b.width() + 2 * margin) * scale));
  const int h = static_cast<int>(std::ceil((b.height() + 2 * margin) * scale));
  // The mask takes about a byte a pixel; above 64 million the shadow is left out.
  if (w <= 0 || h <= 0 || static_cast<double>(w) * h > 64e6) return;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* mc = cairo_create(mask);
  cairo_scale(mc, scale, scale);
  // Puts the shape's top left corner at (margin, margin) of the mask.
  cairo_translate(mc, margin - b.minX(), margin - b.minY());
  if (layer.shadowPath()) {
    addPath(mc, *layer.shadowPath());
    cairo_fill(mc);
  } else {
    // A fresh state in Phase::All gives the complete shape in either part of a split frame, and
    // keeps this extra walk from marking native content as passed in the real one. The A8 mask
    // keeps only the alpha.
    RenderState shape{st.time};
    drawBody(layer, s, mc, shape, 1);
  }
  cairo_destroy(mc);
  cairo_surface_flush(mask);
  // Three box passes approximate a Gaussian of sigma = radius / 2.
  const int stride = cairo_image_surface_get_stride(mask);
  const double sigma = blur / 2 * scale;
  // Three boxes of width n have the variance (n * n - 1) / 4; setting that to sigma squared gives
  // n = sqrt(4 * sigma^2 + 1) and r = (n - 1) / 2. Radius 3 at scale 2 makes sigma 3, n about 6.08
  // and r 2.54, rounded to 3. Three passes then reach 9 pixels, or 4.5 points, inside the margin
  // of 7.
  const int r = static_cast<int>(std::lround((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
  if (r > 0) {
    std::vector<unsigned char> px(cairo_image_surface_get_data(mask),
                                  cairo_image_surface_get_data(mask) + static_cast<std::ptrdiff_t>(stride) * h);
    for (int pass = 0; pass < 3; ++pass) {
      boxBlur(px, w, h, stride, r, true);
      boxBlur(px, w, h, stride, r, false);
    }
    std::memcpy(cairo_image_surface_get_data(mask), px.data(), px.size());
    cairo_surface_mark_dirty(mask);
  }
  cairo_save(cr);
  // Takes the margin back and adds the offset, both in the layer's own space, so the offset turns
  // and scales with the layer.
  cairo_translate(cr, b.minX() - margin + s.shadowOffset.width, b.minY() - margin + s.shadowOffset.height);
  cairo_scale(cr, 1 / scale, 1 / scale);
  setColor(cr, s.shadowColor, s.shadowOpacity);
  cairo_mask_surface(cr, mask, 0, 0);
  cairo_restore(cr);
  cairo_surface_destroy(mask);
}

void paintImage(cairo_t* cr, const cg::ImageRef& image, const Rect& b, double alpha) {
  // A missing image, or one without a surface, paints nothing; otherwise it is stretched to fill b
  // whatever its proportions.
  cairo_surface_t* s = image ? surfaces().get(image) : nullptr;
  if (!s || image->width() == 0 || image->height() == 0) return;
  cairo_save(cr);
  cairo_translate(cr, b.minX(), b.minY());
  cairo_scale(cr, b.width() / static_cast<double>(image->width()), b.height() / static_cast<double>(image->height()));
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

// A running transition: the old picture and the live content, blended by its kind.
void drawTransition(Layer& layer, const LayerState& s, cairo_t* cr, RenderState& st, double alpha, const Transition& t,
                    double p) {
  // The live body is drawn once, at full alpha, into a group, so it can be moved or faded as one
  // picture and the walk's state advances only once.
  cairo_push_group(cr);
  drawBody(layer, s, cr, st, 1);
  cairo_pattern_t* live = cairo_pop_group(cr);
  const Rect b = s.bounds;
  const std::string& type = t.type();
  const std::string& sub = t.subtype();
  auto paintLive = [&](double a) {
    cairo_set_source(cr, live);
    cairo_paint_with_alpha(cr, a * alpha);
  };
  if (type == TransitionFlip) {
    // Turned about the middle axis, seen flat: the old face narrows away, the new one widens.
    const bool vertical = sub == TransitionFromTop || sub == TransitionFromBottom;
    // The width factor runs 1, 0.71, 0 at p = 0, 0.25, 0.5 and back to 1; the faces swap at the
    // middle, where nothing can be seen. The floor of 1e-6 avoids a singular matrix, which would
    // put the context in an error state.
    const double f = std::fabs(std::cos(M_PI * p));
    cairo_save(cr);
    cairo_translate(cr, b.midX(), b.midY());
    cairo_scale(cr, vertical ? 1 : std::max(f, 1e-6), vertical ? std::max(f, 1e-6) : 1);
    cairo_translate(cr, -b.midX(), -b.midY());
    if (p < 0.5)
      paintImage(cr, t.snapshot(), b, alpha);
    else
      paintLive(1);
    cairo_restore(cr);
  } else if (type == TransitionPush || type == TransitionMoveIn || type == TransitionReveal) {
    // The offset at which the new content starts; no subtype counts as from the right. A push from
    // the left over 320 points has dx = -320: at p = 0.25 the new picture stands at -240 and the
    // old one has moved to 80.
    double dx = 0, dy = 0;
    if (sub == TransitionFromLeft) dx = -b.width();
    if (sub == TransitionFromTop) dy = -b.height();
    if (sub == TransitionFromBottom) dy = b.height();
    if (sub.empty() || sub == TransitionFromRight) dx = b.width();
    const bool oldMoves = type != TransitionMoveIn, newMoves = type != TransitionReveal;
    cairo_save(cr);
    // Keeps the sliding pictures from showing outside the layer's bounds.
    roundedRect(cr, b, 0);
    cairo_clip(cr);
    auto paintOld = [&] {
      cairo_save(cr);
      if (oldMoves) cairo_translate(cr, -dx * p, -dy * p);
      paintImage(cr, t.snapshot(), b, alpha);
      cairo_restore(cr);
    };
    auto paintNew = [&] {
      cairo_save(cr);
      if (newMoves) cairo_translate(cr, dx * (1 - p), dy * (1 - p));
      paintLive(1);
      cairo_restore(cr);
    };
    // The later picture lies on top: a reveal slides the old one off the new, the others bring the
    // new one in over the old.
    if (type == TransitionReveal) {
      paintNew();
      paintOld();
    } else {
      paintOld();
      paintNew();
    }
    cairo_restore(cr);
  } else {
    // A dissolve: old * (1 - p) + new * p, as one picture over what lies below.
    cairo_push_group(cr);
    paintImage(cr, t.snapshot(), b, 1 - p);
    // Adding makes two opaque pictures sum to full cover: at p = 0.3, 0.7 + 0.3 = 1. Painting one
    // over the other would give only 0.79 and let the background show. The operator is undone when
    // the group is popped.
    cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
    cairo_set_source(cr, live);
    cairo_paint_with_alpha(cr, p);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_pattern_destroy(live);
}

void drawTree(Layer& layer, cairo_t* cr, RenderState& st, double alpha, bool ownGeometry) {
  // Comes before the state and the backing store are read, so content made now already shows in
  // this frame. It runs for hidden layers too.
  layer.displayIfNeeded();
  // Noted before the early returns, so a layer still at opacity 0 at the start of a fade keeps the
  // animation reported.
  if (layer.isAnimatingAt(st.time)) st.animating = true;
  const LayerState s = layer.hasAnimations() ? layer.presentationAt(st.time) : layer.model();
  if (s.hidden || !(s.opacity > 0)) return;
  const AffineTransform toSuperlayer = s.toSuperlayer();
  // Scaled to nothing (a pop-up shrinking away): nothing shows, and a singular matrix would
  // put the whole context in an error state.
  if (ownGeometry && !(std::abs(toSuperlayer.a * toSuperlayer.d - toSuperlayer.b * toSuperlayer.c) > 1e-12)) return;
  cairo_save(cr);
  if (ownGeometry) setMatrix(cr, toSuperlayer);
  const auto transitions = layer.transitionsAt(st.time);
  const bool hasShadow = s.shadowOpacity > 0 && s.shadowColor;
  // Fading parts one by one would let the lower ones show through the upper ones, so a layer with
  // several parts is faded as one picture. A lone background or image gives the same result
  // without the cost of a group.
  const bool group = s.opacity < 1 && layer.allowsGroupOpacity() &&
                     (!layer.sublayers().empty() || hasShadow || s.borderWidth > 0 || layer.backingStore() ||
                      (s.contents && s.backgroundColor));
  double a = alpha;
  if (group) {
    cairo_push_group(cr);
  } else {
    a *= s.opacity;
  }
  // Painted before the body, so the layer covers its own shadow.
  drawShadow(layer, s, cr, st);
  if (!transitions.empty())
    drawTransition(layer, s, cr, st, a, *transitions.front().first, transitions.front().second);
  else
    drawBody(layer, s, cr, st, a);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, s.opacity * alpha);
  }
  cairo_restore(cr);
}

// Draws the layer without its own transform, its bounds' origin at pixel (0, 0). With keep set,
// the caller receives the surface and must destroy it, and the result is null even on success; on
// failure *keep is left as it was.
cg::ImageRef imageOf(Layer& layer, double scale, cairo_surface_t** keep) {
  const Rect b = layer.bounds();
  // The small subtraction keeps rounding noise from adding a pixel: 200.0000000001 gives 200, not
  // 201.
  const int w = static_cast<int>(std::ceil(b.width() * scale - 1e-9));
  const int h = static_cast<int>(std::ceil(b.height() * scale - 1e-9));
  if (w <= 0 || h <= 0) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  cairo_translate(cr, -b.minX(), -b.minY());
  // The phase stays All, so native layers are painted like ordinary ones here.
  RenderState st{currentMediaTime()};
  drawTree(layer, cr, st, 1, false);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  if (keep) {
    *keep = surface;
    return nullptr;
  }
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
  ns::Data data(cairo_image_surface_get_data(surface), stride * static_cast<std::size_t>(h));
  cairo_surface_destroy(surface);
  return cg::Image::create(static_cast<std::size_t>(w), static_cast<std::size_t>(h), 8, 32, stride,
                           cg::ColorSpace::createDeviceRGB(), cg::BitmapLayoutBGRAPremultiplied,
                           cg::DataProvider::create(std::move(data)));
}

}  // namespace

Renderer::Renderer(Part part) : part_(part) {}

void Renderer::draw(Layer& layer, cairo_t* cr) {
  RenderState st{currentMediaTime()};
  st.phase = part_ == Part::All ? Phase::All : part_ == Part::UnderNativeContent ? Phase::Under : Phase::Over;
  // Carried in and out of each call, so several trees drawn one after another act as one stack:
  // once a native layer was met in one, the lower part paints nothing in the next.
  st.passedNative = passedNative_;
  drawTree(layer, cr, st, 1, true);
  passedNative_ = st.passedNative;
  // Stays true across calls once any drawn tree was animating.
  animating_ = animating_ || st.animating;
}

cg::ImageRef Renderer::renderImage(Layer& layer, double scale) { return imageOf(layer, scale, nullptr); }

bool Renderer::writePNG(Layer& layer, double scale, const std::string& path) {
  cairo_surface_t* surface = nullptr;
  imageOf(layer, scale, &surface);
  // The surface alone tells success, since imageOf returns null in this mode either way.
  if (!surface) return false;
  const bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// Returns null when there is nothing to keep: no delegate that draws this layer, empty bounds, or
// drawing that left no ink. An exception from the delegate passes through to the caller.
std::shared_ptr<const LayerRecording> recordLayerContent(Layer& layer) {
  LayerDelegate* delegate = layer.delegate();
  if (!delegate || !delegate->drawsLayerContent(layer)) return nullptr;
  const Rect b = layer.bounds();
  if (!(b.width() > 0) || !(b.height() > 0)) return nullptr;
  cairo_rectangle_t extents{b.minX(), b.minY(), b.width(), b.height()};
  cairo_surface_t* surface = cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, &extents);
  cairo_t* cr = cairo_create(surface);
  {
    auto context = cg::Context::createForCairo(cr, b.height(), true);
    // The drawing code is the view's: keep the context stack balanced whatever it does.
    struct Current {
      explicit Current(cg::ContextRef c) { cg::pushContext(std::move(c)); }
      ~Current() { cg::popContext(); }
    } current(context);
    // Nothing owns the context and surface yet, so both are released here before the exception
    // goes on.
    try {
      delegate->drawLayer(layer, *context);
    } catch (...) {
      cairo_destroy(cr);
      cairo_surface_destroy(surface);
      throw;
    }
  }
  cairo_destroy(cr);
  double x, y, w, h;
  // The ink extents cover what was really drawn; a zero width or height means the delegate drew
  // nothing, and no recording is kept.
  cairo_recording_surface_ink_extents(surface, &x, &y, &w, &h);
  if (w <= 0 || h <= 0) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // The surface now belongs to the recording, which destroys it.
  return std::make_shared<LayerRecording>(surface, b);
}

cg::ImageRef snapshotLayer(Layer& layer) { return Renderer::renderImage(layer, cg::mainScreenScale()); }

}  // namespace ui
