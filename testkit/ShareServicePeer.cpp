/*
 * Plays the share service over HTTP: a request is matched to an action by its method and path, its
 * enciphered fields are checked strictly, and the action is carried out on state kept in memory
 * for each application key. answer() is the HTTP peer's default handler. It deals with the
 * authorisation form, callback pages and registered links first, and passes other requests through
 * read(), then any scripted reply, then authorizationPage() or serve(). What serve() returns goes
 * back enciphered under the request's own key. mutex_ guards the state, the scripts and the
 * records; read() works before it is taken.
 */
#include "testkit/ShareServicePeer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "ns/Data.h"
#include "ns/Format.h"
#include "ns/HTMLEscape.h"
#include "ns/JSON.h"
#include "testkit/FormBody.h"

namespace testkit {
namespace {

// What each action's request looks like: method, the path words before the application
// key, how many values follow the key, whether it carries the base parameters, and the
// fields it must carry (with their value, where the action fixes one).
struct Rule {
  // The number that serve() switches on and that scriptStatus() and scriptReply() use to pick
  // their queue.
  int action;
  const char* method;
  std::vector<std::string> head;
  // An exact count: a path with one word more or less does not match the rule.
  std::size_t values;
  bool base;
  // A null value asks only that the field be present. Action 1, for example, needs "opid" to be
  // "6" but takes any "st".
  std::vector<std::pair<const char*, const char*>> required;
};

const std::vector<Rule>& rules() {
  // Built on first use and never freed, so no destructor takes the table away from a thread still
  // answering at exit.
  static const auto* table = new std::vector<Rule>{
      {0, "POST", {"comment", "add"}, 1, true, {{"opid", "5"}}},
      {1, "POST", {"like", "update"}, 1, true, {{"opid", "6"}, {"st", nullptr}}},
      {2, "GET", {"comment", "get"}, 1, true, {{"opid", "2"}, {"sid", nullptr}, {"lct", nullptr}}},
      {3, "GET", {"bar", "get"}, 0, true, {{"opid", "1"}, {"dc", nullptr}, {"ni", nullptr}}},
      {4, "POST", {"share", "add"}, 1, true, {{"opid", "9"}, {"to", nullptr}}},
      {5, "POST", {"share", "multi_add"}, 1, true, {{"opid", "17"}, {"sns", nullptr}, {"type", nullptr}}},
      {6, "POST", {"comment", "binding"}, 0, true, {{"opid", "13"}}},
      {7, "POST", {"comment", "unbinding"}, 0, true, {{"opid", "16"}}},
      {8, "POST", {"share", "auth_delete"}, 0, true, {{"opid", "15"}, {"via", nullptr}}},
      {9, "GET", {"share", "auth"}, 1, true, {{"opid", "10"}, {"via", nullptr}}},
      {10, "GET", {"user", "profile", "get"}, 1, true, {}},
      {11, "GET", {"share", "userinfo"}, 1, true, {{"opid", "12"}, {"sns", nullptr}}},
      {12, "GET", {"share", "friends"}, 1, true, {{"to", nullptr}}},
      {13, "POST", {"share", "follow"}, 1, true, {{"to", nullptr}}},
      {14, "POST", {"user", "custom_account"}, 1, true, {{"username", nullptr}}},
      {15, "POST", {"share", "token"}, 0, true, {{"to", nullptr}}},
      {16, "GET", {"share", "keysecret"}, 0, true, {{"use_coco2dx", nullptr}}},
      {17, "GET", {"share", "validate_token"}, 0, true, {{"platforms", nullptr}}},
      {18, "POST", {"app", "oper"}, 0, false, {{"param", nullptr}}},
      {19, "POST", {"share", "keysecret"}, 0, true, {{"vuved_secret", nullptr}}},
      {20, "POST", {"link", "add"}, 0, false, {{"ak", nullptr}, {"ek", nullptr}}},
  };
  return *table;
}

// Where each platform's authorisation ends: the address the SDK's OAuth screen watches for.
const std::map<std::string, std::string>& callbackPaths() {
  // Keyed by the "via" field. A platform that is not listed here cannot be authorised: authorize()
  // refuses it.
  static const auto* paths = new std::map<std::string, std::string>{
      {"sina", "/sina2/main"},   {"orbis", "/tenc2/main"},   {"palspace", "/palspace/main"},
      {"renren", "/renr2/main"}, {"douban", "/douban/main"},
  };
  return *paths;
}

// Keeps letters, digits and "-._~" and writes every other byte as % and two hex digits. Base64
// text needs this in a query: "+" (0x2B) becomes "%2B", "/" becomes "%2F" and "=" becomes "%3D".
std::string percentEscaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum() is undefined for negative values and the shift below must give an
  // index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Used twice: read() demands these fields where the rule has `base` set, and action 19 in serve()
// leaves them out of the keys it stores.
constexpr const char* kBaseKeys[] = {"sharedudid", "pcv", "en", "de", "os", "dt", "tp", "ak", "ek", "sdkv"};

std::vector<std::string> pathWords(const std::string& path) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no further slash, find() gives npos and min() turns that into the end of the path, so
    // the last word is taken too. Empty words are dropped: "/like//update/" gives "like" and
    // "update".
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) words.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Reads "a=1&b=2" into fields. Empty pairs are skipped, but a pair without "=", a bad escape or a
// repeated key makes the whole text unreadable rather than being passed over, so a malformed
// request shows up as an error.
std::optional<ns::Dictionary> queryFields(std::string_view text) {
  ns::Dictionary fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    // Split at the first "=", so later ones belong to the value: "a=b=c" gives "a" the value
    // "b=c".
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The SDK escapes every reserved character, so a "+" would be its own.
    auto key = percentDecode(pair.substr(0, eq), false);
    auto value = percentDecode(pair.substr(eq + 1), false);
    if (!key || !value || fields.contains(*key)) return std::nullopt;
    fields.set(*key, *value);
  }
  return fields;
}

