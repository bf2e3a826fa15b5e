/*
 * Answers questions about the device by asking the device layer afresh on each call; the object
 * keeps no facts of its own, so one shared instance can serve all callers without going stale.
 */
#include "ui/Device.h"

#include "device/Device.h"
#include "dispatch/NoDestructor.h"

namespace ui {

namespace {

device::Profile profile() { return device::Device::current()->profile(); }

}  // namespace

std::shared_ptr<Device> Device::currentDevice() {
  // Made on the first call and never destroyed, so it outlives other statics.
  static dispatch::NoDestructor<std::shared_ptr<Device>> device(std::make_shared<Device>());
  return *device;
}

std::string Device::name() const { return profile().name; }
std::string Device::model() const { return profile().model; }
std::string Device::localizedModel() const { return profile().localizedModel; }
std::string Device::systemName() const { return profile().systemName; }
std::string Device::systemVersion() const { return profile().systemVersion; }
std::string Device::machine() const { return profile().machine; }

UserInterfaceIdiom Device::userInterfaceIdiom() const {
  // The comparison is exact, so an empty or differently cased value such as "Pad" ends as
  // Unspecified.
  std::string idiom = profile().userInterfaceIdiom;
  if (idiom == "phone") return UserInterfaceIdiom::Phone;
  if (idiom == "pad") return UserInterfaceIdiom::Pad;
  return UserInterfaceIdiom::Unspecified;
}

bool Device::isMultitaskingSupported() const { return profile().multitaskingSupported; }

std::optional<ns::UUID> Device::identifierForVendor() const {
  return ns::UUID::fromString(device::Device::current()->identifierForVendor());
}

}  // namespace ui
