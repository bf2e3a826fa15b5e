/*
 * Checks what HTTPConfig stores from its constructor arguments. A table of roots runs through the
 * three-argument form, one test confirms that the two-argument form changes nothing, and the last
 * checks that the server is held weakly while the queue is kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/http/HTTPConfig.h"
#include "ns/PathUtils.h"

namespace {

struct RootCase {
  std::optional<std::string> given;
  std::optional<std::string> stored;
};

TEST(HTTPConfig, RootIsStandardizedAndEndsInOneSeparator) {
  // Looked up at run time, so the "~" rows hold for whichever account runs the tests.
  const std::string home = ns::homeDirectory();
  // Climbing above "/" has no effect: in "/a/b/../../.." two steps reach "/" and the third stays
  // there. A relative path that cancels out, such as "a/..", becomes "." and so is stored as "./".
  const std::vector<RootCase> cases = {
      {"/", "/"},
      {"/srv/www/", "/srv/www/"},
      {"/srv/www", "/srv/www/"},
      {"/srv//www///", "/srv/www/"},
      {"/srv/./www/../docs", "/srv/docs/"},
      {"/srv/www/.", "/srv/www/"},
      {"/..", "/"},
      {"/a/b/../../..", "/"},
      {"~", home + "/"},
      {"~/Documents", home + "/Documents/"},
      {"relative/dir", "relative/dir/"},
      {"relative//dir/", "relative/dir/"},
      {".", "./"},
      {"a/..", "./"},
      {std::nullopt, std::nullopt},
      // Empty is no root at all rather than "/".
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Quoting the input keeps an empty text apart from a missing one in a failure message.
    SCOPED_TRACE(c.given ? "\"" + *c.given + "\"" : "nil");
    HTTPConfig config({}, c.given, dispatch::Queue());
    EXPECT_EQ(config.documentRoot(), c.stored);
    EXPECT_FALSE(config.queue());
  }
}

TEST(HTTPConfig, TwoArgumentFormKeepsTheRootAsGiven) {
  HTTPConfig config({}, std::string("/srv//www/./x"));
  EXPECT_EQ(config.documentRoot(), "/srv//www/./x");
  EXPECT_FALSE(config.queue());
  HTTPConfig none({}, std::nullopt);
  EXPECT_FALSE(none.documentRoot().has_value());
}

TEST(HTTPConfig, KeepsTheQueueAndRefersToTheServerWithoutOwningIt) {
  dispatch::Queue queue = dispatch::Queue::serial("HTTPConnection");
  // The server type is opaque here; an aliasing pointer stands for it.
  auto owner = std::make_shared<int>(0);
  // Shares ownership with `owner`, so the int dies once both pointers are reset. The server
  // pointer is compared but must not be dereferenced, as no HTTPServer exists behind it.
  std::shared_ptr<HTTPServer> server(owner, reinterpret_cast<HTTPServer*>(owner.get()));
  HTTPConfig config(server, std::string("/srv/www"), queue);
  EXPECT_EQ(config.queue(), queue);
  EXPECT_EQ(config.queue().label(), "HTTPConnection");
  EXPECT_EQ(config.server(), server);
  std::weak_ptr<int> watch = owner;
  owner.reset();
  server.reset();
  // Both strong pointers are gone, so a strong reference inside config would show up here as a
  // count that has not reached zero.
  EXPECT_TRUE(watch.expired()) << "the configuration must not keep its server alive";
  EXPECT_EQ(config.server(), nullptr);
}

}  // namespace
