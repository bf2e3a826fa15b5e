/*
 * Carries a report from event to verdict. The send methods render the JSON on the caller's thread
 * and queue a block; on the serial queue nsRequest encodes the body, posts it and has judgeReply
 * decide. The completion then runs with the verdict, and only after it does an accepted reply go
 * to the online configuration's holder. The holder is looked up for each reply, so replies that
 * come before initSingleton has finished change no settings.
 */
#include "kite/stat/KTStatDispatcher.h"

#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <exception>

#include "kite/stat/KTStatConfig.h"
#include "kite/stat/KTStatDataConfig.h"
#include "kite/stat/KTStatHelper.h"
#include "kite/stat/KTStatLog.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/url/URLConnection.h"
#include "ns/url/URLRequest.h"

namespace {

bool containsRC4(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("rc4") != std::string::npos;
}

}  // namespace

KTStatDispatcher& KTStatDispatcher::getInstance() {
  static auto* instance = new KTStatDispatcher();
  return *instance;
}

KTStatDispatcher::KTStatDispatcher() : queue_(dispatch::Queue::serial("HttpDispatcher")) {}

std::string KTStatDispatcher::reportURL() {
  // An empty configured text counts as unset.
  if (auto configured = KTStatConfig::getInstance().statReportURL(); configured && !configured->empty()) {
    return *configured;
  }
  const char* base = std::getenv("APP_KITE_STATISTICS");
  // An unset and an empty variable both give the loopback address. Trailing slashes are then
  // removed so that the path doesn't start with two.
  std::string address = base && *base ? base : "http://127.0.0.1:8731";
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/mstat/report";
}

