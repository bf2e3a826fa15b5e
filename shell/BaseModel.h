#pragma once

#include "ns/Object.h"

// Common root of the shell's plain models.
class BaseModel : public ns::Object {
public:
  std::string className() const override { return "BaseModel"; }
};
