#pragma once

// An application's registration with Pal, kept on the shared registration pasteboard beside
// those of every other application that uses the SDK on the device (PalApiDatastore).
// Archived under the class name "PalPluginMetadata" with the keys "ApiVersion", "scheme",
// "displayName", "bundleIdentifier", "version" and "iconFiles" (icon file name -> bytes);
// an archive with an "ApiVersion" below 1 reads back with that version alone.
// Plain record: use from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"

class PalPluginMetadata : public ns::Object, public ns::Coding {
public:
  std::int32_t ApiVersion() const { return apiVersion_; }
  void setApiVersion(std::int32_t version) { apiVersion_ = version; }
  // The application's Pal callback scheme.
  const std::optional<std::string>& scheme() const { return scheme_; }
  void setScheme(std::optional<std::string> scheme) { scheme_ = std::move(scheme); }
  const std::optional<std::string>& displayName() const { return displayName_; }
  void setDisplayName(std::optional<std::string> name) { displayName_ = std::move(name); }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  void setBundleIdentifier(std::optional<std::string> identifier) { bundleIdentifier_ = std::move(identifier); }
  const std::optional<std::string>& version() const { return version_; }
  void setVersion(std::optional<std::string> version) { version_ = std::move(version); }
  // Icon file name -> the file's bytes.
  const std::optional<ns::Dictionary>& iconFiles() const { return iconFiles_; }
  void setIconFiles(std::optional<ns::Dictionary> icons) { iconFiles_ = std::move(icons); }

  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<PalPluginMetadata> initWithCoder(ns::KeyedUnarchiver& coder);

  // "ApiVersion: 1\nscheme: ...\n" ... "iconFiles:\n{\n" and, per icon, its name and size.
  std::string description() const override;
  std::string className() const override { return "PalPluginMetadata"; }

  // The classes an archive of a record may hold (registered on first use).
  static const std::vector<std::string>& archivedClassNames();

private:
  std::int32_t apiVersion_ = 1;
  std::optional<std::string> scheme_;
  std::optional<std::string> displayName_;
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::string> version_;
  std::optional<ns::Dictionary> iconFiles_;
};
