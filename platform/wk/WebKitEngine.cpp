// The WebKitGTK engine: one WebKitWebView per web view, all in one web context of the
// process, whose pages keep their local storage in the container (no cookies on disk).
//
// Invariants:
// - Every WebKit callback reaches the engine through a connection made with the engine as
//   data; the destructor disconnects them all before the engine goes, so no callback sees a
//   dead engine. Asynchronous operations (evaluations, filter compilation, policy decisions,
//   script panels) hold a weak token instead and check it when they complete.
// - A policy decision and a script panel are answered exactly once: their holder answers
//   with the safe default (ignore, dismiss) when the application's handler is dropped uncalled.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "dispatch/Queue.h"
#include "ns/FileManager.h"
#include "ns/PathUtils.h"
#include "wk/JSCConversion.h"
#include "wk/WebEngine.h"
#include "wk/WebView.h"

namespace wk {
namespace {

// Set once the shared context exists (main thread only).
WebKitWebContext* madeContext = nullptr;

WebKitWebContext* sharedContext() {
  // Made once and never destroyed: its network and web processes serve every web view.
  // Pages' local storage lasts across launches, in the container's Library, as a person
  // expects of what a page remembers (a search history); caches stay under Caches.
  static WebKitWebContext* context = [] {
    const std::string home = ns::homeDirectory();
    const std::string dataFolder = home + "/Library/WebKit";
    const std::string cacheFolder = home + "/Library/Caches/WebKit";
    // WebKit's processes make their files with the process's umask, which need not be
    // private: the folders they go in are, also when an earlier version made them open.
    for (const std::string& folder : {dataFolder, cacheFolder}) {
      ns::Error error;
      if (!ns::createPrivateDirectory(folder, &error))
        std::fprintf(stderr, "wk: %s cannot be made private: %s\n", folder.c_str(),
                     error.localizedDescription().c_str());
    }
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dataFolder.c_str(), "base-cache-directory", cacheFolder.c_str(), nullptr);
    WebKitWebContext* c = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    madeContext = c;
    return c;
  }();
  return context;
}

// Whether WebKit's cookie entry `site` (a host or registrable domain) belongs to `domain`.
bool cookieSiteMatches(std::string site, std::string domain) {
  const auto lower = [](std::string& text) {
    for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  };
  lower(site);
  lower(domain);
  while (!site.empty() && site.front() == '.') site.erase(0, 1);
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (site.empty() || domain.empty()) return false;
  const auto within = [](const std::string& inner, const std::string& outer) {
    return inner == outer || (inner.size() > outer.size() && inner.ends_with("." + outer));
  };
  return within(site, domain) || within(domain, site);
}

struct CookiePurge {
  std::vector<std::string> domains;
  std::function<void()> completion;
};

void finishPurge(CookiePurge* purge) {
  if (purge->completion) purge->completion();
  delete purge;
}

void onCookiesRemoved(GObject* source, GAsyncResult* result, gpointer data) {
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
  finishPurge(static_cast<CookiePurge*>(data));
}

void onCookiesFetched(GObject* source, GAsyncResult* result, gpointer data) {
  auto* purge = static_cast<CookiePurge*>(data);
  auto* manager = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GList* all = webkit_website_data_manager_fetch_finish(manager, result, nullptr);
  GList* doomed = nullptr;
  for (GList* item = all; item; item = item->next) {
    auto* entry = static_cast<WebKitWebsiteData*>(item->data);
    const char* name = webkit_website_data_get_name(entry);
    for (const auto& domain : purge->domains) {
      if (name && cookieSiteMatches(name, domain)) {
        doomed = g_list_prepend(doomed, entry);
        break;
      }
    }
  }
  if (doomed) {
    webkit_website_data_manager_remove(manager, WEBKIT_WEBSITE_DATA_COOKIES, doomed, nullptr, onCookiesRemoved, purge);
    g_list_free(doomed);
  } else {
    finishPurge(purge);
  }
  g_list_free_full(all, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

// --- Errors ---

ns::Error webKitError(std::int64_t code, const std::string& message, const std::string& uri) {
  auto info = ns::Value::dictionary({{ns::LocalizedDescriptionKey, message}});
  if (!uri.empty()) {
    info.set(ns::URLErrorFailingURLStringErrorKey, uri);
    if (auto url = ns::URL::URLWithString(uri))
      info.set(ns::URLErrorFailingURLErrorKey, std::make_shared<ns::URL>(*url));
  }
  return ns::Error(WebKitErrorDomain, code, std::move(info));
}

ns::Error urlError(std::int64_t code, const std::string& message, const std::string& uri) {
  ns::Error e = ns::Error::urlError(code, uri);
  return e.withUserInfo(ns::LocalizedDescriptionKey, message);
}

// WebKit's and GIO's load errors as the codes callers read.
ns::Error translateLoadError(const GError* error, const std::string& uri) {
  const std::string message = error && error->message ? error->message : "load failed";
  if (!error) return urlError(ns::URLErrorUnknown, message, uri);
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return urlError(ns::URLErrorCancelled, message, uri);
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return urlError(ns::URLErrorFileDoesNotExist, message, uri);
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return urlError(ns::URLErrorUnsupportedURL, message, uri);
      default:
        return urlError(ns::URLErrorCannotConnectToHost, message, uri);
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR) {
    return webKitError(error->code, message, uri);
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return urlError(ns::URLErrorCancelled, message, uri);
      case G_IO_ERROR_TIMED_OUT:
        return urlError(ns::URLErrorTimedOut, message, uri);
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return urlError(ns::URLErrorCannotConnectToHost, message, uri);
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return urlError(ns::URLErrorNotConnectedToInternet, message, uri);
      case G_IO_ERROR_CONNECTION_CLOSED:
        return urlError(ns::URLErrorNetworkConnectionLost, message, uri);
      case G_IO_ERROR_NOT_FOUND:
        return urlError(ns::URLErrorFileDoesNotExist, message, uri);
      case G_IO_ERROR_PERMISSION_DENIED:
        return urlError(ns::URLErrorNoPermissionsToReadFile, message, uri);
      default:
        break;
    }
  }
  if (error->domain == G_RESOLVER_ERROR) return urlError(ns::URLErrorCannotFindHost, message, uri);
  if (error->domain == G_TLS_ERROR) return urlError(ns::URLErrorSecureConnectionFailed, message, uri);
  return urlError(ns::URLErrorUnknown, message, uri);
}

ns::Error unsupportedResult() {
  return ns::Error::withDescription(WKErrorDomain, WKErrorJavaScriptResultTypeIsUnsupported,
                                    "JavaScript execution returned a result of an unsupported type");
}

// --- File read access ---
//
// The engine lets file pages read files; a content filter blocks every file load but those
// under the folder a load grants (WebKit compiles filters into a store, kept in the device's
// caches).

std::string regexEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".*+?^$()[]{}|\\/").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The file URLs a load may read: a prefix ending in "/" grants a folder, another one a single
// file; empty grants none.
std::string readAccessPrefix(const EngineLoad& load) {
  std::optional<ns::URL> access;
  switch (load.kind) {
    case EngineLoad::Kind::FileURL:
      access = load.readAccessURL;
      break;
    case EngineLoad::Kind::Request:
      access = load.request.url();
      break;
    case EngineLoad::Kind::HTMLString:
    case EngineLoad::Kind::Data:
      access = load.url;
      break;
  }
  if (!access || !access->isFileURL()) return {};
  ns::URL url = access->standardizedURL();
  std::string text = url.absoluteString();
  if (const auto q = text.find_first_of("?#"); q != std::string::npos) text.resize(q);
  std::error_code ec;
  const bool directory = url.hasDirectoryPath() || (url.path() && std::filesystem::is_directory(*url.path(), ec));
  if (directory && (text.empty() || text.back() != '/')) text += '/';
  return text;
}

