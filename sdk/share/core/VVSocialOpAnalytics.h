#pragma once

// The operation counters: how often the SDK's public operations and platform actions are
// used, reported to the share service in batches. An operation is a decimal id ("3" a
// platform tapped, "4" a login started, "29" the platform order set, ...); with a source
// operation its key becomes "<source>+<id>", and with a platform "-<shareToType>" follows.
//
// Every event adds one to its key's count; the sixth event since the last report sends the
// whole table (service action 18, through the current data manager) and starts again from
// zero, whatever the service answers. The table and the event count live in the user
// defaults ("VVSocialOpDictioanry", "VVSocialOpCount"; stored data uses that spelling).
//
// shareInstance() answers the installed counters (tests may put their own in place,
// deriving from this class). Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ns/Value.h"

class VVSocialOpAnalytics {
public:
  using Text = std::optional<std::string>;

  // Loads the stored table and count.
  VVSocialOpAnalytics();
  virtual ~VVSocialOpAnalytics();
  VVSocialOpAnalytics(const VVSocialOpAnalytics&) = delete;
  VVSocialOpAnalytics& operator=(const VVSocialOpAnalytics&) = delete;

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
  virtual void count(const std::string& key, const Text& snsName);

  // Key -> count (decimal text) since the last report.
  const ns::Dictionary& opDictionary() const { return opDictionary_; }
  void setOpDictionary(ns::Dictionary dictionary) { opDictionary_ = std::move(dictionary); }
  // Events since the last report.
  std::int32_t opCount() const { return count_; }
  void setOpCount(std::int32_t count) { count_ = count; }

private:
  ns::Dictionary opDictionary_;
  std::int32_t count_ = 0;
};
