// The content server's actions, the page script step after each load, the two script files
// and the restricted-mode switch.
//
// Everything put into an evaluated script is either JSON text written here (objects, lists,
// strings as JSON string literals) or a JSStringLiteral, so no reply or page text can end a
// literal early.

#include "shell/PageScripts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "device/Device.h"
#include "dispatch/MainThreadChecker.h"
#include "httpclient/HCHTTPSessionManager.h"
#include "ns/ConsoleLog.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "overlays/OVProgressHUD.h"
#include "sec/Keychain.h"
#include "shell/AppDelegate.h"
#include "shell/CustomWkWebViewController.h"
#include "shell/JSBridge.h"

namespace page_scripts {
namespace {

// An unset variable and an empty one both give the fallback.
std::string fromEnvironment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// The environment is read once, at first use; after that the address changes through
// setSiteAddress. The string is deliberately left on the heap for the life of the process, so no
// static destructor can end it while a reference is in use.
std::string& site() {
  static auto* s = new std::string(fromEnvironment("APP_CONTENT_SERVER", "http://127.0.0.1:8710"));
  return *s;
}

std::string& restrictedHost() {
  static auto* s = new std::string(fromEnvironment("APP_RESTRICTED_HOST", "http://127.0.0.1:8711"));
  return *s;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

// The reference stays bound to the one stored string, so a holder sees the new text after
// setSiteAddress.
const std::string& siteAddress() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return site();
}

void setSiteAddress(std::string address) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  site() = std::move(address);
}

const std::string& restrictedHostAddress() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return restrictedHost();
}

void setRestrictedHostAddress(std::string address) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  restrictedHost() = std::move(address);
}

// The address must not end in a slash, since the appended path starts with one. capitalised alters
// just the m and c parameters: "hot" with true ends in "m=Home&c=Index&a=hot". The action goes in
// unescaped.
std::string actionURL(const std::string& action, bool capitalised) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  return site() + (capitalised ? "/kavo/index.php?m=Home&c=Index&a=" : "/kavo/index.php?m=home&c=index&a=") + action;
}

// An unreadable status gives nullopt, which compares unequal to 1, so callers that test for 1
// treat it as a refusal.
std::optional<std::int64_t> status(const ns::Value& reply) { return integer(reply["status"]); }

// Accepts integers, reals and numeric text, so 1, 1.9 and "1" all give 1. In text the fraction is
// checked but dropped: "7." and "7.9" give 7, while ".5", "-" and "1e3" give nullopt.
std::optional<std::int64_t> integer(const ns::Value& s) {
  // A real number counts by its whole part; one beyond the integers counts as none.
  auto whole = [](double d) -> std::optional<std::int64_t> {
    // Converting a double that does not fit is undefined behaviour, so the range is tested before
    // the cast. NaN and infinities fail the first test.
    if (!std::isfinite(d) || d <= -0x1p63 || d >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(d);
  };
  if (s.isInteger()) return s.integerValue();
  if (s.isDouble()) return whole(s.doubleValue());
  if (!s.isString()) return std::nullopt;
  // Numeric text: an optional sign, digits and an optional decimal fraction ("7", "-2",
  // "1.0"), with blanks around it.
  const std::string written = s.stringValue();
  // A view into written, which therefore has to outlive the parsing below.
  std::string_view text = written;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string_view number = text;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  const std::size_t point = number.find('.');
  const std::string_view digits = number.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : number.substr(point + 1);
  auto allDigits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (digits.empty() || !allDigits(digits) || !allDigits(fraction)) return std::nullopt;
  // front() is valid here: digits was cut from text and is not empty.
  const bool negative = text.front() == '-';
  std::int64_t value = 0;
  for (char ch : digits) {
    const int d = ch - '0';
    // Tested before multiplying, because signed overflow is undefined. With value at
    // 922337203685477580, a next digit of 7 passes and 8 gives nullopt. The sign is applied at the
    // end, so both signs share this limit.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

// Works on a copy, so the caller's reply is unchanged. A reply whose data is not a list comes back
// whole, and entries without a text title stay in the list.
ns::Value restrictedFilter(const ns::Value& reply) {
  ns::Value copy = reply;
  const ns::Value& data = reply["data"];
  if (!data.isArray()) return copy;
  ns::Value kept = ns::Value::array();
  for (std::size_t i = 0; i < data.size(); ++i) {
    const ns::Value& title = data[i]["title"];
    bool keep = true;
    if (title.isString()) {
      const std::string t = title.stringValue();
      // Comes first so that it overrides the next test: a title with both "宾利" and "证" is kept,
      // one with just "证" is dropped.
      if (contains(t, "箱子") || contains(t, "宾利"))
        keep = true;
      else if (contains(t, "证") || contains(t, "钱") || contains(t, "Kite"))
        keep = false;
    }
    if (keep) kept.append(data[i]);
  }
  copy.set("data", std::move(kept));
  return copy;
}

// The stored ids are already script text. They are parsed here to make sure that nothing but a
// JSON list enters the init calls; absent or malformed text becomes the script literal null.
std::string idsText() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto delegate = AppDelegate::shared();
  if (!delegate || !delegate->ids()) return "null";
  const auto parsed = ns::JSON::read(*delegate->ids());
  return parsed && parsed->isArray() ? *delegate->ids() : "null";
}

// Calls made through these two hooks reach the controller methods below once this has run. The
// lambdas capture nothing and get the controller at each call.
void install() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& hooks = CustomWkWebViewController::pageHooks();
  hooks.appleCheck = [](CustomWkWebViewController& c) { c.appleCheck(); };
  hooks.runTaskWithUrl = [](CustomWkWebViewController& c) { c.runTaskWithUrl(); };
}

}  // namespace page_scripts