std::string filterSource(const std::string& prefix) {
  std::string rules = R"([{"trigger":{"url-filter":"^file:"},"action":{"type":"block"}})";
  if (!prefix.empty()) {
    const std::string pattern = "^" + regexEscape(prefix) + (prefix.back() == '/' ? "" : "$");
    rules += R"(,{"trigger":{"url-filter":)" + jsonString(pattern) +
             R"(,"url-filter-is-case-sensitive":true},"action":{"type":"ignore-previous-rules"}})";
  }
  return rules + "]";
}

// Made in the home of the device the first web view loads in; its folder is made again when a
// later save finds it gone (tests remove their devices).
WebKitUserContentFilterStore* filterStore() {
  static WebKitUserContentFilterStore* store =
      webkit_user_content_filter_store_new((ns::homeDirectory() + "/Library/Caches/WebKit/ContentFilters").c_str());
  // Without the folder a save fails, and the filter is compiled again the next time.
  (void)ns::FileManager::defaultManager().createDirectoryAtPath(webkit_user_content_filter_store_get_path(store), true);
  return store;
}

// Compiled filters by prefix, shared by every web view; each is compiled once.
struct FilterCache {
  std::map<std::string, WebKitUserContentFilter*> ready;
  std::map<std::string, std::vector<std::function<void(WebKitUserContentFilter*)>>> waiting;
};

