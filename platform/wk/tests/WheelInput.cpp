#include "WheelInput.h"

// Apart from the tests: the X headers define macros that clash with names of the project.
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
