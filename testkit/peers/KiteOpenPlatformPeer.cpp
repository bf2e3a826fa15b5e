#include "testkit/peers/KiteOpenPlatformPeer.h"

#include <cctype>
#include <map>

#include "ns/StringUtils.h"

namespace testkit {

namespace {

std::map<std::string, std::string> queryOf(const std::string& query) {
  std::map<std::string, std::string> fields;
  for (const std::string& piece : ns::componentsSeparatedByString(query, "&")) {
    const auto equals = piece.find('=');
    if (equals == std::string::npos) continue;
    std::string value = ns::stringByReplacingOccurrencesOfString(piece.substr(equals + 1), "+", " ");
    fields[piece.substr(0, equals)] = ns::removingPercentEncoding(value).value_or(std::string());
  }
  return fields;
}

std::string html(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An application id is the scheme its replies go to: letters, digits and "+-." only.
bool isScheme(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\"><title>" +
         html(title) +
         "</title><style>body{margin:0;font-family:sans-serif}h1{font-size:20px;margin:16px}"
         "button{display:block;width:100%;height:220px;font-size:28px;border:0;margin:0}"
         ".next{background:#2a7;color:#fff}.agree{background:#26c;color:#fff}.deny{background:#ddd;height:120px}</"
         "style></head><body><h1>" +
         html(title) + "</h1>" + body + "</body></html>";
}

Reply htmlReply(std::string body) {
  return Reply::ok(std::move(body)).header("Content-Type", "text/html; charset=utf-8");
}

Reply mobileCheck(const RecordedRequest& request) {
  auto fields = queryOf(request.query);
  const std::string appid = fields["appid"];
  if (!isScheme(appid)) return Reply::status(400).body("no application");
  return htmlReply(page("Kite 手机验证", "<form action=\"" + html(appid) +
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
  auto form = [&](const std::string& code, const std::string& label, const char* style) {
    return "<form action=\"" + html(redirect) + "\" method=\"get\"><input type=\"hidden\" name=\"code\" value=\"" +
           html(code) + "\"><input type=\"hidden\" name=\"state\" value=\"" + html(fields["state"]) +
           "\"><button class=\"" + style + "\" type=\"submit\">" + label + "</button></form>";
  };
  return htmlReply(page("Kite 授权 " + fields["scope"],
                        form(KiteOpenPlatformPeer::kCode, "同意授权", "agree") + form("authdeny", "拒绝", "deny")));
}

}  // namespace

KiteOpenPlatformPeer::KiteOpenPlatformPeer(HTTPPeer::Options options) : peer_(options) {
  peer_.route("/connect/mobilecheck", mobileCheck);
  peer_.route("/connect/smsauthorize", smsAuthorize);
}

std::string KiteOpenPlatformPeer::address() const {
  std::string url = peer_.url("/");
  url.pop_back();
  return url;
}

}  // namespace testkit
