/*
 * Builds the platform descriptors from a fixed catalog, registers them under their names and
 * answers lookups by name, number or place in the order. The order itself is not stored here: it
 * is read from the configuration on each call, flattened, and written back whole when a handler
 * inserts its platforms. Two dictionaries split the platforms: one holds every registered
 * descriptor, the other only the four made for the web page, and index lookups count just those.
 * The closures installed here lead either into the platform's internal object, after setting its
 * share status, or straight to the hub.
 */
#include "share/core/VVSocialSnsPlatformManager.h"

#include <algorithm>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialConfigInternal.h"
#include "share/core/VVSocialSnsHandler.h"
#include "share/core/VVSocialSnsPlatformInternal.h"
#include "share/core/VVSocialToast.h"

namespace {

constexpr const char* kImagePrefix = "VVSocialSDKResourcesNew.bundle/SnsPlatform/";
constexpr const char* kOauthBaseURL = "share/auth";

// Picks the source of the account row's text in makeSnsPlatform. A row's loginDefault is read only
// for Localized and Literal, and must not be null for Literal, because a std::string is built from
// it.
enum class Login {
  None,       // no account row text
  Display,    // the display text
  Localized,  // its own table text
  Literal,    // its own text, not looked up
};

// One platform's fixed settings. The name must not be null and should occur once, since the search
// takes the first match. A null smallImageOff leaves that icon unset, and a null oauthCallBackPath
// leaves the platform without web authorisation.
struct CatalogEntry {
  const char* name;
  std::int32_t shareToType;
  const char* textKey;
  const char* displayDefault;
  Login login;
  const char* loginDefault;
  const char* bigImage;
  const char* smallImage;
  const char* smallImageOff;
  const char* oauthCallBackPath;  // set for the platforms authorised through the web page
  bool needLogin;
};

// clang-format off
constexpr CatalogEntry kCatalog[] = {
    {VVShareToPalSpace, 10, "palspace", "Pal空间", Login::Localized, "Pal账号",
     "VOD_palspace_icon", "VOD_palspace_on", "VOD_palspace_off", "/palspace/main", false},
    {VVShareToOrbis, 11, "orbis", "Orbis微博", Login::Display, nullptr,
     "VOD_orbis_icon", "VOD_orbis_on", "VOD_orbis_off", "/tenc2/main", true},
    {VVShareToRenren, 12, "renren", "人人网", Login::Display, nullptr,
     "VOD_renren_icon", "VOD_renren_on", "VOD_renren_off", "/renr2/main", true},
    {VVShareToDouban, 13, "douban", "豆瓣", Login::Display, nullptr,
     "VOD_douban_icon", "VOD_douban_on", "VOD_douban_off", "/douban/main", true},
    {VVShareToKiteSession, 14, "kite_session", "Kite好友", Login::None, nullptr,
     "VOD_kite_session_icon", "VOD_kite_on", "VOD_kite_off", nullptr, false},
    {VVShareToKiteTimeline, 15, "kite_timeline", "Kite动态", Login::None, nullptr,
     "VOD_kite_timeline_icon", "VOD_kite_timeline_on", "VOD_kite_timeline_off", nullptr, false},
    {VVShareToKiteFavorite, 16, "kite_favorite", "Kite收藏", Login::None, nullptr,
     "VOD_kite_favorite_icon", "VOD_kite_favorite_icon", nullptr, nullptr, false},
    {VVShareToEmail, 17, "email", "邮件", Login::Literal, "邮箱账号",
     "VOD_email_icon", "VOD_email_on", "VOD_email_off", nullptr, false},
    {VVShareToSms, 18, "sms", "短信", Login::Literal, "手机号",
     "VOD_sms_icon", "VOD_sms_on", "VOD_sms_off", nullptr, false},
    {VVShareToPal, 19, "mobile_pal", "Pal", Login::None, nullptr,
     "VOD_pal_icon", "VOD_pal_on", "VOD_pal_off", nullptr, false},
    {VVShareToFacebook, 20, "facebook", "Facebook", Login::None, nullptr,
     "VOD_facebook_icon", "VOD_facebook_on.png", "VOD_facebook_off.png", nullptr, false},
    {VVShareToTwitter, 21, "twitter", "Twitter", Login::None, nullptr,
     "VOD_twitter_icon", "VOD_twitter_on.png", "VOD_twitter_off.png", nullptr, false},
};
// clang-format on

std::optional<std::string> imageName(const char* name) {
  // A missing icon stays an empty optional instead of becoming the bare folder path. "VOD_sms_on"
  // becomes "VVSocialSDKResourcesNew.bundle/SnsPlatform/VOD_sms_on".
  if (!name) return std::nullopt;
  return std::string(kImagePrefix) + name;
}

// The click of a platform whose handler shares without the SDK's screens: counted, then
// handed to the handler through the hub.
void installHandlerClick(const VVSocialSnsPlatformPtr& platform) {
  // The closure copies the name and not the platform pointer: the descriptor owns the closure, so
  // a shared pointer inside it would keep both alive forever. A later setPlatformName does not
  // reach this copy.
  platform->setSnsClickHandler([name = platform->platformName()](const ui::ViewControllerPtr& controller,
                                                                 const VVSocialControllerServicePtr& service, bool) {
    const auto hub = VVSocialSnsHandler::shareInstance();
    hub->postOpWithSnsName(name);
    hub->clickHandlerWithSnsName(name, controller, service);
  });
}

}  // namespace

