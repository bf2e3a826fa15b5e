#pragma once

#include <memory>
#include <string>

#include "ns/Object.h"
#include "ns/Value.h"

namespace ns {

using NotificationName = std::string;

// A posted notification: its name, the object that posts it (the sender, may be null) and
// user information (a dictionary, or null). A cheap value: copies share the sender.
class Notification : public Object {
public:
  Notification() = default;
  explicit Notification(NotificationName name, std::shared_ptr<Object> object = nullptr, Value userInfo = Value())
      : name_(std::move(name)), object_(std::move(object)), userInfo_(std::move(userInfo)) {}

  const NotificationName& name() const { return name_; }
  const std::shared_ptr<Object>& object() const { return object_; }
  // The sender as T when it is one (dynamic_cast), else null.
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object_);
  }
  const Value& userInfo() const { return userInfo_; }

  std::string className() const override { return "NSNotification"; }
  // "NSConcreteNotification 0x... {name = N; object = O; userInfo = U}" in the platform's
  // shape, with the parts that are set.
  std::string description() const override;

private:
  NotificationName name_;
  std::shared_ptr<Object> object_;
  Value userInfo_;
};

}  // namespace ns