FilterCache& filterCache() {
  static auto* cache = new FilterCache;
  return *cache;
}

void withFilter(const std::string& prefix, std::function<void(WebKitUserContentFilter*)> done) {
  FilterCache& cache = filterCache();
  if (const auto it = cache.ready.find(prefix); it != cache.ready.end()) {
    done(it->second);
    return;
  }
  auto& queue = cache.waiting[prefix];
  queue.push_back(std::move(done));
  if (queue.size() > 1) return;
  const std::string source = filterSource(prefix);
  char id[32];
  std::snprintf(id, sizeof id, "read-%016zx", std::hash<std::string>()(prefix));
  GBytes* bytes = g_bytes_new(source.data(), source.size());
  auto* key = new std::string(prefix);
  webkit_user_content_filter_store_save(
      filterStore(), id, bytes, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::string> prefix(static_cast<std::string*>(data));
        GError* error = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(object), result, &error);
        if (!filter) {
          // Without a filter file pages read nothing rather than everything.
          std::fprintf(stderr, "wk: cannot compile the file access filter: %s\n", error ? error->message : "?");
          g_clear_error(&error);
        }
        FilterCache& cache = filterCache();
        if (filter) cache.ready[*prefix] = filter;
        auto waiters = std::move(cache.waiting[*prefix]);
        cache.waiting.erase(*prefix);
        for (auto& w : waiters) w(filter);
      },
      key);
  g_bytes_unref(bytes);
}

// --- The engine ---

class WebKitEngine : public WebEngine {
public:
  WebKitEngine(EngineClient& client, const WebViewConfiguration& configuration);
  ~WebKitEngine() override;

  GtkWidget* widget() override { return GTK_WIDGET(view_); }
  void load(const EngineLoad& load) override;
  void reload() override { webkit_web_view_reload(view_); }
  void stopLoading() override {
    ++loadSerial_;
    webkit_web_view_stop_loading(view_);
  }
  bool canGoBack() const override { return webkit_web_view_can_go_back(view_); }
  bool canGoForward() const override { return webkit_web_view_can_go_forward(view_); }
  void goBack() override { webkit_web_view_go_back(view_); }
  void goForward() override { webkit_web_view_go_forward(view_); }
  bool isLoading() const override { return webkit_web_view_is_loading(view_); }
  std::optional<ns::URL> URL() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !*uri) return std::nullopt;
    return ns::URL::URLWithString(uri);
  }
  std::string title() const override {
    const char* t = webkit_web_view_get_title(view_);
    return t ? t : "";
  }
  bool isEditingText() const override {
    // WebKit offers pasting exactly where the caret is in editable content.
    return gtk_widget_is_focus(GTK_WIDGET(view_)) &&
           webkit_editor_state_is_paste_available(webkit_web_view_get_editor_state(view_));
  }
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) override;
  void setUserAgent(const std::string& applicationName, const std::string& customUserAgent) override;
  void scrollTo(double x, double y, bool animated) override;
  void userContentDidChange() override;

