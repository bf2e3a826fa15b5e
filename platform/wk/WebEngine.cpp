/*
 * Chooses the engine for a new web view: the factory's if one is set, else WebKitGTK, else the
 * scripted engine.
 */
#include "wk/WebEngine.h"

#include <cstdio>

#include "wk/ScriptedEngine.h"

namespace wk {
namespace {

WebEngine::Factory& factory() {
  static auto* f = new WebEngine::Factory;
  return *f;
}

}  // namespace

void WebEngine::setFactory(Factory f) { factory() = std::move(f); }

std::unique_ptr<WebEngine> WebEngine::make(EngineClient& client, const WebViewConfiguration& configuration) {
  // A set factory's result is final: even null does not fall through to the engines below.
  if (factory()) return factory()(client, configuration);
  if (auto engine = makeWebKit(client, configuration)) return engine;
  static bool warned = false;
  if (!std::exchange(warned, true)) std::fprintf(stderr, "wk: no display for the web engine; pages are not shown\n");
  return std::make_unique<ScriptedEngine>(client, configuration);
}

}  // namespace wk
