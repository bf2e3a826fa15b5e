#include "PointerInput.h"

// Kept apart from the tests: the X headers define macros (Bool, None, Status) that clash
// with names of the project.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace uitest {

void clickAtScreenPoint(int x, int y) {
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

}  // namespace uitest
