#pragma once

// Colour spaces of bitmaps. Device RGB is what images are made in; gray and CMYK come in
// from decoded files (gray PNGs and JPEGs, CMYK JPEGs and TIFFs). Immutable and shared:
// the create functions hand out one instance per kind.

#include <cstddef>
#include <memory>
#include <string>

namespace cg {

enum class ColorSpaceModel : int {
  Unknown = -1,
  Monochrome = 0,
  RGB = 1,
  CMYK = 2,
  Lab = 3,
  DeviceN = 4,
  Indexed = 5,
  Pattern = 6,
};

class ColorSpace;
using ColorSpaceRef = std::shared_ptr<const ColorSpace>;

class ColorSpace {
public:
  static ColorSpaceRef createDeviceRGB();
  static ColorSpaceRef createDeviceGray();
  static ColorSpaceRef createDeviceCMYK();

  ColorSpaceModel model() const { return model_; }
  std::size_t numberOfComponents() const;
  const std::string& name() const { return name_; }

  ColorSpace(ColorSpaceModel model, std::string name) : model_(model), name_(std::move(name)) {}

private:
  ColorSpaceModel model_;
  std::string name_;
};

}  // namespace cg
