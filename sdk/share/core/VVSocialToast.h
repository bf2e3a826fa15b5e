#pragma once

// A short text in a dark rounded box over the application's first window, faded out after
// its duration or when touched. At most one toast is on screen: showing one removes the box
// of the one before. The SDK's status tips use it; the configuration's hiddenStatusTip
// suppresses every toast.
//
// Look and timing come from settings: one shared default, of which a toast takes its own
// copy when it is first adjusted, so adjusting a toast never changes another.
//
// Main thread only (views, and the duration timer on the main run loop).

#include <cstdint>
#include <memory>
#include <string>

#include "ns/Timer.h"
#include "ui/Button.h"
#include "ui/Geometry.h"

// Placement of the box; any other value places its centre at the settings' position.
enum VVSocialToastGravity : std::int32_t {
  VVSocialToastGravityTop = 1000001,
  VVSocialToastGravityBottom = 1000002,
  VVSocialToastGravityCenter = 1000003,
};

class VVSocialToastSettings {
public:
  // Centre, 1000 ms, shown; made on first use and kept for the process.
  static std::shared_ptr<VVSocialToastSettings> getSharedSettings();
  // A new settings object with the same values (copyWithZone).
  std::shared_ptr<VVSocialToastSettings> copy() const;

  // Milliseconds on screen before the fade.
  std::int64_t duration() const { return duration_; }
  void setDuration(std::int64_t milliseconds) { duration_ = milliseconds; }
  std::int32_t gravity() const { return gravity_; }
  void setGravity(std::int32_t gravity) { gravity_ = gravity; }
  // The box's centre when the gravity is none of the three.
  ui::Point postition() const { return postition_; }
  void setPostition(ui::Point point) { postition_ = point; }
  // True: show does nothing.
  bool isHidden() const { return isHidden_; }
  void setIsHidden(bool hidden) { isHidden_ = hidden; }

private:
  std::int64_t duration_ = 1000;
  std::int32_t gravity_ = VVSocialToastGravityCenter;
  ui::Point postition_;
  bool isHidden_ = false;
};

class VVSocialToast : public std::enable_shared_from_this<VVSocialToast> {
public:
  // The tag of the box in the window.
  static constexpr long kViewTag = 6984678;
  // The toast type show() passes.
  static constexpr std::int32_t kDefaultType = -99996;

  static std::shared_ptr<VVSocialToast> makeText(std::string text);
  explicit VVSocialToast(std::string text);

  // Adjustments go to the toast's own settings; each answers the toast.
  std::shared_ptr<VVSocialToast> setDuration(std::int64_t milliseconds);
  std::shared_ptr<VVSocialToast> setGravity(std::int32_t gravity);
  std::shared_ptr<VVSocialToast> setGravity(std::int32_t gravity, std::int64_t offsetLeft, std::int64_t offsetTop);
  std::shared_ptr<VVSocialToast> setPostion(ui::Point point);
  // The toast's own settings, copied from the shared ones on first use.
  std::shared_ptr<VVSocialToastSettings> theSettings();

  // Unless status tips are hidden (the box then fades if it is up) or the settings are.
  void show();
  // Shows the box now. The type would choose an image; no toast carries one.
  void show(std::int32_t type);
  // Fades the box out; it stays in the window, transparent, until replaced or removed.
  void hideToast();
  // Takes the box out of the window at once.
  void removeToast();

  const std::string& text() const { return text_; }
  std::int64_t offsetLeft() const { return offsetLeft_; }
  std::int64_t offsetTop() const { return offsetTop_; }
  // The box once shown.
  const std::shared_ptr<ui::Button>& view() const { return view_; }

private:
  std::shared_ptr<VVSocialToastSettings> settings_;
  std::int64_t offsetLeft_ = 0;
  std::int64_t offsetTop_ = 0;
  std::shared_ptr<ui::Button> view_;
  std::string text_;
  std::shared_ptr<ns::Timer> timer_;
};