private:
  void startLoad(const EngineLoad& load);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data);
  static gboolean onKeyNotTaken(GtkWidget*, GdkEventKey* event, gpointer data);

  EngineClient& client_;
  std::shared_ptr<UserContentController> controller_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  WebKitUserContentManager* manager_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string defaultUserAgent_;
  std::map<std::string, gulong> messageHandlers_;  // registered names and their connections
  bool failed_ = false;                            // the load in progress reported a failure
  unsigned long loadSerial_ = 0;                   // a later load supersedes one waiting for its filter
  gint64 lastPull_ = 0;                            // monotonic time of the last pull down
};

struct MessageChannel {
  EngineClient* client;
  std::string name;
};

WebKitEngine::WebKitEngine(EngineClient& client, const WebViewConfiguration& configuration)
    : client_(client), controller_(configuration.userContentController()) {
  const Preferences& prefs = configuration.preferences();
  settings_ = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings_, prefs.javaScriptEnabled());
  webkit_settings_set_javascript_can_open_windows_automatically(settings_,
                                                                prefs.javaScriptCanOpenWindowsAutomatically());
  webkit_settings_set_minimum_font_size(settings_, static_cast<guint32>(std::max(0.0, prefs.minimumFontSize())));
  // File pages may read files; the content filter of each load limits which (see above).
  webkit_settings_set_allow_file_access_from_file_urls(settings_, TRUE);
  // Software rendering: the window may live on a display without GL (a virtual one).
  webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  defaultUserAgent_ = webkit_settings_get_user_agent(settings_);

  manager_ = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", sharedContext(), "settings", settings_,
                                       "user-content-manager", manager_, nullptr));
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(view_, "scroll-event", G_CALLBACK(onScroll), this);
  // After the view's own handler, which passes on only the keys the page did not take.
  g_signal_connect_after(view_, "key-press-event", G_CALLBACK(onKeyNotTaken), this);
  userContentDidChange();
}

WebKitEngine::~WebKitEngine() {
  *alive_ = false;
  g_signal_handlers_disconnect_by_data(view_, this);
  for (const auto& [name, id] : messageHandlers_) {
    g_signal_handler_disconnect(manager_, id);
    webkit_user_content_manager_unregister_script_message_handler(manager_, name.c_str());
  }
  webkit_web_view_stop_loading(view_);
  g_object_unref(view_);
  g_object_unref(manager_);
  g_object_unref(settings_);
}

void WebKitEngine::setUserAgent(const std::string& applicationName, const std::string& customUserAgent) {
  std::string agent = customUserAgent;
  if (agent.empty()) {
    agent = defaultUserAgent_;
    if (!applicationName.empty()) agent += " " + applicationName;
  }
  webkit_settings_set_user_agent(settings_, agent.c_str());
}

