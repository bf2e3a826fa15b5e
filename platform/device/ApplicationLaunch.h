#pragma once

// Starting another application of the device, as the platform does when a URL is opened on
// an installed application that does not run: the program its apps.json entry names
// ("launch"), on the same device.
//
// The entry is written by that application; every application of the device runs as the
// same user, so it can name nothing that application could not run by itself. The program
// runs without a shell, with the device's root as $DEVICE_ROOT and the entry's bundle as
// $APP_BUNDLE, its input from /dev/null and its output where this process's goes, and none
// of this process's other descriptors.
//
// Thread-safety: every function may be called from any thread, but see launchApplication.

#include <string>

#include "device/InstalledApplication.h"
#include "ns/Error.h"

namespace device {

class Device;

// Whether the entry names a program that can be started: an absolute path to an executable
// regular file.
bool isLaunchable(const InstalledApplication& application);

// Starts the application's program. False with an error when the entry names none, or the
// program cannot be run. The program is ended (SIGTERM) when the thread that started it
// ends, so that nothing outlives the application that started it: call it from the main
// thread.
[[nodiscard]] bool launchApplication(const Device& device, const InstalledApplication& application,
                                     ns::Error* error = nullptr);

// True from launchApplication's return until that process has ended (it may not have taken
// its ApplicationLock yet).
bool isStartedByThisProcess(const Device& device, const std::string& bundleIdentifier);

}  // namespace device
