// The application process: installs its bundle on the device (the device under $DEVICE_ROOT,
// var/device by default), runs as that application and hands control to the application
// driver, which launches the delegate, runs the main run loop and ends in an orderly
// termination on SIGTERM or SIGINT.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/InstalledApplication.h"
#include "ns/Bundle.h"
#include "ns/Error.h"
#include "shell/AppDelegate.h"
#include "ui/ApplicationDriver.h"

namespace {

std::vector<std::string> urlSchemes(const ns::Bundle& bundle) {
  std::vector<std::string> schemes;
  const ns::Value& types = bundle.infoDictionary()["CFBundleURLTypes"];
  for (std::size_t i = 0; i < types.size(); ++i) {
    const ns::Value& list = types[i]["CFBundleURLSchemes"];
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (list[j].isString()) schemes.push_back(list[j].stringValue());
    }
  }
  return schemes;
}

int fail(const std::string& what, const ns::Error& error) {
  std::fprintf(stderr, "app: %s: %s\n", what.c_str(), error.description().c_str());
  return 1;
}

}  // namespace

int main() {
  // The publishing daemon's compatibility library otherwise prints a banner at first use.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  // Body pieces of up to 256 KiB come from the heap instead of fresh mappings that every
  // piece would fault in again. Each worker thread would otherwise get an arena of its own,
  // each keeping up to the trim threshold of what a burst freed: a few shared arenas with a
  // modest threshold hand memory back (the local server also trims once a burst is over).
  ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_ARENA_MAX, 4);
  const std::shared_ptr<ns::Bundle> bundle = ns::Bundle::mainBundle();
  if (!bundle || !bundle->bundleIdentifier()) {
    std::fprintf(stderr, "app: no application bundle with a bundle identifier (set APP_BUNDLE)\n");
    return 1;
  }
  const std::string bundleIdentifier = *bundle->bundleIdentifier();

  ns::Error error;
  const std::shared_ptr<device::Device> device = device::Device::open(device::Device::defaultRootPath(), &error);
  if (!device) return fail("cannot open the device", error);
  device::Device::setCurrent(device);

  const device::InstalledApplication application{bundleIdentifier,
                                                 bundle->objectForInfoDictionaryKey("CFBundleName").stringValue(),
                                                 urlSchemes(*bundle), bundle->bundlePath()};
  if (!device->installApplication(application, &error)) return fail("cannot install the application", error);
  if (!device::becomeApplication(device, bundleIdentifier, &error)) return fail("cannot run as the application", error);

  const auto delegate = std::make_shared<AppDelegate>();
  const auto driver = ui::ApplicationDriver::create(delegate, bundleIdentifier, device);
  // A configuration the application cannot run with ends it at once, with a failure status.
  int status = 0;
  delegate->setLaunchFailureHandler(
      [&status, weak = std::weak_ptr<ui::ApplicationDriver>(driver)](const std::string& message) {
        std::fprintf(stderr, "app: %s\n", message.c_str());
        status = 1;
        if (auto d = weak.lock()) d->terminate();
      });
  const int result = driver->run();
  return status != 0 ? status : result;
}
