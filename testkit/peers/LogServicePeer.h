#pragma once

// A loopback stand-in of the analytics log service. It answers POSTs to "/app_logs": every
// envelope is opened as the service would (checksum, guid, decipher, inflate, parse) and
// kept with its request; the answer is the next scripted reply, or by default status 200,
// "application/thrift" and a response with code 1 and no imprint. An envelope that does not
// open is answered 400 (text/plain) and kept with its error.
//
//   testkit::LogServicePeer service;
//   service.enqueue(testkit::LogServicePeer::thriftReply(1, {{"defcon", "2"}}));
//   VVANWorker::setServiceURLs({service.url(), service.url()});
//   ... upload ...
//   ASSERT_TRUE(service.waitForEnvelopes(1));
//   auto entry = service.received().at(0).contents->entry;
//
// Threading: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analytics/VVEnvelopeReader.h"
#include "dispatch/Mutex.h"
#include "testkit/HTTPPeer.h"

namespace testkit {

class LogServicePeer {
public:
  struct Received {
    RecordedRequest request;
    std::optional<VVEnvelopeContents> contents;  // nullopt when the envelope did not open
    std::string error;
  };
  // Imprint properties: a value, or nullopt for "delete the key".
  using Properties = std::map<std::string, std::optional<std::string>>;

  LogServicePeer();
  explicit LogServicePeer(HTTPPeer::Options options);

  // "http://127.0.0.1:<port>/app_logs".
  std::string url() const { return peer_.url("/app_logs"); }
  std::uint16_t port() const { return peer_.port(); }
  HTTPPeer& peer() { return peer_; }

  // Called with every envelope as it arrives (on the peer's connection thread).
  void setObserver(std::function<void(const Received&)> observer);
  // The next requests get these replies, in order.
  void enqueue(Reply reply);
  std::vector<Received> received() const;
  // Blocks (real time) until n envelopes opened; false on time-out.
  bool waitForEnvelopes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The bytes of a response record; with properties, an imprint of that version whose
  // checksum is right (or the given one).
  static std::string responseBytes(std::int32_t code, const std::optional<Properties>& properties = std::nullopt,
                                   std::int32_t version = 1, std::optional<std::string> checksum = std::nullopt);
  // Status 200, "application/thrift" and responseBytes.
  static Reply thriftReply(std::int32_t code, const std::optional<Properties>& properties = std::nullopt,
                           std::int32_t version = 1);

private:
  Reply answer(const RecordedRequest& request);

  mutable dispatch::Mutex mutex_;
  mutable dispatch::CondVar changed_;
  std::deque<Reply> scripted_ GUARDED_BY(mutex_);
  std::vector<Received> received_ GUARDED_BY(mutex_);
  std::size_t opened_ GUARDED_BY(mutex_) = 0;
  std::function<void(const Received&)> observer_ GUARDED_BY(mutex_);
  HTTPPeer peer_;
};

}  // namespace testkit