void WebKitEngine::scrollTo(double x, double y, bool animated) {
  char script[160];
  std::snprintf(script, sizeof script, "window.scrollTo({left: %.17g, top: %.17g, behavior: '%s'});", x, y,
                animated ? "smooth" : "instant");
  webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebKitEngine::onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  const bool up = event->direction == GDK_SCROLL_UP || (event->direction == GDK_SCROLL_SMOOTH && event->delta_y < 0);
  // One pull per gesture: a touchpad sends many small events.
  const gint64 now = g_get_monotonic_time();
  if (!up || now - self->lastPull_ < 1000000) return FALSE;
  self->lastPull_ = now;
  // Only a page already at its top is pulled; the page scrolls as usual either way.
  struct Probe {
    std::weak_ptr<bool> alive;
    WebKitEngine* engine;
  };
  auto* probe = new Probe{self->alive_, self};
  webkit_web_view_evaluate_javascript(
      self->view_, "window.scrollY <= 0", -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        const bool atTop = value && jscResultToValue(value) == std::optional<ns::Value>(true);
        if (value) g_object_unref(value);
        if (atTop && !probe->alive.expired()) probe->engine->client_.engineDidPullDown();
      },
      probe);
  return FALSE;
}

// Escape the page left alone leaves its field, as it leaves a field of the window.
gboolean WebKitEngine::onKeyNotTaken(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  if (event->keyval != GDK_KEY_Escape || (event->state & gtk_accelerator_get_default_mod_mask()) != 0) return FALSE;
  static const char kLeaveField[] =
      "(function () { var e = document.activeElement;"
      " if (e && e !== document.body && (e.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(e.tagName)))"
      " e.blur(); })();";
  webkit_web_view_evaluate_javascript(self->view_, kLeaveField, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void WebKitEngine::userContentDidChange() {
  std::set<std::string> names;
  for (const auto& name : controller_->scriptMessageHandlerNames()) names.insert(name);
  for (auto it = messageHandlers_.begin(); it != messageHandlers_.end();) {
    if (names.count(it->first)) {
      ++it;
      continue;
    }
    g_signal_handler_disconnect(manager_, it->second);
    webkit_user_content_manager_unregister_script_message_handler(manager_, it->first.c_str());
    it = messageHandlers_.erase(it);
  }
  for (const auto& name : names) {
    if (messageHandlers_.count(name)) continue;
    auto* channel = new MessageChannel{&client_, name};
    const std::string signal = "script-message-received::" + name;
    const gulong id = g_signal_connect_data(
        manager_, signal.c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
          auto* channel = static_cast<MessageChannel*>(data);
          ns::Value body = jscToValue(webkit_javascript_result_get_js_value(result));
          channel->client->engineDidReceiveScriptMessage(channel->name, std::move(body), true);
        }),
        channel, [](gpointer data, GClosure*) { delete static_cast<MessageChannel*>(data); }, GConnectFlags(0));
    if (!webkit_user_content_manager_register_script_message_handler(manager_, name.c_str())) {
      g_signal_handler_disconnect(manager_, id);
      continue;
    }
    messageHandlers_[name] = id;
  }

  webkit_user_content_manager_remove_all_scripts(manager_);
  for (const auto& script : controller_->userScripts()) {
    WebKitUserScript* s = webkit_user_script_new(
        script.source().c_str(),
        script.isForMainFrameOnly() ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        script.injectionTime() == UserScriptInjectionTime::AtDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                                           : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(manager_, s);
    webkit_user_script_unref(s);
  }
}

void WebKitEngine::load(const EngineLoad& load) {
  const unsigned long serial = ++loadSerial_;
  std::weak_ptr<bool> alive = alive_;
  withFilter(readAccessPrefix(load), [this, alive, serial, load](WebKitUserContentFilter* filter) {
    if (alive.expired() || serial != loadSerial_) return;
    webkit_user_content_manager_remove_all_filters(manager_);
    if (filter) {
      webkit_user_content_manager_add_filter(manager_, filter);
      startLoad(load);
    } else {
      client_.engineDidFailNavigation(
          urlError(ns::URLErrorNoPermissionsToReadFile, "file access cannot be limited", load.address()), true);
    }
  });
}

void WebKitEngine::startLoad(const EngineLoad& load) {
  const std::string base = load.url ? load.url->absoluteString() : std::string();
  switch (load.kind) {
    case EngineLoad::Kind::Request: {
      WebKitURIRequest* request = webkit_uri_request_new(load.request.url()->absoluteString().c_str());
      if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
        for (const auto& [name, value] : load.request.allHTTPHeaderFields().fields()) {
          soup_message_headers_replace(headers, name.c_str(), value.c_str());
        }
      }
      webkit_web_view_load_request(view_, request);
      g_object_unref(request);
      break;
    }
    case EngineLoad::Kind::FileURL:
      webkit_web_view_load_uri(view_, load.url->absoluteString().c_str());
      break;
    case EngineLoad::Kind::HTMLString:
      webkit_web_view_load_html(view_, load.html.c_str(), base.empty() ? nullptr : base.c_str());
      break;
    case EngineLoad::Kind::Data: {
      GBytes* bytes = g_bytes_new(load.data.bytes(), load.data.size());
      webkit_web_view_load_bytes(view_, bytes, load.mimeType.empty() ? nullptr : load.mimeType.c_str(),
                                 load.characterEncoding.empty() ? nullptr : load.characterEncoding.c_str(),
                                 base.empty() ? nullptr : base.c_str());
      g_bytes_unref(bytes);
      break;
    }
  }
}

