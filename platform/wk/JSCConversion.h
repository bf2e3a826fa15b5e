#pragma once

// Script values of the engine as ns::Value (see UserContentController.h for the rules).

#include <optional>

#include "ns/Value.h"

typedef struct _JSCValue JSCValue;

namespace wk {

// A script-message body: what has no value form (functions, symbols) becomes null.
ns::Value jscToValue(JSCValue* value);
// An evaluation result: nullopt when the result itself has no value form (a function).
std::optional<ns::Value> jscResultToValue(JSCValue* value);
// A script number as a value: whole numbers within 2^53 are integers.
ns::Value numberValue(double number);

}  // namespace wk
