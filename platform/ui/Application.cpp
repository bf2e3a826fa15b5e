#include "ui/Application.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

#include "device/ApplicationLaunch.h"
#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "dispatch/NoDestructor.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/RunLoop.h"
#include "ui/Window.h"

namespace ui {

std::shared_ptr<Application> Application::sharedApplication() {
  static dispatch::NoDestructor<std::shared_ptr<Application>> application(std::make_shared<Application>());
  return *application;
}

std::shared_ptr<ApplicationDelegate> Application::delegate() const {
  dispatch::MutexLock lock(mutex_);
  return delegate_.lock();
}

void Application::setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) {
  dispatch::MutexLock lock(mutex_);
  delegate_ = delegate;
}

std::string Application::bundleIdentifier() const {
  {
    dispatch::MutexLock lock(mutex_);
    if (!bundleIdentifier_.empty()) return bundleIdentifier_;
  }
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->bundleIdentifier().value_or("") : std::string();
}

void Application::setBundleIdentifier(const std::string& bundleIdentifier) {
  dispatch::MutexLock lock(mutex_);
  bundleIdentifier_ = bundleIdentifier;
}

namespace {

bool isWebAddress(const std::string& scheme) {
  return g_ascii_strcasecmp(scheme.c_str(), "http") == 0 || g_ascii_strcasecmp(scheme.c_str(), "https") == 0;
}

// The device's browser is the desktop's: its URL opener, started apart from this process
// (GLib's spawn leaves no child to reap).
bool openOnDesktop(const std::string& address) {
  const char* configured = std::getenv("APP_URL_OPENER");
  gchar* opener = configured && *configured ? g_find_program_in_path(configured) : g_find_program_in_path("xdg-open");
  if (!opener) {
    std::fprintf(stderr,
                 "ui: no URL opener (xdg-open or $APP_URL_OPENER) on this desktop; %s would open in the browser\n",
                 address.c_str());
    return false;
  }
  gchar* argv[] = {opener, const_cast<gchar*>(address.c_str()), nullptr};
  GError* error = nullptr;
  const bool started = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
  if (!started) {
    std::fprintf(stderr, "ui: cannot open %s with %s: %s\n", address.c_str(), opener, error ? error->message : "?");
    g_clear_error(&error);
  }
  g_free(opener);
  return started;
}

// The installed application that takes the scheme and is there to take it: it runs, or its
// entry names a program that starts it. An entry whose program is gone counts as not
// installed, as on a phone an application that was removed.
std::optional<device::InstalledApplication> reachableApplication(const device::Device& device,
                                                                 const std::string& scheme) {
  for (auto& application : device.installedApplications()) {
    if (application.handlesScheme(scheme) &&
        (device.isApplicationRunning(application.bundleIdentifier) || device::isLaunchable(application)))
      return std::move(application);
  }
  return std::nullopt;
}

}  // namespace

bool Application::canOpenURL(const ns::URL& url) const {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  return isWebAddress(*scheme) || reachableApplication(*device::Device::current(), *scheme).has_value();
}

bool Application::openURL(const ns::URL& url) {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  auto device = device::Device::current();
  auto target = reachableApplication(*device, *scheme);
  if (!target) return isWebAddress(*scheme) && openOnDesktop(url.absoluteString());
  std::string text = url.absoluteString();
  std::string source = bundleIdentifier();
  // The receiver sees the URL on a later turn of the main loop, never inside this call. One
  // that does not run is started there first (the main thread outlives what it starts), and
  // takes the URL from its inbox as it starts.
  return ns::RunLoop::main().perform([device, target = std::move(*target), text, source] {
    if (!device->isApplicationRunning(target.bundleIdentifier)) {
      ns::Error error;
      if (!device::launchApplication(*device, target, &error)) {
        std::fprintf(stderr, "ui: cannot start %s: %s\n", target.bundleIdentifier.c_str(),
                     error.localizedDescription().c_str());
      }
    }
    // The URL itself may carry a code or a token, so the failure names only the receiver.
    if (!device->deliverURL(target.bundleIdentifier, text, source))
      ns::log("ui: a URL for %@ could not be handed over or kept in its inbox; it is lost", target.bundleIdentifier);
  });
}

std::uint64_t Application::beginBackgroundTask(std::function<void()> expirationHandler) {
  dispatch::MutexLock lock(mutex_);
  const std::uint64_t identifier = ++lastBackgroundTask_;
  backgroundTasks_[identifier] = std::move(expirationHandler);
  return identifier;
}

void Application::endBackgroundTask(std::uint64_t identifier) {
  std::function<void()> handler;  // let go of outside the lock
  dispatch::MutexLock lock(mutex_);
  auto found = backgroundTasks_.find(identifier);
  if (found == backgroundTasks_.end()) return;
  handler = std::move(found->second);
  backgroundTasks_.erase(found);
}

std::size_t Application::backgroundTaskCount() const {
  dispatch::MutexLock lock(mutex_);
  return backgroundTasks_.size();
}

void Application::expireBackgroundTasks() {
  std::vector<std::function<void()>> handlers;
  {
    dispatch::MutexLock lock(mutex_);
    for (const auto& [identifier, handler] : backgroundTasks_)
      if (handler) handlers.push_back(handler);
  }
  for (const auto& handler : handlers) handler();
}

std::vector<std::shared_ptr<Window>> Application::windows() const { return Window::allWindows(); }

std::shared_ptr<Window> Application::keyWindow() const { return Window::keyWindow(); }

}  // namespace ui
