/*
 * Turns outside events (calls, inbox URLs, Unix signals, the host window closing) into delegate
 * calls, notifications and state changes of the shared application. An event method first moves
 * itself to the main thread if needed, then checks launched_, terminated_ and the application's
 * state, and returns without effect when they do not fit. Delegate calls and notifications go
 * through guarded(), so a thrown std::exception is logged and the sequence carries on. URLs come
 * in by the device's handler or by its inbox, pass a length check before parsing, and meet in
 * openURL(). Queued work holds the driver weakly, so work that outlives it does nothing.
 */
#include "ui/ApplicationDriver.h"

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cg/PixelMemory.h"
#include "device/Device.h"
#include "device/FileLock.h"
#include "device/InboxWatch.h"
#include "dispatch/MainThreadChecker.h"
#include "ns/Bundle.h"
#include "ns/ConsoleLog.h"
#include "ns/Exception.h"
#include "ns/Loggable.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ns/Thread.h"
#include "ns/UserDefaults.h"
#include "ui/HostWindow.h"
#include "ui/Pasteboard.h"

namespace ui {

namespace {

bool onMainThread() { return ns::Thread::isMainThread(); }

// A failed write keeps the changes in memory for a later try; the log says it happened.
void saveStandardDefaults() {
  ns::Error error;
  if (!ns::UserDefaults::standardUserDefaults()->synchronize(&error))
    std::fprintf(stderr, "application: the settings could not be saved: %s\n", error.localizedDescription().c_str());
}

// A delegate that throws must not take the main loop down with it.
template <typename Fn>
void guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "application: %s raised: %s\n", what, e.what());
  }
}

// The URL texts another application handed over that were refused, told in one line each
// kind however many there were: an inbox can hold thousands, and a URL can carry a code.
class Refusals {
public:
  // The report is made on destruction, so the lifetime of the object decides what shares a line: a
  // whole take for receiveWaitingURLs(), a single text for openedURL().
  ~Refusals() {
    if (tooLong_ > 0) {
      ns::logLine("application: refusing " + std::to_string(tooLong_) + " URL(s) longer than " +
                  std::to_string(kMaxOpenedURLLength) + " bytes (the first of " + std::to_string(firstLength_) + ")");
    }
    if (unparsed_ > 0) {
      ns::logLine("application: ignoring " + std::to_string(unparsed_) +
                  " URL(s) that do not parse, the first: " + ns::loggableText(firstUnparsed_));
    }
  }

  // The URL text parsed unless it is too long.
  std::optional<ns::URL> parse(const std::string& text) {
    // The size is tested first so that an oversized text never reaches the parser. Only the first
    // length is kept: after texts of 2000000 and 3000000 bytes the line tells of 2 URLs longer
    // than 1048576 bytes, the first of 2000000.
    if (text.size() > kMaxOpenedURLLength) {
      if (tooLong_++ == 0) firstLength_ = text.size();
      return std::nullopt;
    }
    auto url = ns::URL::URLWithString(text);
    // The count goes up only when parsing failed, since && stops at a parsed URL; the text is
    // stored for the first failure alone.
    if (!url && unparsed_++ == 0) firstUnparsed_ = text;
    return url;
  }

private:
  std::size_t tooLong_ = 0, firstLength_ = 0, unparsed_ = 0;
  std::string firstUnparsed_;
};

// A URL text another application handed over, parsed unless it is too long.
std::optional<ns::URL> openedURL(const std::string& text) { return Refusals().parse(text); }

}  // namespace

std::shared_ptr<ApplicationDriver> ApplicationDriver::create(std::shared_ptr<ApplicationDelegate> delegate,
                                                             std::string bundleIdentifier,
                                                             std::shared_ptr<device::Device> device) {
  // The constructor is private, so std::make_shared cannot reach it. start() is a separate step
  // because weak_from_this() gives an empty pointer until a shared_ptr owns the driver, and the
  // URL handler would then never find it.
  std::shared_ptr<ApplicationDriver> driver(
      new ApplicationDriver(std::move(delegate), std::move(bundleIdentifier), std::move(device)));
  driver->start();
  return driver;
}

ApplicationDriver::ApplicationDriver(std::shared_ptr<ApplicationDelegate> delegate, std::string bundleIdentifier,
                                     std::shared_ptr<device::Device> device)
    : delegate_(std::move(delegate)),
      bundleIdentifier_(std::move(bundleIdentifier)),
      device_(device ? std::move(device) : device::Device::current()),
      application_(Application::sharedApplication()) {
  if (bundleIdentifier_.empty()) {
    auto bundle = ns::Bundle::mainBundle();
    bundleIdentifier_ = bundle ? bundle->bundleIdentifier().value_or("") : std::string();
  }
}

