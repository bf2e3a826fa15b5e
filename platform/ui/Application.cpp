#include "ui/Application.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace

bool Application::canOpenURL(const ns::URL& url) const {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  return device::Device::current()->applicationForURLScheme(*scheme).has_value() || isWebAddress(*scheme);
}

bool Application::openURL(const ns::URL& url) {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  auto device = device::Device::current();
  auto target = device->applicationForURLScheme(*scheme);
  if (!target) return isWebAddress(*scheme) && openOnDesktop(url.absoluteString());
  std::string text = url.absoluteString();
  std::string source = bundleIdentifier();
  std::string receiver = target->bundleIdentifier;
  // The receiver sees the URL on a later turn of the main loop, never inside this call. The
  // URL itself may carry a code or a token, so the failure names only the receiver.
  return ns::RunLoop::main().perform([device, receiver, text, source] {
    if (!device->deliverURL(receiver, text, source))
      ns::log("ui: a URL for %@ could not be handed over or kept in its inbox; it is lost", receiver);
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
