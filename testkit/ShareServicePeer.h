#pragma once

// A loopback stand-in of the share service, for the share SDK's requests and replies.
//
// It reads each request as the service does: the action from the path (repeated slashes
// collapsed), the application key from the path, then the query "ud_get" (raw Base64, a
// "+" is a "+") or the form field "ud_post" (URL-encoded or multipart, where the picture
// part "pic" travels in the clear), deciphered with the key the application key gives and
// read as a query text or a JSON object. It checks the fields each action must carry, keeps
// accounts, application keys, items, likes and comments per application key, and answers
// an enciphered JSON reply {"st", "msg", "data"}. The links it registers (action 20) lead
// to their addresses from "/l/<n>". The authorisation page (action 9) is a form whose
// answer leads to the platform's callback path. A request it cannot read, or whose fields
// are wrong, is answered 400 (text/plain) and kept with its error. Tests may script the
// next reply of an action: another "st" and "data", or a raw HTTP reply.
//
// The cipher is written here again on OpenSSL, apart from the SDK's, so that a fault in the
// SDK's cipher shows up as a request this peer cannot read.
//
//   testkit::ShareServicePeer service;
//   VVSocialHttpClient::setSharedInstance(std::make_shared<VVSocialHttpClient>(service.baseURL()));
//   service.scriptStatus(3, 5050);
//   ... request ...
//   ASSERT_TRUE(service.waitForRequests(1));
//   EXPECT_EQ(service.received().at(0).fields["opid"], ns::Value("1"));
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

#include "dispatch/Mutex.h"
#include "ns/Value.h"
#include "testkit/HTTPPeer.h"

namespace testkit {

class ShareServicePeer {
public:
  struct Received {
    RecordedRequest request;
    int action = -1;                      // the action the path names; -1 for none
    std::string appKey;                   // from the path
    std::vector<std::string> pathValues;  // the path's values after the application key
    ns::Dictionary fields;                // deciphered query or form fields
    std::optional<std::string> picture;   // the multipart "pic" part's bytes
    std::optional<std::string> pictureFileName;
    std::string error;  // why it was refused; empty when it was answered
  };

  // The authorisation page (action 9) posts its form here; the answer is a redirect to the
  // platform's callback path with "ud_get=" and the enciphered "uid", "access_key" and
  // "expires_in", and the account joins the user's accounts.
  static constexpr const char* kAuthorizePath = "/oauth/authorize";
  static constexpr int kAccessKeyLifetime = 7200;

  explicit ShareServicePeer(HTTPPeer::Options options = {});

  HTTPPeer& peer() { return peer_; }
  // "http://127.0.0.1:<port>/".
  std::string baseURL() const { return peer_.url("/"); }

  // The next reply of the action carries this "st" (and "msg", "data") instead of the usual.
  void scriptStatus(int action, int status, ns::Value data = ns::Value(), std::string message = "scripted");
  // The next reply of the action is this, exactly.
  void scriptReply(int action, Reply reply);
  // Called with every request as it is read (on the peer's connection thread).
  void setObserver(std::function<void(const Received&)> observer);

  std::vector<Received> received() const;
  // Blocks (real time) until n requests were read; false on time-out.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The service's cipher: Base64 of AES-128-CBC over the zero-padded text, the key the
  // first 16 characters of the upper-case MD5 text of the application key.
  static std::string encipher(const std::string& appKey, const std::string& text);
  // Nothing for text that is not Base64 of whole blocks; the zero padding removed.
  static std::optional<std::string> decipher(const std::string& appKey, const std::string& base64);

private:
  struct Item {
    std::string entityKey, sessionId;
    int views = 0, shares = 0;
    std::map<std::string, bool> likes;  // user id -> likes it
    std::vector<ns::Value> comments;
  };
  struct App {
    std::map<std::string, std::string> uids;         // device (shared UDID) -> user id
    std::map<std::string, Item> items;               // descriptor -> item
    std::map<std::string, ns::Dictionary> accounts;  // user id -> platform -> account
    ns::Dictionary keys;                             // platform keys the application uploaded
    std::map<std::string, std::string> userNames;    // user id -> custom account's name
  };
  struct Scripted {
    int status;
    ns::Value data;
    std::string message;
  };

  Reply answer(const RecordedRequest& request);
  Reply authorizationPage(const Received& received) REQUIRES(mutex_);
  Reply authorize(const RecordedRequest& request);
  // Reads the request into `received`; false with its error set when it cannot be read.
  bool read(const RecordedRequest& request, Received& received) const;
  ns::Value serve(const Received& received, int& status) REQUIRES(mutex_);
  Item* itemWithKey(App& app, const std::string& entityKey) REQUIRES(mutex_);

  mutable dispatch::Mutex mutex_;
  mutable dispatch::CondVar changed_;
  std::map<std::string, App> apps_ GUARDED_BY(mutex_);
  std::map<int, std::deque<Scripted>> scriptedStatus_ GUARDED_BY(mutex_);
  std::map<int, std::deque<Reply>> scriptedReplies_ GUARDED_BY(mutex_);
  std::vector<std::string> links_ GUARDED_BY(mutex_);
  int authorizations_ GUARDED_BY(mutex_) = 0;  // "l/<n>" leads to links_[n - 1]
  std::vector<Received> received_ GUARDED_BY(mutex_);
  std::function<void(const Received&)> observer_ GUARDED_BY(mutex_);
  HTTPPeer peer_;
};

}  // namespace testkit
