/*
 * Turns the application's notices into session records. Starting saves the key and report policy
 * first, registers the observers once, then asks the main loop for the first session. Becoming
 * active stamps a launch time, journals the session and queues its begin event; becoming inactive
 * measures the length and either queues the end event or writes the end straight to the store. The
 * status runs from 0 to 1, then between 2 and 1, and it is tested before it is overwritten,
 * because the old value decides whether a new id is needed.
 */
#include "analytics/VVStatSession.h"

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatJournal.h"
#include "analytics/VVStatLog.h"
#include "analytics/VVWorkDispatch.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/NotificationCenter.h"
#include "ns/RunLoop.h"
#include "ui/Application.h"

namespace {

double now() { return ns::Date::now().timeIntervalSince1970(); }

}  // namespace

VVStatSession& VVStatSession::sharedInstance() {
  static auto* instance = new VVStatSession;
  return *instance;
}

// Starting from now rather than 0 keeps a length asked for before any session from counting from
// 1970.
VVStatSession::VVStatSession() : lastLaunchTime_(now()) {}

void VVStatSession::startWithAppkey(const std::optional<std::string>& appKey, std::int32_t reportPolicy,
                                    const std::optional<std::string>& channelId) {
  VVStatLog("analytics sdk version %@ , app version %@", VVANUtil::sdkVersionString(), VVANUtil::appVersionString());
  VVStatApp& app = VVStatApp::sharedInstance();
  if (!appKey || VVANUtil::isEmptyString(*appKey)) {
    app.noAppKeyException();
    return;
  }
  // The old key has to be read before the next lines overwrite it; a different key only gives a
  // warning and still replaces it.
  const ns::Value stored = VVStatConfig::configureWithKey("appkey");
  if (!stored.isNull() && stored.stringValue() != *appKey) ns::log("WARNING: Appkey is different from the past.");
  VVStatConfig::setConfigure(ns::Value(*appKey), "appkey");
  VVStatConfig::setConfigure(ns::Value(static_cast<std::uint32_t>(reportPolicy)), "umcReportPolicy");
  app.setAppid(*appKey);
  // Written only when absent, so the time of the first start survives later ones.
  if (VVStatConfig::configureWithKey("vvSeparatedTime").isNull())
    VVStatConfig::setConfigure(ns::Value(now()), "vvSeparatedTime");
  ns::NotificationCenter::defaultCenter().post("vvGotAppkeyNotification");
  if (channelId && !VVANUtil::isEmptyString(*channelId)) app.setChannel(*channelId);

  VVStatSession& session = sharedInstance();
  // The exchange lets one caller through even when two threads start at once; a second set of
  // observers would begin and end every session twice.
  if (!session.observerRegistered_.exchange(true)) {
    auto& center = ns::NotificationCenter::defaultCenter();
    const auto application = ui::Application::sharedApplication();
    // Registered for the life of the process, like the session object itself.
    center.addObserver(ui::ApplicationDidBecomeActiveNotification, application,
                       [](const ns::Notification& notification) { sharedInstance().appActivate(&notification); });
    center.addObserver(ui::ApplicationWillResignActiveNotification, application,
                       [](const ns::Notification& notification) { sharedInstance().appInactivate(&notification); });
    center.addObserver(ui::ApplicationWillTerminateNotification, application,
                       [](const ns::Notification& notification) { sharedInstance().appInactivate(&notification); });
    VVStatApp::setCrashReportEnabled(app.crashReportEnabled());
  }
  // The start may come from any thread, while sessions belong to the main one. If the active
  // notice gets there first, the status is no longer 0 and this turn does nothing.
  ns::RunLoop::main().perform([] { sharedInstance().ensureSessionLaunch(); });
}

void VVStatSession::ensureSessionLaunch() {
  if (sessionStatus() == 0) appActivate(nullptr);
}

void VVStatSession::appActivate(const ns::Notification*) {
  appInBackGround_.store(false);
  // An application that becomes active again is not being killed (a process that launches
  // its application anew, as tests do, would otherwise never send again).
  appBeKilling_.store(false);
  // Only a warning: a second activation while status is 1 still begins another session, with a new
  // id and launch time.
  if (sessionStatus() == 1) VVStatLog("WARNING app has already activate.");
  beginSessionTime();
  VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eSessionBegin);
}

void VVStatSession::beginSessionTime() {
  // The first session keeps the id the record store was made with.
  if (sessionStatus() != 0) VVStatInternal::sharedInstance().setSessionID(VVANUtil::sessionId());
  // Set after the id is chosen above; set earlier, the first session would also look like a later
  // one and lose the id the store already has.
  sessionStatus_.store(1);
  lastLaunchTime_.store(now());
  VVStatJournal::shared().recordSession(
      {VVStatInternal::sharedInstance().sessionID(), lastLaunchTime(), true, VVANUtil::appVersionString()});
}

double VVStatSession::endSessionTime() const {
  const double length = now() - lastLaunchTime();
  // A length of exactly 7200 s is kept, while 7201 s is reported as 3600.
  return length > 7200 ? 3600 : length;
}

void VVStatSession::appInactivate(const ns::Notification* notification) {
  appInBackGround_.store(true);
  sessionStatus_.store(2);
  if (notification && notification->name() == ui::ApplicationWillTerminateNotification) appBeKilling_.store(true);
  const double length = endSessionTime();
  VVStatApp& app = VVStatApp::sharedInstance();
  // The end event may wait in the queue only if the process will live to handle it: no crash, no
  // termination, and a background task to keep it running.
  if (!appCrashed() && !appBeKilling() && app.backgroundTaskEnabled()) {
    app.activeBackgroundTask();
    VVWorkDispatch::sendEvent(ns::Value(length), VVDispatchEvent::eSessionEnd);
    return;
  }
  // No later turn of the main loop may come: end and save now.
  VVStatInternal& store = VVStatInternal::sharedInstance();
  // The end has to be in the store before the save, or the saved cache would lack it.
  store.stopSession(length);
  store.saveAndCleanCache();
}

void VVStatSession::profileSignInPUID(const std::optional<std::string>& puid) { signInPUID(puid, "_adhoc"); }

void VVStatSession::profileSignInPUID(const std::optional<std::string>& puid,
                                      const std::optional<std::string>& provider) {
  signInPUID(puid, provider && !VVANUtil::isEmptyString(*provider) ? *provider : std::string("_adhoc"));
}

void VVStatSession::signInPUID(const std::optional<std::string>& puid, const std::string& provider) {
  if (!puid || VVANUtil::isEmptyString(*puid)) {
    VVStatLog("ERROR, invalid puid.");
    return;
  }
  // The size is in bytes, not characters: 22 characters of three bytes each make 66 and are
  // refused.
  if (puid->size() > 64) {
    VVStatLog("ERROR, puid's max length is 64 byte.");
    return;
  }
  if (provider.size() > 32) {
    VVStatLog("ERROR, provider's max length is 32 byte.");
    return;
  }
  VVWorkDispatch::sendEvent(ns::Value::dictionary({{"VVProfileProvider", provider}, {"VVProfilePUID", *puid}}),
                            VVDispatchEvent::eProfileSignIn);
}

void VVStatSession::profileSignOff() { VVWorkDispatch::sendEvent(ns::Value(), VVDispatchEvent::eProfileSignOff); }

std::string VVStatSession::description() const {
  return ns::format("<VVStatSession:   observerRegistered=%d, sessionStatus=%d>", observerRegistered() ? 1 : 0,
                    sessionStatus());
}
