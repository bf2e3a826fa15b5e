#pragma once

// The device's facts, as profile.json holds them. The file keeps only what differs
// from the defaults (a 375x667-point, scale-2 phone on system version 9.3), so tests
// override single facts and everything else keeps its default.
//
// Facts (JSON key: default):
//   "model": "iPhone"                 "localizedModel": "iPhone"
//   "name": "iPhone"                  "machine": "iPhone8,1"
//   "systemName": "iPhone OS"         "systemVersion": "9.3"
//   "userInterfaceIdiom": "phone"     "simulator": false
//   "multitaskingSupported": true
//   "screenWidth": 375, "screenHeight": 667 (points), "screenScale": 2.0
//   "languages": ["en"]               "locale": "en_US"
//   "timeZone": "UTC"
//   "interfaces": {"lo0": "lo", "en0": ""}   platform interface name -> Linux interface;
//                                            "" picks the first running non-loopback one
//   "identifierForVendor": generated once (upper-case UUID text) and kept in the file

#include <map>
#include <string>
#include <vector>

#include "ns/Value.h"

namespace device {

struct Profile {
  std::string model;
  std::string localizedModel;
  std::string name;
  std::string machine;
  std::string systemName;
  std::string systemVersion;
  std::string userInterfaceIdiom;
  bool simulator = false;
  bool multitaskingSupported = true;
  double screenWidth = 0;
  double screenHeight = 0;
  double screenScale = 0;
  std::vector<std::string> languages;
  std::string locale;
  std::string timeZone;
  std::map<std::string, std::string> interfaces;
  std::string identifierForVendor;  // empty until generated

  // Every fact, the defaults with the file's overrides applied.
  ns::Value facts;

  // A fact by its JSON key (null when unknown).
  const ns::Value& fact(const std::string& key) const { return facts[key]; }

  // The defaults alone.
  static ns::Value defaultFacts();
  // Defaults overridden by the given facts. Facts of the wrong type keep their defaults.
  static Profile fromFacts(const ns::Value& overrides);
};

}  // namespace device