namespace {

using page_scripts::actionURL;
using page_scripts::idsText;

// Missing page information gives an empty name, which matches no branch of runTaskWithUrl.
std::string pageName(const CustomWkWebViewController& c) {
  return c.cwcInfo() ? c.cwcInfo()->urlStr().value_or("") : "";
}

std::string json(const ns::Value& v) { return CustomWkWebViewController::bv_jsonStringWithPrettyPrint(false, v); }

// Each call goes through GetUUID and so queries the keychain again.
ns::Value mime() { return ns::Value::dictionary({{"mime", CustomWkWebViewController::GetUUID()}}); }

// An id as script text: digits go in as they are, anything else as a JSON string.
std::string idText(const ns::Value& id) {
  if (id.isInteger()) return std::to_string(id.integerValue());
  const std::string text = id.stringValue();
  // all_of is true for an empty text, hence the separate test: an empty id becomes "" in quotes
  // instead of leaving a gap in the list.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return text;
  // A bare string is neither an object nor a list, so the writer has to be told to allow
  // fragments.
  return ns::JSON::write(ns::Value(text), ns::JSON::WritingFragmentsAllowed).value_or("null");
}

ns::Value filteredIfRestricted(const ns::Value& reply) {
  const auto delegate = AppDelegate::shared();
  // Any webchat text turns the filter on; what it says does not matter here. appleCheck sets and
  // clears it.
  return delegate && delegate->webchat() ? page_scripts::restrictedFilter(reply) : reply;
}

void writeDocument(const std::string& name, const std::string& text) {
  const std::string path = ns::format("%@/%@", ns::searchPathForDirectory(ns::SearchPathDirectory::Documents), name);
  ns::log("filePath %@", path);
  ns::Error error;
  // A failed write is logged and goes no further, so callers cannot tell that it happened.
  if (!ns::FileManager::defaultManager().createFileAtPath(path, ns::Data::fromString(text), &error))
    ns::log("%@ could not be written: %@", name, error.localizedDescription());
}

}  // namespace

// The first argument is ignored. A value that cannot be written gives "{}", so a script built
// around the result still parses.
std::string CustomWkWebViewController::bv_jsonStringWithPrettyPrint(bool, const ns::Value& object) {
  ns::Error error;
  auto text = ns::JSON::write(object, 0, &error);
  if (!text) {
    ns::log("bv_jsonStringWithPrettyPrint: error: %@", error.description());
    return "{}";
  }
  return *text;
}

