#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace ns {

// The polymorphic root of the platform's reference types. Values that can sit in an
// ns::Value (as its object case), in "%@" formats or in keyed archives derive from it.
// Objects with identity are held by std::shared_ptr; Object itself holds no state.
class Object {
public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  virtual ~Object();

  // The platform class name, e.g. "NSObject"; keyed archives write it as wire data.
  virtual std::string className() const;
  // What "%@" prints. Default: "<ClassName: 0x...>".
  virtual std::string description() const;
  // Equality used by ns::Value's deep equality. Default: identity.
  virtual bool isEqual(const Object& other) const;
  // Consistent with isEqual. Default: the address.
  virtual std::size_t hash() const;
};

using ObjectPtr = std::shared_ptr<Object>;

}  // namespace ns
