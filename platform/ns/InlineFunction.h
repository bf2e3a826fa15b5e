#pragma once

#include <cstddef>

#include "dispatch/InlineFunction.h"

namespace ns::util {

// For work handed between threads on hot paths (see dispatch/InlineFunction.h).
template <class Signature, std::size_t Size = 48>
using InlineFunction = dispatch::InlineFunction<Signature, Size>;

}  // namespace ns::util