// Shared path of the GET and POST helpers. A null failure handler asks for the default, which
// hides the HUD and shows the network alert; an empty lambda silences failures instead. A reply
// without a value reaches success as a default ns::Value.
void CustomWkWebViewController::request(const std::string& method, const std::string& url, const ns::Value& params,
                                        ReplyHandler success, FailureHandler failure) {
  // Each request has its own manager. Both handlers hold it through their copy of done, so it
  // lives until the answer comes.
  auto manager = HCHTTPSessionManager::create(std::nullopt, nullptr);
  manager->requestSerializer()->setTimeoutInterval(page_scripts::kRequestTimeout);
  // Held weakly so that a pending request does not keep a closed page alive.
  std::weak_ptr<CustomWkWebViewController> weak = me();
  // The manager is released once its task has reported.
  auto done = [manager] { manager->invalidateSessionCancelingTasks(false); };
  auto onSuccess = [success, done](const std::shared_ptr<ns::URLSessionDataTask>&,
                                   const std::optional<ns::Value>& reply) {
    done();
    if (success) success(reply.value_or(ns::Value()));
  };
  auto onFailure = [weak, failure, done](const std::shared_ptr<ns::URLSessionDataTask>&, const ns::Error&) {
    done();
    if (failure) {
      failure();
    } else if (auto self = weak.lock()) {
      self->hideHud();
      self->showAlert(page_scripts::kNetworkFailure);
    }
  };
  if (method == "GET")
    manager->GET(url, params, onSuccess, onFailure);
  else
    manager->POST(url, params, onSuccess, onFailure);
}

void CustomWkWebViewController::postDataWithurl(const std::string& url, const ns::Value& params, ReplyHandler success,
                                                FailureHandler failure) {
  request("POST", url, params, std::move(success), std::move(failure));
}

void CustomWkWebViewController::getDataWithurl(const std::string& url, const ns::Value& params, ReplyHandler success,
                                               FailureHandler failure) {
  request("GET", url, params, std::move(success), std::move(failure));
}

// Builds the call that starts the list page. Level 0 passes the ids and list_click_idx; deeper
// levels pass list_click_idx2 and a dictionary with the title. Ids [3,5], index 2 and title "A"
// give init([3,5], 2, {"title":"A"}).
std::string CustomWkWebViewController::listStartScript() {
  const auto delegate = AppDelegate::shared();
  if (level() == 0)
    return ns::format("init(%@, %ld)", idsText(), static_cast<long>(delegate ? delegate->list_click_idx() : 0));
  const ns::Value& title = cwcInfo_ ? cwcInfo_->body()["title"] : ns::Value::null();
  ns::Value shown = title;
  // With webchat set, these two titles are shown as its text instead.
  if (delegate && delegate->webchat() && title.isString() &&
      (title.stringValue() == "Kite" || title.stringValue() == "证书"))
    shown = ns::Value(*delegate->webchat());
  ns::Value dictionary = ns::Value::dictionary();
  // Without a title the key is left out, so the page receives an empty dictionary.
  if (!shown.isNull()) dictionary.set("title", shown);
  return ns::format("init(%@, %ld, %@)", idsText(), static_cast<long>(delegate ? delegate->list_click_idx2() : 0),
                    json(dictionary));
}

// Picks the start script or request by the page's name. The comparison is exact, so a name with a
// folder or query in it starts nothing. Branches that do no more than start a request leave hiding
// the HUD to its handlers.
void CustomWkWebViewController::runTaskWithUrl() {
  const std::string page = pageName(*this);
  const ns::Value body = cwcInfo_ ? cwcInfo_->body() : ns::Value();
  if (page == "index.html") {
    requestData();
    hideHud();
  } else if (page == "make.html") {
    evaluate(ns::format("template(%@)", json(body)));
  } else if (page == "list.html") {
    evaluate(listStartScript());
    // During a refresh the server is asked again and requestTemplates hides the HUD when the
    // answer comes; otherwise nothing is pending and it can go now.
    if (refreshControl_ && refreshControl_->isRefreshing())
      listRefresh();
    else
      hideHud();
  } else if (page == "made.html") {
    evaluate(ns::format("init(%@)", json(body)));
  } else if (page == "search_list.html") {
    setSearchInfo(body["title"].stringValue());
    // Without a bar or a search field the page starts with an empty search text.
    const std::string text = navView_ && navView_->searchTF() ? navView_->searchTF()->text() : "";
    evaluate(ns::format("init(%@, %@);", JSStringLiteral(text), idsText()));
    hideHud();
  } else if (page == "search.html") {
    // init() does not wait for this request, whose reply goes to searchdata.js and not to the
    // page.
    requestData2();
    evaluate("init()");
    hideHud();
  } else if (page == "my.html") {
    requestData5();
  } else if (page == "contribute.html" || page == "about.html") {
    hideHud();
  } else if (page == "mykeep.html") {
    requestData4();
  }
}

