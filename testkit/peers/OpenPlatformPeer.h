#pragma once

// A loopback stand-in of the Pal open platform: every host the Pal SDK talks to over HTTP
// (the open API and OAuth pages, the CGI scripts, the upload and presence services, the
// report hosts, the static and error pages), answered by one peer whatever the host.
//
// Every request is recorded. A request is answered with the next reply scripted for its
// path, else by default:
//   "/getonline"            the presence reply for the numbers asked ("online[i]=1;" each,
//                           "0" for a number set offline)
//   "/oauth2.0/m_authorize" the authorisation page: a form (id "authorize") whose submission,
//                           "/oauth2.0/m_authorize_submit", answers with a page that goes to
//                           the "redirect_uri" with "#access_token=...&openid=...&
//                           expires_in=7776000&pay_token=...&state=<state>"
//   the two image uploads   ("/cgi-bin/qconn_share/upload_share_image" and
//                           "/palconnectopen/upload_share_image") a multipart form read
//                           part by part: {"retcode":0, "ret":0, "url", "result":{"url"},
//                           "parts": name -> {"value"} or {"filename", "content_type",
//                           "length"}}, or retcode 400 for a body that breaks the form
//   "/api/check", "/api/check2"  the web share page (Pal's and PalSpace's): the share's title,
//                           summary and link, and two links to the application's callback
//                           "orbis<appId>://palconnect/?#action=shareToPal&result=...": a green
//                           block 120 to 220 pixels down the page with "complete&response=
//                           {"ret":0}" (id "share"), a grey one 240 to 340 down with "cancel"
//   ".../..._error.html"    an HTML error page
//   a path ending in ".html" or "/"  a small HTML page naming the path
//   anything else           {"ret":0,"msg":"ok"}
// Scripted replies can be any Reply, including bodies in GB18030 (gb18030Json) and the
// platform's error keys.
//
//   testkit::OpenPlatformPeer platform;
//   platform.pointSDKHere();  // every PalService address -> this peer
//   platform.enqueue("/user/get_user_info", testkit::OpenPlatformPeer::json({{"ret", 100030}}));
//
// Threading: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Value.h"
#include "testkit/HTTPPeer.h"

namespace testkit {

class OpenPlatformPeer {
public:
  static constexpr const char* kShareImageUploadPath = "/cgi-bin/qconn_share/upload_share_image";
  static constexpr const char* kPreviewUploadPath = "/palconnectopen/upload_share_image";

  OpenPlatformPeer();
  explicit OpenPlatformPeer(HTTPPeer::Options options);
  // Gives the SDK's service addresses back to their configuration when it pointed them here.
  ~OpenPlatformPeer();
  OpenPlatformPeer(const OpenPlatformPeer&) = delete;
  OpenPlatformPeer& operator=(const OpenPlatformPeer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS).
  std::string address() const { return peer_.url(""); }
  std::string url(std::string_view path) const { return peer_.url(path); }
  HTTPPeer& peer() { return peer_; }

  // Points every Pal service address of this process at the peer.
  void pointSDKHere();

  // The next requests to the path get these replies, in order.
  void enqueue(const std::string& path, Reply reply);
  // A Pal number the presence service reports offline.
  void setOffline(const std::string& uin, bool offline = true);
  // Called with every request as it arrives (on the peer's connection thread).
  void setObserver(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return peer_.waitForRequests(n, limit);
  }

  // Status 200 with the value as JSON ("application/json").
  static Reply json(const ns::Value& value);
  // The same JSON text encoded as GB18030 ("text/html; charset=GB18030").
  static Reply gb18030Json(const ns::Value& value);

private:
  Reply answer(const RecordedRequest& request);
  static Reply authorizePage(const std::string& query);
  static Reply authorizeAnswer(const std::string& query);
  static Reply sharePage(const std::string& query);

  mutable dispatch::Mutex mutex_;
  std::map<std::string, std::deque<Reply>, std::less<>> scripted_ GUARDED_BY(mutex_);
  std::set<std::string, std::less<>> offline_ GUARDED_BY(mutex_);
  std::function<void(const RecordedRequest&)> observer_ GUARDED_BY(mutex_);
  bool pointed_ GUARDED_BY(mutex_) = false;
  HTTPPeer peer_;
};

}  // namespace testkit