// Makes the AES-128 key from the application key: the first 8 bytes of its MD5 digest, written as
// 16 upper-case hex characters. Those characters themselves are the 16 key bytes; they are not
// decoded back. A digest starting with 0x4F gives a key starting with "4F".
std::string keyBytes(const std::string& appKey) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(appKey.data(), appKey.size(), digest, &length, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string key;
  for (unsigned i = 0; i < 8; ++i) {
    key.push_back(hex[digest[i] >> 4]);
    key.push_back(hex[digest[i] & 15]);
  }
  return key;
}

// Exactly 16 characters, one AES block, which is what CBC mode reads from this pointer.
constexpr const char* kIV = "bzqt.h6/Lw+R471d";

// Runs AES-128-CBC in either direction over whole blocks; nullopt when the length is not a
// multiple of 16 or the cipher calls fail.
std::optional<std::string> crypt(bool encrypt, const std::string& appKey, const std::string& in) {
  if (in.size() % 16 != 0) return std::nullopt;
  const std::string key = keyBytes(appKey);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(kIV);
  if (EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, k, iv, encrypt ? 1 : 0) != 1) return std::nullopt;
  // Padding is off because the protocol here fills up with zero bytes: encipher() adds them and
  // decipher() strips them. OpenSSL's own padding would add bytes when enciphering and reject such
  // text when deciphering.
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  // One block more than the input, the room EVP_CipherUpdate may ask for; the resize below cuts it
  // to what was written.
  std::string out(in.size() + 16, '\0');
  int written = 0, last = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(context.get(), o, &written, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), o + written, &last) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

// The application key's characters backwards (code points; the keys are ASCII).
std::string reversed(const std::string& text) {
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    // The first byte of a UTF-8 character tells its length, so a character of several bytes is
    // moved as a unit and not turned round inside. "ab1" becomes "1ba".
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0)
      n = 4;
    else if (lead >= 0xE0)
      n = 3;
    else if (lead >= 0xC0)
      n = 2;
    characters.push_back(text.substr(i, n));
    i += n;
  }
  std::string out;
  for (auto it = characters.rbegin(); it != characters.rend(); ++it) out += *it;
  return out;
}

