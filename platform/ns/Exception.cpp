/*
 * Constructs exceptions by moving the given strings and user information into place, and throws
 * them through one static function.
 */
#include "ns/Exception.h"

namespace ns {

Exception::Exception(std::string name, std::string reason, Value userInfo)
    : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}

void Exception::raise(std::string name, std::string reason, Value userInfo) {
  throw Exception(std::move(name), std::move(reason), std::move(userInfo));
}

}  // namespace ns
