#include "kite/STATKT.h"

namespace {

struct State {
  std::optional<std::string> appKey;
  std::size_t starts = 0;
  std::size_t backgrounds = 0;
};

State& state() {
  static auto* s = new State;
  return *s;
}

}  // namespace

void STATKT::startWithAppkey(const std::string& appkey) {
  state().appKey = appkey;
  ++state().starts;
}

void STATKT::onBackground() { ++state().backgrounds; }

std::optional<std::string> STATKT::appKey() { return state().appKey; }

std::size_t STATKT::startCount() { return state().starts; }

std::size_t STATKT::backgroundCount() { return state().backgrounds; }