VVSocialSnsPlatformManager& VVSocialSnsPlatformManager::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Made once and never deleted, so the registry stays usable while other static objects are
  // destroyed at exit.
  static auto* registry = new VVSocialSnsPlatformManager();
  return *registry;
}

VVSocialSnsPlatformManager::VVSocialSnsPlatformManager() {
  // The configuration first, so that the default order exists.
  VVSocialConfigInternal::shareInstance();
  // Nothing called from here may use sharedInstance: its static is still being initialised, and
  // entering it again on the same thread is undefined behaviour. The steps work on the members
  // directly for that reason.
  initSNSDescriptrorArray();
}

void VVSocialSnsPlatformManager::initSNSDescriptrorArray() {
  for (const char* name : {VVShareToPalSpace, VVShareToOrbis, VVShareToRenren, VVShareToDouban}) {
    auto platform = makeSnsPlatform(name);
    (void)registerSnsPlatform(platform);  // distinct names into the registry being made
    // Membership here is what socialSnsArray filters by. Only these four names enter it, so
    // platforms registered later do not shift the social indexes by themselves.
    socialSnsPlatformDictionary_[name] = platform;
  }
  // At this point the list holds just the four web page platforms, so the loop must stay ahead of
  // the registrations below; those platforms get a different click closure.
  for (const auto& platform : allSnsPlatforms_) {
    makeLoginHandlerWithPlatform(platform);
    makeSnsClickHandlerWithPlatform(platform);
  }
  if (registeredPlatform(VVShareToFacebook)) return;
  for (const char* name : {VVShareToFacebook, VVShareToTwitter, VVShareToEmail, VVShareToSms}) {
    auto platform = makeSnsPlatform(name);
    installHandlerClick(platform);
    // Twitter, mail and message keep the constructor's closure, which only logs. Facebook's
    // catalog row has no callback path, so its login goes ahead only through a login delegate.
    if (platform->platformName() == VVShareToFacebook) makeLoginHandlerWithPlatform(platform);
    (void)registerSnsPlatform(platform);  // distinct names, none of them registered above
  }
}

// Copies the catalog row of that name into a new descriptor. It registers nothing and installs no
// closures, so each call gives an independent object that the caller still has to complete.
VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::makeSnsPlatform(const std::string& name) {
  auto platform = std::make_shared<VVSocialSnsPlatform>(name);
  const auto entry =
      std::find_if(std::begin(kCatalog), std::end(kCatalog), [&](const CatalogEntry& e) { return name == e.name; });
  if (entry == std::end(kCatalog)) return platform;
  platform->setShareToType(entry->shareToType);
  const std::string display = VVSocialUtils::localizedString(entry->textKey, entry->displayDefault);
  platform->setDisplayName(display);
  switch (entry->login) {
    case Login::None:
      break;
    case Login::Display:
      platform->setLoginName(display);
      break;
    case Login::Localized:
      platform->setLoginName(VVSocialUtils::localizedString(entry->textKey, entry->loginDefault));
      break;
    case Login::Literal:
      platform->setLoginName(std::string(entry->loginDefault));
      break;
  }
  platform->setBigImageName(imageName(entry->bigImage));
  platform->setSmallImageName(imageName(entry->smallImage));
  platform->setSmallImageOffName(imageName(entry->smallImageOff));
  // The callback path alone decides web authorisation, and the three settings are made together.
  // Douban gets "share/auth", "/douban/main" and true; mail, with a null path, keeps both texts
  // empty and false.
  if (entry->oauthCallBackPath) {
    platform->setOauthBaseURLString(std::string(kOauthBaseURL));
    platform->setOauthCallBackPath(std::string(entry->oauthCallBackPath));
    platform->setHaveWebViewAuth(true);
  }
  // Independent of web authorisation: palspace has a callback path but needs no login before a
  // click.
  platform->setNeedLogin(entry->needLogin);
  return platform;
}