void ApplicationDriver::start() {
  application_->setDelegate(delegate_);
  application_->setBundleIdentifier(bundleIdentifier_);
  application_->setApplicationState(ApplicationState::Inactive);
  std::weak_ptr<ApplicationDriver> weak = weak_from_this();
  urlToken_ =
      device_->registerURLHandler(bundleIdentifier_, [weak](const std::string& text, const std::string& source) {
        // The handler only posts to the main run loop, with its own copies of both strings. The
        // driver is looked up when the work runs, not when the URL arrives.
        ns::RunLoop::main().perform([weak, text, source] {
          auto driver = weak.lock();
          if (!driver) return;
          if (auto url = openedURL(text)) driver->openURL(*url, source);
        });
      });
}

ApplicationDriver::~ApplicationDriver() {
  // Removing a source also runs its destroy function, which frees the handler that
  // addSignalHandler() allocated.
  for (guint source : signalSources_) g_source_remove(source);
  device_->unregisterURLHandler(urlToken_);
  // The delegate is cleared only while it is still this driver's, so one set since then by someone
  // else stays in place.
  if (application_->delegate() == delegate_) application_->setDelegate(nullptr);
}

// True means the event was queued and the caller must return at once; false means the caller is on
// the main thread and goes on. The queued call enters the same method again, where this test now
// answers false, so the state checks are made when the event runs and not when it was asked for.
bool ApplicationDriver::queueUnlessMain(void (ApplicationDriver::*event)()) {
  if (onMainThread()) return false;
  std::weak_ptr<ApplicationDriver> weak = weak_from_this();
  ns::RunLoop::main().perform([weak, event] {
    if (auto driver = weak.lock()) ((*driver).*event)();
  });
  return true;
}

void ApplicationDriver::post(const ns::NotificationName& name) {
  guarded(name.c_str(), [&] { ns::NotificationCenter::defaultCenter().post(name, application_); });
}

bool ApplicationDriver::launch(const ns::Value& launchOptions) {
  // queueUnlessMain() takes only methods without arguments, so launch() queues itself with a copy
  // of the options. The true returned here says only that it was queued.
  if (!onMainThread()) {
    std::weak_ptr<ApplicationDriver> weak = weak_from_this();
    ns::RunLoop::main().perform([weak, launchOptions] {
      if (auto driver = weak.lock()) driver->launch(launchOptions);
    });
    return true;
  }
  if (launched_ || terminated_) return false;
  // Set before the delegate is called, so that a URL opened from inside these callbacks does not
  // launch a second time.
  launched_ = true;
  application_->setApplicationState(ApplicationState::Inactive);
  bool finished = true;
  guarded("willFinishLaunching", [&] { finished = delegate_->willFinishLaunching(*application_, launchOptions); });
  // didFinishLaunching stands left of && so that it is called even after willFinishLaunching
  // answered false. With answers false and true, finished is false: the launch URL is not
  // delivered, yet the application still becomes active. A callback that throws leaves finished as
  // it was.
  guarded("didFinishLaunching",
          [&] { finished = delegate_->didFinishLaunching(*application_, launchOptions) && finished; });
  post(ApplicationDidFinishLaunchingNotification);
  if (const std::string* text = launchOptions[ApplicationLaunchOptionsURLKey].getString(); text && finished) {
    if (auto url = openedURL(*text)) {
      deliverURL(*url, launchOptions[ApplicationLaunchOptionsSourceApplicationKey].stringOr(""), ns::Value());
    }
  }
  becomeActive();
  receiveWaitingURLs();
  return finished;
}

