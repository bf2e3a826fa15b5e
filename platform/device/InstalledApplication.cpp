/*
 * Turns apps.json into InstalledApplication records and back, and tells whether a record claims a
 * URL scheme. Parsing fails when the document as a whole has the wrong shape; a bad entry, scheme
 * or launch command is dropped by itself, so one careless writer cannot hide the other
 * applications. Parsing filters schemes and launch commands, while writing checks nothing, so a
 * record written with a bad scheme comes back without it.
 */
#include "device/InstalledApplication.h"

#include <algorithm>
#include <cctype>

#include "ns/JSON.h"

namespace device {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads b as far as a reaches. The casts are
  // needed because std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

ns::Error corrupt(const std::string& why) {
  return ns::Error(ns::CocoaErrorDomain, ns::FileReadCorruptFileError,
                   ns::Value(ns::Dictionary{{ns::LocalizedDescriptionKey, ns::Value("apps.json is damaged: " + why)}}));
}

std::vector<std::string> launchArguments(const ns::Value& value) {
  const ns::Array* list = value.getArray();
  if (!list || list->empty()) return {};
  std::vector<std::string> arguments;
  for (const ns::Value& argument : *list) {
    const std::string* text = argument.getString();
    // One bad argument drops the whole command, since starting the program with an argument
    // missing could change what it does. A NUL is refused because a program's argument ends at the
    // first one.
    if (!text || text->find('\0') != std::string::npos) return {};
    arguments.push_back(*text);
  }
  if (arguments[0].empty() || arguments[0][0] != '/') return {};
  return arguments;
}

}  // namespace

bool InstalledApplication::handlesScheme(const std::string& scheme) const {
  return std::any_of(urlSchemes.begin(), urlSchemes.end(),
                     [&](const std::string& s) { return equalsIgnoringCase(s, scheme); });
}

bool isValidURLScheme(const std::string& scheme) {
  // The empty check must come before scheme[0] is looked at. "peer123" and "a+b" pass; "1peer" and
  // "my_app" do not.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::vector<InstalledApplication>> parseInstalledApplications(const ns::Data& json, ns::Error* error,
                                                                            size_t* skipped) {
  // Reset before anything can fail, so the caller reads 0 after an error too.
  if (skipped) *skipped = 0;
  ns::Error jsonError;
  auto root = ns::JSON::read(json, 0, &jsonError);
  if (!root) {
    ns::setError(error, corrupt(jsonError.localizedDescription()));
    return std::nullopt;
  }
  const ns::Array* list = (*root)["applications"].getArray();
  if (!root->isDictionary() || !list) {
    ns::setError(error, corrupt("no \"applications\" list"));
    return std::nullopt;
  }
  std::vector<InstalledApplication> apps;
  for (const ns::Value& entry : *list) {
    const std::string* id = entry["bundleIdentifier"].getString();
    if (!entry.isDictionary() || !id || id->empty()) {
      // Counts whole entries. A dropped scheme or launch command leaves the entry in place and is
      // not counted.
      if (skipped) ++*skipped;
      continue;
    }
    InstalledApplication app;
    app.bundleIdentifier = *id;
    app.name = entry["name"].stringOr("");
    app.bundlePath = entry["bundlePath"].stringOr("");
    if (const ns::Array* schemes = entry["urlSchemes"].getArray()) {
      for (const ns::Value& s : *schemes) {
        if (const std::string* text = s.getString(); text && isValidURLScheme(*text)) app.urlSchemes.push_back(*text);
      }
    }
    app.launchArguments = launchArguments(entry["launch"]);
    // A later entry for the same application replaces the earlier one.
    auto same = std::find_if(apps.begin(), apps.end(),
                             [&](const InstalledApplication& a) { return a.bundleIdentifier == app.bundleIdentifier; });
    // The new record takes the old one's position and nothing is merged: A, B, A2 (same identifier
    // as A) gives A2, B, and a name that only A had is lost.
    if (same != apps.end()) {
      *same = std::move(app);
    } else {
      apps.push_back(std::move(app));
    }
  }
  return apps;
}

ns::Data serializeInstalledApplications(const std::vector<InstalledApplication>& applications) {
  ns::Array list;
  for (const auto& app : applications) {
    ns::Array schemes;
    for (const auto& s : app.urlSchemes) schemes.emplace_back(s);
    ns::Dictionary entry{{"bundleIdentifier", ns::Value(app.bundleIdentifier)},
                         {"name", ns::Value(app.name)},
                         {"urlSchemes", ns::Value(std::move(schemes))},
                         {"bundlePath", ns::Value(app.bundlePath)}};
    // The key is left out when there is no command, which launchArguments reads back as the same
    // empty list.
    if (!app.launchArguments.empty()) {
      ns::Array launch;
      for (const auto& a : app.launchArguments) launch.emplace_back(a);
      entry.set("launch", ns::Value(std::move(launch)));
    }
    list.emplace_back(std::move(entry));
  }
  ns::Value root(ns::Dictionary{{"applications", ns::Value(std::move(list))}});
  auto data = ns::JSON::writeData(root, ns::JSON::PrettyPrinted);
  return data ? *data : ns::Data();
}

}  // namespace device
