/*
 * Sends synthetic pointer and key events to the X server of GDK's default display through the
 * XTest extension, so they arrive as device input rather than as calls into a widget. Requests
 * gather in Xlib's output buffer, and the public functions end with XFlush to send them. The last
 * argument of an XTest call is a delay in milliseconds before the event; CurrentTime is zero and
 * so means no wait.
 */
#include "PointerInput.h"

// The X headers define macros (Bool, None, Status) that clash with names of the project:
// they stay out of the tests' headers, and UndefX11Macros.h removes them at the end.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "ui/HostWindow.h"

namespace uitest {

namespace {

Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

// Leaves the flush to the caller. A keysym that no key of the current layout carries has keycode 0
// and is skipped.
void key(KeySym sym) {
  const KeyCode code = XKeysymToKeycode(display(), sym);
  if (code == 0) return;
  XTestFakeKeyEvent(display(), code, True, CurrentTime);
  XTestFakeKeyEvent(display(), code, False, CurrentTime);
}

}  // namespace

void clickAtScreenPoint(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display(), 1, False, CurrentTime);
  XFlush(display());
}

void doubleClickAtScreenPoint(int x, int y) {
  // Screen -1 means the screen the pointer is already on.
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, 30);
  }
  XFlush(display());
}

bool clickInHostWindow(ui::HostWindow& host, double x, double y) {
  gdk_window_raise(gtk_widget_get_window(host.gtkWindow()));
  if (!host.flush()) return false;
  GtkWidget* area = gtk_bin_get_child(GTK_BIN(host.gtkWindow()));
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(area), &ox, &oy);
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  // A widget without its own GDK window reports its parent's, so its allocation offset has to be
  // added: origin (100, 50) and allocation (0, 30) put point (5, 5) at (105, 85).
  if (!gtk_widget_get_has_window(area)) ox += a.x, oy += a.y;
  clickAtScreenPoint(ox + static_cast<int>(x), oy + static_cast<int>(y));
  return true;
}

void dragOnScreen(int x0, int y0, int x1, int y1, int steps) {
  XTestFakeMotionEvent(display(), -1, x0, y0, CurrentTime);
  XTestFakeButtonEvent(display(), 1, True, CurrentTime);
  // Multiplying before dividing makes the last move land exactly on the end point: from 10 to 20
  // in 4 steps gives 12, 15, 17, 20.
  for (int i = 1; i <= steps; ++i)
    XTestFakeMotionEvent(display(), -1, x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, 20);
  XTestFakeButtonEvent(display(), 1, False, 20);
  XFlush(display());
}

void wheelAtScreenPoint(int x, int y, bool down) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  // X reports wheel notches as buttons: 4 is up, 5 is down.
  XTestFakeButtonEvent(display(), down ? 5 : 4, True, CurrentTime);
  XTestFakeButtonEvent(display(), down ? 5 : 4, False, CurrentTime);
  XFlush(display());
}

void typeText(const char* text, bool enter) {
  for (const char* p = text; *p; ++p) {
    char name[2] = {*p, 0};
    key(*p == ' ' ? XK_space : XStringToKeysym(name));
  }
  if (enter) key(XK_Return);
  XFlush(display());
}

void wheelAtScreenPoint(int x, int y, bool down, const char* modifier) {
  const std::string m = modifier ? modifier : "";
  const KeySym sym = m == "ctrl" ? XK_Control_L : m == "shift" ? XK_Shift_L : XK_Alt_L;
  XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), sym), True, CurrentTime);
  wheelAtScreenPoint(x, y, down);
  XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), sym), False, CurrentTime);
  XFlush(display());
}

void pressKeys(std::initializer_list<const char*> keys) {
  for (const char* name : keys) {
    std::string rest = name;
    std::vector<KeySym> modifiers;
    // Peels modifiers off the front: "ctrl+shift+a" leaves "a" with Control and Shift collected. A
    // '+' in last place is not a separator.
    for (;;) {
      const auto plus = rest.find('+');
      if (plus == std::string::npos || plus + 1 == rest.size()) break;
      const std::string modifier = rest.substr(0, plus);
      rest = rest.substr(plus + 1);
      modifiers.push_back(modifier == "shift" ? XK_Shift_L : modifier == "ctrl" ? XK_Control_L : XK_Alt_L);
    }
    for (KeySym m : modifiers) XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), m), True, CurrentTime);
    key(XStringToKeysym(rest.c_str()));
    // Released in reverse order of pressing, as nested keys would be.
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m)
      XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), *m), False, CurrentTime);
  }
  XFlush(display());
}

}  // namespace uitest

#include "testkit/input/UndefX11Macros.h"  // last: for the sources batched after this one
