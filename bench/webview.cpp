// The bridge round trip on the real engine: native code evaluates a script, the page posts a
// script message back, native code reads it and answers with the next script, as the
// application's bridge does (the main loop runs throughout; a batch of round trips is one
// iteration). Ours goes through wk::WebView (engine, value
// conversion, user content controller, handler); the peer is the same round trip written
// directly against WebKitGTK's C API (the limit of what the engine gives). Each side has its
// own web view and web process; the page is loaded before the clock starts.

#include "wk/WebView.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "ns/RunLoop.h"

namespace {

// One batch covers a closed range of numbers: with last at -1 the first iteration sends 0 and ends
// at 199, the next runs 200 to 399.
constexpr int kRoundTrips = 200;

// Both benchmarks load this same text. Its ping posts an object holding a number and a non-ASCII
// string, so each trip has to carry both kinds of value back to native code.
const char* kPage =
    "<html><head><script>"
    "function ping(n) { window.webkit.messageHandlers.echo.postMessage({ n: n, text: '往返' }); }"
    "</script></head><body>bridge</body></html>";

// Keeps the chain of pings going from inside the message handler: each reply stores its number and
// sends the next one until target is reached. The benchmark loop therefore sends only the first
// ping of a batch and then waits for last to equal target.
class Counter : public wk::ScriptMessageHandler, public wk::NavigationDelegate {
public:
  long last = -1;
  long target = 0;
  bool loaded = false;
  void didReceiveScriptMessage(wk::UserContentController&, const wk::ScriptMessage& m) override {
    last = m.body()["n"].getInt().value_or(-1);
    if (m.body()["text"].getString() && last < target) m.webView()->evaluateJavaScript(ping(last + 1));
  }
  static std::string ping(long n) { return "ping(" + std::to_string(n) + ")"; }
  void didFinishNavigation(wk::WebView&, const wk::NavigationPtr&) override { loaded = true; }
};

void BridgeOurs(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  auto counter = std::make_shared<Counter>();
  wk::WebViewConfiguration configuration;
  configuration.userContentController()->addScriptMessageHandler(counter, "echo");
  auto webView = wk::WebView::create(ui::Rect(0, 0, 320, 480), configuration);
  // The delegate is set before the load starts, because loaded changes only through its callback
  // and the wait below depends on it.
  webView->setNavigationDelegate(counter);
  webView->loadHTMLString(kPage, std::nullopt);
  auto& loop = ns::RunLoop::main();
  if (!loop.runUntil([&] { return counter->loaded; })) {
    state.SkipWithError("the page did not load");
    return;
  }
  for (auto _ : state) {
    const long first = counter->last + 1;
    // The target is raised before the first ping goes out, since the handler compares each reply
    // with it to decide whether to continue.
    counter->target = first + kRoundTrips - 1;
    webView->evaluateJavaScript(Counter::ping(first));
    if (!loop.runUntil([&] { return counter->last == counter->target; })) {
      state.SkipWithError("the page stopped answering");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

// The C side's counterpart of the counter. The signal handlers receive its plain address, so it
// must stay in place until they are disconnected.
struct Peer {
  WebKitWebView* view = nullptr;
  long last = -1;
  long target = 0;
  bool loaded = false;
  void ping(long n) {
    const std::string script = "ping(" + std::to_string(n) + ")";
    // Length -1 marks a null-terminated script. No completion callback is given, so the page's
    // answer arrives only as a script message.
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
};

void BridgePeer(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return;
  }
  Peer peer;
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The signal is connected before the handler name is registered, so no message can arrive
  // without a receiver. The detail after the colons limits it to messages for that name.
  g_signal_connect(manager, "script-message-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* body = webkit_javascript_result_get_js_value(result);
                     JSCValue* n = jsc_value_object_get_property(body, "n");
                     JSCValue* text = jsc_value_object_get_property(body, "text");
                     // The string and both property values are owned by this callback and released
                     // below, while body still belongs to result and must not be released.
                     char* s = jsc_value_to_string(text);
                     auto* peer = static_cast<Peer*>(data);
                     peer->last = static_cast<long>(jsc_value_to_double(n));
                     if (s && peer->last < peer->target) peer->ping(peer->last + 1);
                     g_free(s);
                     g_object_unref(text);
                     g_object_unref(n);
                   }),
                   &peer);
  webkit_user_content_manager_register_script_message_handler(manager, "echo");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", manager, nullptr));
  // A new widget starts with a floating reference. Sinking it makes this function an owner, which
  // the unref at the end balances.
  g_object_ref_sink(view);
  peer.view = view;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // The signal fires for several stages of a load, and only the finished one
                     // may end the wait.
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<Peer*>(data)->loaded = true;
                   }),
                   &peer);
  webkit_web_view_load_html(view, kPage, nullptr);
  while (!peer.loaded) g_main_context_iteration(nullptr, TRUE);
  for (auto _ : state) {
    const long first = peer.last + 1;
    peer.target = first + kRoundTrips - 1;
    peer.ping(first);
    while (peer.last != peer.target) g_main_context_iteration(nullptr, TRUE);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
  // The handlers go before the references do, so nothing that still holds the view or the manager
  // can call back into peer after this function returns.
  g_signal_handlers_disconnect_by_data(view, &peer);
  g_signal_handlers_disconnect_by_data(manager, &peer);
  g_object_unref(view);
  g_object_unref(settings);
  g_object_unref(manager);
}

}  // namespace

// Wall time drives the measurement because much of a trip is spent waiting for the web process.
// The CPU figure covers all threads of this process but not the separate web process.
BENCHMARK(BridgeOurs)
    ->Name("bridge_round_trip/ours")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BridgePeer)
    ->Name("bridge_round_trip/peer")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
