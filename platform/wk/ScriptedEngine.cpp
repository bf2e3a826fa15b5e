/*
 * Plays a page with a small state machine: loads, reloads, history moves and page navigations go
 * through start, which asks the client's policy and on Allow makes the state Provisional. Commit
 * and finish then lead through Committed back to Idle, while a failure or cancel goes straight to
 * Idle. The history and index_ change only at commit, so an abandoned navigation leaves them
 * alone. The state is changed before the client is told, so its callbacks see the new state and
 * may start or stop loads themselves.
 */
#include "wk/ScriptedEngine.h"

#include <algorithm>

#include "ns/RunLoop.h"
#include "wk/WebView.h"

namespace wk {

ScriptedEngine::ScriptedEngine(EngineClient& client, const WebViewConfiguration& configuration)
    : client_(client), controller_(configuration.userContentController()) {}

ScriptedEngine::~ScriptedEngine() { *alive_ = false; }

void ScriptedEngine::install() {
  setFactory([](EngineClient& client, const WebViewConfiguration& configuration) {
    return std::make_unique<ScriptedEngine>(client, configuration);
  });
}

ScriptedEngine* ScriptedEngine::of(WebView& webView) { return dynamic_cast<ScriptedEngine*>(&webView.engine()); }

std::vector<std::string> ScriptedEngine::scriptMessageHandlerNames() const {
  return controller_->scriptMessageHandlerNames();
}

std::vector<UserScript> ScriptedEngine::userScripts() const { return controller_->userScripts(); }

bool ScriptedEngine::postMessage(const std::string& name, ns::Value body, bool mainFrame) {
  const auto names = controller_->scriptMessageHandlerNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) return false;
  client_.engineDidReceiveScriptMessage(name, std::move(body), mainFrame);
  return true;
}

void ScriptedEngine::load(const EngineLoad& load) {
  // Kept as it was asked for; the URL taken from load.address() goes only into the copy offered to
  // the policy.
  loads_.push_back(load);
  ns::URLRequest request = load.request;
  if (!request.url()) request.setURL(ns::URL::URLWithString(load.address()));
  start(request, NavigationType::Other, -1);
}

void ScriptedEngine::navigate(const ns::URLRequest& request, NavigationType type) { start(request, type, -1); }

void ScriptedEngine::start(const ns::URLRequest& request, NavigationType type, long historyIndex) {
  NavigationAction action;
  action.request = request;
  action.navigationType = type;
  // Each start and each stopLoading raises the number, so only the latest decision can go on. If
  // navigations 1 and 2 both wait for an answer, a late Allow for 1 is ignored.
  const unsigned long decision = ++decision_;
  // The engine holds the only strong reference, so this one expires with it and a late answer does
  // not touch a destroyed engine.
  std::weak_ptr<bool> alive = alive_;
  const std::string address = request.url() ? request.url()->absoluteString() : std::string("about:blank");
  client_.engineDecidePolicy(action, [this, alive, decision, address, historyIndex](NavigationActionPolicy policy) {
    if (alive.expired() || decision != decision_ || policy != NavigationActionPolicy::Allow) return;
    // The old navigation is cancelled only now that the new one is allowed; a refused one leaves
    // it in progress.
    cancelInProgress();
    state_ = State::Provisional;
    loadingAddress_ = address;
    loadingHistoryIndex_ = historyIndex;
    client_.engineDidStartProvisionalNavigation();
    if (autoFinish_) {
      ns::RunLoop::main().perform([this, alive] {
        if (!alive.expired()) (void)finishNavigation();  // false when a test finished or failed it first
      });
    }
  });
}

void ScriptedEngine::cancelInProgress() {
  if (state_ == State::Idle) return;
  const bool provisional = state_ == State::Provisional;
  state_ = State::Idle;
  client_.engineDidFailNavigation(ns::Error::urlError(ns::URLErrorCancelled, loadingAddress_), provisional);
}

