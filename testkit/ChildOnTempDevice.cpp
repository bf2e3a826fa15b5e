/*
 * Takes the device root and bundle path from the environment, makes that bundle the main one,
 * opens the device and becomes the application with the bundle's identifier.
 */
#include "testkit/ChildOnTempDevice.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "device/Device.h"
#include "ns/Bundle.h"

namespace testkit {

bool joinParentsTempDevice() {
  const char* root = std::getenv("DEVICE_ROOT");
  const char* bundle = std::getenv("APP_BUNDLE");
  if (root == nullptr || bundle == nullptr) return false;
  // Must come before mainBundle() is asked for the identifier.
  ns::Bundle::setMainBundlePath(bundle);
  const std::optional<std::string> identifier = ns::Bundle::mainBundle()->bundleIdentifier();
  auto device = device::Device::open(root);
  return identifier && device && device::becomeApplication(device, *identifier);
}

}  // namespace testkit
