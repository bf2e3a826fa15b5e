// The application process: installs its bundle on the device (the device under $DEVICE_ROOT,
// var/device by default), runs as that application and hands control to the application
// driver, which launches the delegate, runs the main run loop and ends in an orderly
// termination on SIGTERM or SIGINT. The application runs once per device: a second launch
// on the same device says which process runs it and ends with status 1 before it touches
// anything there.
//
// So that a person on a machine without a screen can see the window:
//   --screenshot PATH        writes a PNG of the window to PATH, --screenshot-delay seconds
//                            (default 4) after the launch, and again on each SIGUSR2 (also
//                            one sent early in the launch);
//   --quit-after-screenshot  ends the application once the first one is written.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device/ApplicationLock.h"
#include "device/Device.h"
#include "device/InstalledApplication.h"
#include "dispatch/Queue.h"
#include "ns/Bundle.h"
#include "ns/Error.h"
#include "ns/NotificationCenter.h"
#include "shell/AppDelegate.h"
#include "shell/PageScripts.h"
#include "shell/Test.h"
#include "ui/ApplicationDriver.h"
#include "ui/HostWindow.h"
#include "ui/Screen.h"
#include "ui/Window.h"

namespace {

std::vector<std::string> urlSchemes(const ns::Bundle& bundle) {
  std::vector<std::string> schemes;
  const ns::Value& types = bundle.infoDictionary()["CFBundleURLTypes"];
  for (std::size_t i = 0; i < types.size(); ++i) {
    const ns::Value& list = types[i]["CFBundleURLSchemes"];
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (list[j].isString()) schemes.push_back(list[j].stringValue());
    }
  }
  return schemes;
}

// Says what could not be done in words a person can act on (the file and the system's reason,
// "Read-only file system", "No space left on device"), with the error's whole text after it.
int fail(const std::string& what, const ns::Error& error) {
  std::fprintf(stderr, "app: %s: %s (%s)\n", what.c_str(), ns::plainReason(error).c_str(), error.description().c_str());
  return 1;
}

struct Options {
  std::string screenshot;
  double screenshotDelay = 4;
  bool quitAfterScreenshot = false;
};

// As servers do: the soft limit on open descriptors (often 1024) would cap the local
// server's clients at a couple of hundred, while the hard limit the system grants is
// usually far higher. The kernel's own ceiling bounds an unlimited hard limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    target = 1 << 20;
    if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
      unsigned long nrOpen = 0;
      if (std::fscanf(f, "%lu", &nrOpen) == 1 && nrOpen > 0) target = nrOpen;
      std::fclose(f);
    }
  }
  if (target <= limit.rlim_cur) return;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "app: cannot raise the open-file limit to %lu\n", static_cast<unsigned long>(target));
  }
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--screenshot" && i + 1 < argc) {
      options.screenshot = argv[++i];
    } else if (arg == "--screenshot-delay" && i + 1 < argc) {
      char* end = nullptr;
      options.screenshotDelay = std::strtod(argv[++i], &end);
      if (*end != '\0' || options.screenshotDelay < 0) return false;
    } else if (arg == "--quit-after-screenshot") {
      options.quitAfterScreenshot = true;
    } else {
      return false;
    }
  }
  return !options.quitAfterScreenshot || !options.screenshot.empty();
}

