#pragma once

// The image-context stack of the user interface: a per-thread stack of current drawing
// contexts. beginImageContext pushes a new bitmap context of a size in points at a scale,
// already flipped to the view convention (origin top left, y down, one unit per point);
// imageFromCurrentImageContext snapshots it; endImageContext pops it. pushContext and
// popContext make any context current (a view's drawing). Each thread has its own stack.

#include <optional>

#include "cg/Context.h"
#include "cg/Geometry.h"
#include "cg/Image.h"

namespace cg {

// `scale` 0 or less means the main screen's. Layout 0x2006 when opaque, else 0x2002; the
// pixel size is the point size times the scale, rounded up. A non-positive or non-finite
// size pushes no context (currentContext() is then none) but still needs its end.
void beginImageContext(Size size, bool opaque, double scale);
void endImageContext();  // ignored when the top entry is not an image context
// The snapshot of the current image context, with its scale; none when the current context
// is not one.
ImageRef imageFromCurrentImageContext(double* scale = nullptr);

void pushContext(ContextRef context);
void popContext();
// The top of this thread's stack, or none.
ContextRef currentContext();

// The main screen's scale, from the device profile (1 when it has none).
double mainScreenScale();

}  // namespace cg
