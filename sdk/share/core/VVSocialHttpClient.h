#pragma once

// The share SDK's one client of the share service: the share networking's session manager
// on the service's base address (VODProtocol::baseURL), whose request serializer builds
// every job's request, and the time-out the jobs give their requests. The jobs run their
// request operations on queues of their own, not on the manager's operation queue.
//
// sharedInstance() is made on first use (a test may put another in place). Main thread
// only, as the jobs that use it.

#include <cstdint>
#include <memory>
#include <string>

#include "share/net/VVSocialHTTPSessionManager.h"

class VVSocialHttpClient {
public:
  // The manager on the address; its operation queue runs 2 operations at a time.
  explicit VVSocialHttpClient(const std::string& baseURL);

  static std::shared_ptr<VVSocialHttpClient> sharedInstance();
  // Puts `client` in place for every job made later; null makes a fresh one on the
  // protocol's base address at the next use.
  static void setSharedInstance(std::shared_ptr<VVSocialHttpClient> client);

  const std::shared_ptr<VVSocialHTTPSessionManager>& sessionManager() const { return manager_; }
  // The base address's absolute text, ending in "/"; empty when it did not parse.
  std::string baseURL() const;

  // Seconds; 0 until a job sets it.
  std::int64_t timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(std::int64_t seconds) { timeoutInterval_ = seconds; }

private:
  std::shared_ptr<VVSocialHTTPSessionManager> manager_;
  std::int64_t timeoutInterval_ = 0;
};