void WebKitEngine::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
  struct Pending {
    std::weak_ptr<bool> alive;
    EvaluationCompletion completion;
  };
  if (!completion) {
    // Nobody reads the result: the engine need not send it back.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return;
  }
  auto* pending = new Pending{alive_, std::move(completion)};
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (pending->alive.expired()) {
          if (value) g_object_unref(value);
          g_clear_error(&error);
          pending->completion(ns::Value(), ns::Error::withDescription(WKErrorDomain, WKErrorWebViewInvalidated,
                                                                      "The web view is gone"));
          return;
        }
        if (!value) {
          const std::string message = error && error->message ? error->message : "evaluation failed";
          const bool js = error && error->domain == WEBKIT_JAVASCRIPT_ERROR;
          const int code = error ? error->code : 0;
          g_clear_error(&error);
          if (js && code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT) {
            pending->completion(ns::Value(), unsupportedResult());
          } else if (js && code == WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED) {
            pending->completion(
                ns::Value(),
                ns::Error(WKErrorDomain, WKErrorJavaScriptExceptionOccurred,
                          ns::Value::dictionary({{ns::LocalizedDescriptionKey, "A JavaScript exception occurred"},
                                                 {"WKJavaScriptExceptionMessage", message}})));
          } else {
            pending->completion(ns::Value(), ns::Error::withDescription(WKErrorDomain, WKErrorUnknown, message));
          }
          return;
        }
        std::optional<ns::Value> converted = jscResultToValue(value);
        g_object_unref(value);
        if (!converted) {
          pending->completion(ns::Value(), unsupportedResult());
          return;
        }
        pending->completion(*converted, std::nullopt);
      },
      pending);
}

// Answers a policy decision once: as the application decides, or by ignoring the
// navigation when its handler is dropped uncalled.
struct Decision {
  WebKitPolicyDecision* decision;
  bool answered = false;
  explicit Decision(WebKitPolicyDecision* d) : decision(WEBKIT_POLICY_DECISION(g_object_ref(d))) {}
  ~Decision() {
    if (!answered) webkit_policy_decision_ignore(decision);
    g_object_unref(decision);
  }
  void answer(NavigationActionPolicy policy) {
    if (answered) return;
    answered = true;
    if (policy == NavigationActionPolicy::Allow) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
  }
};

NavigationType navigationType(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::LinkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationType::FormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::BackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::Reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::FormResubmitted;
    default:
      return NavigationType::Other;
  }
}

