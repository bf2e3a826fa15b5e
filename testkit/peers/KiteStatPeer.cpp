/*
 * Answers statistics reports over HTTP. answer() runs on the server's threads: it has decode()
 * undo the cipher and the compression without holding the lock, then under mutex_ files the report
 * and picks the reply, and afterwards wakes waitForReports(). Tests set answers and read reports
 * under the same mutex. rc4() serves both directions, for the request and for an enciphered reply.
 */
#include "testkit/peers/KiteStatPeer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "ns/JSON.h"

namespace testkit {

namespace {

// Inflates a gzip stream; nullopt when it is damaged, short, or far larger than expected.
std::optional<std::string> gunzip(const std::string& zipped, std::size_t expected) {
  z_stream stream{};
  // The added 16 makes zlib accept only a gzip wrapper and verify its checksum.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // One byte more than expected, so that too long a text shows: with 300 expected, 301 bytes still
  // end cleanly and fail the caller's length test, and anything longer does not reach
  // Z_STREAM_END.
  std::string out(expected + 1, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zipped.data()));
  stream.avail_in = static_cast<uInt>(zipped.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  const std::size_t produced = stream.total_out;
  // Input left over after the end of the stream counts as damage too.
  const bool clean = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!clean) return std::nullopt;
  out.resize(produced);
  return out;
}

std::string lower(std::string text) {
  // Taken as unsigned char, because std::tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

KiteStatPeer::KiteStatPeer(HTTPPeer::Options options) : peer_(options) {
  peer_.route(kPath, [this](const RecordedRequest& request) { return answer(request); });
}

std::string KiteStatPeer::address() const {
  std::string base = peer_.url("/");
  base.pop_back();
  return base;
}

void KiteStatPeer::setAnswer(Answer answer) {
  dispatch::MutexLock lock(mutex_);
  standing_ = std::move(answer);
}

void KiteStatPeer::queueAnswers(std::vector<Answer> answers) {
  dispatch::MutexLock lock(mutex_);
  for (auto& a : answers) scripted_.push_back(std::move(a));
}

std::vector<KiteStatPeer::Report> KiteStatPeer::reports() const {
  dispatch::MutexLock lock(mutex_);
  return reports_;
}

std::size_t KiteStatPeer::reportCount() const {
  dispatch::MutexLock lock(mutex_);
  return reports_.size();
}

std::size_t KiteStatPeer::rejectedCount() const {
  dispatch::MutexLock lock(mutex_);
  return rejected_;
}

bool KiteStatPeer::waitForReports(std::size_t n, std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mutex_);
  // Counts all accepted reports since construction; a rejected request wakes the wait without
  // bringing it nearer its end.
  return changed_.waitFor(lock, limit, [&]() REQUIRES(mutex_) { return reports_.size() >= n; });
}

void KiteStatPeer::rc4(std::string& bytes, const std::string& key) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    // The key must not be empty, as its size is the divisor here. The default key's 32 characters
    // are used as they stand, each for 8 of the 256 steps.
    j = (j + s[i] + static_cast<std::uint8_t>(key[static_cast<std::size_t>(i) % key.size()])) & 0xff;
    std::swap(s[i], s[j]);
  }
  int i = 0, j = 0;
  for (char& c : bytes) {
    i = (i + 1) & 0xff;
    j = (j + s[i]) & 0xff;
    std::swap(s[i], s[j]);
    c = static_cast<char>(static_cast<std::uint8_t>(c) ^ s[(s[i] + s[j]) & 0xff]);
  }
}

std::optional<KiteStatPeer::Report> KiteStatPeer::decode(const std::string& body, const std::string& encoding,
                                                         std::string* why) {
  auto fail = [why](const char* reason) -> std::optional<Report> {
    if (why) *why = reason;
    return std::nullopt;
  };
  Report report;
  report.encoding = encoding;
  std::string bytes = body;
  const std::string coding = lower(encoding);
  if (coding == "rc4") {
    rc4(bytes);
    // The border is checked from both sides: 255 bytes must come without gzip, 256 must come with
    // it.
    if (bytes.size() >= 256) return fail("a report of 256 bytes or more must be gzipped");
    report.plain = std::move(bytes);
  } else if (coding == "rc4,gzip") {
    rc4(bytes);
    if (bytes.size() < 4) return fail("no length");
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The bytes 00 00 01 2C give 256 + 44 = 300. Widening before the shift keeps a first byte of
    // 0x80 or more from overflowing int.
    const std::size_t length = (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (length < 256) return fail("a report below 256 bytes must not be gzipped");
    // At most 67108864 bytes, tested before gunzip() allocates a buffer of the size the sender
    // claims.
    if (length > (64u << 20)) return fail("too large");
    auto plain = gunzip(bytes.substr(4), length);
    if (!plain) return fail("damaged gzip stream");
    if (plain->size() != length) return fail("length does not match");
    report.plain = std::move(*plain);
  } else {
    return fail("unknown Content-Encoding");
  }
  auto parsed = ns::JSON::read(report.plain);
  if (!parsed || !parsed->isArray()) return fail("not a JSON array");
  for (const auto& element : *parsed->getArray()) {
    if (!element.isDictionary()) return fail("an element is not an object");
  }
  report.events = std::move(*parsed);
  return report;
}

Reply KiteStatPeer::answer(const RecordedRequest& request) {
  std::string why;
  auto report = request.method == "POST" ? decode(request.body, request.header("Content-Encoding").value_or(""), &why)
                                         : std::optional<Report>();
  if (request.method != "POST") why = "POST only";
  Answer chosen;
  {
    dispatch::MutexLock lock(mutex_);
    if (!report) {
      // A rejected request takes no scripted answer, so the queue stays in step with the accepted
      // reports.
      ++rejected_;
    } else {
      // Moving the content out leaves the optional engaged, so the test of report after the lock
      // still tells an accepted request from a rejected one.
      reports_.push_back(std::move(*report));
      if (!scripted_.empty()) {
        chosen = std::move(scripted_.front());
        scripted_.pop_front();
      } else {
        // Copied, not moved, as it must serve later requests again.
        chosen = standing_;
      }
    }
  }
  changed_.notifyAll();
  if (!report) {
    return Reply::status(400)
        .header("Content-Type", "application/json")
        .body(ns::JSON::write(ns::Value::dictionary({{"ret", ns::Value(-1)}, {"msg", ns::Value(why)}})).value_or(""));
  }
  std::string body = chosen.raw ? *chosen.raw : ns::JSON::write(chosen.body).value_or("");
  Reply reply = Reply::status(chosen.status).header("Content-Type", "application/json");
  if (chosen.enciphered) {
    rc4(body);
    reply.header("Content-Encoding", "rc4");
  }
  reply.body(std::move(body));
  return reply;
}

}  // namespace testkit