// Gives "" both for a missing field and for one that is not a string, so callers that must tell
// these apart ask contains() first. A required value sent as something other than a string
// therefore does not match its rule.
std::string text(const ns::Dictionary& fields, const char* key) {
  const ns::Value* value = fields.find(key);
  const std::string* string = value ? value->getString() : nullptr;
  return string ? *string : std::string();
}

Reply refuse(const std::string& why) { return Reply::status(400).header("Content-Type", "text/plain").body(why); }

}  // namespace

ShareServicePeer::ShareServicePeer(HTTPPeer::Options options) : peer_(options) {
  // The handler captures `this`, so it depends on this object staying where it was built while
  // requests can arrive.
  peer_.setDefault([this](const RecordedRequest& request) { return answer(request); });
}

std::string ShareServicePeer::encipher(const std::string& appKey, const std::string& text) {
  std::string padded = text;
  // Adds 1 to 16 zero bytes, never none: 5 bytes of text get 11, and 16 bytes get a further 16.
  // The length is then always a multiple of 16, as crypt() demands, and the result can be
  // dereferenced unless OpenSSL itself fails.
  padded.append(16 - text.size() % 16, '\0');
  return ns::Data(*crypt(true, appKey, padded)).base64EncodedString();
}

std::optional<std::string> ShareServicePeer::decipher(const std::string& appKey, const std::string& base64) {
  const auto bytes = ns::Data::fromBase64(base64);
  if (!bytes || bytes->empty()) return std::nullopt;
  // With padding off, a wrong key is not noticed here: it gives other bytes, and it is left to the
  // parsing in read() to reject them.
  auto plain = crypt(false, appKey, bytes->toString());
  if (!plain) return std::nullopt;
  // Strips every trailing zero byte, so text that itself ends in zero bytes does not survive the
  // round trip. Plain text of zeros alone comes back as "".
  const std::size_t end = plain->find_last_not_of('\0');
  plain->resize(end == std::string::npos ? 0 : end + 1);
  return plain;
}

