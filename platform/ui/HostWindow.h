#pragma once

// The application's real window: a GTK 3 toplevel the size of the device's screen in points,
// showing the visible windows (ui::Window) back to front as the renderer draws them.
//
// - Redraw: every model change asks for one commit per main-loop turn (layout first); the
//   commit has GTK redraw the window on its next frame. While an animation runs the window
//   redraws every frame.
// - Touches: a press of the first mouse button, the drags while it is held and its release
//   become one touch (began, moved, ended) in the topmost visible window under the pointer;
//   losing the pointer grab cancels it.
// - The mouse wheel scrolls the innermost scroll view under the pointer. With Ctrl it zooms, with
//   Shift or Alt it turns (as a touchpad's pinch and rotation do), offered along the responder
//   chain from the view under the pointer (Responder::magnifyWithPointer, rotateWithPointer).
// - Typing: key presses go to the key window's first responder when it takes text
//   (TextField.h), through GTK's input method (so compose sequences and input methods of
//   other scripts work), with the editing keys: the caret keys (Shift selects), Backspace,
//   Delete, Return, Ctrl+A, and Ctrl+C / Ctrl+X / Ctrl+V through the desktop's clipboard;
//   Escape ends the editing; other keys go on to GTK.
// - Escape (not in a field of ours) and Alt+Left are offered as the escape gesture along the
//   responder chain from the middle of the screen (Responder::accessibilityPerformEscape):
//   what covers the screen closes, a pushed page goes back. Escape in a page's field
//   (Responder::keepsEscapeKey) goes to the page instead, and leaves the field.
// - Native widgets: a view's native widget (View::setNativeWidget, the web engine's views)
//   is placed at the view's frame in screen points once per commit, shown while the view and
//   its window are visible. Views drawn after it (its subviews, views above it, windows
//   above its window) are drawn over it, and pointer input goes to the native widget only
//   where no such view of ours covers it.
//
// The window exists only when a display is there (open() fails otherwise); the model works
// without it. Main thread only; the GTK main context is the main run loop's.

#include <memory>
#include <string>

#include "cg/Image.h"
#include "ui/Geometry.h"

typedef struct _GtkWidget GtkWidget;

namespace ui {

class HostWindow {
public:
  // Opens the real window (once; later calls return the same one), or null when GTK
  // cannot reach a display. Unless `shown`, the window stays off the screen until show():
  // an application builds its first screen first, so that its first frame is the finished one.
  static HostWindow* open(bool shown = true);
  // Puts the window on the screen with what the model holds now.
  void show();
  // The open window, or null.
  static HostWindow* current();
  // Closes and destroys the real window; the model stays.
  void close();
  // Called when the user closes the window (the application then terminates).
  void setCloseHandler(std::function<void()> handler);

  GtkWidget* gtkWindow() const;
  // Frames drawn so far (tests wait for the next one).
  unsigned long framesDrawn() const;
  // Redraws now, native widgets placed first, and waits until the display server has the
  // picture. False when no frame was drawn within 10 seconds (the display then shows an
  // older picture).
  [[nodiscard]] bool flush();
  // What the display server shows in the window (native widgets included), as an image in
  // the window's pixels, or null.
  cg::ImageRef screenshot();
  [[nodiscard]] bool writeScreenshotPNG(const std::string& path);

  struct Impl;

private:
  explicit HostWindow(std::unique_ptr<Impl> impl);
  ~HostWindow();
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui
