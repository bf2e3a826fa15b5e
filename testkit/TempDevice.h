#pragma once

// A fresh simulated device in a temporary directory, with an application bundle installed
// on it, and this process running as that application: ns::homeDirectory() is its
// container, ns::Bundle::mainBundle() its bundle, the keychain, pasteboards and user
// defaults those of the temporary device. $DEVICE_ROOT and $APP_BUNDLE point there too,
// for child processes. Everything is put back and removed when the object goes away.
//
// Use one TempDevice at a time (it changes process-wide settings), from the test's main
// thread.

#include <memory>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Value.h"

namespace device {
class Device;
}

namespace testkit {

class TempDevice {
public:
  struct Options {
    std::string bundleIdentifier = "com.example.app";
    std::string name = "App";
    std::vector<std::string> urlSchemes = {"exampleapp"};
    // Further Info.plist entries (a dictionary); they win over the defaults.
    ns::Value info;
  };

  TempDevice();
  explicit TempDevice(Options options);
  ~TempDevice();
  TempDevice(const TempDevice&) = delete;
  TempDevice& operator=(const TempDevice&) = delete;

  const std::shared_ptr<device::Device>& device() const { return device_; }
  const std::string& rootPath() const { return root_; }
  const std::string& bundlePath() const { return bundle_; }
  const std::string& bundleIdentifier() const { return options_.bundleIdentifier; }
  std::string containerPath() const;
  std::string documentsPath() const;

  // Writes a resource into the bundle ("Config.xml", "mobile/index.html").
  void addResource(const std::string& relativePath, const ns::Data& contents);
  void addResource(const std::string& relativePath, const std::string& contents);
  // Changes one Info.plist entry (null removes it); the main bundle is read afresh.
  void setInfo(const std::string& key, const ns::Value& value);
  // Overrides one device fact (see device::Profile).
  void setProfileFact(const std::string& key, const ns::Value& value);

private:
  void writeInfo();

  Options options_;
  std::string root_;
  std::string bundle_;
  std::shared_ptr<device::Device> device_;
  ns::Value info_;
  std::string savedDeviceRoot_;
  std::string savedAppBundle_;
  bool hadDeviceRoot_ = false;
  bool hadAppBundle_ = false;
};

}  // namespace testkit