// Fills `received` step by step and stops at the first rule broken, with the reason in `error`.
// What was read up to then stays in place, so a refused request can still be recorded with its
// action, key and fields. It touches only its arguments and constant tables, which is why answer()
// can call it without the lock.
bool ShareServicePeer::read(const RecordedRequest& request, Received& received) const {
  const std::vector<std::string> words = pathWords(request.path);
  const Rule* rule = nullptr;
  for (const auto& r : rules()) {
    // The count covers the head, one application key and the values: "/comment/add/KEY/item" has 4
    // words, 2 + 1 + 1. The method counts as well, since actions 16 and 19 share the path
    // share/keysecret and differ only in GET and POST.
    if (r.method != request.method || words.size() != r.head.size() + 1 + r.values) continue;
    if (std::equal(r.head.begin(), r.head.end(), words.begin())) rule = &r;
  }
  if (!rule) {
    received.error = "no action at " + request.method + " " + request.path;
    return false;
  }
  received.action = rule->action;
  // Taken before the fields are looked at, because it is also the key they are enciphered with. An
  // escape that does not decode gives "".
  received.appKey = percentDecode(words[rule->head.size()], false).value_or("");
  for (std::size_t i = rule->head.size() + 1; i < words.size(); ++i) {
    received.pathValues.push_back(percentDecode(words[i], false).value_or(""));
    // "(null)" is what Foundation's string formatting prints for nil, so it shows that the client
    // put a missing value into its path.
    if (received.pathValues.back().empty() || received.pathValues.back() == "(null)") {
      received.error = "a missing value in the path " + request.path;
      return false;
    }
  }
  // The enciphered text comes in one of three places: the query of a GET, a part of a multipart
  // body, or a field of a plain form. Whatever goes wrong in finding it leaves this empty and ends
  // in the one check below.
  std::optional<std::string> cipher;
  if (request.method == "GET") {
    if (request.query.rfind("ud_get=", 0) != 0 || request.query.find('&') != std::string::npos) {
      received.error = "the query is not one ud_get: " + request.query;
      return false;
    }
    // 7 is the length of "ud_get=".
    cipher = request.query.substr(7);
  } else if (const auto type = request.header("Content-Type"); type && type->rfind("multipart/form-data", 0) == 0) {
    const auto boundary = multipartBoundary(*type);
    const auto parts = boundary ? parseMultipart(request.body, *boundary) : std::nullopt;
    // A body that does not parse is treated as one with no parts, so it is reported as having no
    // enciphered fields.
    for (const auto& part : parts.value_or(std::vector<MultipartPart>())) {
      if (part.name == "ud_post") cipher = part.body;
      if (part.name == "pic") {
        // The picture travels as a part of its own, beside the enciphered fields and not inside
        // them.
        received.picture = part.body;
        received.pictureFileName = part.fileName;
      }
    }
  } else if (const auto form = parseForm(request.body)) {
    for (const auto& [key, value] : *form) {
      if (key == "ud_post") cipher = value;
    }
  }
  if (!cipher) {
    received.error = "no enciphered fields";
    return false;
  }
  const auto plain = decipher(received.appKey, *cipher);
  if (!plain) {
    received.error = "the fields do not decipher under the application key";
    return false;
  }
  std::optional<ns::Dictionary> fields;
  // Once deciphered, a GET holds query text such as "a=1&b=2" and a POST holds a JSON object. JSON
  // of another kind, such as an array, counts as unreadable.
  if (request.method == "GET") {
    fields = queryFields(*plain);
  } else if (auto json = ns::JSON::read(*plain); json && json->getDictionary()) {
    fields = *json->getDictionary();
  }
  if (!fields) {
    received.error = "the deciphered fields do not read: " + *plain;
    return false;
  }
  // Moved over before the remaining checks, so that a request refused by one of them still shows
  // its fields to the test.
  received.fields = std::move(*fields);
  for (const auto& [key, value] : received.fields) {
    // The same sign of a missing value as in the path, looked for in all fields and not only the
    // required ones.
    if (value.getString() && *value.getString() == "(null)") {
      received.error = "field " + key + " is \"(null)\"";
      return false;
    }
  }
  if (rule->base) {
    for (const char* key : kBaseKeys) {
      if (!received.fields.contains(key)) {
        received.error = std::string("no base field ") + key;
        return false;
      }
    }
    if (text(received.fields, "pcv") != "2.0" || text(received.fields, "sdkv") != "5.2" ||
        text(received.fields, "os") != "iOS") {
      received.error = "not the protocol's versions";
      return false;
    }
  }
  for (const auto& [key, value] : rule->required) {
    // The value is compared only where the rule fixes one; otherwise presence is enough, even with
    // an empty value.
    if (!received.fields.contains(key) || (value && text(received.fields, key) != value)) {
      received.error = ns::format("field %s missing or not %s", key, value ? value : "set");
      return false;
    }
  }
  // Checked only when the field is there: a rule without base parameters may leave it out, as
  // action 18 does.
  if (received.fields.contains("ak") && text(received.fields, "ak") != received.appKey) {
    received.error = "\"ak\" is not the path's application key";
    return false;
  }
  if (rule->action == 19 && text(received.fields, "vuved_secret") != reversed(received.appKey)) {
    received.error = "\"vuved_secret\" is not the application key reversed";
    return false;
  }
  return true;
}

// Items are stored by their "dc" descriptor, while later requests name them by the key action 3
// handed out, hence the search. Returns null for an unknown key. The pointer leads into app.items,
// so it is of use only while mutex_ is held.
ShareServicePeer::Item* ShareServicePeer::itemWithKey(App& app, const std::string& entityKey) {
  for (auto& [descriptor, item] : app.items) {
    if (item.entityKey == entityKey) return &item;
  }
  return nullptr;
}

