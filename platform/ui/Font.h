#pragma once

// A font: a face by name at a size in points, over the drawing layer's fonts (fontconfig
// and Pango). fontWithName answers null for a name that is not installed, as the
// platform does, so callers keep their own default then. Immutable and shared; any thread.

#include <memory>
#include <string>
#include <vector>

#include "cg/Font.h"
#include "ns/Object.h"

namespace ui {

class Font;
using FontPtr = std::shared_ptr<const Font>;

class Font : public ns::Object {
public:
  static FontPtr fontWithName(const std::string& name, double size);
  static FontPtr systemFontOfSize(double size);
  static FontPtr boldSystemFontOfSize(double size);
  static std::vector<std::string> familyNames();
  // The platform's sizes for labels, buttons and small text.
  static double labelFontSize() { return 17; }
  static double buttonFontSize() { return 18; }
  static double systemFontSize() { return 14; }
  static double smallSystemFontSize() { return 12; }

  FontPtr fontWithSize(double size) const;

  const std::string& fontName() const { return font_->fontName(); }
  const std::string& familyName() const { return font_->familyName(); }
  double pointSize() const { return font_->pointSize(); }
  double ascender() const { return font_->ascender(); }
  double descender() const { return font_->descender(); }
  double lineHeight() const { return font_->lineHeight(); }
  double leading() const { return font_->leading(); }
  const cg::FontRef& cgFont() const { return font_; }

  std::string className() const override { return "UIFont"; }
  std::string description() const override;
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;

  explicit Font(cg::FontRef font) : font_(std::move(font)) {}

private:
  cg::FontRef font_;
};

}  // namespace ui
