/*
 * Serves the HTTP requests of the Pal SDK from one local peer and makes up the answers. The
 * constructor installs answer() as the peer's default handler; for a request it takes the scripted
 * reply, the offline numbers and the observer under mutex_, then works without the lock. When
 * nothing is scripted, the path picks the answer: a page built from the query's pairs, an upload
 * form read part by part, or a small JSON object. Signing in takes two requests, because the form
 * on the first page carries its values into the second. pointSDKHere() changes addresses shared by
 * the whole process, which the destructor gives back.
 */
#include "testkit/peers/OpenPlatformPeer.h"

#include <unicode/ucnv.h>

#include <memory>
#include <stdexcept>

#include "ns/HTMLEscape.h"
#include "ns/JSON.h"
#include "ns/StringUtils.h"
#include "pal/PalServiceAddresses.h"
#include "pal/PalWebViewKit.h"

namespace testkit {

namespace {

std::string gb18030(const std::string& utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 character takes at least one byte and a GB18030 one at most four, so four times the
  // input is enough: 2 bytes of text get a buffer of 24.
  std::string out(utf8.size() * 4 + 16, '\0');
  const std::int32_t length = ucnv_convert("GB18030", "UTF-8", out.data(), static_cast<std::int32_t>(out.size()),
                                           utf8.data(), static_cast<std::int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) throw std::runtime_error("text that GB18030 cannot hold");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string htmlPage(const std::string& title) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + "</title></head><body><p>" + title +
         "</p></body></html>";
}

// The parts of a multipart form body: name -> {"filename", "content_type", "value" (text
// fields) or "length" (files)}; nullopt when the body does not follow the boundary.
std::optional<ns::Dictionary> multipartParts(const RecordedRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string marker = "boundary=";
  const auto at = type.find(marker);
  if (!ns::hasPrefix(type, "multipart/form-data") || at == std::string::npos) return std::nullopt;
  // With "boundary=XY" the delimiter is "--XY". The boundary is taken up to the end of the header,
  // so it must be the last parameter and stand without quotes.
  const std::string delimiter = "--" + type.substr(at + marker.size());
  std::string body = request.body;
  if (body.ends_with("--\r\n")) body.resize(body.size() - 2);  // a closing line break is allowed
  // A form without parts fails here too, because its "--XY--" has no line break after the first
  // delimiter.
  if (!body.starts_with(delimiter + "\r\n") || !body.ends_with("\r\n" + delimiter + "--")) return std::nullopt;
  ns::Dictionary parts;
  std::size_t position = delimiter.size() + 2;
  while (position < body.size()) {
    const auto headEnd = body.find("\r\n\r\n", position);
    // The line break before a delimiter belongs to the delimiter, so it counts neither as content
    // nor in a file's length.
    const auto next = body.find("\r\n" + delimiter, position);
    // A blank line found only behind the next delimiter belongs to a later part, so this part's
    // headers have no end.
    if (headEnd == std::string::npos || next == std::string::npos || headEnd > next) return std::nullopt;
    const std::string head = body.substr(position, headEnd - position);
    const std::string content = body.substr(headEnd + 4, next - headEnd - 4);
    ns::Dictionary part;
    std::string name;
    for (const auto& line : ns::componentsSeparatedByString(head, "\r\n")) {
      if (ns::hasPrefix(line, "Content-Disposition: form-data; name=\"")) {
        // 38 is the length of the prefix matched above, so the search starts at the first
        // character of the name.
        const auto nameEnd = line.find('"', 38);
        if (nameEnd == std::string::npos) return std::nullopt;
        name = line.substr(38, nameEnd - 38);
        if (const auto file = line.find("; filename=\"", nameEnd); file != std::string::npos) {
          // The marker is 12 characters long, and 13 also takes off the closing quote, which must
          // end the line: "; filename="a.jpg"" has 18 characters and leaves 5.
          part.set("filename", line.substr(file + 12, line.size() - file - 13));
        }
      } else if (ns::hasPrefix(line, "Content-Type: ")) {
        part.set("content_type", line.substr(14));
      }
    }
    if (name.empty()) return std::nullopt;
    // A file is reported by its size alone, which keeps its raw bytes out of the JSON answer.
    if (part.contains("filename")) {
      part.set("length", static_cast<std::int64_t>(content.size()));
    } else {
      part.set("value", content);
    }
    parts.set(name, ns::Value(std::move(part)));
    // Steps over the line break and the delimiter. The two bytes after them are "--" at the end of
    // the form, or else the line break before the next part.
    position = next + 2 + delimiter.size();
    if (body.compare(position, 2, "--") == 0) return parts;
    position += 2;
  }
  return std::nullopt;
}

}  // namespace

OpenPlatformPeer::OpenPlatformPeer() : OpenPlatformPeer(HTTPPeer::Options()) {}

OpenPlatformPeer::OpenPlatformPeer(HTTPPeer::Options options) : peer_(options) {
  // The handler holds this, which is one reason the class cannot be copied. peer_ is the last
  // member and so is destroyed first, while the mutex and the maps that answer() uses still exist.
  peer_.setDefault([this](const RecordedRequest& request) { return answer(request); });
}

// Resets the addresses before peer_ itself is destroyed. A peer that never called pointSDKHere()
// leaves them alone, since another one may have set them.
OpenPlatformPeer::~OpenPlatformPeer() {
  dispatch::MutexLock lock(mutex_);
  if (!pointed_) return;
  for (const auto& info : PalServices()) PalSetServiceAddress(info.service, std::nullopt);
}

// The addresses belong to the process, not to this object: a second peer that calls this takes
// over from the first, and destroying either one resets them for both.
void OpenPlatformPeer::pointSDKHere() {
  dispatch::MutexLock lock(mutex_);
  for (const auto& info : PalServices()) PalSetServiceAddress(info.service, address());
  pointed_ = true;
}

void OpenPlatformPeer::enqueue(const std::string& path, Reply reply) {
  dispatch::MutexLock lock(mutex_);
  scripted_[path].push_back(std::move(reply));
}

void OpenPlatformPeer::setOffline(const std::string& uin, bool offline) {
  dispatch::MutexLock lock(mutex_);
  if (offline) {
    offline_.insert(uin);
  } else {
    offline_.erase(uin);
  }
}

// A request already being answered holds its own copy, so the previous observer may still be
// called shortly after this returns.
void OpenPlatformPeer::setObserver(std::function<void(const RecordedRequest&)> observer) {
  dispatch::MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> OpenPlatformPeer::requestsTo(std::string_view path) const { return peer_.requests(path); }

Reply OpenPlatformPeer::json(const ns::Value& value) {
  // A value that cannot be written as JSON goes out as "null", still with status 200.
  return Reply::ok(ns::JSON::write(value).value_or("null")).header("Content-Type", "application/json");
}

Reply OpenPlatformPeer::gb18030Json(const ns::Value& value) {
  return Reply::ok(gb18030(ns::JSON::write(value).value_or("null")))
      .header("Content-Type", "text/html; charset=GB18030");
}

namespace {

// A form's or a query's pairs, "+" a space, escapes decoded.
ns::Dictionary formPairs(const std::string& query) {
  ns::Dictionary pairs;
  for (const auto& piece : ns::componentsSeparatedByString(query, "&")) {
    const auto equals = piece.find('=');
    // Pieces without "=" are dropped, and only the first "=" splits: "a=1&b&c=2=3" gives a as "1"
    // and c as "2=3".
    if (equals == std::string::npos) continue;
    auto decode = [](std::string text) {
      // Plus signs must be replaced before the escapes are decoded, or an escaped plus would turn
      // into a space as well: "a+b%2Bc" becomes "a b+c".
      for (char& c : text) {
        if (c == '+') c = ' ';
      }
      return ns::replacingPercentEscapes(text).value_or(text);
    };
    pairs.set(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
  }
  return pairs;
}

}  // namespace

Reply OpenPlatformPeer::authorizePage(const std::string& query) {
  const ns::Dictionary pairs = formPairs(query);
  std::string fields;
  // Submitting a GET form builds a new query from its fields, so whatever authorizeAnswer() needs
  // has to travel as a hidden input.
  for (const char* key : {"client_id", "redirect_uri", "state", "scope"}) {
    fields += "<input type=\"hidden\" name=\"" + std::string(key) + "\" value=\"" +
              ns::escapingHTML(pairs[key].stringOr("")) + "\">";
  }
  return Reply::ok(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>授权</title></head><body>"
             "<form id=\"authorize\" method=\"get\" action=\"/oauth2.0/m_authorize_submit\">" +
             fields + "<input type=\"submit\" value=\"授权并登录\"></form></body></html>")
      .header("Content-Type", "text/html; charset=utf-8");
}

Reply OpenPlatformPeer::authorizeAnswer(const std::string& query) {
  const ns::Dictionary pairs = formPairs(query);
  // The token ends with the client id, so a test can tell which application signed in: client_id
  // "100" gets "PEERTOKEN100".
  const std::string target =
      pairs["redirect_uri"].stringOr("") + "#access_token=PEERTOKEN" + pairs["client_id"].stringOr("") +
      "&openid=PEEROPENID&expires_in=7776000&pay_token=PEERPAY&state=" + pairs["state"].stringOr("");
  // A bare string is not a JSON object or array, hence the fragments option. The quoted result
  // serves as the script's string literal.
  const std::string literal = ns::JSON::write(ns::Value(target), ns::JSON::WritingFragmentsAllowed).value_or("\"\"");
  return Reply::ok("<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>window.location.href = " +
                   literal + ";</script></body></html>")
      .header("Content-Type", "text/html; charset=utf-8");
}

Reply OpenPlatformPeer::sharePage(const std::string& query) {
  const ns::Dictionary pairs = formPairs(query);
  // Ends at "result=" so that each link can add its own outcome, "complete" with a response or
  // "cancel".
  const std::string callback =
      "orbis" + pairs["appId"].stringOr("") + "://" + PalAuthCallbackHost() + "/?#action=shareToPal&result=";
  const auto text = [&](const char* key) { return ns::escapingHTML(pairs[key].stringOr("")); };
  // The two answers are blocks across the page at fixed places: green to share, grey to cancel.
  return Reply::ok(
             "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>分享</title><style>"
             "body{margin:0;font:16px sans-serif}p{margin:8px;height:20px;overflow:hidden}"
             "a{position:absolute;left:0;right:0;height:100px;line-height:100px;text-align:center;color:#fff;"
             "text-decoration:none;font-size:28px}#share{top:120px;background:#22aa77}"
             "#cancel{top:240px;background:#888888}</style></head><body>"
             "<p id=\"title\">" +
             text("title") + "</p><p id=\"summary\">" + text("summary") + "</p><p id=\"target\">" + text("targeturl") +
             "</p><a id=\"share\" href=\"" + ns::escapingHTML(callback + "complete&response=%7B%22ret%22%3A0%7D") +
             "\">分享</a><a id=\"cancel\" href=\"" + ns::escapingHTML(callback + "cancel") +
             "\">取消</a></body></html>")
      .header("Content-Type", "text/html; charset=utf-8");
}

Reply OpenPlatformPeer::answer(const RecordedRequest& request) {
  std::function<void(const RecordedRequest&)> observer;
  std::optional<Reply> scripted;
  std::set<std::string, std::less<>> offline;
  {
    // Copies all shared state in one go, so that the observer runs unlocked and may itself call
    // enqueue() or setOffline().
    dispatch::MutexLock lock(mutex_);
    observer = observer_;
    auto queue = scripted_.find(request.path);
    // A path whose replies are used up keeps its empty queue in the map, so finding the path is
    // not enough.
    if (queue != scripted_.end() && !queue->second.empty()) {
      scripted = std::move(queue->second.front());
      queue->second.pop_front();
    }
    offline = offline_;
  }
  // The scripted reply is already taken at this point: one that the observer enqueues serves a
  // later request.
  if (observer) observer(request);
  if (scripted) return std::move(*scripted);

  const std::string& path = request.path;
  if (path == "/getonline") {
    // "Type=1&<uin>:<uin>:..." -> "online[i]=<0|1>;" per number.
    std::string reply;
    const std::size_t amp = request.query.find('&');
    const std::string numbers = amp == std::string::npos ? std::string() : request.query.substr(amp + 1);
    std::size_t i = 0;
    for (const auto& uin : ns::componentsSeparatedByString(numbers, ":")) {
      if (uin.empty()) continue;
      // Empty pieces do not advance the index, which starts again at 0 after ten numbers.
      // "123::456" with 456 offline gives "online[0]=1;online[1]=0;".
      reply += "online[" + std::to_string(i++ % 10) + "]=" + (offline.contains(uin) ? "0" : "1") + ";";
    }
    return Reply::ok(reply).header("Content-Type", "text/plain");
  }
  if (path == "/oauth2.0/m_authorize") return authorizePage(request.query);
  if (path == "/oauth2.0/m_authorize_submit") return authorizeAnswer(request.query);
  if (path == PalOldShareFriendPath || path == PalOldSharePalSpacePath) return sharePage(request.query);
  if (path == kShareImageUploadPath || path == kPreviewUploadPath) {
    // The upload services answer with what they read of the form, and where the image is.
    auto parts = multipartParts(request);
    // The HTTP status stays 200; only the codes in the body report the malformed form.
    if (!parts) return json(ns::Value::dictionary({{"retcode", 400}, {"ret", 400}, {"msg", "malformed form"}}));
    const std::string url = peer_.url("/share_images/" + std::to_string(request.index) + ".jpg");
    return json(ns::Value::dictionary({{"retcode", 0},
                                       {"ret", 0},
                                       {"msg", "ok"},
                                       {"url", url},
                                       {"result", ns::Value::dictionary({{"url", url}})},
                                       {"parts", ns::Value(std::move(*parts))}}));
  }
  // Must come before the ".html" test below, which would match these paths too.
  if (path.ends_with("_error.html")) {
    return Reply::ok(htmlPage("Something went wrong")).header("Content-Type", "text/html; charset=utf-8");
  }
  if (path.ends_with(".html") || path.ends_with("/")) {
    return Reply::ok(htmlPage(path)).header("Content-Type", "text/html; charset=utf-8");
  }
  return json(ns::Value::dictionary({{"ret", 0}, {"msg", "ok"}}));
}

}  // namespace testkit
