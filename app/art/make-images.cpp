// Draws the bundle's pictures: bar icons, tab icons, share icons, the guide pages and the
// share SDK's platform icons, bars and buttons (VVSocialSDKResourcesNew.bundle/SnsPlatform,
// Buttons and OtherTheme).
// Not part of the build; run it when the art changes:
//   g++ -std=c++20 app/art/make-images.cpp $(pkg-config --cflags --libs cairo) -ljpeg -o /tmp/make-images
//   /tmp/make-images app/bundle

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h uses size_t and FILE without declaring them.
#include <cairo.h>
#include <jpeglib.h>

namespace {

// Components run from 0 to 1, as cairo takes them. It stays a plain aggregate so that the colour
// tables can write bare braces such as {1, 0.75, 0.2}.
struct Rgb {
  double r, g, b;
};

constexpr Rgb kWhite{1, 1, 1};
constexpr Rgb kBrand{1, 90 / 255.0, 95 / 255.0};
constexpr Rgb kGrey{138 / 255.0, 138 / 255.0, 138 / 255.0};
constexpr Rgb kDark{0.35, 0.35, 0.35};

using Draw = std::function<void(cairo_t*)>;

// Draws in a width x height point frame at scale 2 and writes name@2x.png.
void png(const std::string& dir, const std::string& name, double width, double height, const Draw& draw) {
  // Creates missing folders along the path and accepts those that exist. This is how the nested
  // share SDK folders come about; jpeg() makes none and relies on an earlier png() call for the
  // same folder.
  std::filesystem::create_directories(std::filesystem::path(dir + "/" + name).parent_path());
  // The surface has twice the frame's size in pixels: a 25 point icon becomes 50 x 50. The casts
  // drop fractions, so keep twice the size a whole number.
  cairo_surface_t* s =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width * 2), static_cast<int>(height * 2));
  cairo_t* cr = cairo_create(s);
  // From here drawing code works in points, and half a point is one pixel.
  cairo_scale(cr, 2, 2);
  // Round caps and joins are set here once for the open strokes of the PNG glyphs; the drawing
  // functions count on them and don't set their own.
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  draw(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(s, (dir + "/" + name + "@2x.png").c_str());
  cairo_surface_destroy(s);
}

void png(const std::string& dir, const std::string& name, double size, const Draw& draw) {
  png(dir, name, size, size, draw);
}

