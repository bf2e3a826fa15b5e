#pragma once

// Sends statistics events to the statistics service: one event, or a batch of stored rows,
// as one JSON array in a POST whose body is enciphered (RC4 with the report key) and, from
// 256 bytes on, gzipped behind its 4-byte big-endian plain length. A reply counts as
// accepted when its "ret" reads "0"; an accepted reply also feeds the online configuration.
//
// The service's address is the configuration's statReportURL when set, else
// $APP_KITE_STATISTICS (a base address) or the loopback stand-in at 127.0.0.1:8731, with
// the path "/mstat/report".
//
// Threading: requests go out one at a time, in order, on the serial queue "HttpDispatcher",
// which each send blocks until the reply or the 10-second time-out; completions run there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch/Queue.h"
#include "kite/stat/KTStatEvent.h"
#include "kite/stat/KTStatStoreEvent.h"
#include "ns/Data.h"
#include "ns/Value.h"

class KTStatDispatcher {
public:
  using EventCallback = std::function<void(bool accepted, std::shared_ptr<KTStatEvent> event)>;
  using BatchCallback = std::function<void(bool accepted, std::vector<KTStatStoreEvent> rows)>;

  static constexpr double kTimeoutSeconds = 10;

  static KTStatDispatcher& getInstance();

  // Drops an event over the length limit (or one that cannot be rendered), calling back
  // at once with true and no event; sends the others.
  void sendEvent(std::shared_ptr<KTStatEvent> event, EventCallback callback);
  void send(std::shared_ptr<KTStatEvent> event, EventCallback callback);
  void send(std::vector<KTStatStoreEvent> rows, BatchCallback callback);
  // Sends one plain report and judges the reply, on the calling thread (never the main
  // thread). The reply's bytes, deciphered, go to responseData when one came.
  [[nodiscard]] bool nsRequest(const std::string& plain, ns::Data* responseData, ns::Value* reply = nullptr);
  void close() {}
  // Local time as "yyyy/MM/dd HH:mm:ss:SSS".
  static std::string GetCurTime();

  // The report's elements joined into the plain JSON array; empty texts (rows of events
  // that could not be rendered) are left out.
  static std::string joinReport(const std::vector<std::string>& elements);
  // The body of a plain report and its "Content-Encoding"; nullopt when gzip fails.
  static std::optional<std::pair<ns::Data, std::string>> encodeReport(const std::string& plain);
  // Deciphers a reply body in place when its encoding names rc4, parses it and says
  // whether it accepts the report; the parsed object goes to `reply`.
  [[nodiscard]] static bool judgeReply(ns::Data& body, const std::optional<std::string>& contentEncoding,
                                       ns::Value* reply);
  static std::string reportURL();

  const dispatch::Queue& queue() const { return queue_; }

private:
  KTStatDispatcher();
  void deliverReply(const ns::Value& reply);

  dispatch::Queue queue_;
};
