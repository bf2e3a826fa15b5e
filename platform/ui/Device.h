#pragma once

// The device as the application sees it: model, names, system version, idiom, and the
// vendor identifier. Facts come from the device's profile (device::Profile) each time
// they are asked, so a test that overrides a fact sees it at once. Thread-safe.

#include <memory>
#include <optional>
#include <string>

#include "ns/Object.h"
#include "ns/UUID.h"

namespace ui {

enum class UserInterfaceIdiom { Unspecified = -1, Phone = 0, Pad = 1 };

class Device : public ns::Object {
public:
  static std::shared_ptr<Device> currentDevice();

  std::string name() const;
  std::string model() const;
  std::string localizedModel() const;
  std::string systemName() const;
  std::string systemVersion() const;
  // The hardware model identifier (the profile's "machine").
  std::string machine() const;
  UserInterfaceIdiom userInterfaceIdiom() const;
  bool isMultitaskingSupported() const;
  // The same for every application of the device; made once and kept by the device.
  std::optional<ns::UUID> identifierForVendor() const;

  std::string className() const override { return "UIDevice"; }
};

}  // namespace ui
