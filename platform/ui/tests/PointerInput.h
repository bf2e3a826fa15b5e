#pragma once

// Presses of the mouse as the display server gives them (its test extension): the pointer
// moves to a point of the screen, then the first button goes down and up.

namespace uitest {

void clickAtScreenPoint(int x, int y);

}  // namespace uitest
