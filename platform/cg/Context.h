#pragma once

// A drawing context over a Cairo image surface, with the platform's conventions:
//
// - User space starts as the bitmap's pixel grid with the origin at the bottom left and
//   y growing upwards; Cairo's top-left origin stays hidden behind a flip in the CTM.
//   ctm() reports the platform's transform (user space to bottom-left device space).
// - The current path is captured in device space as it is built (later transform changes
//   do not move it); drawing consumes it.
// - Every blend mode affects only what is drawn: pixels outside the filled, stroked or
//   painted area keep their values, even for destination-in and the other modes Cairo
//   treats as unbounded.
// - The graphics state (colours, line settings, alpha, blend mode, clip, transform) is
//   saved and restored as a stack.
//
// Bitmap layouts: 8-bit components at 32 bits per pixel with alpha premultiplied or
// skipped, first or last, in default, 32-bit big- or 32-bit little-endian order; and 8-bit
// alpha-only bitmaps. 0x2002 (Cairo's ARGB32), 0x2006 (RGB24) and alpha-only draw directly
// into the pixel memory; the other layouts draw into a Cairo twin that is copied out when
// the pixels are read (data(), makeImage()) and copied back before drawing resumes.
//
// A context belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cg/BitmapInfo.h"
#include "cg/Color.h"
#include "cg/Geometry.h"
#include "cg/Gradient.h"
#include "cg/Image.h"
#include "cg/Path.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo_pattern cairo_pattern_t;

namespace cg {

enum class LineCap { Butt = 0, Round = 1, Square = 2 };
enum class LineJoin { Miter = 0, Round = 1, Bevel = 2 };
enum class PathDrawingMode { Fill = 0, EOFill = 1, Stroke = 2, FillStroke = 3, EOFillStroke = 4 };
enum class InterpolationQuality { Default = 0, None = 1, Low = 2, High = 3, Medium = 4 };
enum class BlendMode : int {
  Normal = 0,
  Multiply = 1,
  Screen = 2,
  Overlay = 3,
  Darken = 4,
  Lighten = 5,
  ColorDodge = 6,
  ColorBurn = 7,
  SoftLight = 8,
  HardLight = 9,
  Difference = 10,
  Exclusion = 11,
  Hue = 12,
  Saturation = 13,
  Color = 14,
  Luminosity = 15,
  Clear = 16,
  Copy = 17,
  SourceIn = 18,
  SourceOut = 19,
  SourceAtop = 20,
  DestinationOver = 21,
  DestinationIn = 22,
  DestinationOut = 23,
  DestinationAtop = 24,
  XOR = 25,
  PlusDarker = 26,  // no Cairo counterpart: drawn as Normal
  PlusLighter = 27,
};

class Context;
using ContextRef = std::shared_ptr<Context>;

class Context {
public:
  // A bitmap context of `width` x `height` pixels. `data` null: the context allocates
  // zeroed memory (and `bytesPerRow` 0 lets it choose the row length); otherwise it draws
  // into the caller's memory, which must outlive it. None for an unsupported layout, a
  // zero side, or rows too short for a pixel row.
  static ContextRef createBitmap(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                 std::size_t bytesPerRow, BitmapInfo info);
  // The same with a colour space: device RGB (or none for alpha-only bitmaps); other
  // spaces are not drawable and give none.
  static ContextRef createBitmap(void* data, std::size_t width, std::size_t height, std::size_t bitsPerComponent,
                                 std::size_t bytesPerRow, const ColorSpaceRef& space, BitmapInfo info);
  // A context drawing into an existing Cairo context (a window's), `height` pixels high,
  // with the caller's current Cairo transform as the device space. Its user space starts
  // y-down (the view convention) when `flipped`, else with the platform's bottom-left
  // origin. The Cairo context is referenced, not copied; its state is restored on release.
  static ContextRef createForCairo(cairo_t* cr, double height, bool flipped);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Bitmap properties (0 / null for a context over a foreign Cairo context).
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bitsPerComponent() const { return bitsPerComponent_; }
  std::size_t bitsPerPixel() const { return bitsPerPixel_; }
  std::size_t bytesPerRow() const { return bytesPerRow_; }
  BitmapInfo bitmapInfo() const { return info_; }
  // The pixels, up to date with everything drawn so far; the caller may change them and
  // drawing then continues over its changes.
  std::uint8_t* data();

  // Graphics state.
  void saveGState();
  void restoreGState();  // unbalanced restores are ignored

  // Transform: each operation applies before the current transform, as the platform's do.
  void translateCTM(double tx, double ty);
  void scaleCTM(double sx, double sy);
  void rotateCTM(double angle);
  void concatCTM(const AffineTransform& t);
  AffineTransform ctm() const;
  Point convertPointToDeviceSpace(Point p) const;
  Point convertPointToUserSpace(Point p) const;