// The test request of the home page and of a list refresh: with status 1 the (filtered)
// reply goes to the page as window.data, then `start` runs, and data.js is written; any
// answer or failure hides the HUD, and an answer without templates runs `failed`.
void CustomWkWebViewController::requestTemplates(std::function<void(CustomWkWebViewController&)> start,
                                                 std::function<void(CustomWkWebViewController&)> failed) {
  std::weak_ptr<CustomWkWebViewController> weak = me();
  postDataWithurl(
      actionURL("test", false), mime(),
      [weak, start, failed](const ns::Value& reply) {
        auto self = weak.lock();
        // With the page gone nothing is evaluated, and data.js is not written either.
        if (!self) return;
        self->hideHud();
        if (page_scripts::status(reply) != 1) {
          if (failed) failed(*self);
          return;
        }
        const std::string text = json(filteredIfRestricted(reply));
        // Must come before start, since a start script may read window.data, as the one in
        // listRefresh does.
        self->evaluate(ns::format("window.data = %@", text));
        start(*self);
        // Written from the same text the page received, so the file has passed the same filter.
        writeData(ns::format("var data=%@;", text));
      },
      [weak, failed] {
        auto self = weak.lock();
        if (!self) return;
        self->hideHud();
        if (failed) failed(*self);
      });
}

void CustomWkWebViewController::requestData() {
  // Without an answer the home page would say it loads for ever.
  requestTemplates([](CustomWkWebViewController& self) { self.evaluate("init([]);topSwiper();"); },
                   [](CustomWkWebViewController& self) { self.evaluate("loadFailed()"); });
  std::weak_ptr<CustomWkWebViewController> weak = me();
  // Sent without waiting for the template request, so either answer may come first. The empty
  // failure handler keeps this one from raising an alert.
  postDataWithurl(
      actionURL("mycollect", false), mime(),
      [weak](const ns::Value& reply) {
        auto self = weak.lock();
        const ns::Value& data = reply["data"];
        if (!self || !data.isArray()) return;
        std::string ids = "[";
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (i) ids += ",";
          // idText has already made script text of each id, so the list is joined by hand: 3 and
          // "a1" give [3,"a1"].
          ids += idText(data[i]["id"]);
        }
        ids += "]";
        // Kept for idsText, which puts the list into the init calls of pages started later.
        if (auto delegate = AppDelegate::shared()) delegate->setIds(ids);
        self->evaluate(ns::format("patchSCStyls(_datas, %@)", ids));
      },
      [] {});
}

void CustomWkWebViewController::listRefresh() {
  requestTemplates([](CustomWkWebViewController& self) {
    // Refills _data from the window.data that requestTemplates has just set, so that the init call
    // after it starts from the new entries.
    self.evaluate("_data = data['data']");
    self.evaluate(self.listStartScript());
  });
}

// The reply handler uses no controller, so the file is written even if the page has closed
// meanwhile. After a failure an earlier file stays as it is.
void CustomWkWebViewController::requestData2() {
  getDataWithurl(
      actionURL("hot", true), ns::Value(),
      [](const ns::Value& reply) { writeData2(ns::format("var searchdata=%@;", json(reply))); }, [] {});
}

// Searches for the title in the page's own body. The null failure handler leaves a failure to the
// default alert in request.
void CustomWkWebViewController::requestData3() {
  setMsg("");
  ns::Value params = mime();
  params.set("keyword", cwcInfo_ ? cwcInfo_->body()["title"] : ns::Value());
  std::weak_ptr<CustomWkWebViewController> weak = me();
  postDataWithurl(
      actionURL("search", true), params,
      [weak](const ns::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        self->hideHud();
        self->evaluate(ns::format("init(%@);", json(reply["data"])));
      },
      nullptr);
}

