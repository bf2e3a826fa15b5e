#pragma once

// A window: the root view of a tree shown on the screen. Windows start hidden; the visible
// ones are shown by level (then by the order they became visible), the key window takes
// typed text. The application's windows are the windows made so far that are still alive
// (it keeps the visible ones alive).
//
// Touches: a window turns touch input (from the real window's mouse, or from tests) into
// touches on the views under them: a touch that begins goes to the view hitTest finds and
// stays with it until it ends; sendEvent delivers the touches of an event to their views'
// touchesBegan / Moved / Ended / Cancelled.
//
// The view controller layer fills rootViewController (it installs the controller's view).
// Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "ui/View.h"

namespace ui {

class ViewController;
class GestureArena;

inline constexpr double WindowLevelNormal = 0;
inline constexpr double WindowLevelAlert = 2000;
inline constexpr double WindowLevelStatusBar = 1000;

// One change of one touch, in the window's coordinates.
struct TouchInput {
  int id = 0;
  TouchPhase phase = TouchPhase::Began;
  Point location;
};

class Window : public View {
public:
  // A window with the given frame (in screen points).
  explicit Window(const Rect& frame);
  // A window covering the main screen.
  static std::shared_ptr<Window> create();
  ~Window() override;

  double windowLevel() const { return level_; }
  void setWindowLevel(double level);
  bool isKeyWindow() const;
  // Makes this the key window (the previous one resigns).
  void makeKeyWindow();
  // Shows the window and makes it key.
  void makeKeyAndVisible();
  virtual void becomeKeyWindow() {}
  virtual void resignKeyWindow() {}

  const std::shared_ptr<ViewController>& rootViewController() const { return rootViewController_; }
  // Installs the controller's view over the window's bounds (the old root's view leaves);
  // in a visible window the controllers disappear and appear.
  void setRootViewController(std::shared_ptr<ViewController> controller);

  std::shared_ptr<Responder> firstResponder() const { return firstResponder_.lock(); }
  void setFirstResponder(const std::shared_ptr<Responder>& responder) { firstResponder_ = responder; }

  // Delivers the touches of `event` to their views.
  virtual void sendEvent(const Event& event);
  // Tracks touch input and sends the event it makes: a Began input hit-tests its location
  // (a touch on no view goes to the window), later phases of the same id follow it. Inputs
  // for unknown ids, or a second Began for a live id, are ignored.
  void handleTouchInput(const std::vector<TouchInput>& inputs);
  // Every touch the window tracks ends as cancelled (the real window lost its pointer).
  void cancelAllTouches();

  // The windows made so far that are still alive, in the order they were made.
  static std::vector<std::shared_ptr<Window>> allWindows();
  // The visible windows, back to front.
  static std::vector<std::shared_ptr<Window>> visibleWindows();
  static std::shared_ptr<Window> keyWindow();

  // What the window shows at `scale` pixels per point, as an image or a PNG file.
  cg::ImageRef renderImage(double scale);
  [[nodiscard]] bool writePNG(const std::string& path, double scale);

  std::string className() const override { return "UIWindow"; }

private:
  void setHiddenState(bool hidden);
  friend class View;
  void visibilityChanged();

  double level_ = WindowLevelNormal;
  std::shared_ptr<ViewController> rootViewController_;
  std::weak_ptr<Responder> firstResponder_;
  struct TrackedTouch {
    int id;
    TouchPtr touch;
  };
  std::vector<TrackedTouch> touches_;
  Point lastTapLocation_;
  double lastTapTime_ = -1;
  int lastTapCount_ = 0;
  std::uint64_t visibleOrder_ = 0;
  std::unique_ptr<GestureArena> gestures_;
};

}  // namespace ui
