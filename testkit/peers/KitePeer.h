#pragma once

// The Kite application on the simulated device, as far as the application's Kite SDK can
// tell: installed with its own bundle id and the "kite" scheme, it takes the message the
// SDK left for it when the application opens "kite://app/<app id>/sendreq/?...", checks it
// as Kite would (the command, the common keys and every limit), and answers with a reply
// message (command 2010 and the answer's code as "result") on the same transport and the
// URL "<app id>://platformId=kite". An authorisation ("kite://app/<app id>/auth/?scope=...&state=...")
// is answered with "<app id>://oauth?code=...&state=..." (code "authdeny" for a cancel or a
// refusal, none for a failure). From system 7 on the transport is the general
// pasteboard, whose "old_text" (the user's copied text) travels back with the reply;
// before 7 it is the named pasteboards "kite_data" and "kite_file".
//
// The checks are written here from the exchange's rules, apart from the SDK, so that tests
// hold the SDK's messages against an independent reader. A message that breaks a rule is
// answered with -1 and the rule it broke is recorded.
//
// Use from the main thread; requests arrive while the main run loop runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Data.h"
#include "ns/Value.h"
#include "testkit/PeerApplication.h"

namespace testkit {

class KitePeer {
public:
  static constexpr const char* kBundleIdentifier = "com.kite.messenger";
  static constexpr std::int32_t kSuccess = 0;
  static constexpr std::int32_t kFailure = -1;
  static constexpr std::int32_t kCancel = -2;
  static constexpr std::int32_t kDenied = -4;
  // The code an agreed authorisation gives.
  static constexpr const char* kAuthCode = "kiteauth0001";

  // One URL the application opened on Kite, and what Kite made of it.
  struct Exchange {
    std::string url;
    std::string appID;      // empty when the URL names none
    std::string operation;  // "sendreq", "sendresp", or the URL command's word
    // The message read for the application (null when there was none) and its file data.
    ns::Value message;
    std::optional<ns::Data> fileData;
    std::string refusal;                   // the rule the message broke; empty when it was accepted
    std::optional<std::int32_t> answered;  // the result sent back; none when not answered
  };

  // Installs Kite on the current device; `launchArguments` start the program that plays Kite
  // again (PeerApplication). What was opened on Kite before it ran is answered too.
  explicit KitePeer(std::vector<std::string> launchArguments = {});
  KitePeer(const KitePeer&) = delete;
  KitePeer& operator=(const KitePeer&) = delete;

  // The result that accepted requests get: kSuccess (the default), kCancel, kFailure or
  // any other code, which is passed through.
  void setAnswer(std::int32_t code) { answer_ = code; }
  // Answers with these bytes on the transport in place of a reply message (a damaged
  // reply); none: answer with a message again.
  void setReplyBytes(std::optional<ns::Data> bytes) { replyBytes_ = std::move(bytes); }

  std::vector<Exchange> exchanges() const { return *exchanges_; }
  // Runs the main run loop until count exchanges happened in all; false at the deadline.
  bool waitForExchanges(std::size_t count, std::chrono::steady_clock::duration timeout = std::chrono::seconds(30));
  // Called on the main thread after each exchange is recorded (and answered).
  void setObserver(std::function<void(const Exchange&)> observer) { observer_ = std::move(observer); }

  PeerApplication& application() { return application_; }

private:
  // The rule a message breaks, or "" when Kite accepts it; fileData is what came on
  // "kite_file" (before system 7 the file data travels there, not in the message).
  static std::string check(const ns::Value& message, const std::optional<ns::Data>& fileData);
  void receive(const std::string& url);

  PeerApplication application_;
  std::int32_t answer_ = kSuccess;
  std::optional<ns::Data> replyBytes_;
  std::shared_ptr<std::vector<Exchange>> exchanges_ = std::make_shared<std::vector<Exchange>>();
  std::function<void(const Exchange&)> observer_;
};

}  // namespace testkit
