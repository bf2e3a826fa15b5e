/*
 * Answers the screen's size and scale from the current device's profile, working out pixels on
 * demand: 400 by 800 points at scale 2 give 800 by 1600.
 */
#include "ui/Screen.h"

#include "device/Device.h"
#include "dispatch/NoDestructor.h"

namespace ui {

std::shared_ptr<Screen> Screen::mainScreen() {
  // Built once, on first use.
  static dispatch::NoDestructor<std::shared_ptr<Screen>> screen(std::make_shared<Screen>());
  return *screen;
}

Screen::Rect Screen::bounds() const {
  auto p = device::Device::current()->profile();
  return Rect{0, 0, p.screenWidth, p.screenHeight};
}

double Screen::scale() const { return device::Device::current()->profile().screenScale; }

Screen::Rect Screen::nativeBounds() const {
  auto p = device::Device::current()->profile();
  return Rect{0, 0, p.screenWidth * p.screenScale, p.screenHeight * p.screenScale};
}

}  // namespace ui
