/*
 * Prints a notification's address and name, then its sender and user information where present,
 * each through its own description().
 */
#include "ns/Notification.h"

#include <cstdio>

namespace ns {

std::string Notification::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  std::string out = std::string("NSConcreteNotification ") + address + " {name = " + name_;
  if (object_) out += "; object = " + object_->description();
  if (!userInfo_.isNull()) out += "; userInfo = " + userInfo_.description();
  return out + "}";
}

}  // namespace ns
