/*
 * Keeps one main-thread table of factories by class name, which registration edits and creation
 * looks up.
 */
#include "shell/JSBridge.h"

#include <map>

#include "dispatch/MainThreadChecker.h"

namespace {

std::map<std::string, JSBridgeFactory>& registry() {
  // Allocated once and never deleted, so the table stays usable while other statics are destroyed
  // at exit.
  static auto* classes = new std::map<std::string, JSBridgeFactory>;
  return *classes;
}

}  // namespace

void registerJSBridgeClass(const std::string& name, JSBridgeFactory factory) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // An empty factory is never stored, because calling it in makeJSBridge would throw
  // std::bad_function_call.
  if (factory)
    registry()[name] = std::move(factory);
  else
    registry().erase(name);
}

std::shared_ptr<JSBridge> makeJSBridge(const std::string& name) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second();
}
