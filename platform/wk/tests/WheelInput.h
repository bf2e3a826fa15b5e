#pragma once

namespace wktest {

// One notch of the mouse wheel upwards with the pointer at a point of the screen, as the
// display server gives it.
void wheelUpAtScreenPoint(int x, int y);

}  // namespace wktest
