#pragma once

// The running application: its delegate, its life-cycle state, the life-cycle
// notifications, and opening URLs on other applications of the device.
//
// Events reach the application through an ui::ApplicationDriver (ApplicationDriver.h),
// which calls the delegate and posts the notifications on the main thread in the
// platform's order. Application itself holds state; its getters may be called from any
// thread, openURL and canOpenURL too.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/Mutex.h"
#include "ns/Notification.h"
#include "ns/Object.h"
#include "ns/URL.h"
#include "ns/Value.h"

namespace ui {

class Application;
class Window;

// Posted on the main thread by the driver, with the application as the sender.
inline constexpr const char* ApplicationDidFinishLaunchingNotification = "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* ApplicationWillResignActiveNotification = "UIApplicationWillResignActiveNotification";
inline constexpr const char* ApplicationDidEnterBackgroundNotification = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* ApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* ApplicationDidBecomeActiveNotification = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* ApplicationDidReceiveMemoryWarningNotification =
    "UIApplicationDidReceiveMemoryWarningNotification";
inline constexpr const char* ApplicationWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* ApplicationDidChangeStatusBarOrientationNotification =
    "UIApplicationDidChangeStatusBarOrientationNotification";

// Keys of the launch options.
inline constexpr const char* ApplicationLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* ApplicationLaunchOptionsSourceApplicationKey =
    "UIApplicationLaunchOptionsSourceApplicationKey";

enum class ApplicationState { Active = 0, Inactive = 1, Background = 2 };

// The identifier of no background task.
inline constexpr std::uint64_t BackgroundTaskInvalid = 0;

// The application's delegate. Every operation is called on the main thread.
class ApplicationDelegate {
public:
  virtual ~ApplicationDelegate() = default;
  virtual bool willFinishLaunching(Application& application, const ns::Value& launchOptions) { return true; }
  virtual bool didFinishLaunching(Application& application, const ns::Value& launchOptions) { return true; }
  // A URL opened by another application (or this one). nullopt: the delegate does not
  // answer, and handleOpenURL is asked instead.
  virtual std::optional<bool> openURL(Application& application, const ns::URL& url,
                                      const std::string& sourceApplication, const ns::Value& annotation) {
    return std::nullopt;
  }
  virtual std::optional<bool> handleOpenURL(Application& application, const ns::URL& url) { return std::nullopt; }
  virtual void willResignActive(Application& application) {}
  virtual void didEnterBackground(Application& application) {}
  virtual void willEnterForeground(Application& application) {}
  virtual void didBecomeActive(Application& application) {}
  virtual void didReceiveMemoryWarning(Application& application) {}
  virtual void willTerminate(Application& application) {}
};

class Application : public ns::Object, public std::enable_shared_from_this<Application> {
public:
  // The one application of the process.
  static std::shared_ptr<Application> sharedApplication();

  // Held weakly, as on the platform; the driver owns the delegate.
  std::shared_ptr<ApplicationDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate);

  ApplicationState applicationState() const { return state_.load(); }
  // The bundle id this process runs as (the main bundle's, or the driver's).
  std::string bundleIdentifier() const;

  // True when an installed application of the device declares the URL's scheme and runs or
  // can be started (its entry names a program that is there), or for http(s).
  bool canOpenURL(const ns::URL& url) const;
  // Hands the URL to the application that declares its scheme, on the receiver's main run loop,
  // later (never in this call); one that does not run is started first, from this process's
  // main thread, and ends with this process. An http(s) address none takes goes to the
  // desktop's URL opener ($APP_URL_OPENER, else xdg-open, else a line on stderr). False when
  // nothing takes the URL.
  [[nodiscard]] bool openURL(const ns::URL& url);

  // The windows made so far that are still alive, in the order they were made, and the key
  // window (main thread only).
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<Window> keyWindow() const;

  bool isNetworkActivityIndicatorVisible() const { return networkActivityIndicatorVisible_.load(); }
  void setNetworkActivityIndicatorVisible(bool visible) { networkActivityIndicatorVisible_.store(visible); }
  bool isIdleTimerDisabled() const { return idleTimerDisabled_.load(); }
  void setIdleTimerDisabled(bool disabled) { idleTimerDisabled_.store(disabled); }

  // Background time. Linux never suspends a process in the background, so a task only
  // records its expiration handler until it ends; nothing expires it but
  // expireBackgroundTasks(). Any thread.
  std::uint64_t beginBackgroundTask(std::function<void()> expirationHandler);
  void endBackgroundTask(std::uint64_t identifier);
  std::size_t backgroundTaskCount() const;
  // What the platform does when background time runs out: every task's handler runs (on
  // the calling thread); the tasks stay until their owners end them.
  void expireBackgroundTasks();

  std::string className() const override { return "UIApplication"; }

  // For the driver.
  void setApplicationState(ApplicationState state) { state_.store(state); }
  void setBundleIdentifier(const std::string& bundleIdentifier);

  Application() = default;

private:
  mutable dispatch::Mutex mutex_;
  std::weak_ptr<ApplicationDelegate> delegate_ GUARDED_BY(mutex_);
  std::string bundleIdentifier_ GUARDED_BY(mutex_);
  std::atomic<ApplicationState> state_{ApplicationState::Inactive};
  std::atomic<bool> networkActivityIndicatorVisible_{false};
  std::atomic<bool> idleTimerDisabled_{false};
  std::map<std::uint64_t, std::function<void()>> backgroundTasks_ GUARDED_BY(mutex_);
  std::uint64_t lastBackgroundTask_ GUARDED_BY(mutex_) = BackgroundTaskInvalid;
};

}  // namespace ui
