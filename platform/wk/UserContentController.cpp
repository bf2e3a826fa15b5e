/*
 * Holds what an application gives its pages, script-message handlers and user scripts, and tells
 * observers when either list changes. An edit runs on the main thread and ends in changed(), which
 * calls the observers before the edit returns, so they can read the new lists back from here. A
 * posted message takes the other way: deliver() looks up its name and calls the handler found.
 */
#include "wk/UserContentController.h"

#include <algorithm>

#include "dispatch/MainThreadChecker.h"
#include "ns/Exception.h"

namespace wk {

void UserContentController::addScriptMessageHandler(const std::shared_ptr<ScriptMessageHandler>& handler,
                                                    const std::string& name) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // An entry whose handler has died still holds its name: adding that name again throws until it
  // is removed.
  for (const auto& entry : handlers_) {
    if (entry.first == name) {
      throw ns::Exception("NSInvalidArgumentException",
                          "Attempt to add script message handler with name '" + name + "' when one already exists.");
    }
  }
  handlers_.emplace_back(name, handler);
  changed();
}

void UserContentController::removeScriptMessageHandlerForName(const std::string& name) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& e) { return e.first == name; });
  if (it == handlers_.end()) return;
  handlers_.erase(it);
  changed();
}

std::shared_ptr<ScriptMessageHandler> UserContentController::handlerForName(const std::string& name) const {
  for (const auto& entry : handlers_) {
    if (entry.first == name) return entry.second.lock();
  }
  return nullptr;
}

std::vector<std::string> UserContentController::scriptMessageHandlerNames() const {
  std::vector<std::string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

void UserContentController::addUserScript(UserScript script) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  userScripts_.push_back(std::move(script));
  changed();
}

void UserContentController::removeAllUserScripts() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  userScripts_.clear();
  changed();
}

bool UserContentController::deliver(const ScriptMessage& message) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // The shared pointer keeps the handler alive through the call, even if its owner lets go of it
  // meanwhile.
  const auto handler = handlerForName(message.name());
  if (!handler) return false;
  handler->didReceiveScriptMessage(*this, message);
  return true;
}

void UserContentController::addObserver(Observer* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
}

void UserContentController::removeObserver(Observer* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void UserContentController::changed() {
  // An observer may remove itself while notified.
  const auto observers = observers_;
  for (Observer* o : observers) {
    // Checked against the current list, as an observer removed earlier in this round may already
    // be destroyed; one added meanwhile waits for the next change.
    if (std::find(observers_.begin(), observers_.end(), o) != observers_.end()) o->userContentDidChange();
  }
}

}  // namespace wk