// Carries out one readable request on the application's state and returns the "data" part of the
// reply; `status` becomes its "st". Called with mutex_ held. The indexing into pathValues relies
// on read(), which has already matched their number to the rule.
ns::Value ShareServicePeer::serve(const Received& received, int& status) {
  App& app = apps_[received.appKey];
  const ns::Dictionary& fields = received.fields;
  const std::string device = text(fields, "sharedudid");
  std::string uid = text(fields, "uid");
  // A request without "uid" is taken to come from the user last stored for its device.
  if (uid.empty() && app.uids.contains(device)) uid = app.uids[device];
  const std::string entityKey = received.pathValues.empty() ? text(fields, "ek") : received.pathValues.front();
  Item* item = itemWithKey(app, entityKey);
  status = 200;
  switch (received.action) {
    case 3: {
      // Creates the item on first sight. The actions on an item look it up by entity key, so they
      // find nothing until action 3 has made it.
      Item& bar = app.items[text(fields, "dc")];
      if (bar.entityKey.empty()) {
        // The new item is already in the map when its size is taken, so the first one gets "ek1"
        // and "sid1".
        bar.entityKey = "ek" + std::to_string(app.items.size());
        bar.sessionId = "sid" + std::to_string(app.items.size());
      }
      ++bar.views;
      // Stored under the device, so its later requests without "uid" find the same user.
      if (uid.empty()) uid = app.uids[device] = "u" + std::to_string(app.uids.size() + 1);
      int likes = 0;
      // Entries set to false are users who took their like back or only looked at the item, since
      // reading "fr" below adds an entry for them. They must not be counted.
      for (const auto& [user, liked] : bar.likes) likes += liked ? 1 : 0;
      return ns::Value::dictionary({{"ek", bar.entityKey},
                                    {"sid", bar.sessionId},
                                    {"pv", bar.views},
                                    {"cm", static_cast<int>(bar.comments.size())},
                                    {"lk", likes},
                                    {"sn", bar.shares},
                                    {"fr", bar.likes[uid]},
                                    {"uid", uid}});
    }
    case 0:
    case 1:
    case 2:
    case 4:
    case 5:
      if (!item) {
        status = 404;
        return ns::Value::dictionary({});
      }
      if (received.action == 0)
        item->comments.push_back(
            ns::Value::dictionary({{"ct", text(fields, "ct")}, {"uid", uid}, {"dt", text(fields, "dt")}}));
      // Held per user, so liking twice counts once; any "st" other than "1" takes the like back.
      if (received.action == 1) item->likes[uid] = text(fields, "st") == "1";
      if (received.action == 4 || received.action == 5) ++item->shares;
      if (received.action == 2) return ns::Value(ns::Array(item->comments));
      return ns::Value::dictionary({});
    case 8:
      app.accounts[uid].remove(text(fields, "via"));
      return ns::Value::dictionary({});
    case 10: {
      ns::Dictionary profile{{"accounts", ns::Value(app.accounts[received.pathValues.at(0)])}};
      if (app.userNames.contains(received.pathValues.at(0)))
        profile.set("username", app.userNames[received.pathValues.at(0)]);
      return ns::Value(profile);
    }
    case 11:
      return ns::Value::dictionary({{"usid", received.pathValues.at(0)}, {"sns", text(fields, "sns")}});
    case 14:
      app.userNames[received.pathValues.at(0)] = text(fields, "username");
      return ns::Value::dictionary({});
    case 15: {
      const std::string usid = text(fields, "usid");
      // A second account for the same platform replaces the first.
      app.accounts[uid].set(
          text(fields, "to"),
          ns::Value::dictionary({{"usid", usid}, {"username", "user " + usid}, {"icon", ""}, {"profile_url", ""}}));
      return ns::Value::dictionary({});
    }
    case 16:
      return ns::Value(app.keys);
    case 17: {
      ns::Dictionary valid;
      const std::string platforms = text(fields, "platforms");
      // Walks a comma-separated list and skips empty names. With only "a" connected for this user,
      // "a,,b" gives {"a": "1", "b": "0"}.
      for (std::size_t start = 0; start <= platforms.size();) {
        const std::size_t end = std::min(platforms.find(',', start), platforms.size());
        if (end > start) {
          const std::string name = platforms.substr(start, end - start);
          valid.set(name, app.accounts[uid].contains(name) ? "1" : "0");
        }
        start = end + 1;
      }
      return ns::Value(valid);
    }
    case 19:
      for (const auto& [key, value] : fields) {
        // What is left after the base fields and these four is stored as the platforms' keys,
        // which action 16 hands back. Keys from an earlier request stay unless sent again.
        if (std::find(std::begin(kBaseKeys), std::end(kBaseKeys), key) == std::end(kBaseKeys) && key != "mac" &&
            key != "vuved_secret" && key != "uid" && key != "wid")
          app.keys.set(key, value);
      }
      return ns::Value::dictionary({});
    case 20: {
      // Added before the number is taken, so links count from 1: the first ends in "l/1" and is
      // links_[0] when answer() follows it.
      links_.push_back(text(fields, "url"));
      const std::string link = baseURL() + "l/" + std::to_string(links_.size());
      return ns::Value::dictionary({{"new", link}, {"url", text(fields, "url")}});
    }
    // Actions without a case of their own succeed with no data; a test that needs more scripts the
    // reply.
    default:
      return ns::Value::dictionary({});
  }
}

