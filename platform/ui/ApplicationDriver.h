#pragma once

// Drives the shared ui::Application through its life cycle, as the platform would:
// launch, resign and become active, background and foreground, memory warnings, URLs
// opened by other applications, and termination. The `app` executable runs one with
// run(); tests make one and call the events they need.
//
// Order (each step: delegate first, then the notification, both on the main thread):
//   launch()           state Inactive; willFinishLaunching, didFinishLaunching,
//                      DidFinishLaunching; a launch URL goes to openURL next; then
//                      didBecomeActive, DidBecomeActive (state Active). URLs that waited
//                      in the device inbox follow, one openURL each.
//   resignActive()     Active -> willResignActive, WillResignActive -> Inactive
//   enterBackground()  resigns first when Active; -> Background, didEnterBackground,
//                      DidEnterBackground; the standard user defaults are synchronised
//   enterForeground()  Background -> willEnterForeground, WillEnterForeground (Inactive),
//                      then becomes active
//   becomeActive()     Inactive -> didBecomeActive, DidBecomeActive -> Active
//   memoryWarning()    didReceiveMemoryWarning, DidReceiveMemoryWarning
//   openURL()          from Background the application first enters the foreground; the
//                      delegate's openURL (or handleOpenURL) answers; then it becomes
//                      active. Before launch, the URL launches the application.
//   terminate()        from Active or Inactive it resigns and enters the background
//                      first; willTerminate, WillTerminate; user defaults synchronised;
//                      non-persistent pasteboards made here removed. Later events are
//                      ignored.
// Events that do not fit the state (resignActive while in the background, ...) do
// nothing. Event calls made off the main thread are queued to the main run loop and
// return at once (launch and openURL then answer true). URLs that other applications
// open on this application's bundle id arrive through the device and are delivered
// with openURL on the main run loop.
//
// One driver at a time per process drives the shared application.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ns/URL.h"
#include "ns/Value.h"
#include "ui/Application.h"

namespace device {
class Device;
}

namespace ui {

// The longest URL the application takes from another application; a longer one is refused
// (and logged) before it is parsed. The SDKs' answers are a few KiB at most, and a megabyte
// of separators kept the main thread parsing for half a minute.
inline constexpr std::size_t kMaxOpenedURLLength = std::size_t{1} << 20;

class ApplicationDriver : public std::enable_shared_from_this<ApplicationDriver> {
public:
  // The application bundleIdentifier (empty: the main bundle's) on the device (null:
  // the current one). The driver owns the delegate.
  static std::shared_ptr<ApplicationDriver> create(std::shared_ptr<ApplicationDelegate> delegate,
                                                   std::string bundleIdentifier = {},
                                                   std::shared_ptr<device::Device> device = nullptr);
  ~ApplicationDriver();
  ApplicationDriver(const ApplicationDriver&) = delete;
  ApplicationDriver& operator=(const ApplicationDriver&) = delete;

  const std::shared_ptr<Application>& application() const { return application_; }
  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  ApplicationState state() const { return application_->applicationState(); }
  bool isLaunched() const { return launched_; }
  bool isTerminated() const { return terminated_; }

  // Returns didFinishLaunching's answer.
  bool launch(const ns::Value& launchOptions = ns::Value());
  void resignActive();
  void becomeActive();
  void enterBackground();
  void enterForeground();
  void memoryWarning();
  // Returns the delegate's answer (false when it answers neither form, or when the URL is
  // longer than kMaxOpenedURLLength).
  bool openURL(const ns::URL& url, const std::string& sourceApplication = {},
               const ns::Value& annotation = ns::Value());
  void terminate();
  // Delivers, one openURL each, the URLs that waited in the device inbox (opened on
  // this application by a process that could not hand them over directly). launch()
  // does this; a long-running process may call it again. From another thread it is queued
  // for the main thread once, however often it is called before that runs; the inbox's lock
  // is not waited for (another process that keeps it delays the URLs, not the main thread).
  void receiveWaitingURLs();

  // For the executable: launches, runs the main run loop until terminate() is called
  // or SIGTERM or SIGINT arrives (both become an orderly termination), and returns the
  // exit status (0). Meanwhile URLs that other processes leave in the inbox are delivered
  // as they arrive.
  int run(const ns::Value& launchOptions = ns::Value());
  // Calls `handler` on the main run loop each time the process receives `signal`, from now
  // until the driver goes. For the signals the main loop can watch other than run()'s own:
  // SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH (false for any other, and nothing is installed).
  // Main thread only.
  [[nodiscard]] bool addSignalHandler(int signal, std::function<void()> handler);

private:
  ApplicationDriver(std::shared_ptr<ApplicationDelegate> delegate, std::string bundleIdentifier,
                    std::shared_ptr<device::Device> device);
  void start();
  bool queueUnlessMain(void (ApplicationDriver::*event)());
  void post(const ns::NotificationName& name);
  bool deliverURL(const ns::URL& url, const std::string& sourceApplication, const ns::Value& annotation);

  std::shared_ptr<ApplicationDelegate> delegate_;
  std::string bundleIdentifier_;
  std::shared_ptr<device::Device> device_;
  std::shared_ptr<Application> application_;
  uint64_t urlToken_ = 0;
  std::vector<unsigned> signalSources_;  // main thread only
  // Main thread only.
  bool launched_ = false;
  bool terminated_ = false;
  // A take's next turn is posted: what arrives meanwhile waits for it, so that a flood of
  // the watch's signals keeps one chain of takes going, not one per signal.
  bool takeScheduled_ = false;
  // A signal of the inbox's watch is queued for the main thread (any thread).
  std::atomic<bool> takeQueued_{false};
};

}  // namespace ui
