/*
 * Builds a throwaway device and application under one temporary root, then points the process-wide
 * settings at them. The constructor runs in dependency order: root, device, bundle folder,
 * Info.plist, environment, then installing the application and becoming it. Setup and later
 * changes report failure through check(), which throws, while the destructor resets the shared
 * settings before it removes the root. info_ is the master copy of Info.plist: changes go there
 * first, and writeInfo() writes the whole file out again.
 */
#include "testkit/TempDevice.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "device/Device.h"
#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "ns/PropertyList.h"
#include "ns/UserDefaults.h"

namespace testkit {

namespace {

// Callers pass the same error object that the checked call fills in. It is taken by reference, so
// its text is there by the time this body runs.
void check(bool ok, const std::string& what, const ns::Error& error = ns::Error()) {
  if (!ok) {
    throw ns::Exception(ns::InternalInconsistencyException,
                        "TempDevice: " + what + (error ? ": " + error.localizedDescription() : std::string()));
  }
}

}  // namespace

TempDevice::TempDevice() : TempDevice(Options()) {}

TempDevice::TempDevice(Options options) : options_(std::move(options)) {
  // Under $TMPDIR, which a test run gives a folder of its own (scripts/isolated.sh): the
  // device of a process that never gets to remove it (a death test's child) goes with that.
  std::error_code noTemporary;
  std::string pattern = (std::filesystem::temp_directory_path(noTemporary) / "device-XXXXXX").string();
  // On failure the path above is empty, which would leave a template relative to the working
  // directory.
  if (noTemporary) pattern = "/tmp/device-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so pattern holds the real path afterwards.
  check(::mkdtemp(pattern.data()) != nullptr, "cannot make a temporary directory");
  root_ = pattern;
  ns::Error error;
  device_ = device::Device::open(root_ + "/device", &error);
  check(device_ != nullptr, "cannot open the device", error);
  bundle_ = root_ + "/bundles/" + options_.name + ".app";
  check(ns::FileManager::defaultManager().createDirectoryAtPath(bundle_, true, &error), "cannot make the bundle",
        error);

  ns::Array schemes;
  for (const auto& s : options_.urlSchemes) schemes.emplace_back(s);
  info_ = ns::Value::dictionary(
      {{"CFBundleIdentifier", options_.bundleIdentifier},
       {"CFBundleName", options_.name},
       {"CFBundleDisplayName", options_.name},
       {"CFBundleExecutable", options_.name},
       {"CFBundleShortVersionString", "1.0"},
       {"CFBundleVersion", "1"},
       {"CFBundleURLTypes",
        ns::Value::array({ns::Value::dictionary({{"CFBundleURLName", options_.bundleIdentifier},
                                                 {"CFBundleURLSchemes", ns::Value(std::move(schemes))}})})}});
  // Set after the defaults, so an entry with the same key replaces the whole value: a given
  // CFBundleURLTypes drops the schemes built above, while urlSchemes still goes to
  // installApplication below.
  if (const ns::Dictionary* extra = options_.info.getDictionary()) {
    for (const auto& [k, v] : *extra) info_.set(k, v);
  }
  writeInfo();

  const char* oldRoot = ::getenv("DEVICE_ROOT");
  const char* oldBundle = ::getenv("APP_BUNDLE");
  // The flags tell an unset variable from an empty one, so the destructor knows whether to restore
  // or unset it.
  hadDeviceRoot_ = oldRoot != nullptr;
  hadAppBundle_ = oldBundle != nullptr;
  // Copied now because setenv may invalidate the pointers getenv returned.
  if (oldRoot) savedDeviceRoot_ = oldRoot;
  if (oldBundle) savedAppBundle_ = oldBundle;
  ::setenv("DEVICE_ROOT", device_->rootPath().c_str(), 1);
  ::setenv("APP_BUNDLE", bundle_.c_str(), 1);

  device::InstalledApplication app{options_.bundleIdentifier, options_.name, options_.urlSchemes, bundle_, {}};
  check(device_->installApplication(app, &error), "cannot install the application", error);
  check(device::becomeApplication(device_, options_.bundleIdentifier, &error), "cannot become the application", error);
}

TempDevice::~TempDevice() {
  // These settings go back to fixed values; only the two environment variables are restored from
  // saved copies.
  ns::UserDefaults::resetStandardUserDefaults();
  ns::UserDefaults::setGlobalDefaults({});
  ns::setHomeDirectory("");
  ns::Bundle::setMainBundlePath("");
  ns::Bundle::setPreferredLanguages({"en"});
  device::Device::setCurrent(nullptr);
  if (hadDeviceRoot_) {
    ::setenv("DEVICE_ROOT", savedDeviceRoot_.c_str(), 1);
  } else {
    ::unsetenv("DEVICE_ROOT");
  }
  if (hadAppBundle_) {
    ::setenv("APP_BUNDLE", savedAppBundle_.c_str(), 1);
  } else {
    ::unsetenv("APP_BUNDLE");
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string TempDevice::containerPath() const { return device_->containerPath(options_.bundleIdentifier); }

std::string TempDevice::documentsPath() const { return containerPath() + "/Documents"; }

// relativePath may name folders: for "mobile/index.html" the folder "mobile" is made in the bundle
// first.
void TempDevice::addResource(const std::string& relativePath, const ns::Data& contents) {
  std::string path = ns::path::appendingPathComponent(bundle_, relativePath);
  ns::Error error;
  check(
      ns::FileManager::defaultManager().createDirectoryAtPath(ns::path::deletingLastPathComponent(path), true, &error),
      "cannot make the folder of " + relativePath, error);
  check(ns::writeFileAtomically(path, contents, &error), "cannot write " + relativePath, error);
}

void TempDevice::addResource(const std::string& relativePath, const std::string& contents) {
  addResource(relativePath, ns::Data::fromString(contents));
}

void TempDevice::setInfo(const std::string& key, const ns::Value& value) {
  if (value.isNull()) {
    info_.remove(key);
  } else {
    info_.set(key, value);
  }
  writeInfo();
}

void TempDevice::setProfileFact(const std::string& key, const ns::Value& value) {
  ns::Error error;
  check(device_->setProfileFact(key, value, &error), "cannot set the fact " + key, error);
}

void TempDevice::writeInfo() {
  ns::Error error;
  auto bytes = ns::PropertyList::write(info_, ns::PropertyList::XMLFormat_v1_0, 0, &error);
  check(bytes.has_value(), "cannot encode Info.plist", error);
  check(ns::writeFileAtomically(bundle_ + "/Info.plist", *bytes, &error), "cannot write Info.plist", error);
  // Set again after each write, though the path is the same, so that the main bundle picks up the
  // new entries.
  ns::Bundle::setMainBundlePath(bundle_);
}

}  // namespace testkit
