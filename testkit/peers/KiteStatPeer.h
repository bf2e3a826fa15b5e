#pragma once

// A loopback stand-in of the Kite statistics service: "/mstat/report" takes a POST whose
// body is an RC4-enciphered JSON array of events ("Content-Encoding: rc4") or the cipher of
// a 4-byte big-endian plain length and the gzip of that array ("rc4,gzip"). The peer
// deciphers and inflates it with its own codecs, checks the length and that the array holds
// only objects, keeps what it read, and answers with the scripted replies in order, then
// with the standing one ({"ret":0} unless set). A body it cannot read gets 400 and
// {"ret":-1,"msg":...}.
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Value.h"
#include "testkit/HTTPPeer.h"

namespace testkit {

class KiteStatPeer {
public:
  static constexpr const char* kPath = "/mstat/report";
  static constexpr const char* kKey = "5d81f0b7c2a94e36e07b3c9d1f46a2b8";

  struct Report {
    std::string encoding;  // the request's Content-Encoding
    std::string plain;     // the JSON array text
    ns::Value events;      // the parsed array
  };

  struct Answer {
    int status = 200;
    ns::Value body = ns::Value::dictionary({{"ret", ns::Value(0)}});
    // Sent instead of the JSON of body when set.
    std::optional<std::string> raw;
    // Enciphers the reply and says "Content-Encoding: rc4".
    bool enciphered = false;
  };

  explicit KiteStatPeer(HTTPPeer::Options options = {});

  HTTPPeer& peer() { return peer_; }
  // "http://127.0.0.1:<port>", the base the application's setting takes.
  std::string address() const;
  std::string reportURL() const { return address() + kPath; }

  void setAnswer(Answer answer);
  void queueAnswers(std::vector<Answer> answers);

  std::vector<Report> reports() const;
  std::size_t reportCount() const;
  // Requests whose body could not be read.
  std::size_t rejectedCount() const;
  bool waitForReports(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // RC4 with a key, in place (its own inverse).
  static void rc4(std::string& bytes, const std::string& key = kKey);
  // The report of a request body, or nullopt with the reason in *why.
  static std::optional<Report> decode(const std::string& body, const std::string& encoding, std::string* why);

private:
  Reply answer(const RecordedRequest& request);

  mutable dispatch::Mutex mutex_;
  mutable dispatch::CondVar changed_;
  Answer standing_ GUARDED_BY(mutex_);
  std::deque<Answer> scripted_ GUARDED_BY(mutex_);
  std::vector<Report> reports_ GUARDED_BY(mutex_);
  std::size_t rejected_ GUARDED_BY(mutex_) = 0;
  // Last, so that it is destroyed first: its destructor stops the threads that run answer(),
  // which uses the members above.
  HTTPPeer peer_;
};

}  // namespace testkit