gboolean WebKitEngine::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages get no new windows.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  NavigationAction navigation;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  navigation.request = ns::URLRequest::withString(uri ? uri : "");
  if (const char* method = webkit_uri_request_get_http_method(request)) navigation.request.setHTTPMethod(method);
  navigation.navigationType = navigationType(webkit_navigation_action_get_navigation_type(action));
  auto holder = std::make_shared<Decision>(decision);
  self->client_.engineDecidePolicy(navigation, [holder](NavigationActionPolicy policy) { holder->answer(policy); });
  return TRUE;
}

void WebKitEngine::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->failed_ = false;
      self->client_.engineDidStartProvisionalNavigation();
      break;
    case WEBKIT_LOAD_COMMITTED:
      self->client_.engineDidCommitNavigation();
      break;
    case WEBKIT_LOAD_FINISHED:
      if (!std::exchange(self->failed_, false)) self->client_.engineDidFinishNavigation();
      break;
    default:
      break;
  }
}

gboolean WebKitEngine::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  self->failed_ = true;
  const bool provisional = event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED;
  self->client_.engineDidFailNavigation(translateLoadError(error, uri ? uri : ""), provisional);
  return TRUE;  // no error page: the application decides what to show
}

// Answers a script panel once: with the application's answer, or dismissed when its
// completion is dropped uncalled. An answer given while WebKit's signal runs is given
// synchronously (WebKit reads it when the handler returns); a later one closes the dialog,
// which the panel then holds a reference to.
struct Panel {
  WebKitScriptDialog* dialog;
  bool inSignal = true;
  bool answered = false;
  explicit Panel(WebKitScriptDialog* d) : dialog(d) {}
  ~Panel() {
    answer();
    if (!inSignal) webkit_script_dialog_unref(dialog);
  }
  // Called when the signal handler returns unanswered and the answer is still to come.
  void detach() {
    if (answered) return;
    inSignal = false;
    webkit_script_dialog_ref(dialog);
  }
  // Without an answer the page sees a dismissal (confirm false, prompt null).
  void answer(std::optional<bool> confirmed = std::nullopt, const std::optional<std::string>& text = std::nullopt) {
    if (answered) return;
    answered = true;
    if (confirmed) webkit_script_dialog_confirm_set_confirmed(dialog, *confirmed);
    if (text) webkit_script_dialog_prompt_set_text(dialog, text->c_str());
    if (!inSignal) webkit_script_dialog_close(dialog);
  }
};

gboolean WebKitEngine::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebKitEngine*>(data);
  auto panel = std::make_shared<Panel>(dialog);
  const char* m = webkit_script_dialog_get_message(dialog);
  const std::string message = m ? m : "";
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      self->client_.engineRunAlert(message, [panel] { panel->answer(); });
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);  // a dropped answer declines
      self->client_.engineRunConfirm(message, [panel](bool ok) { panel->answer(ok); });
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT: {
      const char* def = webkit_script_dialog_prompt_get_default_text(dialog);
      self->client_.engineRunPrompt(message, def ? def : "",
                                    [panel](std::optional<std::string> text) { panel->answer(std::nullopt, text); });
      break;
    }
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // Leaving a page is never held up.
      panel->answer(true);
      break;
  }
  // Still held by the application's completion: answered later.
  if (panel.use_count() > 1) panel->detach();
  return TRUE;
}

}  // namespace

void WebEngine::deleteCookiesForDomains(std::vector<std::string> domains, std::function<void()> completion) {
  // Without the context no page has kept a cookie: the store lives only in this process.
  if (!madeContext) {
    dispatch::Queue::main().async([completion = std::move(completion)] {
      if (completion) completion();
    });
    return;
  }
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(madeContext);
  webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_COOKIES, nullptr, onCookiesFetched,
                                    new CookiePurge{std::move(domains), std::move(completion)});
}

std::unique_ptr<WebEngine> WebEngine::makeWebKit(EngineClient& client, const WebViewConfiguration& configuration) {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return nullptr;
  return std::make_unique<WebKitEngine>(client, configuration);
}

}  // namespace wk
