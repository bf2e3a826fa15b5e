/*
 * Builds a Profile from the built-in facts and a set of overrides. fromFacts lays the overrides
 * over defaultFacts, then copies the merged facts into typed fields, so readers of the fields need
 * no type checks of their own. Screen sizes pass through screenFact as well, which checks their
 * range.
 */
#include "device/Profile.h"

#include <cmath>

namespace device {

namespace {

// The screen's facts size every window and bitmap the application makes; other applications
// write the profile too, so a value no screen has keeps the default.
double screenFact(const ns::Value& facts, const char* key, double lowest, double highest) {
  const double value = facts[key].doubleValue();
  // The finite test turns away NaN and infinities before the range counts. With bounds 1 and 8192,
  // a width of 9000 gives the default 375.
  return std::isfinite(value) && value >= lowest && value <= highest ? value
                                                                     : Profile::defaultFacts()[key].doubleValue();
}

}  // namespace

// The type of each value here also decides which overrides fromFacts accepts, so changing a
// default's type changes what profile.json may hold.
ns::Value Profile::defaultFacts() {
  ns::Dictionary interfaces{{"lo0", ns::Value("lo")}, {"en0", ns::Value("")}};
  return ns::Value(ns::Dictionary{
      {"model", ns::Value("iPhone")},
      {"localizedModel", ns::Value("iPhone")},
      {"name", ns::Value("iPhone")},
      {"machine", ns::Value("iPhone8,1")},
      {"systemName", ns::Value("iPhone OS")},
      {"systemVersion", ns::Value("9.3")},
      {"userInterfaceIdiom", ns::Value("phone")},
      {"simulator", ns::Value(false)},
      {"multitaskingSupported", ns::Value(true)},
      {"screenWidth", ns::Value(375)},
      {"screenHeight", ns::Value(667)},
      {"screenScale", ns::Value(2.0)},
      {"languages", ns::Value::array({ns::Value("en")})},
      {"locale", ns::Value("en_US")},
      {"timeZone", ns::Value("UTC")},
      {"interfaces", ns::Value(std::move(interfaces))},
  });
}

Profile Profile::fromFacts(const ns::Value& overrides) {
  ns::Value facts = defaultFacts();
  if (const ns::Dictionary* given = overrides.getDictionary()) {
    for (const auto& [key, value] : *given) {
      // A key without a default reads as null and takes a value of whatever type;
      // identifierForVendor comes in this way. Numbers may replace each other whatever their
      // number type, but a boolean and a number do not mix, so "simulator": 1 does not count as
      // true.
      const ns::Value& current = facts[key];
      // A fact of another kind than its default would break readers; keep the default.
      bool compatible = current.isNull() ||
                        (current.isNumber() && value.isNumber() && !current.isBool() && !value.isBool()) ||
                        current.type() == value.type();
      // The value is replaced whole, not merged: "interfaces" given as {"en0": "eth0"} leaves the
      // device without lo0.
      if (compatible) facts.set(key, value);
    }
  }
  Profile p;
  p.model = facts["model"].stringValue();
  p.localizedModel = facts["localizedModel"].stringValue();
  p.name = facts["name"].stringValue();
  p.machine = facts["machine"].stringValue();
  p.systemName = facts["systemName"].stringValue();
  p.systemVersion = facts["systemVersion"].stringValue();
  p.userInterfaceIdiom = facts["userInterfaceIdiom"].stringValue();
  p.simulator = facts["simulator"].boolValue();
  p.multitaskingSupported = facts["multitaskingSupported"].boolValue();
  p.screenWidth = screenFact(facts, "screenWidth", 1, 8192);
  p.screenHeight = screenFact(facts, "screenHeight", 1, 8192);
  p.screenScale = screenFact(facts, "screenScale", 0, 8);
  if (const ns::Array* langs = facts["languages"].getArray()) {
    for (const auto& l : *langs) {
      // Only the list's own type was checked above, so elements that are not texts are dropped
      // here one by one.
      if (l.isString()) p.languages.push_back(*l.getString());
    }
  }
  p.locale = facts["locale"].stringValue();
  p.timeZone = facts["timeZone"].stringValue();
  if (const ns::Dictionary* ifs = facts["interfaces"].getDictionary()) {
    for (const auto& [k, v] : *ifs) {
      if (v.isString()) p.interfaces[k] = *v.getString();
    }
  }
  p.identifierForVendor = facts["identifierForVendor"].stringValue();
  // Moves the facts out, so it must stay after the last read of them.
  p.facts = std::move(facts);
  return p;
}

}  // namespace device