// Unlike png(), this takes the size in pixels, applies no scale and expects the file extension in
// the name.
void jpeg(const std::string& dir, const std::string& name, int w, int h, const Draw& draw) {
  // RGB24 still stores 32 bits a pixel but has no alpha, which JPEG could not keep anyway.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  cairo_t* cr = cairo_create(s);
  draw(cr);
  cairo_destroy(cr);
  // Cairo may hold back drawing, so the surface must be flushed before its memory is read directly
  // below.
  cairo_surface_flush(s);
  FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before jpeg_create_compress, which already reports its
  // own errors through it. The standard one prints a message and exits the process on a fatal
  // error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  // jpeg_set_defaults chooses its settings from the input colour space, so this must be set before
  // it. The quality comes after, because the defaults would overwrite it.
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 85, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Cairo may pad its rows, so they are found by stride and not by w * 4.
  const int stride = cairo_image_surface_get_stride(s);
  // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
  while (c.next_scanline < c.image_height) {
    const auto* p = reinterpret_cast<const std::uint32_t*>(data + c.next_scanline * stride);
    for (int x = 0; x < w; ++x) {
      // Cairo stores a pixel as one native 32-bit number with red in bits 16 to 23, so shifting
      // works on either byte order. 0x00FF5A5F gives the bytes 255, 90, 95.
      row[x * 3] = (p[x] >> 16) & 0xff;
      row[x * 3 + 1] = (p[x] >> 8) & 0xff;
      row[x * 3 + 2] = p[x] & 0xff;
    }
    // libjpeg takes an array of row pointers; r serves as an array of one, over a buffer that is
    // reused for the next row.
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Finishing writes out what libjpeg still buffers, so it must come before the file is closed.
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
  cairo_surface_destroy(s);
}

void colour(cairo_t* cr, Rgb c, double a = 1) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  // Without a new sub-path the first arc would be joined by a line to whatever point was current.
  // The straight sides need no calls: cairo_arc draws a line from the previous corner's end to its
  // own start. The function just adds the path; the caller fills or strokes it.
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// Coordinates are fractions of the size, so the shape scales with it. At 25 points the tip is at
// (8, 12.5), both ends are at x = 15.5 and the line is 2.5 wide.
void chevron(cairo_t* cr, Rgb c, double size) {
  colour(cr, c);
  cairo_set_line_width(cr, size * 0.1);
  cairo_move_to(cr, size * 0.62, size * 0.2);
  cairo_line_to(cr, size * 0.32, size * 0.5);
  cairo_line_to(cr, size * 0.62, size * 0.8);
  cairo_stroke(cr);
}

void magnifier(cairo_t* cr, Rgb c, double size, bool filled) {
  colour(cr, c);
  cairo_set_line_width(cr, size * 0.09);
  cairo_arc(cr, size * 0.44, size * 0.44, size * 0.26, 0, 2 * M_PI);
  if (filled) {
    // Preserving the path lets the stroke below follow the same circle, so the filled lens ends up
    // as large as the outlined one.
    cairo_fill_preserve(cr);
  }
  cairo_stroke(cr);
  cairo_set_line_width(cr, size * 0.12);
  // The ring crosses the diagonal at 0.44 + 0.26 * 0.707, about 0.62 of the size, so a handle
  // starting at 0.64 overlaps the ring's line and leaves no gap.
  cairo_move_to(cr, size * 0.64, size * 0.64);
  cairo_line_to(cr, size * 0.84, size * 0.84);
  cairo_stroke(cr);
}

void house(cairo_t* cr, Rgb c, double s, bool filled) {
  colour(cr, c);
  cairo_set_line_width(cr, s * 0.08);
  cairo_move_to(cr, s * 0.1, s * 0.48);
  cairo_line_to(cr, s * 0.5, s * 0.12);
  cairo_line_to(cr, s * 0.9, s * 0.48);
  // The roof is a stroke in both variants; `filled` changes the body alone.
  cairo_stroke(cr);
  cairo_rectangle(cr, s * 0.22, s * 0.46, s * 0.56, s * 0.42);
  filled ? cairo_fill(cr) : cairo_stroke(cr);
}

void star(cairo_t* cr, Rgb c, double s, bool filled) {
  colour(cr, c);
  cairo_set_line_width(cr, s * 0.07);
  // Ten corners, 36 degrees apart from the top, alternate between the outer radius 0.44 and the
  // inner 0.2. The centre sits at 0.54 and not 0.5 because a star reaches less far down than up:
  // the tips then span 0.10 to about 0.90 of the height.
  for (int i = 0; i < 10; ++i) {
    const double r = (i % 2 ? 0.2 : 0.44) * s;
    const double a = -M_PI / 2 + i * M_PI / 5;
    const double x = s * 0.5 + r * std::cos(a), y = s * 0.54 + r * std::sin(a);
    i ? cairo_line_to(cr, x, y) : cairo_move_to(cr, x, y);
  }
  cairo_close_path(cr);
  filled ? cairo_fill(cr) : cairo_stroke(cr);
}

void person(cairo_t* cr, Rgb c, double s, bool filled) {
  colour(cr, c);
  cairo_set_line_width(cr, s * 0.08);
  cairo_arc(cr, s * 0.5, s * 0.32, s * 0.18, 0, 2 * M_PI);
  filled ? cairo_fill(cr) : cairo_stroke(cr);
  // With y growing downwards, the sweep from pi to 2 pi is the upper half of the circle. The
  // shoulders peak at 0.95 - 0.36 = 0.59, clear of the head, which ends at 0.5, and closing the
  // path draws their flat base. The head's fill or stroke has emptied the path, so no line joins
  // the two.
  cairo_arc(cr, s * 0.5, s * 0.95, s * 0.36, M_PI, 2 * M_PI);
  cairo_close_path(cr);
  filled ? cairo_fill(cr) : cairo_stroke(cr);
}

// cx is the middle of the text, while y is its baseline and not its middle or top.
void text(cairo_t* cr, const std::string& t, double size, double cx, double y, Rgb c, bool bold = false) {
  // The pictures hold Chinese text, so the family has to cover it. Where it is not installed
  // another font is substituted, and the pictures come out different.
  cairo_select_font_face(cr, "WenQuanYi Micro Hei", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  // The extents depend on the face and size in force, so both are set first.
  cairo_text_extents(cr, t.c_str(), &e);
  colour(cr, c);
  // Centres the ink, not the advance width: the ink starts x_bearing to the right of the origin.
  // With cx 25, width 20 and bearing 2 the origin is 13 and the ink runs from 15 to 35.
  cairo_move_to(cr, cx - e.width / 2 - e.x_bearing, y);
  cairo_show_text(cr, t.c_str());
}

// A rounded tile with a white glyph.
void tile(cairo_t* cr, Rgb c, double s, const Draw& glyph) {
  // The tile leaves a 2 point margin around it: at 50 points it spans 2 to 48 with a corner radius
  // of 11. The glyph runs in the same unscaled coordinates, so a caller with another size scales
  // it itself.
  colour(cr, c);
  roundedRect(cr, 2, 2, s - 4, s - 4, s * 0.22);
  cairo_fill(cr);
  glyph(cr);
}

// --- The share SDK's platform icons ---

// The glyphs are drawn in a 50 x 50 square and scaled to the icon.
void kiteBubble(cairo_t* cr) {
  colour(cr, kWhite);
  cairo_save(cr);
  cairo_translate(cr, 25, 23);
  cairo_scale(cr, 1.3, 1);
  cairo_arc(cr, 0, 0, 11, 0, 2 * M_PI);
  // Path points are fixed in place when they are added, so the ellipse (14.3 x 11) survives the
  // restore and the tail below can use plain coordinates again.
  cairo_restore(cr);
  cairo_fill(cr);
  // The tail's other two corners lie inside the bubble, so the two fills join without a seam.
  cairo_move_to(cr, 15, 37);
  cairo_line_to(cr, 19, 29);
  cairo_line_to(cr, 25, 32);
  cairo_fill(cr);
}

void moments(cairo_t* cr) {
  for (int i = 0; i < 4; ++i) {
    // Opacity climbs from 0.55 through 0.7 and 0.85 to 1, which keeps the four overlapping circles
    // apart in a single colour.
    colour(cr, kWhite, 0.55 + 0.15 * i);
    cairo_arc(cr, 25 + 7 * std::cos(i * M_PI / 2), 25 + 7 * std::sin(i * M_PI / 2), 8, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

void bookmark(cairo_t* cr) {
  colour(cr, kWhite);
  cairo_move_to(cr, 16, 11);
  cairo_line_to(cr, 34, 11);
  cairo_line_to(cr, 34, 39);
  cairo_line_to(cr, 25, 31);
  cairo_line_to(cr, 16, 39);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void penguin(cairo_t* cr) {
  colour(cr, kWhite);
  cairo_save(cr);
  cairo_translate(cr, 25, 26);
  cairo_scale(cr, 0.8, 1);
  cairo_arc(cr, 0, 0, 14, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_fill(cr);
  colour(cr, Rgb{0.1, 0.1, 0.1});
  cairo_arc(cr, 21, 21, 2, 0, 2 * M_PI);
  // This arc is joined to the first eye by a line from (23, 21) to (31, 21), and filling closes
  // the path back along the same line. It encloses no area, so both eyes can share one fill.
  cairo_arc(cr, 29, 21, 2, 0, 2 * M_PI);
  cairo_fill(cr);
  colour(cr, Rgb{1, 0.7, 0.1});
  cairo_move_to(cr, 21, 26);
  cairo_line_to(cr, 29, 26);
  cairo_line_to(cr, 25, 30);
  cairo_fill(cr);
}

void palStar(cairo_t* cr) {
  cairo_save(cr);
  // The star's own centre is at (16, 17.3) for size 32, so this shift brings it to about (25,
  // 25.3), the middle of the 50 point square.
  cairo_translate(cr, 9, 8);
  star(cr, kWhite, 32, true);
  cairo_restore(cr);
}

void orbit(cairo_t* cr) {
  colour(cr, kWhite);
  cairo_arc(cr, 25, 25, 7, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_line_width(cr, 2.5);
  cairo_save(cr);
  cairo_translate(cr, 25, 25);
  cairo_rotate(cr, -M_PI / 6);
  cairo_scale(cr, 1.6, 0.6);
  cairo_arc(cr, 0, 0, 10, 0, 2 * M_PI);
  // The restore must come before the stroke: the pen is shaped by the scale in force when
  // stroking, and 1.6 by 0.6 would make the ring thick in places and thin in others.
  cairo_restore(cr);
  cairo_stroke(cr);
}

void envelope(cairo_t* cr) {
  colour(cr, kWhite);
  cairo_set_line_width(cr, 2.5);
  roundedRect(cr, 11, 15, 28, 20, 3);
  cairo_stroke(cr);
  cairo_move_to(cr, 12, 17);
  cairo_line_to(cr, 25, 27);
  cairo_line_to(cr, 38, 17);
  cairo_stroke(cr);
}

void message(cairo_t* cr) {
  colour(cr, kWhite);
  roundedRect(cr, 10, 12, 30, 21, 6);
  cairo_fill(cr);
  cairo_move_to(cr, 16, 32);
  cairo_line_to(cr, 14, 39);
  cairo_line_to(cr, 23, 32);
  cairo_fill(cr);
}

// The dots sit on the middle of message()'s bubble: x is 18, 25 and 32, and y is 12 + 21 / 2 =
// 22.5.
void dots(cairo_t* cr, Rgb c) {
  colour(cr, c);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, 18 + 7 * i, 22.5, 2, 0, 2 * M_PI);
    cairo_fill(cr);
  }
}

// A glyph in white on a tile of the given colour.
using Glyph = std::function<void(cairo_t*, Rgb tile)>;

// Adapts a plain drawing function to Glyph by dropping the tile colour, which white glyphs have no
// use for.
Glyph white(void (*draw)(cairo_t*)) {
  return [draw](cairo_t* cr, Rgb) { draw(cr); };
}

// The lambda keeps the pointer and not a copy of the text, so t must outlive the glyph, as a
// string literal does. 25 is the middle of the 50 point square.
Glyph letter(const char* t, double size, double baseline) {
  return [t, size, baseline](cairo_t* cr, Rgb) { text(cr, t, size, 25, baseline, kWhite, true); };
}

struct SnsIcon {
  const char* big;  // the share list's and sheet's icon
  // A null name here or in `off` means that this variant is not drawn.
  const char* on;   // the account row's icons, when the platform has them
  const char* off;
  Rgb tint;
  Glyph glyph;
};

const Rgb kOff{0.72, 0.72, 0.72};

// A platform tile: the glyph on the platform's colour (grey when off), `size` points.
void snsTile(const std::string& dir, const std::string& name, double size, Rgb tint, const Glyph& glyph) {
  png(dir, name, size, [size, tint, glyph](cairo_t* cr) {
    tile(cr, tint, size, [size, tint, glyph](cairo_t* cr) {
      cairo_save(cr);
      // The tile is drawn at the icon's real size and the glyph alone is scaled: by 1.2 for a 60
      // point icon and 0.6 for a 30 point one.
      cairo_scale(cr, size / 50, size / 50);
      // The glyph gets the colour actually used for the tile, so details painted in it turn grey
      // along with an off icon.
      glyph(cr, tint);
      cairo_restore(cr);
    });
  });
}

void snsIcons(const std::string& bundle) {
  const std::string dir = bundle + "/VVSocialSDKResourcesNew.bundle/SnsPlatform";
  const SnsIcon icons[] = {
      {"VOD_kite_session_icon", "VOD_kite_on", "VOD_kite_off", Rgb{0.16, 0.72, 0.35}, white(kiteBubble)},
      {"VOD_kite_timeline_icon", "VOD_kite_timeline_on", "VOD_kite_timeline_off", Rgb{0.95, 0.45, 0.3}, white(moments)},
      {"VOD_kite_favorite_icon", nullptr, nullptr, Rgb{0.98, 0.65, 0.15}, white(bookmark)},
      {"VOD_pal_icon", "VOD_pal_on", "VOD_pal_off", Rgb{0.16, 0.55, 0.93}, white(penguin)},
      {"VOD_palspace_icon", "VOD_palspace_on", "VOD_palspace_off", Rgb{1, 0.76, 0.12}, white(palStar)},
      {"VOD_orbis_icon", "VOD_orbis_on", "VOD_orbis_off", Rgb{0.88, 0.22, 0.25}, white(orbit)},
      {"VOD_renren_icon", "VOD_renren_on", "VOD_renren_off", Rgb{0.0, 0.42, 0.78}, letter("人", 28, 35)},
      {"VOD_douban_icon", "VOD_douban_on", "VOD_douban_off", Rgb{0.15, 0.55, 0.2}, letter("豆", 28, 35)},
      {"VOD_email_icon", "VOD_email_on", "VOD_email_off", Rgb{0.25, 0.5, 0.85}, white(envelope)},
      {"VOD_sms_icon", "VOD_sms_on", "VOD_sms_off", Rgb{0.3, 0.78, 0.35},
       [](cairo_t* cr, Rgb tile) {
         message(cr);
         // Painted after the bubble and in the tile's colour, the dots look like holes in it.
         dots(cr, tile);
       }},
      {"VOD_facebook_icon", "VOD_facebook_on", "VOD_facebook_off", Rgb{0.23, 0.35, 0.6}, letter("f", 34, 38)},
      {"VOD_twitter_icon", "VOD_twitter_on", "VOD_twitter_off", Rgb{0.11, 0.63, 0.95}, letter("t", 32, 36)},
  };
  for (const auto& icon : icons) {
    snsTile(dir, icon.big, 60, icon.tint, icon.glyph);
    if (icon.on) snsTile(dir, icon.on, 30, icon.tint, icon.glyph);
    if (icon.off) snsTile(dir, icon.off, 30, kOff, icon.glyph);
  }
}

// --- The share SDK's bars and buttons ---

// The light theme's glyphs take the bar titles' colour; the image theme's bars are dark enough
// for white titles.
constexpr Rgb kTitle{70 / 255.0, 79 / 255.0, 97 / 255.0};
constexpr Rgb kLine{200 / 255.0, 203 / 255.0, 209 / 255.0};

void verticalGradient(cairo_t* cr, double w, double h, Rgb top, Rgb bottom) {
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
  // The context takes its own reference to the pattern, so the destroy below gives up just the
  // creator's. The gradient stays the current source afterwards; whatever is drawn next must set
  // its own colour.
  cairo_set_source(cr, g);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

void hline(cairo_t* cr, double y, double w, Rgb c, double alpha = 1) {
  colour(cr, c, alpha);
  // Half a point is one pixel row at scale 2. A filled rectangle covers that row exactly, where a
  // stroke would be centred on y and spread over its neighbours.
  cairo_rectangle(cr, 0, y, w, 0.5);
  cairo_fill(cr);
}

// A bar, stretched by the screens to their width.
void bar(const std::string& dir, const std::string& name, Rgb top, Rgb bottom, Rgb edge) {
  png(dir, name, 320, 44, [=](cairo_t* cr) {
    verticalGradient(cr, 320, 44, top, bottom);
    // 43.5 is the last pixel row of the 44 point bar; the line covers the gradient there, so it
    // must be drawn second.
    hline(cr, 43.5, 320, edge);
  });
}

// The image theme's button faces, drawn at the 50 x 30 frame they are stretched to; `point`
// gives the back button its arrow end.
void buttonFace(const std::string& dir, const std::string& name, Rgb top, Rgb bottom, bool point) {
  png(dir, name, 50, 30, [=](cairo_t* cr) {
    const double left = point ? 11 : 1.5;
    cairo_new_path(cr);
    if (point) {
      cairo_move_to(cr, 1.5, 15);
      cairo_line_to(cr, left, 2);
    }
    cairo_new_sub_path(cr);
    // The outline runs clockwise from the top right corner. The arcs draw the straight sides
    // between them, and the left end is either two more corners or the arrow, whose tip at (1.5,
    // 15) is at half height.
    cairo_arc(cr, 48.5 - 5, 1.5 + 5, 5, -M_PI / 2, 0);
    cairo_arc(cr, 48.5 - 5, 28.5 - 5, 5, 0, M_PI / 2);
    if (point) {
      cairo_line_to(cr, left, 28);
      cairo_line_to(cr, 1.5, 15);
      cairo_line_to(cr, left, 2);
    } else {
      cairo_arc(cr, left + 5, 28.5 - 5, 5, M_PI / 2, M_PI);
      cairo_arc(cr, left + 5, 1.5 + 5, 5, M_PI, 3 * M_PI / 2);
    }
    cairo_close_path(cr);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 30);
    cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
    cairo_set_source(cr, g);
    // The path is kept so that the faint white edge below follows the same outline.
    cairo_fill_preserve(cr);
    cairo_pattern_destroy(g);
    colour(cr, kWhite, 0.3);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
  });
}

// A light theme bar button: a glyph in the title colour, centred in the 50 x 30 frame so that
// the button's title finds no room beside it.
void barGlyph(const std::string& dir, const std::string& name, const Draw& glyph) {
  png(dir, name, 50, 30, [glyph](cairo_t* cr) {
    // Colour and line width are defaults which the glyph may override; the glyph must stroke or
    // fill its own path.
    colour(cr, kTitle);
    cairo_set_line_width(cr, 2.2);
    glyph(cr);
  });
}

// (x, y) is a point inside the head, not its tip: with size 5 the tip lies 5 ahead along `angle`,
// the base 3 behind, and the base is 8 wide. Angle 0 points right and larger angles turn
// clockwise. The fill uses the current colour and takes in whatever path is still pending, so
// stroke that first.
void arrowHead(cairo_t* cr, double x, double y, double angle, double size) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_rotate(cr, angle);
  cairo_move_to(cr, size, 0);
  cairo_line_to(cr, -size * 0.6, -size * 0.8);
  cairo_line_to(cr, -size * 0.6, size * 0.8);
  cairo_close_path(cr);
  cairo_restore(cr);
  cairo_fill(cr);
}

// A check box of side `side` centred at (cx, cy): filled with a white tick when on.
void checkBox(cairo_t* cr, double cx, double cy, double side, bool on) {
  // Both branches use this one path: on fills it without a border, off keeps it for a grey border
  // over the white fill.
  roundedRect(cr, cx - side / 2, cy - side / 2, side, side, side * 0.2);
  if (on) {
    colour(cr, kBrand);
    cairo_fill(cr);
    colour(cr, kWhite);
    cairo_set_line_width(cr, side * 0.13);
    // For a 20 point box centred at (20, 19) the tick runs (14.8, 19.4), (18.6, 23.2), (25.4, 15).
    cairo_move_to(cr, cx - side * 0.26, cy + side * 0.02);
    cairo_line_to(cr, cx - side * 0.07, cy + side * 0.21);
    cairo_line_to(cr, cx + side * 0.27, cy - side * 0.2);
    cairo_stroke(cr);
  } else {
    colour(cr, kWhite);
    cairo_fill_preserve(cr);
    colour(cr, kGrey);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
  }
}

// The tab bar's person at (x, y), `size` points square.
void bust(cairo_t* cr, Rgb c, double x, double y, double size, bool filled) {
  // person() draws from the origin, so the origin is moved. The restore also brings back the
  // caller's colour, so c is not in force after this call.
  cairo_save(cr);
  cairo_translate(cr, x, y);
  person(cr, c, size, filled);
  cairo_restore(cr);
}

// A thumbnail placeholder: a light tile with a glyph in the title colour.
void thumbnail(const std::string& dir, const std::string& name, const Draw& glyph) {
  png(dir, name, 80, [glyph](cairo_t* cr) {
    colour(cr, Rgb{0.93, 0.94, 0.95});
    roundedRect(cr, 1, 1, 78, 78, 6);
    cairo_fill_preserve(cr);
    colour(cr, kLine);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    colour(cr, kTitle);
    cairo_set_line_width(cr, 3);
    glyph(cr);
  });
}

void shareScreens(const std::string& bundle) {
  const std::string buttons = bundle + "/VVSocialSDKResourcesNew.bundle/Buttons";
  const std::string other = bundle + "/VVSocialSDKResourcesNew.bundle/OtherTheme";

  bar(buttons, "VOD_nav_bar_bg_white", Rgb{0.99, 0.99, 0.99}, Rgb{0.955, 0.96, 0.97}, kLine);
  bar(buttons, "VOD_nav_bar_bg", Rgb{0.25, 0.29, 0.36}, Rgb{0.16, 0.19, 0.24}, Rgb{0.1, 0.12, 0.15});
  bar(other, "VOD_nav_bar_bg_black", Rgb{0.17, 0.17, 0.18}, Rgb{0.06, 0.06, 0.07}, Rgb{0, 0, 0});
  buttonFace(other, "VOD_nav_button_normal", Rgb{0.33, 0.33, 0.36}, Rgb{0.2, 0.2, 0.22}, false);
  buttonFace(other, "VOD_nav_back_button_normal", Rgb{0.33, 0.33, 0.36}, Rgb{0.2, 0.2, 0.22}, true);
  buttonFace(other, "VOD_nav_back_button_tap", Rgb{0.16, 0.16, 0.18}, Rgb{0.1, 0.1, 0.11}, true);

  barGlyph(buttons, "VOD_nav_button_back", [](cairo_t* cr) {
    cairo_move_to(cr, 28.5, 7.5);
    cairo_line_to(cr, 21, 15);
    cairo_line_to(cr, 28.5, 22.5);
    cairo_stroke(cr);
  });
  barGlyph(buttons, "VOD_nav_button_close", [](cairo_t* cr) {
    cairo_move_to(cr, 19.5, 9.5);
    cairo_line_to(cr, 30.5, 20.5);
    cairo_move_to(cr, 30.5, 9.5);
    cairo_line_to(cr, 19.5, 20.5);
    cairo_stroke(cr);
  });
  barGlyph(buttons, "VOD_nav_button_send", [](cairo_t* cr) {
    // A paper plane flying right.
    cairo_set_line_width(cr, 1.8);
    cairo_move_to(cr, 14, 14.5);
    cairo_line_to(cr, 37, 6);
    cairo_line_to(cr, 30, 24);
    cairo_line_to(cr, 23.5, 18);
    cairo_close_path(cr);
    cairo_stroke(cr);
    // The fold: from the nose to the inner corner, down to a point below the wing and back up to
    // the lower edge, which passes through about (26.5, 20.8).
    cairo_move_to(cr, 37, 6);
    cairo_line_to(cr, 23.5, 18);
    cairo_line_to(cr, 23.5, 24.5);
    cairo_line_to(cr, 26.5, 20.8);
    cairo_stroke(cr);
  });
  barGlyph(buttons, "VOD_nav_button_refresh", [](cairo_t* cr) {
    // The arc starts at -60 degrees and sweeps 297, which leaves a gap of 63 degrees at the top.
    const double start = -M_PI / 3, end = start + 1.65 * M_PI;
    cairo_arc(cr, 25, 15, 7.5, start, end);
    cairo_stroke(cr);
    // The head sits at the arc's start and points against the sweep, hence minus a quarter turn,
    // so it faces into the gap.
    arrowHead(cr, 25 + 7.5 * std::cos(start), 15 + 7.5 * std::sin(start), start - M_PI / 2, 4);
  });

  bar(buttons, "VOD_comment_bar_background", Rgb{0.97, 0.97, 0.98}, Rgb{0.91, 0.92, 0.93}, kLine);
  png(buttons, "VOD_comment_view_cell_white", 320, 45, [](cairo_t* cr) {
    colour(cr, kWhite);
    cairo_paint(cr);
    hline(cr, 44.5, 320, Rgb{0.88, 0.88, 0.9});
  });
  // The first element names the pair type and the braced ones after it convert to that type, so
  // the first one can't be shortened as well.
  for (const auto& [name, c] : {std::pair{"VOD_vuved_share_at", kTitle}, {"VOD_vuved_share_atSel", kBrand}}) {
    png(buttons, name, 36, [c](cairo_t* cr) { text(cr, "@", 24, 18, 26, c, true); });
  }
  for (const auto& [name, c] :
       {std::pair{"VOD_share_change_account", kTitle}, {"VOD_share_change_account_tap", kBrand}}) {
    png(buttons, name, 36, [c](cairo_t* cr) {
      bust(cr, c, 2, 5, 24, false);
      // Needed again, since bust() restores the colour that was in force before it.
      colour(cr, c);
      cairo_set_line_width(cr, 2);
      // The panel opens below.
      cairo_move_to(cr, 27, 25);
      cairo_line_to(cr, 30.5, 28.5);
      cairo_line_to(cr, 34, 25);
      cairo_stroke(cr);
    });
  }
  png(buttons, "VOD_follow_on", 30, [](cairo_t* cr) { checkBox(cr, 15, 15, 18, true); });
  png(buttons, "VOD_follow_off", 30, [](cairo_t* cr) { checkBox(cr, 15, 15, 18, false); });
  png(buttons, "VOD_add_friend_on", 40, 38, [](cairo_t* cr) { checkBox(cr, 20, 19, 20, true); });
  png(buttons, "VOD_add_friend_off", 40, 38, [](cairo_t* cr) { checkBox(cr, 20, 19, 20, false); });

  thumbnail(buttons, "VOD_url_image", [](cairo_t* cr) {
    roundedRect(cr, 18, 22, 44, 36, 4);
    cairo_stroke(cr);
    cairo_arc(cr, 31, 33, 4, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_move_to(cr, 20, 56);
    cairo_line_to(cr, 36, 41);
    cairo_line_to(cr, 45, 49);
    cairo_line_to(cr, 51, 44);
    cairo_line_to(cr, 60, 53);
    cairo_stroke(cr);
  });
  thumbnail(buttons, "VOD_url_video", [](cairo_t* cr) {
    cairo_arc(cr, 40, 40, 20, 0, 2 * M_PI);
    cairo_stroke(cr);
    // The triangle spans x 35 to 51, but its centre of mass is (35 + 51 + 35) / 3, about 40.3, so
    // it looks centred in the circle.
    cairo_move_to(cr, 35, 30);
    cairo_line_to(cr, 51, 40);
    cairo_line_to(cr, 35, 50);
    cairo_close_path(cr);
    cairo_fill(cr);
  });
  thumbnail(buttons, "VOD_url_music", [](cairo_t* cr) {
    cairo_move_to(cr, 36, 52);
    cairo_line_to(cr, 36, 22);
    cairo_line_to(cr, 54, 18);
    cairo_line_to(cr, 54, 47);
    cairo_stroke(cr);
    cairo_move_to(cr, 36, 29);
    cairo_line_to(cr, 54, 25);
    cairo_stroke(cr);
    // The heads are ellipses 5.85 wide to either side, so the right edges reach 36.85 and 54.85
    // and touch the stems at x = 36 and 54.
    for (auto [x, y] : {std::pair{31.0, 53.0}, {49.0, 48.0}}) {
      cairo_save(cr);
      cairo_translate(cr, x, y);
      cairo_scale(cr, 1.3, 1);
      cairo_arc(cr, 0, 0, 4.5, 0, 2 * M_PI);
      cairo_restore(cr);
      cairo_fill(cr);
    }
  });

  png(buttons, "VOD_User-Avatar-Placeholder", 57, [](cairo_t* cr) {
    colour(cr, Rgb{0.84, 0.86, 0.89});
    cairo_paint(cr);
    bust(cr, kWhite, 6, 9, 45, true);
  });
  png(buttons, "VOD_share_change_to_account", 57, [](cairo_t* cr) {
    // Two arrows chasing round: sign in with another account.
    colour(cr, kWhite, 0.15);
    roundedRect(cr, 1, 1, 55, 55, 7);
    cairo_fill_preserve(cr);
    colour(cr, kWhite);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 3);
    // The two arcs start half a turn apart and sweep 135 degrees each, leaving gaps of 45 degrees
    // for the heads. Here the heads sit at the arcs' ends and point along the sweep, hence plus a
    // quarter turn.
    for (double start : {-M_PI * 0.95, 0.05 * M_PI}) {
      const double end = start + 0.75 * M_PI;
      cairo_new_path(cr);
      cairo_arc(cr, 28.5, 28.5, 14, start, end);
      cairo_stroke(cr);
      arrowHead(cr, 28.5 + 14 * std::cos(end), 28.5 + 14 * std::sin(end), end + M_PI / 2, 5);
    }
  });
}
}  // namespace

int main(int argc, char** argv) {
  // Without an argument the pictures go to the current directory.
  const std::string dir = argc > 1 ? argv[1] : ".";

  // The shapes are painted over one another, so their order matters: the inner white disc is not a
  // hole and has to come last.
  png(dir, "logo", 25, [](cairo_t* cr) {
    colour(cr, kWhite);
    roundedRect(cr, 1, 1, 23, 23, 6);
    cairo_fill(cr);
    colour(cr, kBrand);
    cairo_arc(cr, 12.5, 13.5, 5.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_rectangle(cr, 6, 5, 5, 3);
    cairo_fill(cr);
    colour(cr, kWhite);
    cairo_arc(cr, 12.5, 13.5, 2.5, 0, 2 * M_PI);
    cairo_fill(cr);
  });
  png(dir, "back", 25, [](cairo_t* cr) { chevron(cr, kWhite, 25); });
  png(dir, "back2", 25, [](cairo_t* cr) { chevron(cr, kDark, 25); });
  png(dir, "search", 24, [](cairo_t* cr) { magnifier(cr, kWhite, 24, false); });
  png(dir, "icon_share_n", 22, [](cairo_t* cr) {
    colour(cr, kWhite);
    cairo_set_line_width(cr, 1.8);
    cairo_move_to(cr, 16, 5);
    cairo_line_to(cr, 6, 11);
    cairo_line_to(cr, 16, 17);
    cairo_stroke(cr);
    for (auto [x, y] : {std::pair{16.0, 5.0}, {6.0, 11.0}, {16.0, 17.0}}) {
      cairo_arc(cr, x, y, 3.2, 0, 2 * M_PI);
      cairo_fill(cr);
    }
  });

  // The four glyphs share one signature, which lets a table of plain function pointers hold them.
  // A new tab glyph must take the same (context, colour, size, filled) arguments.
  const std::vector<std::pair<std::string, void (*)(cairo_t*, Rgb, double, bool)>> tabs = {
      {"tab_home", house}, {"tab_search", magnifier}, {"tab_keep", star}, {"tab_my", person}};
  for (const auto& [name, glyph] : tabs) {
    png(dir, name, 25, [g = glyph](cairo_t* cr) { g(cr, kGrey, 25, false); });
    png(dir, name + "_selected", 25, [g = glyph](cairo_t* cr) { g(cr, kBrand, 25, true); });
  }

  // The tile is exactly 50 points, the size the glyphs are drawn for, so they are passed without
  // scaling.
  png(dir, "share_icon1", 50, [](cairo_t* cr) { tile(cr, Rgb{0.16, 0.72, 0.35}, 50, kiteBubble); });
  png(dir, "share_icon2", 50, [](cairo_t* cr) {
    tile(cr, Rgb{0.98, 0.98, 0.98}, 50, [](cairo_t* cr) {
      const Rgb petals[] = {{0.95, 0.3, 0.3}, {1, 0.75, 0.2}, {0.3, 0.75, 0.35}, {0.25, 0.55, 0.95}};
      for (int i = 0; i < 4; ++i) {
        colour(cr, petals[i]);
        // The same layout as moments(), but opaque: a later petal covers part of the one before,
        // and the white dot goes over them all.
        cairo_arc(cr, 25 + 7 * std::cos(i * M_PI / 2), 25 + 7 * std::sin(i * M_PI / 2), 8, 0, 2 * M_PI);
        cairo_fill(cr);
      }
      colour(cr, kWhite);
      cairo_arc(cr, 25, 25, 4, 0, 2 * M_PI);
      cairo_fill(cr);
    });
  });
  png(dir, "share_icon3", 50, [](cairo_t* cr) { tile(cr, Rgb{0.16, 0.55, 0.93}, 50, penguin); });
  png(dir, "share_icon4", 50, [](cairo_t* cr) { tile(cr, Rgb{1, 0.76, 0.12}, 50, palStar); });

  // pages, titles and lines are read by the same index, so a further page needs an entry in all
  // three and a higher loop bound.
  const Rgb pages[] = {{1, 0.35, 0.37}, {1, 0.55, 0.25}, {0.3, 0.65, 0.95}, {0.35, 0.75, 0.5}, {0.6, 0.45, 0.9}};
  const char* titles[] = {"发现好图", "一键搜索", "收藏喜欢", "分享好友", "开始使用"};
  const char* lines[] = {"每天精选图片，随手浏览", "输入关键字，找到想要的图", "喜欢就收藏，随时再看",
                         "分享到Kite、动态和Pal", "现在就开始吧"};
  for (int i = 0; i < 5; ++i) {
    // Capturing by reference is fine here, because jpeg() calls the function before it returns and
    // does not keep it.
    jpeg(dir, "user_guide_" + std::to_string(i + 1) + ".jpg", 640, 1136, [&, i](cairo_t* cr) {
      cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, 1136);
      cairo_pattern_add_color_stop_rgb(g, 0, pages[i].r, pages[i].g, pages[i].b);
      // The lower end is the page colour at 70 percent: (1, 0.35, 0.37) fades to (0.7, 0.245,
      // 0.259).
      cairo_pattern_add_color_stop_rgb(g, 1, pages[i].r * 0.7, pages[i].g * 0.7, pages[i].b * 0.7);
      cairo_set_source(cr, g);
      cairo_paint(cr);
      cairo_pattern_destroy(g);
      colour(cr, kWhite, 0.18);
      cairo_arc(cr, 320, 420, 200, 0, 2 * M_PI);
      cairo_fill(cr);
      // The baseline lies 65 below the disc's centre at y = 420, because digits stand above their
      // baseline.
      text(cr, std::to_string(i + 1), 180, 320, 485, kWhite, true);
      text(cr, titles[i], 72, 320, 780, kWhite, true);
      text(cr, lines[i], 34, 320, 860, kWhite);
    });
  }
  snsIcons(dir);
  shareScreens(dir);
  return 0;
}