void ApplicationDriver::receiveWaitingURLs() {
  if (!onMainThread()) {
    // Another process can signal without end: one take waits for the main thread at a time.
    if (!takeQueued_.exchange(true)) queueUnlessMain(&ApplicationDriver::receiveWaitingURLs);
    return;
  }
  // Cleared before the inbox is read, so that a signal arriving during the take can queue another
  // one. Of three signals from another thread before this point, the first finds false and queues;
  // the other two find true and add nothing.
  takeQueued_ = false;
  // Before the launch nothing is taken out of the inbox; launch() calls this method again as its
  // last step.
  if (!launched_ || terminated_ || takeScheduled_) return;
  bool more = false;
  std::vector<std::pair<std::string, std::string>> taken;
  {
    // Nor is the inbox's lock waited for here: another process could keep it and signal
    // again and again. What waits is taken at the next signal.
    const device::FileLock::WaitLimit noWait(std::chrono::steady_clock::now());
    taken = device_->takeInbox(bundleIdentifier_, &more);
  }
  {
    // One object for the whole batch, in a scope of its own: its summary is logged after the last
    // URL of the batch has been handled.
    Refusals refusals;
    for (const auto& [text, source] : taken) {
      if (auto url = refusals.parse(text)) openURL(*url, source);
    }
  }
  // The rest on a later turn, so that the window's events come in between.
  if (more && !takeScheduled_) {
    // The flag is tested again above because a delegate called in the loop may itself have come
    // back here and posted the next turn.
    takeScheduled_ = true;
    std::weak_ptr<ApplicationDriver> weak = weak_from_this();
    ns::RunLoop::main().perform([weak] {
      if (auto driver = weak.lock()) {
        // Must be cleared before the call, which would otherwise return at its own check and end
        // the chain.
        driver->takeScheduled_ = false;
        driver->receiveWaitingURLs();
      }
    });
  }
}

void ApplicationDriver::resignActive() {
  if (queueUnlessMain(&ApplicationDriver::resignActive)) return;
  if (!launched_ || terminated_ || application_->applicationState() != ApplicationState::Active) return;
  // The state changes after the delegate and the observers have run, so they still see Active
  // here; becomeActive() does the reverse and sets Active first.
  guarded("willResignActive", [&] { delegate_->willResignActive(*application_); });
  post(ApplicationWillResignActiveNotification);
  application_->setApplicationState(ApplicationState::Inactive);
}

void ApplicationDriver::becomeActive() {
  if (queueUnlessMain(&ApplicationDriver::becomeActive)) return;
  // Background does not pass: the way back leads through Inactive, which enterForeground() and
  // openURL() set before they call this.
  if (!launched_ || terminated_ || application_->applicationState() != ApplicationState::Inactive) return;
  application_->setApplicationState(ApplicationState::Active);
  guarded("didBecomeActive", [&] { delegate_->didBecomeActive(*application_); });
  post(ApplicationDidBecomeActiveNotification);
}

void ApplicationDriver::enterBackground() {
  if (queueUnlessMain(&ApplicationDriver::enterBackground)) return;
  if (!launched_ || terminated_ || application_->applicationState() == ApplicationState::Background) return;
  // Does nothing when the application is already Inactive, so willResignActive is not sent twice.
  resignActive();
  application_->setApplicationState(ApplicationState::Background);
  guarded("didEnterBackground", [&] { delegate_->didEnterBackground(*application_); });
  post(ApplicationDidEnterBackgroundNotification);
  saveStandardDefaults();
}

void ApplicationDriver::enterForeground() {
  if (queueUnlessMain(&ApplicationDriver::enterForeground)) return;
  if (!launched_ || terminated_ || application_->applicationState() != ApplicationState::Background) return;
  guarded("willEnterForeground", [&] { delegate_->willEnterForeground(*application_); });
  post(ApplicationWillEnterForegroundNotification);
  application_->setApplicationState(ApplicationState::Inactive);
  becomeActive();
}

void ApplicationDriver::memoryWarning() {
  if (queueUnlessMain(&ApplicationDriver::memoryWarning)) return;
  if (!launched_ || terminated_) return;
  guarded("didReceiveMemoryWarning", [&] { delegate_->didReceiveMemoryWarning(*application_); });
  post(ApplicationDidReceiveMemoryWarningNotification);
  // What the caches let go of above is still held for reuse: hand it back too.
  cg::releasePooledPixels();
}

bool ApplicationDriver::deliverURL(const ns::URL& url, const std::string& sourceApplication,
                                   const ns::Value& annotation) {
  std::optional<bool> handled;
  guarded("openURL", [&] {
    // An answer of false is still an answer; handleOpenURL is asked only on nullopt. When openURL
    // throws, handled stays empty, handleOpenURL is skipped and the result is false.
    handled = delegate_->openURL(*application_, url, sourceApplication, annotation);
    if (!handled) handled = delegate_->handleOpenURL(*application_, url);
  });
  return handled.value_or(false);
}