std::string KTStatDispatcher::GetCurTime() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm tm{};
  const std::time_t seconds = now.tv_sec;
  localtime_r(&seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut down to
  // milliseconds, not rounded: 45678 gives 045.
  return ns::format("%04d/%02d/%02d %02d:%02d:%02d:%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min, tm.tm_sec, static_cast<int>(now.tv_usec / 1000));
}

void KTStatDispatcher::sendEvent(std::shared_ptr<KTStatEvent> event, EventCallback callback) {
  // A null event is ignored without a callback.
  if (!event) return;
  const std::string text = event->toJsonString();
  KTStatLog("Sending event %@", text);
  // An event that cannot be rendered is dropped like one that is too long: sending it would
  // fail every time, and storing it would poison its batch.
  if (text.empty() || KTStatEventTooLong(event->getType(), text)) {
    // Runs on the caller's thread before sendEvent returns, unlike the completions of sent events,
    // so the caller must not hold a lock that the callback takes. It has to accept a null event
    // too.
    if (callback) callback(true, nullptr);
    return;
  }
  send(std::move(event), std::move(callback));
}

void KTStatDispatcher::send(std::shared_ptr<KTStatEvent> event, EventCallback callback) {
  if (!event) return;
  // Rendered before queueing, so changes made to the event while it waits don't reach the report.
  std::string plain = joinReport({event->toJsonString()});
  queue_.async([this, event = std::move(event), callback = std::move(callback), plain = std::move(plain)] {
    ns::Value reply;
    const bool accepted = nsRequest(plain, nullptr, &reply);
    if (accepted) KTStatLog("Send stat request success");
    // The completion runs first, so the event is settled before new settings from the same reply
    // apply. It also holds up the queue: the next request starts only after it returns.
    if (callback) callback(accepted, event);
    if (accepted) deliverReply(reply);
  });
}

void KTStatDispatcher::send(std::vector<KTStatStoreEvent> rows, BatchCallback callback) {
  std::vector<std::string> elements;
  elements.reserve(rows.size());
  // Copies the texts because the rows themselves move into the block and on to the callback. A row
  // with empty content is left out of the report but still comes back with the others. An empty
  // batch is sent as "[]".
  for (const auto& row : rows) elements.push_back(row.content);
  std::string plain = joinReport(elements);
  queue_.async([this, rows = std::move(rows), callback = std::move(callback), plain = std::move(plain)]() mutable {
    ns::Value reply;
    const bool accepted = nsRequest(plain, nullptr, &reply);
    if (accepted) KTStatLog("Send stat request success");
    if (callback) callback(accepted, std::move(rows));
    if (accepted) deliverReply(reply);
  });
}

void KTStatDispatcher::deliverReply(const ns::Value& reply) {
  if (!reply.isDictionary()) return;
  KTStatDataConfigHolder* holder = KTStatDataConfigHolder::getInstance();
  if (!holder) return;
  // An exception must not leave the queue's block. The completion has already run with its
  // verdict, so a failure here affects only the settings.
  try {
    holder->updateOnlineConfig(reply);
  } catch (const ns::Exception& e) {
    KTStatLog("Caught %@%@", e.name(), e.reason());
  } catch (const std::exception& e) {
    KTStatLog("Caught %@%@", "NSException", e.what());
  }
}

std::string KTStatDispatcher::joinReport(const std::vector<std::string>& elements) {
  // Two brackets plus each text and one comma: an upper bound that saves reallocation. For "{}",
  // "" and "{}" it reserves 9 bytes, and the result "[{},{}]" takes 7.
  std::size_t size = 2;
  for (const auto& e : elements) size += e.size() + 1;
  std::string plain;
  plain.reserve(size);
  plain += '[';
  bool first = true;
  for (const auto& e : elements) {
    if (e.empty()) continue;
    if (!first) plain += ',';
    plain += e;
    // Cleared only after a text has been written, so empty ones at the start leave no stray comma.
    first = false;
  }
  plain += ']';
  return plain;
}

std::optional<std::pair<ns::Data, std::string>> KTStatDispatcher::encodeReport(const std::string& plain) {
  ns::Data body;
  std::string encoding;
  // 255 bytes go out uncompressed, 256 are gzipped.
  if (plain.size() < 256) {
    body = ns::Data(plain);
    encoding = "rc4";
  } else {
    ns::Data zipped;
    if (KTStatHelper::GZip(ns::Data(plain), &zipped) != 0) {
      KTStatLog("Failed to gzip data.");
      return std::nullopt;
    }
    const auto length = static_cast<std::uint32_t>(plain.size());
    std::string framed;
    framed.reserve(4 + zipped.length());
    // Most significant byte first: a plain length of 300 is written as 00 00 01 2C.
    framed += static_cast<char>(length >> 24);
    framed += static_cast<char>(length >> 16);
    framed += static_cast<char>(length >> 8);
    framed += static_cast<char>(length);
    framed.append(zipped.view());
    body = ns::Data(std::move(framed));
    encoding = "rc4,gzip";
  }
  // Comes last so that the length prefix is enciphered too; a receiver must decipher before it can
  // read the length or inflate.
  KTStatHelper::ChiperRC4(body);
  return std::make_pair(std::move(body), std::move(encoding));
}

bool KTStatDispatcher::judgeReply(ns::Data& body, const std::optional<std::string>& contentEncoding, ns::Value* reply) {
  // RC4 is its own inverse, so the call that enciphers a report also deciphers a reply. The body
  // changes in place, and the caller sees the plain bytes.
  if (contentEncoding && containsRC4(*contentEncoding)) KTStatHelper::ChiperRC4(body);
  if (KTStatConfig::getInstance().debugEnable()) {
    KTStatLog("Report response content is %@ with length:%lu", std::string(body.view()),
              static_cast<unsigned long>(body.length()));
  }
  try {
    ns::Error error;
    std::optional<ns::Value> parsed = ns::JSON::read(body, 0, &error);
    if (!parsed) {
      KTStatLog("Decode JSON error :%@", error.description());
      return false;
    }
    if (!parsed->isDictionary()) {
      KTStatLog("Not NSDictionary for decoded object:%@", ns::Value::typeName(parsed->type()));
      return false;
    }
    const ns::Value& ret = (*parsed)["ret"];
    // Both the number 0 and the text "0" accept the report; a missing "ret" or a boolean refuses
    // it. ret refers into parsed, so this has to be worked out before parsed is moved below.
    const bool accepted = (ret.isInteger() || ret.isDouble() || ret.isString()) && ret.stringValue() == "0";
    if (KTStatConfig::getInstance().debugEnable()) KTStatLog("resultJSON %@", *parsed);
    // Filled for a refused report as well, so its content alone doesn't mean success.
    if (reply) *reply = std::move(*parsed);
    return accepted;
  } catch (const ns::Exception& e) {
    KTStatLog("Caught %@%@", e.name(), e.reason());
  } catch (const std::exception& e) {
    KTStatLog("Caught %@%@", "NSException", e.what());
  }
  return false;
}

bool KTStatDispatcher::nsRequest(const std::string& plain, ns::Data* responseData, ns::Value* reply) {
  KTStatLog("Send stat events to access server.");
  auto encoded = encodeReport(plain);
  if (!encoded) return false;
  // The address is read now and not when the report was queued, so a new statReportURL also covers
  // reports still waiting.
  ns::URLRequest request = ns::URLRequest::withString(reportURL());
  request.setHTTPMethod("POST");
  request.setTimeoutInterval(kTimeoutSeconds);
  request.setValue("keep-alive", "Connection");
  request.setValue("json", "Content-Type");
  request.setValue(encoded->second, "Content-Encoding");
  // The reply comes back as the service sent it, enciphered or not: nothing is inflated.
  request.setValue("identity", "Accept-Encoding");
  request.setHTTPBody(std::move(encoded->first));
  ns::SynchronousLoad load =
      ns::URLConnection::sendSynchronousRequest(std::move(request), kTimeoutSeconds, ns::ReplyLimits::standard());
  if (!load.response) {
    KTStatLog("Failed to send request for reason:%@", load.error.description());
    return false;
  }
  // Only 200 counts; other success codes such as 204 are refused as well, and responseData and
  // reply are left untouched.
  if (load.statusCode != 200) {
    KTStatLog("Receive invalid response:%ld", load.statusCode);
    if (load.body.length() > 0) KTStatLog("[ERROR]%@", std::string(load.body.view()));
    return false;
  }
  if (load.body.length() == 0) {
    if (responseData) *responseData = ns::Data();
    return false;
  }
  ns::Data body = std::move(load.body);
  ns::Value parsed;
  // Must run before the body is moved out, because judgeReply deciphers it in place and
  // responseData is to get the plain bytes.
  const bool accepted = judgeReply(body, load.headerFields.value("Content-Encoding"), &parsed);
  if (responseData) *responseData = std::move(body);
  if (reply) *reply = std::move(parsed);
  return accepted;
}
