/*
 * Serves a web login flow over HTTP: two HTML pages whose forms lead back into the application
 * through its URL scheme, then two JSON calls that turn the returned code into a token and the
 * token into a user profile. Nothing is stored between requests: tokens and ids are built from the
 * request's own fields, so each handler checks only what its query carries. The constructor binds
 * the handlers to their paths.
 */
#include "testkit/peers/KiteOpenPlatformPeer.h"

#include <cctype>
#include <map>

#include "ns/HTMLEscape.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "ns/Value.h"

namespace testkit {

namespace {

// Splits at the first '=' of each piece, so a value may contain more of them. A piece without '='
// is dropped, a repeated name keeps its last value, and names are not decoded. Handlers read the
// map with [], which makes a missing field look the same as an empty one.
std::map<std::string, std::string> queryOf(const std::string& query) {
  std::map<std::string, std::string> fields;
  for (const std::string& piece : ns::componentsSeparatedByString(query, "&")) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    // Must come before percent decoding, or an encoded plus would turn into a space too: "a%2Bb+c"
    // becomes "a+b c".
    std::string value = ns::stringByReplacingOccurrencesOfString(piece.substr(equals + 1), "+", " ");
    fields[piece.substr(0, equals)] = ns::removingPercentEncoding(value).value_or(std::string());
  }
  return fields;
}

// An application id is the scheme its replies go to: letters, digits and "+-." only.
bool isScheme(const std::string& text) {
  // A missing appid arrives here as an empty string.
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters because isalnum is undefined for negative char values, which bytes of UTF-8
    // text can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Escapes the title but inserts the body as markup, so callers escape the values they put into it.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         ns::escapingHTML(title) +
         "</title><style>body{margin:0;font-family:sans-serif}h1{font-size:20px;margin:16px}"
         "button{display:block;width:100%;height:220px;font-size:28px;border:0;margin:0}"
         ".next{background:#2a7;color:#fff}.agree{background:#26c;color:#fff}.deny{background:#ddd;height:120px}</"
         "style></head><body><h1>" +
         ns::escapingHTML(title) + "</h1>" + body + "</body></html>";
}

Reply htmlReply(std::string body) {
  return Reply::ok(std::move(body)).header("Content-Type", "text/html; charset=utf-8");
}

Reply mobileCheck(const RecordedRequest& request) {
  auto fields = queryOf(request.query);
  const std::string appid = fields["appid"];
  if (!isScheme(appid)) return Reply::status(400).body("no application");
  return htmlReply(page("Kite 手机验证", "<form action=\"" + ns::escapingHTML(appid) +
                                             "://wapoauth\" method=\"get\">"
                                             "<input type=\"hidden\" name=\"mobile\" value=\"13800000000\">"
                                             "<button class=\"next\" type=\"submit\">下一步</button></form>"));
}

Reply smsAuthorize(const RecordedRequest& request) {
  auto fields = queryOf(request.query);
  const std::string appid = fields["appid"];
  const std::string redirect = fields["redirect_uri"];
  if (!isScheme(appid) || redirect != appid + "://oauth" || fields["response_type"] != "code") {
    return Reply::status(400).body("bad authorisation request");
  }
  // Both buttons submit to the same redirect and return the caller's state unchanged; only the
  // code tells agreement from refusal. accessToken later turns down "authdeny".
  auto form = [&](const std::string& code, const std::string& label, const char* style) {
    return "<form action=\"" + ns::escapingHTML(redirect) +
           "\" method=\"get\"><input type=\"hidden\" name=\"code\" value=\"" + ns::escapingHTML(code) +
           "\"><input type=\"hidden\" name=\"state\" value=\"" + ns::escapingHTML(fields["state"]) +
           "\"><button class=\"" + style + "\" type=\"submit\">" + label + "</button></form>";
  };
  return htmlReply(page("Kite 授权 " + fields["scope"],
                        form(KiteOpenPlatformPeer::kCode, "同意授权", "agree") + form("authdeny", "拒绝", "deny")));
}

Reply jsonReply(const ns::Value& value) {
  return Reply::ok(ns::JSON::write(value).value_or("{}")).header("Content-Type", "application/json; charset=utf-8");
}

// Errors go out through the same Reply::ok as results, so a client has to look for errcode in the
// body.
Reply apiError(std::int64_t code, const char* message) {
  return jsonReply(ns::Value(ns::Dictionary{{"errcode", ns::Value(code)}, {"errmsg", ns::Value(message)}}));
}

// The user an application's code stands for: one per application id.
std::string openIdFor(const std::string& appid) { return "o" + appid + "-user"; }

// Checks run in order and the first failure decides the error code. For appid "demo1" and code
// "abc" the reply holds the token prefix followed by "abc", "refresh-abc", openid "odemo1-user"
// and unionid "union-demo1".
Reply accessToken(const RecordedRequest& request) {
  auto fields = queryOf(request.query);
  const std::string code = fields["code"];
  if (fields["appid"].empty() || fields["secret"].empty()) return apiError(40013, "invalid appid");
  if (fields["grant_type"] != "authorization_code") return apiError(40002, "invalid grant_type");
  if (code.empty() || code == "authdeny") return apiError(40029, "invalid code");
  return jsonReply(ns::Value(ns::Dictionary{
      {"access_token", ns::Value(std::string(KiteOpenPlatformPeer::kTokenPrefix) + code)},
      {"expires_in", ns::Value(std::int64_t{7200})},
      {"refresh_token", ns::Value("refresh-" + code)},
      {"openid", ns::Value(openIdFor(fields["appid"]))},
      {"scope", ns::Value("snsapi_userinfo")},
      {"unionid", ns::Value("union-" + fields["appid"])},
  }));
}

Reply userInfo(const RecordedRequest& request, const std::string& address) {
  auto fields = queryOf(request.query);
  const std::string token = fields["access_token"];
  // The prefix is what ties this call to accessToken; the openid is not compared with the token
  // but echoed in the profile and the avatar's URL.
  if (!token.starts_with(KiteOpenPlatformPeer::kTokenPrefix) || fields["openid"].empty())
    return apiError(40001, "invalid credential");
  return jsonReply(ns::Value(ns::Dictionary{
      {"openid", ns::Value(fields["openid"])},
      {"nickname", ns::Value(KiteOpenPlatformPeer::kNickname)},
      {"sex", ns::Value(std::int64_t{1})},
      {"province", ns::Value("")},
      {"city", ns::Value("")},
      {"country", ns::Value("CN")},
      {"headimgurl", ns::Value(address + "/avatar/" + fields["openid"] + ".png")},
      {"privilege", ns::Value(ns::Array())},
  }));
}

}  // namespace

KiteOpenPlatformPeer::KiteOpenPlatformPeer(HTTPPeer::Options options) : peer_(options) {
  peer_.route("/connect/mobilecheck", mobileCheck);
  peer_.route("/connect/smsauthorize", smsAuthorize);
  peer_.route("/sns/oauth2/access_token", accessToken);
  // The handler keeps this and asks for the address on each request, so the object must stay in
  // place while peer_ serves.
  peer_.route("/sns/userinfo", [this](const RecordedRequest& request) { return userInfo(request, address()); });
}

std::string KiteOpenPlatformPeer::address() const {
  std::string url = peer_.url("/");
  // Drops the final slash so that paths such as "/avatar/" can be appended directly.
  url.pop_back();
  return url;
}

}  // namespace testkit
