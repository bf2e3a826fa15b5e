#pragma once

// Fonts by name and size over fontconfig. A name is a PostScript name ("DejaVuSans-Bold"),
// a family ("DejaVu Sans") or a family with a style suffix ("DejaVu Sans-Bold"). Glyphs a
// font lacks (Chinese in a Latin font) come from fontconfig's fallback fonts when text is
// laid out. The system font is DejaVu Sans. Immutable; usable from any thread.

#include <memory>
#include <string>
#include <vector>

typedef struct _PangoFontDescription PangoFontDescription;

namespace cg {

class Font;
using FontRef = std::shared_ptr<const Font>;

class Font {
public:
  // None when no installed font has that name.
  static FontRef withName(const std::string& name, double size);
  // The named font, or the system font of that size when the name is not installed
  // (names of fonts this platform lacks are common in pages and configuration).
  static FontRef withNameOrSystem(const std::string& name, double size);
  static FontRef systemFont(double size);
  static FontRef boldSystemFont(double size);
  static bool isInstalled(const std::string& name);
  // Installed family names, sorted.
  static std::vector<std::string> familyNames();

  FontRef withSize(double size) const;

  // The name asked for (or the system font's PostScript name).
  const std::string& fontName() const { return fontName_; }
  const std::string& familyName() const { return familyName_; }
  double pointSize() const { return size_; }
  bool isBold() const { return bold_; }
  // Metrics in points: ascender above the baseline (positive), descender below it
  // (negative), and the distance between baselines of consecutive lines.
  double ascender() const { return ascender_; }
  double descender() const { return descender_; }
  double lineHeight() const { return lineHeight_; }
  double leading() const { return lineHeight_ - (ascender_ - descender_); }

  // The Pango description (owned by the font).
  const PangoFontDescription* description() const { return description_; }

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

private:
  Font(std::string fontName, std::string family, int weight, int slant, double size);
  static FontRef make(std::string fontName, std::string family, int weight, int slant, double size);

  std::string fontName_;
  std::string familyName_;
  int weight_;
  int slant_;
  double size_;
  bool bold_;
  double ascender_ = 0, descender_ = 0, lineHeight_ = 0;
  PangoFontDescription* description_ = nullptr;
};

}  // namespace cg
