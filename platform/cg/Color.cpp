/*
 * Reads and rewrites a colour's components by model: grey keeps alpha in slot 1, RGB in slot 3.
 */
#include "cg/Color.h"

#include "ns/Format.h"

namespace cg {

Color Color::withAlpha(double alpha) const {
  Color c = *this;
  // Only the alpha slot changes, so a grey colour's unused slots keep their values and equality
  // still holds.
  c.components_[numberOfComponents() - 1] = alpha;
  return c;
}

Color::RGBA Color::rgba() const {
  if (model_ == Model::Gray) return {components_[0], components_[0], components_[0], components_[1]};
  return {components_[0], components_[1], components_[2], components_[3]};
}

std::string Color::description() const {
  if (model_ == Model::Gray) return ns::format("UIDeviceWhiteColorSpace %g %g", components_[0], components_[1]);
  return ns::format("UIDeviceRGBColorSpace %g %g %g %g", components_[0], components_[1], components_[2],
                    components_[3]);
}

}  // namespace cg
