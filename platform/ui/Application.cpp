#include "ui/Application.h"

#include "device/Device.h"
#include "dispatch/Mutex.h"
#include "ns/Bundle.h"
#include "ns/RunLoop.h"
#include "ui/Window.h"

namespace ui {

std::shared_ptr<Application> Application::sharedApplication() {
  static std::shared_ptr<Application> application = std::make_shared<Application>();
  return application;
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

bool Application::canOpenURL(const ns::URL& url) const {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  return device::Device::current()->applicationForURLScheme(*scheme).has_value();
}

bool Application::openURL(const ns::URL& url) {
  auto scheme = url.scheme();
  if (!scheme || scheme->empty()) return false;
  auto device = device::Device::current();
  auto target = device->applicationForURLScheme(*scheme);
  if (!target) return false;
  std::string text = url.absoluteString();
  std::string source = bundleIdentifier();
  std::string receiver = target->bundleIdentifier;
  // The receiver sees the URL on a later turn of the main loop, never inside this call.
  return ns::RunLoop::main().perform([device, receiver, text, source] { device->deliverURL(receiver, text, source); });
}

std::vector<std::shared_ptr<Window>> Application::windows() const { return Window::allWindows(); }

std::shared_ptr<Window> Application::keyWindow() const { return Window::keyWindow(); }

}  // namespace ui
