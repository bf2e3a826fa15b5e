/*
 * Supplies the default object behaviour: equality and hash by address, and a printed form built
 * from the virtual className() and that address.
 */
#include "ns/Object.h"

#include <cstdio>
#include <functional>

namespace ns {

Object::~Object() = default;

std::string Object::className() const { return "NSObject"; }

std::string Object::description() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, ": %p>", static_cast<const void*>(this));
  return "<" + className() + buf;
}

bool Object::isEqual(const Object& other) const { return this == &other; }

std::size_t Object::hash() const { return std::hash<const void*>()(this); }

}  // namespace ns
