/*
 * Builds the settings that connections share; the three-argument constructor passes its root
 * through standardizedDocumentRoot, the two-argument one stores it untouched.
 */
#include "httpserver/http/HTTPConfig.h"

#include <utility>

#include "ns/PathUtils.h"

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot)
    : server_(std::move(server)), documentRoot_(std::move(documentRoot)) {}

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot, dispatch::Queue queue)
    : server_(std::move(server)), documentRoot_(standardizedDocumentRoot(documentRoot)), queue_(std::move(queue)) {}

std::optional<std::string> HTTPConfig::standardizedDocumentRoot(const std::optional<std::string>& root) {
  if (!root || root->empty()) return std::nullopt;
  std::string standardized = ns::path::standardizingPath(*root);
  // Standardizing drops a trailing separator except in "/" itself, so "/srv/www" gains one here
  // and "/" is not doubled.
  if (standardized.empty() || standardized.back() != '/') standardized.push_back('/');
  return standardized;
}
