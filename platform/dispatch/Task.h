#pragma once

// A work item's closure, for queue items and pool jobs: closures of up to 96 bytes are kept
// inside the item. That room fits the closures of a socket's request path (two shared_ptrs, a
// byte buffer and a few scalars). Code written against std::function<void()> compiles as it is.

#include "dispatch/InlineFunction.h"

namespace dispatch {

using Task = InlineFunction<void(), 96>;

}  // namespace dispatch