void CustomWkWebViewController::requestData4() {
  std::weak_ptr<CustomWkWebViewController> weak = me();
  postDataWithurl(
      actionURL("mycollect", true), mime(),
      [weak](const ns::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        self->hideHud();
        ns::log("--data%@", ns::boundedForLog(json(reply)));
        const ns::Value& data = reply["data"];
        // An answer without a list starts the page with two empty lists, unlike a failed request,
        // which sends null.
        if (!data.isArray())
          self->evaluate("init([], []);");
        else
          self->evaluate(ns::format("init(%@, %@);", json(data), idsText()));
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        // Passing a failure handler switches off the default in request, so the HUD and the alert
        // are dealt with here.
        self->hideHud();
        self->showAlert(page_scripts::kNetworkFailure);
        // The page stops saying it loads: no list came, not an empty one.
        self->evaluate("init(null, null);");
      });
}

void CustomWkWebViewController::requestData5() {
  std::weak_ptr<CustomWkWebViewController> weak = me();
  postDataWithurl(
      actionURL("getUserInfo", true), mime(),
      [weak](const ns::Value& reply) {
        auto self = weak.lock();
        if (!self) return;
        // Hidden before the status test, so a refused request does not leave the HUD standing.
        self->hideHud();
        ns::log("--data%@", ns::boundedForLog(json(reply)));
        if (page_scripts::status(reply) != 1) return;
        self->evaluate(ns::format("setUserName(%@);", JSStringLiteral(reply["data"]["username"].stringValue())));
      },
      nullptr);
}

// Any successful answer sets webchat, since the reply itself is not read, and a failure clears it.
// Until the answer comes the earlier value stands. While it is set, template lists are filtered
// and listStartScript replaces two titles.
void CustomWkWebViewController::appleCheck() {
  getDataWithurl(
      page_scripts::restrictedHostAddress() + "/apple.json", ns::Value(),
      [](const ns::Value&) {
        if (auto delegate = AppDelegate::shared()) delegate->setWebchat("表白");
      },
      [] {
        if (auto delegate = AppDelegate::shared()) delegate->setWebchat(std::nullopt);
      });
}

// Looks in the keychain first, then falls back on the vendor identifier and stores that for the
// next call. With neither at hand the result is empty.
std::string CustomWkWebViewController::GetUUID() {
  const ns::Value query = ns::Value::dictionary({{sec::kSecClass, sec::kSecClassGenericPassword},
                                                 {sec::kSecAttrService, "uuid"},
                                                 {sec::kSecAttrAccount, "uuid"},
                                                 {sec::kSecReturnData, true}});
  ns::Value result;
  std::string uuid;
  // The stored copy is preferred because the platform may issue another vendor identifier once the
  // vendor's apps have all been removed.
  if (sec::itemCopyMatching(query, &result) == sec::errSecSuccess && result.getData()) {
    uuid = result.getData()->toString();
  } else if (auto device = device::Device::current()) {
    uuid = device->identifierForVendor();
    // Unkept, the same vendor identifier is read again next time, so the page's id holds.
    const sec::OSStatus status = sec::itemAdd(ns::Value::dictionary({{sec::kSecClass, sec::kSecClassGenericPassword},
                                                                     {sec::kSecAttrService, "uuid"},
                                                                     {sec::kSecAttrAccount, "uuid"},
                                                                     {sec::kSecValueData, ns::Value::data(uuid)}}));
    if (status != sec::errSecSuccess)
      ns::log("GetUUID: the keychain did not keep the id (%d)", static_cast<int>(status));
  }
  // The hyphens go after the lookup, so a stored id and a fresh one come out alike: "AB-12" gives
  // "AB12". The keychain keeps the hyphenated form.
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  return uuid;
}

// The text is a complete var statement, so the file can be loaded as a script; the same holds for
// searchdata.js.
void CustomWkWebViewController::writeData(const std::string& text) { writeDocument("data.js", text); }
void CustomWkWebViewController::writeData2(const std::string& text) { writeDocument("searchdata.js", text); }
