/*
 * Wraps the drawing layer's fonts as shared objects: each factory passes its result through
 * wrap(), and equality, hash and description read the wrapped font.
 */
#include "ui/Font.h"

#include <functional>

#include "ns/Format.h"

namespace ui {

namespace {
// A null font stays null, which is how a name that is not found reaches the caller.
FontPtr wrap(cg::FontRef f) { return f ? std::make_shared<const Font>(std::move(f)) : nullptr; }
}  // namespace

FontPtr Font::fontWithName(const std::string& name, double size) { return wrap(cg::Font::withName(name, size)); }
FontPtr Font::systemFontOfSize(double size) { return wrap(cg::Font::systemFont(size)); }
FontPtr Font::boldSystemFontOfSize(double size) { return wrap(cg::Font::boldSystemFont(size)); }
std::vector<std::string> Font::familyNames() { return cg::Font::familyNames(); }
FontPtr Font::fontWithSize(double size) const { return wrap(font_->withSize(size)); }

std::string Font::description() const {
  return ns::format("<UIFont> font-family: \"%s\"; font-size: %.2fpt", familyName().c_str(), pointSize());
}

bool Font::isEqual(const ns::Object& other) const {
  const auto* o = dynamic_cast<const Font*>(&other);
  return o && o->fontName() == fontName() && o->pointSize() == pointSize() && o->font_->isBold() == font_->isBold();
}

// Weight is left out, which is allowed: equal fonts still hash alike, and fonts that differ only
// in isBold() merely collide.
std::size_t Font::hash() const { return std::hash<std::string>()(fontName()) ^ std::hash<double>()(pointSize()); }

}  // namespace ui
