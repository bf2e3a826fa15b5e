/*
 * Takes analytics envelopes posted to one route, keeps every request with its opened contents or
 * the error, and replies from a queue or, when that is empty, by the outcome. answer() opens the
 * envelope before it locks mutex_, then records, notifies and chooses the reply in one locked
 * stretch. responseBytes() builds the Thrift body that thriftReply() wraps.
 */
#include "testkit/peers/LogServicePeer.h"

#include "analytics/VVStatThrift.h"
#include "analytics/thrift/VVTRecords.h"

namespace testkit {

LogServicePeer::LogServicePeer() : LogServicePeer(HTTPPeer::Options()) {}

LogServicePeer::LogServicePeer(HTTPPeer::Options options) : peer_(options) {
  peer_.route("/app_logs", [this](const RecordedRequest& request) { return answer(request); });
}

Reply LogServicePeer::answer(const RecordedRequest& request) {
  Received received{request, std::nullopt, {}};
  if (request.method != "POST") received.error = "not a POST";
  if (received.error.empty())
    received.contents = VVEnvelopeReader::open(ns::Data::fromString(request.body), &received.error);
  dispatch::MutexLock lock(mutex_);
  const bool opened = received.contents.has_value();
  received_.push_back(std::move(received));
  if (opened) ++opened_;
  // Runs with mutex_ held and before the reply is chosen, so the observer sees requests one at a
  // time.
  if (observer_) observer_(received_.back());
  changed_.notifyAll();
  // A queued reply goes out whatever the request was; one that could not be opened uses it up as
  // well.
  if (!scripted_.empty()) {
    Reply reply = std::move(scripted_.front());
    scripted_.pop_front();
    return reply;
  }
  if (!opened) return Reply::status(400).header("Content-Type", "text/plain").body(received_.back().error);
  return thriftReply(1);
}

void LogServicePeer::setObserver(std::function<void(const Received&)> observer) {
  dispatch::MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

void LogServicePeer::enqueue(Reply reply) {
  dispatch::MutexLock lock(mutex_);
  scripted_.push_back(std::move(reply));
}

std::vector<LogServicePeer::Received> LogServicePeer::received() const {
  dispatch::MutexLock lock(mutex_);
  return received_;
}

bool LogServicePeer::waitForEnvelopes(std::size_t n, std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mutex_);
  // Only opened envelopes count, so three requests of which one failed do not satisfy n = 3.
  return changed_.waitFor(lock, limit, [&]() NO_THREAD_SAFETY_ANALYSIS { return opened_ >= n; });
}

std::string LogServicePeer::responseBytes(std::int32_t code, const std::optional<Properties>& properties,
                                          std::int32_t version, std::optional<std::string> checksum) {
  VVTResponse response;
  response.setResp_code(code);
  if (properties) {
    auto imprint = std::make_shared<VVTImprint>();
    auto map = std::make_shared<VVTMap<VVTImprintValue>>();
    std::int64_t ts = 1700000000000;
    for (const auto& [key, value] : *properties) {
      auto entry = std::make_shared<VVTImprintValue>();
      // An absent value leaves the field unset, while the key still goes out with a time and a
      // guid.
      if (value) entry->setValue(*value);
      entry->setTs(ts++);
      entry->setGuid("g-" + key);
      (*map)[key] = entry;
    }
    imprint->setProperty(map);
    imprint->setVersion(version);
    // Computed last, from the imprint with its properties and version already set; a given
    // checksum is used as it is, matching or not.
    imprint->setChecksum(checksum ? *checksum : VVStatThrift::generateImprintChecksum(*imprint));
    response.setImprint(imprint);
  }
  auto bytes = VVStatThrift::serialize(response);
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->length()) : std::string();
}

Reply LogServicePeer::thriftReply(std::int32_t code, const std::optional<Properties>& properties,
                                  std::int32_t version) {
  return Reply::ok(responseBytes(code, properties, version)).header("Content-Type", "application/thrift");
}

}  // namespace testkit
