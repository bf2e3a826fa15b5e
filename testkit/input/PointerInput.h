#pragma once

// Input as the display server gives it (its test extension): the pointer moves to a point of
// the screen and the first button goes down and up, or is dragged; keys are pressed.

#include <initializer_list>

namespace ui {
class HostWindow;
}

namespace uitest {

// Raises the real window, lets it draw, and clicks at a point of it (in points). False, and
// no click, when the window drew no frame in time.
[[nodiscard]] bool clickInHostWindow(ui::HostWindow& host, double x, double y);

void clickAtScreenPoint(int x, int y);
// Press at the first point, move there to the second in `steps` moves, release.
void dragOnScreen(int x0, int y0, int x1, int y1, int steps);
// One notch of the wheel at a point, down (towards the user) or up.
void wheelAtScreenPoint(int x, int y, bool down);
// The same with a modifier key held ("ctrl", "shift" or "alt").
void wheelAtScreenPoint(int x, int y, bool down, const char* modifier);
// Two clicks of the first button in quick succession.
void doubleClickAtScreenPoint(int x, int y);
// Presses and releases the key of each character (letters, digits, space) and then, with
// `enter`, the return key.
void typeText(const char* text, bool enter);
// Presses and releases the keys named (X keysym names: "Left", "BackSpace", "a"), each
// with the modifiers joined by '+' before it: "Home", "shift+End", "ctrl+a", "alt+Left".
void pressKeys(std::initializer_list<const char*> keys);

}  // namespace uitest
