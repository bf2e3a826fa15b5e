#include "analytics/VVStatUtility.h"

#include <algorithm>
#include <charconv>

#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"

namespace {

constexpr std::string_view kEnvelopeSuffix = "_envelope.log";

std::string bundleIdentifier() {
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->bundleIdentifier().value_or("") : std::string();
}

// The milliseconds in "<digits>_envelope.log".
std::optional<std::int64_t> millisecondsInName(const std::string& path) {
  const std::string name = ns::path::lastPathComponent(path);
  if (name.size() <= kEnvelopeSuffix.size() || !name.ends_with(kEnvelopeSuffix)) return std::nullopt;
  const std::string_view digits(name.data(), name.size() - kEnvelopeSuffix.size());
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size() || ms < 0) return std::nullopt;
  return ms;
}

}  // namespace

std::string VVStatUtility::cacheDirectory() { return ns::searchPathForDirectory(ns::SearchPathDirectory::Caches); }

std::string VVStatUtility::vuvedDirectory() {
  const std::string path = ns::path::appendingPathComponent(cacheDirectory(), ".vuved");
  auto& files = ns::FileManager::defaultManager();
  if (!files.fileExistsAtPath(path)) files.createDirectoryAtPath(path, true);
  return path;
}

std::string VVStatUtility::exchangeIdentityPath() {
  return ns::path::appendingPathComponent(vuvedDirectory(), "exchangeIdentity.json");
}

std::string VVStatUtility::cacheFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuvedCache.plist");
}

std::string VVStatUtility::bgCacheFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuvedbgCache.plist");
}

std::string VVStatUtility::envelopeFilePath() {
  return ns::path::appendingPathComponent(cacheDirectory(), "." + bundleIdentifier() + "_vuved_envelope.log");
}

std::string VVStatUtility::generateEnvelopeFileNameWithTS(const std::string& ts) {
  return ns::path::appendingPathComponent(vuvedDirectory(), ts + std::string(kEnvelopeSuffix));
}

std::vector<std::string> VVStatUtility::envelopeFiles() {
  std::vector<std::string> paths;
  for (auto& path : itemsInAbsDir(vuvedDirectory()))
    if (path.ends_with(kEnvelopeSuffix)) paths.push_back(std::move(path));
  return paths;
}

std::vector<std::string> VVStatUtility::itemsInAbsDir(const std::string& directory) {
  std::vector<std::string> paths;
  auto names = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(directory);
  if (!names) return paths;
  for (const auto& name : *names)
    if (!name.starts_with(".")) paths.push_back(ns::path::appendingPathComponent(directory, name));
  return paths;
}

void VVStatUtility::sortFileWithCreatedTime(std::vector<std::string>& paths) {
  std::vector<std::pair<double, std::string>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) {
    const auto date = envelopeCreationDate(path);
    keyed.emplace_back(date ? date->timeIntervalSince1970() : 0, std::move(path));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& [time, path] : keyed) paths.push_back(std::move(path));
}

bool VVStatUtility::isExistAtPath(const std::string& path) {
  return ns::FileManager::defaultManager().fileExistsAtPath(path);
}

std::optional<ns::Date> VVStatUtility::envelopeCreationDate(const std::string& path) {
  auto attributes = ns::FileManager::defaultManager().attributesOfItemAtPath(path);
  if (!attributes) return std::nullopt;
  if (auto ms = millisecondsInName(path)) return ns::Date::fromTimeIntervalSince1970(static_cast<double>(*ms) / 1000);
  return attributes->creationDate;
}
