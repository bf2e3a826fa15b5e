#pragma once

// The operation counters: how often the SDK's public operations and platform actions are
// used, reported to the share service in batches. An operation is a decimal id ("3" a
// platform tapped, "4" a login started, "29" the platform order set, ...); with a source
// operation its key becomes "<source>+<id>", and with a platform "-<shareToType>" follows.
//
// An interface: the class operations build the key's source part and hand it to the
// installed implementation, which counts. Until the counters' own implementation is
// installed, a built-in one counts nothing. Main thread only.

#include <memory>
#include <optional>
#include <string>

class VVSocialOpAnalytics {
public:
  using Text = std::optional<std::string>;

  virtual ~VVSocialOpAnalytics();

  static std::shared_ptr<VVSocialOpAnalytics> shareInstance();
  // Puts `counters` in place for the whole SDK; null brings back a fresh built-in one.
  static void setShareInstance(std::shared_ptr<VVSocialOpAnalytics> counters);

  static void postSocialAnalytics(const std::string& opId) { postSocialAnalytics(opId, std::nullopt); }
  // `key` is an id or an id with its source part.
  static void postSocialAnalytics(const std::string& key, const Text& snsName);
  static void postSocialAnalyticsFromSourceOpType(const std::string& opId, const Text& source) {
    postSocialAnalyticsFromSourceOpType(opId, source, std::nullopt);
  }
  static void postSocialAnalyticsFromSourceOpType(const std::string& opId, const Text& source, const Text& snsName);

  // Counts one event under the key (the platform's type appended when a name is given).
  virtual void count(const std::string& key, const Text& snsName) = 0;
};