bool ScriptedEngine::commitNavigation() {
  if (state_ != State::Provisional) return false;
  state_ = State::Committed;
  // Back, forward and reload name an existing entry, so only the index is set.
  if (loadingHistoryIndex_ >= 0) {
    index_ = loadingHistoryIndex_;
  } else {
    // A new navigation drops the entries after the current one: with a, b, c and index_ 0,
    // committing d leaves a, d and index_ 1. On an empty history index_ is -1, so the resize is to
    // 0.
    history_.resize(static_cast<std::size_t>(index_ + 1));
    history_.push_back(loadingAddress_);
    index_ = static_cast<long>(history_.size()) - 1;
  }
  client_.engineDidCommitNavigation();
  return true;
}

bool ScriptedEngine::finishNavigation() {
  if (state_ == State::Idle) return false;
  if (state_ == State::Provisional) (void)commitNavigation();  // one is in progress: it commits
  if (state_ != State::Committed) return true;                 // the commit callback started something else
  state_ = State::Idle;
  client_.engineDidFinishNavigation();
  return true;
}

bool ScriptedEngine::failNavigation(const ns::Error& error) {
  if (state_ == State::Idle) return false;
  const bool provisional = state_ == State::Provisional;
  state_ = State::Idle;
  client_.engineDidFailNavigation(error, provisional);
  return true;
}

// Does nothing before the first commit. Passing index_ keeps the commit from adding a second entry
// for the same page.
void ScriptedEngine::reload() {
  if (index_ < 0) return;
  start(ns::URLRequest(ns::URL::URLWithString(history_[static_cast<std::size_t>(index_)])), NavigationType::Reload,
        index_);
}

void ScriptedEngine::stopLoading() {
  ++decision_;  // a pending decision no longer starts anything
  cancelInProgress();
}

void ScriptedEngine::goBack() {
  if (!canGoBack()) return;
  start(ns::URLRequest(ns::URL::URLWithString(history_[static_cast<std::size_t>(index_ - 1)])),
        NavigationType::BackForward, index_ - 1);
}

void ScriptedEngine::goForward() {
  if (!canGoForward()) return;
  start(ns::URLRequest(ns::URL::URLWithString(history_[static_cast<std::size_t>(index_ + 1)])),
        NavigationType::BackForward, index_ + 1);
}

// A navigation in progress answers with its own address even before it commits; if it then fails
// while provisional, the address of the current history entry comes back.
std::optional<ns::URL> ScriptedEngine::URL() const {
  if (state_ != State::Idle && !loadingAddress_.empty()) return ns::URL::URLWithString(loadingAddress_);
  if (index_ < 0) return std::nullopt;
  return ns::URL::URLWithString(history_[static_cast<std::size_t>(index_)]);
}

void ScriptedEngine::evaluateJavaScript(const std::string& script, EvaluationCompletion completion) {
  scripts_.push_back(script);
  // The evaluator runs now, even without a completion; only the completion is put off. The task
  // holds the answer by value and not the engine, so it can still run after the engine is gone.
  Answer answer = evaluator_ ? evaluator_(script) : Answer(ns::Value());
  if (!completion) return;
  ns::RunLoop::main().perform([completion = std::move(completion), answer = std::move(answer)] {
    if (const auto* error = std::get_if<ns::Error>(&answer)) {
      completion(ns::Value(), *error);
    } else {
      completion(std::get<ns::Value>(answer), std::nullopt);
    }
  });
}

void ScriptedEngine::setUserAgent(const std::string& applicationName, const std::string& customUserAgent) {
  applicationName_ = applicationName;
  customUserAgent_ = customUserAgent;
}

// The callback may be empty, here and in the two panels below; calling an empty std::function
// would throw.
void ScriptedEngine::runAlert(const std::string& message, std::function<void()> answered) {
  client_.engineRunAlert(message, [answered = std::move(answered)] {
    if (answered) answered();
  });
}

void ScriptedEngine::runConfirm(const std::string& message, std::function<void(bool)> answered) {
  client_.engineRunConfirm(message, [answered = std::move(answered)](bool ok) {
    if (answered) answered(ok);
  });
}

void ScriptedEngine::runPrompt(const std::string& message, const std::string& defaultText,
                               std::function<void(std::optional<std::string>)> answered) {
  client_.engineRunPrompt(message, defaultText, [answered = std::move(answered)](std::optional<std::string> text) {
    if (answered) answered(std::move(text));
  });
}

}  // namespace wk
