#include "WheelInput.h"

// The X headers define macros (Bool, None, Status) that clash with names of the project:
// they stay out of the tests' headers, and UndefX11Macros.h removes them at the end.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace wktest {

void wheelUpAtScreenPoint(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 4, True, CurrentTime);
  XTestFakeButtonEvent(display, 4, False, CurrentTime);
  XFlush(display);
}

}  // namespace wktest

#include "testkit/input/UndefX11Macros.h"  // last: for the sources batched after this one
