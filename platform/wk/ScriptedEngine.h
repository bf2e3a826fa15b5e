#pragma once

// The scripted engine: a web view engine without a page, for tests that need no real one.
// It records what the application asks of the page (loads, evaluated scripts, the user agent)
// and lets the test play the page's side: answer evaluations, post script messages, start,
// finish or fail navigations and open script panels. Navigations follow the same path as the
// real engine's: every load is offered to the navigation delegate's policy first; an allowed
// one starts at once (didStartProvisional) and stays in progress until the test finishes or
// fails it (or at once, on the next main-loop turn, with finishesLoadsAutomatically). A new
// load or stopLoading fails the one in progress with URLErrorCancelled. Evaluations complete
// on a later main-loop turn, like the real engine's.
//
//   wk::ScriptedEngine::install();            // web views made from now on use it
//   auto webView = wk::WebView::create(frame, configuration);
//   auto* page = wk::ScriptedEngine::of(*webView);
//   page->postMessage("share", ns::Value::dictionary({{"title", "t"}}));
//
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "wk/WebEngine.h"

namespace wk {

class WebView;

class ScriptedEngine : public WebEngine {
public:
  // What an evaluation answers: a value, or the error it fails with.
  using Answer = std::variant<ns::Value, ns::Error>;
  using Evaluator = std::function<Answer(const std::string& script)>;

  ScriptedEngine(EngineClient& client, const WebViewConfiguration& configuration);
  ~ScriptedEngine() override;

  // Web views made from now on get a scripted engine (WebEngine::setFactory({}) undoes it).
  static void install();
  // The scripted engine of a web view, or null when it has another engine.
  static ScriptedEngine* of(WebView& webView);

  // --- What the application asked ---
  const std::vector<EngineLoad>& loads() const { return loads_; }
  const std::vector<std::string>& evaluatedScripts() const { return scripts_; }
  const std::string& applicationNameForUserAgent() const { return applicationName_; }
  const std::string& customUserAgent() const { return customUserAgent_; }
  // The offsets the page was scrolled to, in order, with whether animated.
  const std::vector<std::pair<ns::Value, bool>>& scrolls() const { return scrolls_; }
  // The handler names and user scripts pages would see now.
  std::vector<std::string> scriptMessageHandlerNames() const;
  std::vector<UserScript> userScripts() const;

  // --- The page's side ---
  // Answers later evaluations (without one they answer null).
  void setEvaluator(Evaluator evaluator) { evaluator_ = std::move(evaluator); }
  void setFinishesLoadsAutomatically(bool v) { autoFinish_ = v; }
  // Posts a script message as the page would; false (and nothing is delivered) when no
  // handler name is registered under `name`, as a page finds no such handler.
  [[nodiscard]] bool postMessage(const std::string& name, ns::Value body, bool mainFrame = true);
  // A navigation the page starts (a link followed, a form sent): offered to the policy first.
  void navigate(const ns::URLRequest& request, NavigationType type = NavigationType::LinkActivated);
  // Commits the navigation in progress (the first data arrived); false when none is.
  [[nodiscard]] bool commitNavigation();
  // Commits (when not yet) and finishes the navigation in progress; false when none is.
  [[nodiscard]] bool finishNavigation();
  // Fails the navigation in progress (provisionally when not committed); false when none is.
  [[nodiscard]] bool failNavigation(const ns::Error& error);
  // Opens the page's script panels; the callbacks get the UI delegate's answer.
  void runAlert(const std::string& message, std::function<void()> answered);
  void runConfirm(const std::string& message, std::function<void(bool)> answered);
  void runPrompt(const std::string& message, const std::string& defaultText,
                 std::function<void(std::optional<std::string>)> answered);
  // The user pulls down at the top of the page.
  void pullDown() { client_.engineDidPullDown(); }

  // --- WebEngine ---
  void load(const EngineLoad& load) override;
  void reload() override;
  void stopLoading() override;
  bool canGoBack() const override { return index_ > 0; }
  bool canGoForward() const override { return index_ + 1 < static_cast<long>(history_.size()); }
  void goBack() override;
  void goForward() override;
  bool isLoading() const override { return state_ != State::Idle; }
  std::optional<ns::URL> URL() const override;
  std::string title() const override { return {}; }
  void evaluateJavaScript(const std::string& script, EvaluationCompletion completion) override;
  void setUserAgent(const std::string& applicationName, const std::string& customUserAgent) override;
  void scrollTo(double x, double y, bool animated) override {
    scrolls_.emplace_back(ns::Value::array({x, y}), animated);
  }
  void userContentDidChange() override {}

private:
  enum class State { Idle, Provisional, Committed };
  void start(const ns::URLRequest& request, NavigationType type, long historyIndex);
  void cancelInProgress();

  EngineClient& client_;
  std::shared_ptr<UserContentController> controller_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<EngineLoad> loads_;
  std::vector<std::string> scripts_;
  std::vector<std::pair<ns::Value, bool>> scrolls_;
  std::string applicationName_;
  std::string customUserAgent_;
  Evaluator evaluator_;
  bool autoFinish_ = false;
  State state_ = State::Idle;
  std::string loadingAddress_;
  long loadingHistoryIndex_ = -1;  // the entry a back/forward navigation goes to
  unsigned long decision_ = 0;     // numbers policy decisions; a later one supersedes
  std::vector<std::string> history_;
  long index_ = -1;
};

}  // namespace wk