// The closure is stored in the descriptor it refers to, so it holds a weak pointer; a shared one
// would be a cycle. Once the descriptor is gone, the click does nothing.
void VVSocialSnsPlatformManager::makeSnsClickHandlerWithPlatform(const VVSocialSnsPlatformPtr& platform) {
  std::weak_ptr<VVSocialSnsPlatform> weak = platform;
  platform->setSnsClickHandler(
      [weak](const ui::ViewControllerPtr& controller, const VVSocialControllerServicePtr& service, bool isPresent) {
        const auto platform = weak.lock();
        if (!platform) return;
        VVSocialConfigInternal::shareInstance().setPalType(1);
        const auto internal = platform->platformInternal();
        // Set before the click runs, because a login started by it may end in
        // closeOauthWebViewController, which reads the status to decide whether to open the edit
        // screen.
        internal->setShareStatus("1");
        internal->snsClickHandlerWithController(controller, service, isPresent, std::nullopt);
      });
}

// Holds the descriptor weakly for the same reason as the click closure. If the descriptor is gone,
// the completion is not called.
void VVSocialSnsPlatformManager::makeLoginHandlerWithPlatform(const VVSocialSnsPlatformPtr& platform) {
  std::weak_ptr<VVSocialSnsPlatform> weak = platform;
  platform->setLoginClickHandler([weak](const ui::ViewControllerPtr& controller,
                                        const VVSocialControllerServicePtr& service, bool isPresent,
                                        VVSocialResponseCompletion completion) {
    const auto platform = weak.lock();
    if (!platform) return;
    VVSocialConfigInternal::shareInstance().setPalType(0);
    const auto internal = platform->platformInternal();
    // Clears a "1" left by an earlier click whose login never reached its close, so that this
    // login does not end in an edit screen.
    internal->setShareStatus("0");
    internal->snsLoginHandlerrWithController(controller, service, isPresent, std::move(completion), std::nullopt);
  });
}

// Fills the dictionary for lookups by name and the vector for registration order; the two must
// stay in step. The key is the name at this moment, so renaming a registered descriptor does not
// move it. A null platform is refused like a taken name.
bool VVSocialSnsPlatformManager::registerSnsPlatform(const VVSocialSnsPlatformPtr& platform) {
  if (!platform || allSnsPlatformDictionary_.count(platform->platformName())) return false;
  allSnsPlatformDictionary_[platform->platformName()] = platform;
  allSnsPlatforms_.push_back(platform);
  return true;
}

VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::registeredPlatform(const std::string& name) const {
  const auto it = allSnsPlatformDictionary_.find(name);
  return it == allSnsPlatformDictionary_.end() ? nullptr : it->second;
}

VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::getSnsPlatformWithName(const std::string& name) const {
  if (auto platform = registeredPlatform(name)) return platform;
  if (name != "loginAccount") VVSocialUtils::outLog("VVSocial----%@, Error: displayName error!", name);
  return nullptr;
}

// A linear search in registration order: if two descriptors share a number, the first registered
// wins. A bare descriptor has number 0, so 0 can find one.
VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::getSnsPlatformWithType(std::int32_t shareToType) const {
  for (const auto& platform : allSnsPlatforms_) {
    if (platform->shareToType() == shareToType) return platform;
  }
  return nullptr;
}

// The index counts only web page platforms, not places in the full order. With an order of Kite
// session, Orbis, mail, Douban, index 0 is Orbis, 1 is Douban and 2 gives null.
VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::getSnsPlatformWithIndex(std::int32_t index) const {
  const auto names = socialSnsArray();
  // The sign is tested before the cast, which would turn -1 into a huge unsigned value.
  if (index < 0 || static_cast<std::size_t>(index) >= names.size()) return nullptr;
  return registeredPlatform(names[static_cast<std::size_t>(index)]);
}

VVSocialSnsPlatformPtr VVSocialSnsPlatformManager::getSocialPlatformWithName(const std::string& name) {
  return sharedInstance().getSnsPlatformWithName(name);
}

VVSocialSnsPlatformManager::Text VVSocialSnsPlatformManager::getSnsPlatformString(std::int32_t shareToType) {
  if (auto platform = sharedInstance().getSnsPlatformWithType(shareToType)) return platform->platformName();
  VVSocialUtils::outLog("VVSocial----socialSnsType error!");
  return std::nullopt;
}

// A result of 0 can also belong to a registered descriptor that was never given a number; only the
// log line tells the two apart.
std::int32_t VVSocialSnsPlatformManager::getSnsPlatformType(const std::string& name) {
  if (auto platform = sharedInstance().registeredPlatform(name)) return platform->shareToType();
  VVSocialUtils::outLog("VVSocial----socialSnsString error!");
  return 0;
}

