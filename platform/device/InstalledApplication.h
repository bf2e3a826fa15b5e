#pragma once

// The device's list of installed applications (apps.json), which every application of
// the device reads to answer canOpenURL and to route openURL. Other processes write it,
// so reading it is reading untrusted input: a malformed file is an error, a malformed
// entry is skipped.
//
// apps.json:
//   {"applications": [{"bundleIdentifier": "com.example.peer",
//                      "name": "Peer",
//                      "urlSchemes": ["peer", "peer123"],
//                      "bundlePath": "/path/to/Peer.app",
//                      "launch": ["/path/to/peer", "--log", "/path/to/peer.log"]}]}
// "name", "bundlePath" and "launch" may be absent. "launch" is how to start the application
// when a URL is opened on it while it does not run: its program (an absolute path) and the
// program's arguments.

#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Error.h"

namespace device {

struct InstalledApplication {
  std::string bundleIdentifier;
  std::string name;
  std::vector<std::string> urlSchemes;
  std::string bundlePath;
  // The program and its arguments; empty when the entry names none.
  std::vector<std::string> launchArguments;

  // URL schemes compare without regard to case.
  bool handlesScheme(const std::string& scheme) const;
  friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
};

// Parses apps.json. nullopt with an error (NSCocoaErrorDomain 259, corrupt file) when the
// text is not JSON or its top level is not {"applications": [...]}. Entries without a
// non-empty text "bundleIdentifier" are skipped, as are schemes that are not texts or
// not valid scheme names; skipped > 0 reports how many entries were dropped. A "launch" that
// is not a list of texts starting with an absolute path is dropped (the entry stays).
[[nodiscard]] std::optional<std::vector<InstalledApplication>> parseInstalledApplications(const ns::Data& json,
                                                                                          ns::Error* error = nullptr,
                                                                                          size_t* skipped = nullptr);
ns::Data serializeInstalledApplications(const std::vector<InstalledApplication>& applications);

// A URL scheme as RFC 3986 allows: a letter, then letters, digits, "+", "-", ".".
bool isValidURLScheme(const std::string& scheme);

}  // namespace device
