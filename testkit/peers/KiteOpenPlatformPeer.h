#pragma once

// A loopback stand-in of Kite's web authorisation pages, for the Kite SDK's web
// authorisation when the Kite application is absent.
//
// "/connect/mobilecheck?appid=<id>&uid=<n>" shows a form that asks for a phone number;
// sending it opens "<id>://wapoauth?mobile=<number>" on the application. The SDK then loads
// "/connect/smsauthorize?appid=<id>&redirect_uri=<id>%3A%2F%2Foauth&response_type=code&
// scope=...&state=...&uid=<n>&mobile=<number>", a form with an agree and a deny button;
// agreeing opens "<redirect>?code=<code>&state=<state>", denying
// "<redirect>?code=authdeny&state=<state>". Each step is one large button across the page
// (green #22aa77 for the phone number, blue #2266cc to agree) below a heading, so one click
// in the window completes a step.
//
// Beside the pages, Kite's open API: "/sns/oauth2/access_token?appid=&secret=&code=&
// grant_type=authorization_code" answers a code (any but "authdeny") with a token for the
// application's one user ({"access_token", "expires_in": 7200, "refresh_token", "openid",
// "scope", "unionid"}), and "/sns/userinfo?access_token=&openid=&lang=" answers such a token
// with the user's profile ({"openid", "nickname", "headimgurl", ...}). Anything else gets
// Kite's error object {"errcode", "errmsg"} (still status 200, as Kite answers).
//
// Thread-safety: as HTTPPeer.

#include <string>

#include "testkit/HTTPPeer.h"

namespace testkit {

class KiteOpenPlatformPeer {
public:
  // The code that agreeing gives.
  static constexpr const char* kCode = "kitecode0001";
  // Every access token the open API gives begins so; the profile's nickname.
  static constexpr const char* kTokenPrefix = "kitetoken-";
  static constexpr const char* kNickname = "Kite用户";

  explicit KiteOpenPlatformPeer(HTTPPeer::Options options = {});

  HTTPPeer& peer() { return peer_; }
  // The pages' base address, without a trailing "/".
  std::string address() const;

private:
  HTTPPeer peer_;
};

}  // namespace testkit