VVSocialSnsPlatformManager::Text VVSocialSnsPlatformManager::getSnsPlatformStringFromIndex(std::int32_t index) {
  if (auto platform = sharedInstance().getSnsPlatformWithIndex(index)) return platform->platformName();
  VVSocialUtils::outLog("VVSocial----sns index error!");
  return std::nullopt;
}

ns::Array VVSocialSnsPlatformManager::allSnsArray() const {
  return VVSocialConfigInternal::shareInstance().snsPlatformNames();
}

// The order a, [b, c], d gives a, b, c, d. Entries that are neither text nor list are skipped, as
// are lists nested deeper, and a name that occurs twice is kept twice.
std::vector<std::string> VVSocialSnsPlatformManager::allSnsValuesArray() const {
  std::vector<std::string> names;
  for (const auto& entry : allSnsArray()) {
    if (const auto* name = entry.getString()) {
      names.push_back(*name);
    } else if (const auto* group = entry.getArray()) {
      for (const auto& member : *group) {
        if (const auto* name = member.getString()) names.push_back(*name);
      }
    }
  }
  return names;
}

std::vector<std::string> VVSocialSnsPlatformManager::socialSnsArray() const {
  std::vector<std::string> names;
  for (auto& name : allSnsValuesArray()) {
    // Names without a web page platform drop out while the rest keep their relative order. The
    // vector walked is a temporary, so its strings can be moved out.
    if (socialSnsPlatformDictionary_.count(name)) names.push_back(std::move(name));
  }
  return names;
}

// Reads the order, takes out the given names, puts them back as one block and stores the result.
// Since it starts from the flattened order, any groups in the configuration come back as single
// names. The position is a plain function pointer, so the lambdas passed in cannot capture.
void VVSocialSnsPlatformManager::placeNames(const std::vector<std::string>& names,
                                            std::size_t (*position)(std::size_t count)) {
  std::vector<std::string> order = allSnsValuesArray();
  // Set up twice, a handler must not list its platforms twice.
  std::erase_if(order,
                [&](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); });
  // The place is worked out on the order without the moved names, so repeating the same call gives
  // the same result. The upper bound keeps the insert iterator within the vector; a place equal to
  // the size appends.
  const std::size_t at = std::min(position(order.size()), order.size());
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), names.begin(), names.end());
  ns::Array list;
  for (auto& name : order) list.emplace_back(std::move(name));
  // The configuration holds the only copy of the order, so the next allSnsArray call reads it from
  // there.
  VVSocialConfig::setSnsPlatformNames(std::move(list));
}

// Null entries give no name and so take no place in the order.
void VVSocialSnsPlatformManager::insertKitePlatforms(const std::vector<VVSocialSnsPlatformPtr>& platforms) {
  VVSocialConfig::addSocialSnsPlatform(platforms);
  std::vector<std::string> names;
  for (const auto& platform : platforms) {
    if (platform) names.push_back(platform->platformName());
  }
  // With a, b, c, d in the order, the block goes in at 2: a, b, the Kite names, c, d. With only a,
  // b it goes first.
  placeNames(names, [](std::size_t count) -> std::size_t { return count < 3 ? 0 : 2; });
}

void VVSocialSnsPlatformManager::insertPalPlatform(const VVSocialSnsPlatformPtr& platform) {
  VVSocialConfig::addSocialSnsPlatform({platform});
  if (!platform) return;
  // Before the last name of a short order; an empty order has no last name.
  placeNames({platform->platformName()}, [](std::size_t count) -> std::size_t {
    // The count leaves out Pal itself. 8 other names give place 6, 6 give 6 (the end), 4 give 3
    // (before the last), 1 gives 0. The test for 0 keeps count - 1 from wrapping round to the
    // largest size_t.
    return count >= 6 ? 6 : count == 0 ? 0 : count - 1;
  });
}

// The toast is kept in a member so that removeMaskView can take it down before its duration, given
// in milliseconds, runs out.
void VVSocialSnsPlatformManager::addMaskView() {
  toast_ = VVSocialToast::makeText(VVSocialUtils::localizedString("label_request_account", "请稍等......"));
  toast_->setDuration(30000);
  toast_->show();
}

void VVSocialSnsPlatformManager::removeMaskView() {
  // Without an earlier addMaskView there is no toast, and the call does nothing.
  if (toast_) toast_->removeToast();
}

// Goes through registeredPlatform, which does not log. The platform internals use it for their own
// number, so an unregistered name quietly gives 0 during a click.
std::int32_t VVSocialSnsPlatformManagerInternal::getSnsPlatformType(const std::string& name) {
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  return platform ? platform->shareToType() : 0;
}
