#include "ns/Exception.h"

#include <cstdio>

namespace ns {

Exception::Exception(std::string name, std::string reason, Value userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

void Exception::raise(std::string name, std::string reason, Value userInfo) {
  throw Exception(std::move(name), std::move(reason), std::move(userInfo));
}

void reportEscapedException(const char* owner, const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: exception escaped %s: %s\n", owner, where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: exception escaped %s\n", owner, where);
  }
}

}  // namespace ns