bool ApplicationDriver::openURL(const ns::URL& url, const std::string& sourceApplication, const ns::Value& annotation) {
  if (!onMainThread()) {
    std::weak_ptr<ApplicationDriver> weak = weak_from_this();
    ns::RunLoop::main().perform([weak, url, sourceApplication, annotation] {
      if (auto driver = weak.lock()) driver->openURL(url, sourceApplication, annotation);
    });
    return true;
  }
  if (terminated_) return false;
  if (const std::string text = url.absoluteString(); text.size() > kMaxOpenedURLLength) {
    (void)Refusals().parse(text);  // reports it
    return false;
  }
  if (!launched_) {
    // The URL travels as text in the launch options and is parsed again by launch(). The
    // annotation is not carried along; the delegate gets an empty one.
    ns::Value options = ns::Value::dictionary({{ApplicationLaunchOptionsURLKey, url.absoluteString()},
                                               {ApplicationLaunchOptionsSourceApplicationKey, sourceApplication}});
    // launch() hands the URL to the delegate once it has finished launching.
    return launch(options);
  }
  // The first half of enterForeground(), without its becomeActive(): the delegate handles the URL
  // while Inactive, and the activation follows below.
  if (application_->applicationState() == ApplicationState::Background) {
    guarded("willEnterForeground", [&] { delegate_->willEnterForeground(*application_); });
    post(ApplicationWillEnterForegroundNotification);
    application_->setApplicationState(ApplicationState::Inactive);
  }
  bool handled = deliverURL(url, sourceApplication, annotation);
  becomeActive();
  return handled;
}

void ApplicationDriver::terminate() {
  if (queueUnlessMain(&ApplicationDriver::terminate)) return;
  if (terminated_) return;
  if (launched_) {
    enterBackground();
    guarded("willTerminate", [&] { delegate_->willTerminate(*application_); });
    post(ApplicationWillTerminateNotification);
  }
  // Set only after the closing events, because enterBackground() does nothing once it is true.
  terminated_ = true;
  // Entering the background has already saved once; this saves what the willTerminate callbacks
  // changed, and serves a driver that never launched.
  saveStandardDefaults();
  Pasteboard::removeTransientPasteboards();
  device_->unregisterURLHandler(urlToken_);
  if (ns::RunLoop::main().isRunning()) ns::RunLoop::main().stop();
}

bool ApplicationDriver::addSignalHandler(int signal, std::function<void()> handler) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  if (signal != SIGHUP && signal != SIGUSR1 && signal != SIGUSR2 && signal != SIGWINCH) return false;
  // GLib carries a single pointer, so the function lives on the heap and belongs to the source,
  // whose destroy function deletes it.
  auto* held = new std::function<void()>(std::move(handler));
  signalSources_.push_back(g_unix_signal_add_full(
      G_PRIORITY_DEFAULT, signal,
      [](gpointer data) -> gboolean {
        guarded("a signal handler", [&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_CONTINUE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); }));
  return true;
}

int ApplicationDriver::run(const ns::Value& launchOptions) {
  struct Context {
    std::weak_ptr<ApplicationDriver> driver;
  };
  // Both signal sources share this one object, so neither is given a destroy function; it is
  // deleted at the end, once both are removed.
  auto* context = new Context{weak_from_this()};
  auto onSignal = [](gpointer data) -> gboolean {
    auto* ctx = static_cast<Context*>(data);
    if (auto driver = ctx->driver.lock()) driver->terminate();
    // The source must stay installed after a signal, since run() removes it by its id at the end.
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGTERM, onSignal, context, nullptr);
  guint intr = g_unix_signal_add_full(G_PRIORITY_DEFAULT, SIGINT, onSignal, context, nullptr);
  // The real window, when there is a display; closing it ends the application. It shows
  // once the launch has built the first screen: no empty frame, no screen without its bars.
  HostWindow* host = HostWindow::open(false);
  if (host) {
    host->setCloseHandler([weak = weak_from_this()] {
      if (auto driver = weak.lock()) driver->terminate();
    });
  }
  // URLs other processes open on this application while it runs; what came before the
  // watch started is taken in by launch().
  ns::Error inboxError;
  auto inbox = device::InboxWatch::start(
      *device_, bundleIdentifier_,
      [weak = weak_from_this()] {
        if (auto driver = weak.lock()) driver->receiveWaitingURLs();
      },
      &inboxError);
  if (!inbox) {
    std::fprintf(stderr, "application: URLs from other applications arrive only at launch: %s\n",
                 inboxError.localizedDescription().c_str());
  }
  launch(launchOptions);
  // launch() can already have led to terminate(), for instance from a delegate callback. Then the
  // window is not shown and the loop below is not entered.
  if (host && !terminated_) host->show();
  while (!terminated_) ns::RunLoop::main().run();
  inbox.reset();
  if (host) host->close();
  g_source_remove(term);
  g_source_remove(intr);
  delete context;
  return 0;
}

}  // namespace ui