// Builds the form that authorize() later receives. The key, user, platform and device travel in
// hidden inputs, so nothing has to be remembered between the two requests. Called with mutex_
// held, since it reads and may extend app.uids.
Reply ShareServicePeer::authorizationPage(const Received& received) {
  App& app = apps_[received.appKey];
  std::string uid = text(received.fields, "uid");
  // May still be empty for a device without a user; authorize() then assigns one when the form
  // comes back.
  if (uid.empty()) uid = app.uids[text(received.fields, "sharedudid")];
  const std::string via = text(received.fields, "via");
  std::string page =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\">"
      "<title>\u6388\u6743</title></head><body><form id=\"authorize\" method=\"POST\" action=\"";
  page += kAuthorizePath;
  page += "\">";
  for (const auto& [name, value] : {std::pair<const char*, std::string>{"ak", received.appKey},
                                    {"uid", uid},
                                    {"via", via},
                                    {"device", text(received.fields, "sharedudid")}}) {
    // Escaped because the values come from the request, and a quote in one would end the attribute
    // early.
    page += ns::format("<input type=\"hidden\" name=\"%s\" value=\"%s\">", name, ns::escapingHTML(value).c_str());
  }
  page += "<p>" + ns::escapingHTML(via) +
          "</p><input id=\"account\" name=\"account\" value=\"reader\"><button id=\"allow\" type=\"submit\">OK</button>"
          "</form></body></html>";
  return Reply::ok(page).header("Content-Type", "text/html; charset=utf-8");
}

// Finishes an authorisation: connects an account to the user and redirects to the platform's
// callback path with the outcome enciphered in "ud_get". An unreadable form or unknown platform is
// refused before any state changes.
Reply ShareServicePeer::authorize(const RecordedRequest& request) {
  const auto form = parseForm(request.body);
  if (!form) return refuse("the authorisation form does not read");
  std::map<std::string, std::string> fields(form->begin(), form->end());
  const auto path = callbackPaths().find(fields["via"]);
  if (path == callbackPaths().end()) return refuse("no platform " + fields["via"] + " to authorise");
  dispatch::MutexLock lock(mutex_);
  App& app = apps_[fields["ak"]];
  // The user named by the form comes first, then the one stored for the device, and only then a
  // new one.
  std::string uid = fields["uid"];
  if (uid.empty()) uid = app.uids[fields["device"]];
  if (uid.empty()) uid = app.uids[fields["device"]] = "u" + std::to_string(app.uids.size() + 1);
  const std::string usid = "sns-" + std::to_string(++authorizations_);
  // The counter makes each authorisation's usid new, "sns-1" and then "sns-2"; an account field
  // left empty shows that usid as the user name.
  const std::string account = fields["account"].empty() ? usid : fields["account"];
  app.accounts[uid].set(
      fields["via"], ns::Value::dictionary({{"usid", usid}, {"username", account}, {"icon", ""}, {"profile_url", ""}}));
  const std::string answer =
      "uid=" + uid + "&access_key=key-" + usid + "&expires_in=" + std::to_string(kAccessKeyLifetime);
  changed_.notifyAll();
  // Enciphering gives base64, whose "+", "/" and "=" must be escaped to pass through a query
  // unchanged.
  return Reply::redirect(302, path->second + "?ud_get=" + percentEscaped(encipher(fields["ak"], answer)));
}

