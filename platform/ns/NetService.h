#pragma once
// Service publishing on the local network (DNS-SD), backed by the system's publishing
// daemon through its dns_sd interface. A service is scheduled on one run loop (the creating
// thread's by default): every call must come from that run loop's thread, and the delegate
// hears the outcome there. When no daemon is reachable, publish() reports "did not publish"
// instead of failing the caller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dispatch/Mutex.h"
#include "ns/Data.h"
#include "ns/Object.h"
#include "ns/RunLoop.h"
#include "ns/Value.h"

namespace ns {

class NetService;

// Keys of the error dictionary given to netServiceDidNotPublish.
inline constexpr const char* NetServicesErrorCode = "NSNetServicesErrorCode";
inline constexpr const char* NetServicesErrorDomain = "NSNetServicesErrorDomain";

// Error codes of that dictionary.
enum NetServicesError : std::int64_t {
  NetServicesUnknownError = -72000,
  NetServicesCollisionError = -72001,
  NetServicesBadArgumentError = -72004,
  NetServicesCancelledError = -72005,
};

class NetServiceDelegate {
public:
  virtual ~NetServiceDelegate() = default;
  virtual void netServiceDidPublish(NetService& service) {}
  virtual void netServiceDidNotPublish(NetService& service, const Dictionary& errorDict) {}
};

class NetService : public Object, public std::enable_shared_from_this<NetService> {
public:
  // An empty name publishes under the machine's own name; name() then tells which.
  NetService(std::string domain, std::string type, std::string name, int port);
  ~NetService() override;
  NetService(const NetService&) = delete;
  NetService& operator=(const NetService&) = delete;

  void setDelegate(std::weak_ptr<NetServiceDelegate> delegate);
  // Moves the service to another run loop; modes are recorded, not enforced.
  void scheduleInRunLoop(RunLoop& runLoop, const RunLoopMode& mode);
  void removeFromRunLoop(RunLoop& runLoop, const RunLoopMode& mode);

  void publish();
  // Withdraws the publication; no delegate call follows.
  void stop();
  // Sets (or, with none, clears) the TXT record; a published service updates it live.
  [[nodiscard]] bool setTXTRecordData(const std::optional<Data>& data);
  std::optional<Data> TXTRecordData() const;

  std::string name() const;
  std::string domain() const { return domain_; }
  std::string type() const { return type_; }
  int port() const { return port_; }
  bool isPublishing() const;

  // TXT record bytes from keys to string or data values; none when an entry exceeds the
  // 255-byte limit of one TXT string or a key is empty or holds "=".
  static std::optional<Data> dataFromTXTRecordDictionary(const Dictionary& dictionary);
  // Keys to data values; none when the bytes are not a well-formed TXT record. A key
  // repeated later is ignored, as DNS-SD readers do.
  static std::optional<Dictionary> dictionaryFromTXTRecordData(const Data& data);

  std::string className() const override { return "NSNetService"; }
  std::string description() const override;

private:
  struct Registration;
  void registered(std::int32_t errorCode, const char* name);
  void notifyFailure(std::int64_t code);
  void watch();

  const std::string domain_;
  const std::string type_;
  const int port_;
  mutable dispatch::Mutex mutex_;
  std::string name_ GUARDED_BY(mutex_);
  std::optional<Data> txt_ GUARDED_BY(mutex_);
  std::weak_ptr<NetServiceDelegate> delegate_;
  RunLoop* runLoop_ = nullptr;
  std::unique_ptr<Registration> registration_;
};

}  // namespace ns
