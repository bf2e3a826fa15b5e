/*
 * Hands out the three device colour spaces, each a single shared object made on the first call,
 * and derives component counts from the model. Function-local statics make that first call safe
 * from several threads.
 */
#include "cg/ColorSpace.h"

namespace cg {

// One instance per kind, never destroyed: images on worker threads may still hold them at exit.
ColorSpaceRef ColorSpace::createDeviceRGB() {
  static auto* space = new ColorSpaceRef(std::make_shared<ColorSpace>(ColorSpaceModel::RGB, "DeviceRGB"));
  return *space;
}

ColorSpaceRef ColorSpace::createDeviceGray() {
  static auto* space = new ColorSpaceRef(std::make_shared<ColorSpace>(ColorSpaceModel::Monochrome, "DeviceGray"));
  return *space;
}

ColorSpaceRef ColorSpace::createDeviceCMYK() {
  static auto* space = new ColorSpaceRef(std::make_shared<ColorSpace>(ColorSpaceModel::CMYK, "DeviceCMYK"));
  return *space;
}

std::size_t ColorSpace::numberOfComponents() const {
  switch (model_) {
    case ColorSpaceModel::Monochrome:
      return 1;
    case ColorSpaceModel::RGB:
      return 3;
    case ColorSpaceModel::CMYK:
      return 4;
    case ColorSpaceModel::Lab:
      return 3;
    // A pixel holds one palette index.
    case ColorSpaceModel::Indexed:
      return 1;
    // Unknown, DeviceN and Pattern: the model alone fixes no count.
    default:
      return 0;
  }
}

}  // namespace cg