Reply ShareServicePeer::answer(const RecordedRequest& request) {
  // This request, the callback pages and the links return early, so they are neither recorded nor
  // counted by waitForRequests().
  if (request.method == "POST" && request.path == kAuthorizePath) return authorize(request);
  // The platform's callback page (the SDK stops before it is shown).
  for (const auto& [name, path] : callbackPaths()) {
    if (request.path == path)
      return Reply::ok("<html><body>authorised</body></html>").header("Content-Type", "text/html");
  }
  // A registered link leads to its address.
  if (request.method == "GET" && request.path.rfind("/l/", 0) == 0) {
    dispatch::MutexLock lock(mutex_);
    // strtoul() gives 0 for text that is not a number, which the next line turns into a 404
    // together with numbers past the end.
    const std::size_t n = std::strtoul(request.path.c_str() + 3, nullptr, 10);
    if (n == 0 || n > links_.size()) return Reply::status(404);
    return Reply::redirect(302, links_[n - 1]);
  }
  Received received;
  received.request = request;
  const bool readable = read(request, received);
  dispatch::MutexLock lock(mutex_);
  // Unreadable requests are recorded too, with their `error` set. The observer then runs with
  // mutex_ held, before a reply is chosen.
  received_.push_back(received);
  if (observer_) observer_(received);
  changed_.notifyAll();
  // Comes before the check for readability, so a scripted reply also answers a malformed request
  // whose action was recognised. Each one is used once, in the order scripted.
  if (auto it = scriptedReplies_.find(received.action); it != scriptedReplies_.end() && !it->second.empty()) {
    Reply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }
  if (!readable) return refuse(received.error);
  // Returns a page and not an enciphered result, so scriptStatus() does not reach action 9;
  // scriptReply() does.
  if (received.action == 9) return authorizationPage(received);
  int status = 200;
  // Runs even when a scripted status follows, so the action still changes the state and only its
  // reported outcome is replaced.
  ns::Value data = serve(received, status);
  std::string message = status == 200 ? "ok" : "no such item";
  if (auto it = scriptedStatus_.find(received.action); it != scriptedStatus_.end() && !it->second.empty()) {
    Scripted scripted = std::move(it->second.front());
    it->second.pop_front();
    status = scripted.status;
    data = std::move(scripted.data);
    message = std::move(scripted.message);
  }
  // The outcome is the "st" inside the enciphered body while HTTP itself says 200: an unknown item
  // gives st 404 in a 200 response.
  const ns::Value reply = ns::Value::dictionary({{"st", status}, {"msg", message}, {"data", data}});
  return Reply::ok(encipher(received.appKey, ns::JSON::write(reply).value_or("{}")))
      .header("Content-Type", "text/plain; charset=utf-8");
}

void ShareServicePeer::scriptStatus(int action, int status, ns::Value data, std::string message) {
  dispatch::MutexLock lock(mutex_);
  // Queued per action; each entry serves one readable request that no scripted reply has answered.
  scriptedStatus_[action].push_back({status, std::move(data), std::move(message)});
}

void ShareServicePeer::scriptReply(int action, Reply reply) {
  dispatch::MutexLock lock(mutex_);
  scriptedReplies_[action].push_back(std::move(reply));
}

void ShareServicePeer::setObserver(std::function<void(const Received&)> observer) {
  dispatch::MutexLock lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<ShareServicePeer::Received> ShareServicePeer::received() const {
  dispatch::MutexLock lock(mutex_);
  return received_;
}

bool ShareServicePeer::waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  dispatch::MutexLock lock(mutex_);
  // Compares the total recorded since the start, not the requests arriving during the wait. The
  // predicate reads received_ under the lock passed to waitFor(), which the thread-safety analysis
  // cannot see from inside a lambda.
  return changed_.waitFor(lock, limit, [&]() NO_THREAD_SAFETY_ANALYSIS { return received_.size() >= n; });
}

}  // namespace testkit