  // Drawing attributes.
  void setFillColor(const Color& c);
  void setStrokeColor(const Color& c);
  void setFillColor(double r, double g, double b, double a) { setFillColor(Color::rgb(r, g, b, a)); }
  void setStrokeColor(double r, double g, double b, double a) { setStrokeColor(Color::rgb(r, g, b, a)); }
  const Color& fillColor() const;
  const Color& strokeColor() const;
  void setLineWidth(double width);
  double lineWidth() const;
  void setLineCap(LineCap cap);
  void setLineJoin(LineJoin join);
  void setMiterLimit(double limit);
  // Empty lengths: solid lines.
  void setLineDash(double phase, std::span<const double> lengths);
  void setAlpha(double alpha);
  double alpha() const;
  void setBlendMode(BlendMode mode);
  BlendMode blendMode() const;
  void setShouldAntialias(bool antialias);
  void setInterpolationQuality(InterpolationQuality quality);
  InterpolationQuality interpolationQuality() const;

  // The current path, in user space at the time of each call.
  void beginPath();
  void moveToPoint(double x, double y);
  void addLineToPoint(double x, double y);
  void addCurveToPoint(double c1x, double c1y, double c2x, double c2y, double x, double y);
  void addQuadCurveToPoint(double cx, double cy, double x, double y);
  void closePath();
  void addRect(const Rect& rect);
  void addEllipseInRect(const Rect& rect);
  void addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise);
  void addArcToPoint(double x1, double y1, double x2, double y2, double radius);
  void addPath(const Path& path);
  bool isPathEmpty() const;
  std::optional<Point> pathCurrentPoint() const;
  Rect pathBoundingBox() const;

  // Painting; each consumes the current path.
  void fillPath();
  void eoFillPath();
  void strokePath();
  void drawPath(PathDrawingMode mode);
  void fillRect(const Rect& rect);
  void fillRects(std::span<const Rect> rects);
  void strokeRect(const Rect& rect);
  void strokeRectWithWidth(const Rect& rect, double width);
  void fillEllipseInRect(const Rect& rect);
  void strokeEllipseInRect(const Rect& rect);
  // Makes the rectangle transparent, whatever the blend mode.
  void clearRect(const Rect& rect);
  void strokeLineSegments(std::span<const Point> points);

  // Clipping: intersects the clip with the current path (consumed) or a rectangle.
  void clip();
  void eoClip();
  void clipToRect(const Rect& rect);
  void clipToRects(std::span<const Rect> rects);
  Rect clipBoundingBox() const;

  // Gradients over the whole clip area; `options` is a set of GradientDrawingOptions.
  void drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options);
  void drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius, Point endCenter,
                          double endRadius, unsigned options);

  // Draws the image stretched over `rect`, its first row at the top (maximum y) of the
  // rectangle, so it appears upright in the platform's y-up space. Alpha-only images paint
  // the fill colour through their alpha. The current path is kept.
  void drawImage(const Rect& rect, const ImageRef& image);
  // Intersects the clip with `rect` and with the image stretched over it: its alpha where
  // it has one, else its grey level (white lets everything through).
  void clipToMask(const Rect& rect, const ImageRef& mask);
  // A copy of the pixels as an image in the context's layout; none for a context over a
  // foreign Cairo context.
  ImageRef makeImage();

  // The Cairo context, for text layout and other Cairo-based drawing. Call prepareForDirectDrawing() before
  // drawing through it and finishDirectDrawing() after.
  cairo_t* cairo() const { return cr_; }
  void prepareForDirectDrawing();
  void finishDirectDrawing();
  // Fills the path that `addPath` adds (through the Cairo context, in user space) with the
  // fill colour under the current blend mode, alpha and clip.
  template <class F>
  void fillWithCairoPath(F&& addPath) {
    prepareForDirectDrawing();
    addPath(cr_);
    fillPath();
  }
  // Whether drawing with the fill colour may go straight to Cairo (normal blend mode,
  // no mask clip): then text can be shown with Cairo's own glyph rendering.
  bool drawsDirectly() const;

private:
  struct GState;
  enum class Shape { Fill, EOFill, Stroke, Paint };

  Context();
  GState& gs();
  const GState& gs() const;
  void render(Shape shape, cairo_pattern_t* source, double sourceAlpha);
  void renderSolid(Shape shape, const Color& color);
  void drawGradient(cairo_pattern_t* pattern, const Gradient& gradient, double startExtension, double endExtension,
                    unsigned options);
  void importPixels();
  void exportPixels();
  void beforeDrawing();
  void afterDrawing();
  void replay(const Path& path, bool skipFirstMove);

  cairo_t* cr_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  bool foreign_ = false;
  double deviceHeight_ = 0;
  std::size_t width_ = 0, height_ = 0, bitsPerComponent_ = 0, bitsPerPixel_ = 0, bytesPerRow_ = 0;
  BitmapInfo info_ = 0;
  // For layouts Cairo lacks: the caller's view of the pixels, and whether it may have
  // been written since it was last copied from the twin.
  std::uint8_t* external_ = nullptr;
  std::vector<std::uint8_t> ownedExternal_;
  bool externalIsAhead_ = false;
  bool surfaceIsAhead_ = false;
  std::vector<GState> states_;
};

}  // namespace cg