// What the display shows of the window (the pages included); without a display, what the
// application's own views draw.
bool writeScreenshot(const std::string& path) {
  bool written = false;
  if (ui::HostWindow* host = ui::HostWindow::current()) {
    if (!host->flush()) std::fprintf(stderr, "app: the window did not redraw; the screenshot shows an older picture\n");
    written = host->writeScreenshotPNG(path);
  } else if (auto window = ui::Window::keyWindow()) {
    written = window->writePNG(path, ui::Screen::mainScreen()->scale());
  }
  std::fprintf(stderr, written ? "app: screenshot written to %s\n" : "app: cannot write a screenshot to %s\n",
               path.c_str());
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  // A screenshot asked for with SIGUSR2 before its handler is there (the launch takes a while)
  // waits for it rather than ending the process; threads started meanwhile keep it blocked.
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: app [--screenshot PATH [--screenshot-delay SECONDS] [--quit-after-screenshot]]\n");
    return 2;
  }
  raiseDescriptorLimit();
  // What the application creates on the device, its web views' processes and libraries
  // included, is the user's alone; the photo album asks for the usual desktop mode itself.
  ::umask(077);
  // The publishing daemon's compatibility library otherwise prints a banner at first use.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  const std::shared_ptr<ns::Bundle> bundle = ns::Bundle::mainBundle();
  if (!bundle || !bundle->bundleIdentifier()) {
    std::fprintf(stderr, "app: no application bundle with a bundle identifier (set APP_BUNDLE)\n");
    return 1;
  }
  const std::string bundleIdentifier = *bundle->bundleIdentifier();

  ns::Error error;
  const std::shared_ptr<device::Device> device = device::Device::open(device::Device::defaultRootPath(), &error);
  if (!device) return fail("cannot open the device", error);
  // Held until the process ends: its container, keychain, pasteboards and album are this
  // process's alone while it runs.
  pid_t holder = 0;
  const auto running = device::ApplicationLock::acquire(*device, bundleIdentifier, &error, &holder);
  if (!running) {
    if (error.code() != EWOULDBLOCK) return fail("cannot run as the application on " + device->rootPath(), error);
    std::fprintf(stderr,
                 "app: the application already runs on the device %s%s; end it first, or give this one another "
                 "device (DEVICE_ROOT)\n",
                 device->rootPath().c_str(), holder ? (", as process " + std::to_string(holder)).c_str() : "");
    return 1;
  }
  device::Device::setCurrent(device);

  const device::InstalledApplication application{bundleIdentifier,
                                                 bundle->objectForInfoDictionaryKey("CFBundleName").stringValue(),
                                                 urlSchemes(*bundle),
                                                 bundle->bundlePath(),
                                                 {}};
  if (!device->installApplication(application, &error)) return fail("cannot install the application", error);
  if (!device::becomeApplication(device, bundleIdentifier, &error)) return fail("cannot run as the application", error);

  // Pages get their data from the content server after each load.
  page_scripts::install();
  Test::registerClass();
  const auto delegate = std::make_shared<AppDelegate>();
  const auto driver = ui::ApplicationDriver::create(delegate, bundleIdentifier, device);
  // The launch goes on without the local server, as the application has it; a person is
  // told plainly, apart from the log's lines.
  const auto launched = ns::NotificationCenter::defaultCenter().addObserver(
      std::string(ui::ApplicationDidFinishLaunchingNotification), nullptr, [delegate](const ns::Notification&) {
        if (const ns::Error& failure = delegate->serverStartError()) {
          std::fprintf(
              stderr,
              "app: the local server is off: it cannot listen on port 8888 (%s); the application runs without it\n",
              failure.localizedDescription().c_str());
        }
      });
  // A configuration the application cannot run with ends it at once, with a failure status.
  int status = 0;
  delegate->setLaunchFailureHandler(
      [&status, weak = std::weak_ptr<ui::ApplicationDriver>(driver)](const std::string& message) {
        std::fprintf(stderr, "app: %s\n", message.c_str());
        status = 1;
        if (auto d = weak.lock()) d->terminate();
      });
  // SIGUSR2 is one of the signals the driver watches: neither installation can be refused.
  if (options.screenshot.empty()) {
    (void)driver->addSignalHandler(SIGUSR2, [] {
      std::fprintf(stderr, "app: no screenshot was asked for (--screenshot PATH); SIGUSR2 does nothing\n");
    });
  } else {
    const std::string path = options.screenshot;
    (void)driver->addSignalHandler(SIGUSR2, [path] { writeScreenshot(path); });
    dispatch::Queue::main().after(options.screenshotDelay, [path, quit = options.quitAfterScreenshot,
                                                            weak = std::weak_ptr<ui::ApplicationDriver>(driver)] {
      writeScreenshot(path);
      if (quit) {
        if (auto d = weak.lock()) d->terminate();
      }
    });
  }
  ::pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
  const int result = driver->run();
  return status != 0 ? status : result;
}
