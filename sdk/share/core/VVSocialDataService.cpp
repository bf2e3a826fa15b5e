/*
 * Offers the SDK's shares and its account, comment and like requests for one content object, and
 * passes the work to the data manager, the user manager or a platform's handler. A public request
 * checks the thread, calls its Internal twin and then counts the operation; most twins also keep
 * the completion on the data manager. A share to one platform is posted directly, posted after a
 * login, or started as a client share. A client share puts its content into socialData_ while it
 * waits in pending_, and takePendingShare puts the earlier content back before the completion
 * runs.
 */
#include "share/core/VVSocialDataService.h"

#include <exception>
#include <utility>

#include "common/VVSocialUtils.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/NotificationCenter.h"
#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialAccountManager.h"
#include "share/core/VVSocialClassRegistry.h"
#include "share/core/VVSocialConfig.h"
#include "share/core/VVSocialControllerService.h"
#include "share/core/VVSocialOpAnalytics.h"
#include "share/core/VVSocialPictureLoad.h"
#include "share/core/VVSocialPlatformModule.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialSnsPlatformNames.h"
#include "share/core/VVSocialToast.h"

namespace {

// The response type failLater puts on its failures.
constexpr std::int32_t kShareResponseType = 5;

std::int32_t shareToTypeOf(const std::string& name) {
  return VVSocialSnsPlatformManagerInternal::getSnsPlatformType(name);
}

// Both ends count: 11, 12 and 13 are in, 10 and 14 are out.
bool isOauthPlatformType(std::int32_t type) { return type >= 11 && type <= 13; }

// The failure of a share that was never sent, delivered later on the main queue as every
// other result is.
void failLater(const VVSocialResponseCompletion& completion, std::int32_t code, const std::string& platformName,
               const std::string& message) {
  if (!completion) return;
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setResponseCode(code);
  response->setResponseType(kShareResponseType);
  response->setMessage(message);
  // The platform is the first key, which is where announceResult looks for it. Without a name the
  // dictionary is empty.
  response->setData(platformName.empty() ? ns::Value::dictionary() : ns::Value::dictionary({{platformName, ""}}));
  // Queued even on the main thread, so the caller has returned before its completion runs.
  dispatch::Queue::main().async([completion, response] { completion(response); });
}

// Runs the completion at most once, whoever calls it how often.
VVSocialResponseCompletion once(VVSocialResponseCompletion completion) {
  // An empty completion stays empty, so that callers can still test the result before calling it.
  if (!completion) return completion;
  // Held through a shared pointer because function objects get copied; all copies then use up the
  // same single run.
  auto pending = std::make_shared<VVSocialResponseCompletion>(std::move(completion));
  return [pending](const VVSocialResponseEntityPtr& response) {
    if (!*pending) return;
    // Taken out before it runs, so a completion that leads back here finds nothing to run again.
    const auto run = std::move(*pending);
    *pending = nullptr;
    run(response);
  };
}

void showToast(const char* key, const char* text) {
  VVSocialToast::makeText(VVSocialUtils::localizedString(key, text))->show();
}

// The SDK's own word on a dictionary share's result.
void announceResult(const VVSocialResponseEntityPtr& response, const std::string& snsType) {
  // A missing response counts as code 0, so it is not dereferenced here.
  const std::int32_t code = response ? response->responseCode() : 0;
  if (code == VVSocialResponseCodeCancel) return;
  if (code == VVSocialResponseCodeSuccess) {
    const std::int32_t type = shareToTypeOf(snsType);
    // The message and the notification wait for the counters' reply, so listeners to
    // "UpdateSocialBar" find the request finished. That reply's outcome is not checked. Type 12
    // shows the message and type 20 does not, but the notification is posted for both.
    VVSocialDataService::defaultDataService()->requestSocialDataWithCompletionInternal(
        [type](const VVSocialResponseEntityPtr&) {
          if (type < 14) showToast("shareEdit_post_finish", "发送成功");
          ns::NotificationCenter::defaultCenter().post("UpdateSocialBar");
        });
    return;
  }
  if (code != VVSocialResponseCodeFailed) {
    showToast("shareEdit_error_network_fail_message", "网络异常，分享失败");
    return;
  }
  const ns::Dictionary* data = response->data().getDictionary();
  // The first entry's key is the platform and its "st" the reason: {"sina": {"st": 5027}} gives
  // "sina" and 5027. Missing or empty data gives 0 and so the general failure message.
  const std::string platform = data && !data->empty() ? data->entryAt(0).first : std::string();
  const std::int32_t status = data && !data->empty() ? data->entryAt(0).second["st"].intValue() : 0;
  switch (status) {
    case 505:
      showToast("shareEdit_error_user_baned", "对不起，因为违反了用户协议您已被禁言");
      break;
    case 5007:
      showToast("shareEdit_error_empty_content", "消息为空，分享失败");
      break;
    case 5016:
      showToast("shareEdit_error_text_repeated", "由于文字重复，分享失败");
      break;
    // The expired account is also removed from the user manager. accounts is a copy, so the
    // removal takes effect only once it is set back.
    case 5027: {
      const auto users = VODUserManager::shareInstance();
      auto accounts = users->snsAccountDictionary();
      accounts.erase(platform);
      users->setSnsAccountDictionary(accounts);
      showToast("shareEdit_error_auth_expired", "由于授权过期，分享失败");
      break;
    }
    case 99999:
      showToast("shareEdit_error_no_auth", "用户没有授权，分享失败");
      break;
    default:
      showToast("shareEdit_error_fail", "分享失败");
      break;
  }
}

}  // namespace

// A client share waiting for its platform's result: the content it replaced and where its
// result goes.
struct VVSocialDataService::ClientShare {
  // Compared with the id a relay carries, to tell this share's result from a late one of an
  // earlier share.
  std::uint64_t id = 0;
  std::string platformName;
  VVSocialResponseCompletion completion;
  Text preText;
  ns::Value preImage;
  // The resource's type and address are kept as values, not as a pointer, because startClientShare
  // changes the resource object in place.
  std::int32_t preUrlType = 0;
  Text preUrlResourceUrl;
  // The controller service holds its UI delegate weakly, so this pointer is what keeps the relay
  // alive while the share waits.
  std::shared_ptr<ClientShareRelay> relay;
};

// The UI delegate of one client share's controller service: only that share's result
// reaches the data service through it, so a result that comes after a newer share started
// cannot complete the newer one.
class VVSocialDataService::ClientShareRelay : public VVSocialUIDelegate {
public:
  // The service owns the pending share and the share owns the relay; a strong pointer back would
  // close that circle and none of them would be released.
  ClientShareRelay(std::weak_ptr<VVSocialDataService> service, std::uint64_t id)
      : service_(std::move(service)), id_(id) {}
  void didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) override {
    // The locked pointer keeps the service alive until the completion it runs has returned. Once
    // the service is gone, the result is dropped.
    if (const auto service = service_.lock()) service->finishClientShare(id_, response);
  }

private:
  std::weak_ptr<VVSocialDataService> service_;
  std::uint64_t id_;
};

VVSocialDataService::VVSocialDataService() : VVSocialDataService(VVSocialData::defaultData()) {}

// The content must not be null: the destructor and the lookup of the data manager use it without a
// check.
VVSocialDataService::VVSocialDataService(VVSocialDataPtr socialData) : socialData_(std::move(socialData)) {}

// Drops the completion left on the identifier's manager, which can outlive this service. It looks
// the manager up without making a new one. The exception is caught because one that leaves a
// destructor ends the process.
VVSocialDataService::~VVSocialDataService() {
  try {
    if (const auto manager = VODDataManagerSet::shareInstance()->getDataManager(socialData_->identifier()))
      manager->setCompletion(nullptr);
  } catch (const std::exception&) {
    VVSocialUtils::outLog("data service release error");
  }
}

std::shared_ptr<VVSocialDataService> VVSocialDataService::defaultDataService() {
  // The pointer is never deleted, so the default service is not torn down while the process exits.
  static auto* service = new std::shared_ptr<VVSocialDataService>(std::make_shared<VVSocialDataService>());
  return *service;
}

// Looked up on each call, so a data manager set put in place later is picked up; an identifier
// unknown to it is added.
std::shared_ptr<VODDataManager> VVSocialDataService::dataManager() const {
  const auto set = VODDataManagerSet::shareInstance();
  if (auto manager = set->getDataManager(socialData_->identifier())) return manager;
  set->setDataManagerWithHash(socialData_->identifier());
  return set->dataManager();
}

// Records the completion on the manager in addition to the one passed with the request. Callers do
// this before they move their completion on, as it would be empty afterwards.
void VVSocialDataService::keepCompletion(const VVSocialResponseCompletion& completion) const {
  dataManager()->setCompletion(completion);
}

std::shared_ptr<VVSocialDataDelegate> VVSocialDataService::socialDataDelegate() const {
  return dataManager()->socialDelegate();
}

void VVSocialDataService::setVVSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  dataManager()->setSocialDelegate(delegate);
}

// --- Shares ---

bool VVSocialDataService::canDirectShare(std::int32_t shareToType) {
  // These types need no module. Whether the user is authorised is tested later, by the caller.
  if (isOauthPlatformType(shareToType)) return true;
  using Modules = VVSocialClassRegistry<VVSocialPlatformModule>;
  // Type 20 is direct only when its module is registered and has an application id; otherwise the
  // share takes the client path.
  if (shareToType == 20) {
    const auto module = Modules::sharedInstance("VVSocialFacebookHandler");
    return module && !module->app_Id().isNull();
  }
  // Type 21 depends likewise on its module and on isOpenTwitter having a value. Only null counts
  // as missing, so a stored false still answers true.
  if (shareToType == 21) {
    const auto module = Modules::sharedInstance("VVSocialTwitterHandler");
    return module && !module->isOpenTwitter().isNull();
  }
  return false;
}

// Picks the way for a share to one platform. It applies the platform's own record, then posts
// directly with a valid authorisation, logs in first when a controller was passed, or starts a
// client share when the platform cannot be posted to directly.
void VVSocialDataService::postSNSWithTypes(const Names& types, const Text& content, const ns::Value& image,
                                           const ns::Value& location, const VVSocialUrlResourcePtr& urlResource,
                                           const ui::ViewControllerPtr& presentedController,
                                           VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // With no name or several, neither the per-platform records nor the login step applies; the
  // content goes on as given.
  if (types.size() != 1) {
    postSNSWithTypes(types, content, image, location, urlResource, std::move(completion));
    return;
  }
  const std::string& name = types.front();
  Text chosenText = content;
  ns::Value chosenImage = image;
  VVSocialUrlResourcePtr chosenResource = urlResource;
  // The records come from the default content's ext config, even when this service works on other
  // content.
  const auto config = VVSocialData::defaultData()->extConfig();
  if (const auto record = config ? config->snsData(name) : nullptr) {
    // Each part overrides on its own: a record with only a text replaces the text and leaves the
    // caller's picture and resource.
    if (record->shareText()) chosenText = record->shareText();
    if (!record->shareImage().isNull()) chosenImage = record->shareImage();
    // Type 0 counts as not set, so such a record's resource does not hide the caller's.
    if (record->urlResource() && record->urlResource()->resourceType() != 0) chosenResource = record->urlResource();
  }
  const std::int32_t shareToType = shareToTypeOf(name);
  // Tested before canDirectShare, which would answer false for type 0 and send an unknown name
  // down the client path.
  if (shareToType == 0) {
    failLater(completion, VVSocialResponseCodeFailed, name, "the platform is not registered");
    return;
  }
  if (!canDirectShare(shareToType)) {
    startClientShare(name, chosenText, chosenImage, chosenResource, presentedController, std::move(completion));
    return;
  }
  if (VVSocialAccountManager::isOauthAndTokenNotExpired(name)) {
    postSNSWithTypesInternal(types, chosenText, chosenImage, location, chosenResource, std::move(completion),
                             std::nullopt);
    return;
  }
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  if (presentedController && platform && platform->loginClickHandler()) {
    // Shared by the failed login and the post, so the caller hears at most one result even if the
    // login handler reports more than once.
    auto done = once(std::move(completion));
    // Keeps the service alive until the login answers. It requires that the service is owned by a
    // shared pointer.
    auto self = shared_from_this();
    platform->loginClickHandler()(
        presentedController, VVSocialControllerService::create(socialData_), true,
        [self, types, chosenText, chosenImage, location, chosenResource, done](const VVSocialResponseEntityPtr& login) {
          if (!login || login->responseCode() != VVSocialResponseCodeSuccess) {
            if (done) done(login);
            return;
          }
          // The source "4" goes into the analytics. Because a source is set,
          // postSNSWithTypesInternal also sends Facebook and Twitter through the data manager
          // rather than their modules.
          self->postSNSWithTypesInternal(types, chosenText, chosenImage, location, chosenResource, done, "4");
        });
    return;
  }
  // Without a controller or a login handler the share is not stopped: it is posted all the same,
  // and the caller's completion gets that post's result.
  VVSocialUtils::outLog("Not oauth with the platform, so you should pass the current ViewController!");
  postSNSWithTypesInternal(types, chosenText, chosenImage, location, chosenResource, std::move(completion),
                           std::nullopt);
}

// Posts the arguments as they are, without the per-platform records, a login or a client share.
void VVSocialDataService::postSNSWithTypes(const Names& types, const Text& content, const ns::Value& image,
                                           const ns::Value& location, const VVSocialUrlResourcePtr& urlResource,
                                           VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  postSNSWithTypesInternal(types, content, image, location, urlResource, std::move(completion), std::nullopt);
}

// Lends the content object to a platform's handler: saves the present content, writes the share's
// content into it, then calls the handler with a controller service whose UI delegate is this
// share's relay. The content stays replaced until the result arrives or another client share
// starts.
void VVSocialDataService::startClientShare(const std::string& name, const Text& content, const ns::Value& image,
                                           const VVSocialUrlResourcePtr& urlResource,
                                           const ui::ViewControllerPtr& presentedController,
                                           VVSocialResponseCompletion completion) {
  // A share still waiting gives up its place: its content comes back first, so that the
  // new share saves the content as the application set it.
  if (const auto replaced = takePendingShare())
    failLater(replaced->completion, VVSocialResponseCodeCancel, replaced->platformName,
              "user cancel the operation: another share started before this one's result");

  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  // Tested before the content is touched, so a platform that cannot share leaves it as the
  // application set it. A share that was waiting has been cancelled by then.
  if (!platform || !platform->snsClickHandler()) {
    failLater(completion, VVSocialResponseCodeFailed, name, "the platform cannot share");
    return;
  }

  auto share = std::make_shared<ClientShare>();
  // Ids only count upwards, so a late result does not match the share that took the earlier one's
  // place.
  share->id = nextShareId_++;
  share->platformName = name;
  share->completion = std::move(completion);
  share->preText = socialData_->shareText();
  share->preImage = socialData_->shareImage();
  const auto resource = socialData_->urlResource();
  // Without a resource the defaults, type 0 and no address, stand and are what takePendingShare
  // writes back.
  if (resource) {
    share->preUrlType = resource->resourceType();
    share->preUrlResourceUrl = resource->url();
  }

  socialData_->setShareText(content);
  socialData_->setShareImage(image);
  // Written to the object directly, because setUrlResource refuses null and a resource without an
  // address. A share without a resource can so blank the application's address for its duration.
  if (resource) {
    resource->setResourceType(urlResource ? urlResource->resourceType() : 0);
    resource->setUrl(urlResource ? urlResource->url() : std::nullopt);
  } else if (urlResource && urlResource->url()) {
    socialData_->setUrlResource(
        VVSocialUrlResource::initWithSnsResourceType(urlResource->resourceType(), urlResource->url()));
  }

  share->relay = std::make_shared<ClientShareRelay>(weak_from_this(), share->id);
  // Set before the handler is called, since a handler that reports at once would otherwise find no
  // pending share and its result would be dropped.
  pending_ = share;
  auto controllerService = VVSocialControllerService::create(socialData_);
  controllerService->setSocialUIDelegate(share->relay);
  // The handler gets the controller service to keep for as long as it needs it; this service keeps
  // only the relay.
  platform->snsClickHandler()(presentedController, controllerService, true);
}

std::shared_ptr<VVSocialDataService::ClientShare> VVSocialDataService::takePendingShare() {
  // Emptied before the content is restored, so a result that arrives meanwhile finds nothing to
  // finish.
  auto share = std::move(pending_);
  pending_ = nullptr;
  if (!share) return nullptr;
  // Writes back what startClientShare saved, over whatever the content holds now, including
  // changes made while the share waited.
  socialData_->setShareText(share->preText);
  socialData_->setShareImage(share->preImage);
  if (const auto resource = socialData_->urlResource()) {
    resource->setResourceType(share->preUrlType);
    resource->setUrl(share->preUrlResourceUrl);
  }
  return share;
}

void VVSocialDataService::finishClientShare(std::uint64_t id, const VVSocialResponseEntityPtr& response) {
  // A result of a share that has completed or given up its place already is dropped.
  if (!pending_ || pending_->id != id) return;
  // The content is restored first, so a completion that reads it or starts another share sees the
  // application's own. The local pointer also keeps the relay alive until the completion returns.
  const auto share = takePendingShare();
  if (share->completion) share->completion(response);
}

// A result delivered straight to the service carries no id, so it counts for whichever share is
// waiting. With none waiting it is ignored.
void VVSocialDataService::didFinishGetVVSocialDataInViewController(const VVSocialResponseEntityPtr& response) {
  if (pending_) finishClientShare(pending_->id, response);
}

// The common end of the direct shares. It counts the operation, refuses an empty list, gives
// unsourced Facebook and Twitter shares to their modules, and posts the rest through the data
// manager, with a web address exchanged first where the platform calls for it.
void VVSocialDataService::postSNSWithTypesInternal(const Names& types, const Text& content, const ns::Value& image,
                                                   const ns::Value& location, const VVSocialUrlResourcePtr& urlResource,
                                                   VVSocialResponseCompletion completion, const Text& sourceOpType) {
  // Counted before the checks, so a share refused for an empty list is counted too. The platform
  // is named only when there is exactly one.
  if (types.size() == 1) {
    VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("14", sourceOpType, types.front());
  } else {
    VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType("14", sourceOpType);
  }
  if (types.empty()) {
    VVSocialUtils::outLog("you have not set sns types");
    failLater(completion, VVSocialResponseCodeFailed, std::string(), "you have not set sns types");
    return;
  }
  const std::string& name = types.front();
  // Only a single platform without a source goes to its module. A share that follows the login in
  // postSNSWithTypes has source "4" and passes on to the data manager.
  if (!sourceOpType && types.size() == 1 && (name == VVShareToFacebook || name == VVShareToTwitter)) {
    shareWithModule(name, image, urlResource, std::move(completion));
    return;
  }
  // Placed after the module branch, so a module share leaves the manager's completion alone.
  keepCompletion(completion);
  // All parts must hold: one platform, a resource of the web type, and one of the three names. Two
  // platforms with a web resource go out with the address unchanged.
  const bool inverseFlow = types.size() == 1 && urlResource &&
                           urlResource->resourceType() == VVSocialUrlResourceTypeWeb &&
                           (name == VVShareToOrbis || name == VVShareToDouban || name == VVShareToRenren);
  if (!inverseFlow) {
    dataManager()->postSNSWithTypes(types, content, image, location, urlResource, std::move(completion), sourceOpType);
    return;
  }
  // Keeps the service alive while the address is fetched, because the post is made from the reply.
  auto self = shared_from_this();
  defaultDataService()->getInverseFlowsWithPlatForm(
      name, urlResource->url(),
      [self, types, content, image, location, urlResource, completion = once(std::move(completion)),
       sourceOpType](const VVSocialResponseEntityPtr& flow) {
        const ns::Dictionary* data = flow ? flow->data().getDictionary() : nullptr;
        if (const ns::Value* address = data ? data->find("new") : nullptr) {
          // Changes the resource object the caller passed in, so whoever shares that object sees
          // the new address as well.
          urlResource->setUrl(address->stringValue());
          self->dataManager()->postSNSWithTypes(types, content, image, location, urlResource, completion, sourceOpType);
          return;
        }
        if (flow && flow->error()) {
          VVSocialUtils::outLog("response error is %@", flow->error()->description());
        } else {
          VVSocialUtils::outLog("response data error is %@", flow ? flow->data() : ns::Value());
        }
        // A reply may report success, or no code at all, and still lack the address. Both become
        // the failure code, as does a missing reply; another code such as 5027 is passed on.
        const std::int32_t code =
            flow && flow->responseCode() != VVSocialResponseCodeSuccess && flow->responseCode() != 0
                ? flow->responseCode()
                : VVSocialResponseCodeFailed;
        failLater(completion, code, types.front(), "no inverse-flow address for the web page");
      });
}

// Takes the content, resource, completion and source from the parameters. The platform comes from
// types, so snsType and controller are not read here.
void VVSocialDataService::postSNSWithTypesInternal(const Names& types, const VVSocialShareParameters& share) {
  postSNSWithTypesInternal(types, share.content, share.image, share.location, share.urlResource, share.completion,
                           share.sourceOpType);
}

void VVSocialDataService::shareWithModule(const std::string& name, const ns::Value& image,
                                          const VVSocialUrlResourcePtr& urlResource,
                                          VVSocialResponseCompletion completion) {
  // Every name other than Facebook selects the Twitter module, so callers must pass only one of
  // those two.
  const auto module = VVSocialClassRegistry<VVSocialPlatformModule>::sharedInstance(
      name == VVShareToFacebook ? "VVSocialFacebookHandler" : "VVSocialTwitterHandler");
  if (!module) {
    failLater(completion, VVSocialResponseCodeFailed, name, "the platform's module is not available");
    return;
  }
  // Captures the module and the content but not this service, so the share can go on after a
  // picture load that outlasts it. The completion is set before the click, so that it is in place
  // when a result comes.
  auto send = [module, data = socialData_, completion](const ns::Value& picture) {
    module->setCompletion(completion);
    module->clickShareButton(data, picture, nullptr);
  };
  // An image address is loaded first, and the picture from it wins over the one passed in. If the
  // load brings none, the passed picture is sent instead.
  if (urlResource && urlResource->url() && urlResource->resourceType() == VVSocialUrlResourceTypeImage) {
    VVSocialLoadPicture(*urlResource->url(), [send, image](const ui::ImagePtr& picture) {
      send(picture ? ns::Value(std::const_pointer_cast<ui::Image>(picture)) : image);
    });
    return;
  }
  send(image);
}

// Answers a dictionary whose "new" is the address to share. With the configuration switched off
// there is no request: the completion runs before this method returns and gets the web address
// itself as "new", so callers need no second path. Without a web address the dictionary is empty,
// which postSNSWithTypesInternal treats as a failure.
void VVSocialDataService::getInverseFlowsWithPlatForm(const std::string& platformName, const Text& webUrl,
                                                      VVSocialResponseCompletion completion) {
  if (VVSocialConfig::shareInstance().isGetInverseFlowUrl()) {
    VODDataManager::currentDataManager()->getInverseFlowsWithPlatForm(platformName, webUrl, std::move(completion));
    return;
  }
  if (!completion) return;
  auto response = std::make_shared<VVSocialResponseEntity>();
  response->setData(webUrl ? ns::Value::dictionary({{"new", *webUrl}, {"url", *webUrl}}) : ns::Value::dictionary());
  completion(response);
}

// Shares from one set of parameters and shows the SDK's message for the result before the caller's
// completion runs. Types 11 to 13 are posted here, after a login if needed; others go through
// postSNSWithTypes, which applies the per-platform records.
void VVSocialDataService::postSnsWithDictionary(VVSocialShareParameters share) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Copied out because share is moved into the login closure below, while the name is still needed
  // there.
  const std::string name = share.snsType;
  const auto callerCompletion = once(std::move(share.completion));
  share.completion = [name, callerCompletion](const VVSocialResponseEntityPtr& response) {
    announceResult(response, name);
    if (callerCompletion) callerCompletion(response);
  };
  if (!isOauthPlatformType(shareToTypeOf(name))) {
    postSNSWithTypes({name}, share.content, share.image, share.location, share.urlResource, share.controller,
                     share.completion);
    return;
  }
  if (VVSocialAccountManager::isOauthAndTokenNotExpired(name)) {
    postSNSWithTypesInternal({name}, share);
    return;
  }
  const auto platform = VVSocialSnsPlatformManager::sharedInstance().registeredPlatform(name);
  // Unlike postSNSWithTypes, which posts anyway, this fails at once when there is no way to show a
  // login.
  if (!share.controller || !platform || !platform->loginClickHandler()) {
    failLater(share.completion, VVSocialResponseCodeFailed, name,
              "Not oauth with the platform, so you should pass the current ViewController!");
    return;
  }
  auto self = shared_from_this();
  // Copied before the call: the closure in the same argument list moves share away, and the order
  // in which arguments are evaluated is not fixed.
  const auto controller = share.controller;
  platform->loginClickHandler()(
      controller, VVSocialControllerService::create(socialData_), true,
      [self, name, share = std::move(share), callerCompletion](const VVSocialResponseEntityPtr& login) {
        if (!login || login->responseCode() != VVSocialResponseCodeSuccess) {
          // Goes to the caller's completion directly, so a failed or cancelled login shows no
          // share message.
          if (callerCompletion) callerCompletion(login);
          return;
        }
        self->postSNSWithTypesInternal({name}, share);
      });
}

// --- Requests ---

void VVSocialDataService::requestSocialDataWithCompletion(VVSocialResponseCompletion completion) {
  // The thread check stands in the public forms; the Internal twins are called by SDK code and
  // leave the operation uncounted, as announceResult does.
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestSocialDataWithCompletionInternal(std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("15");
}

// Works on the current data manager, not on the one of this service's content. The two differ when
// another content object was used last.
void VVSocialDataService::requestSocialDataWithCompletionInternal(VVSocialResponseCompletion completion) {
  const auto manager = VODDataManager::currentDataManager();
  manager->setNetWorkDelegate(manager);
  // Passes a copy; the next line moves the completion away, so the two lines must stay in this
  // order.
  manager->setCompletion(completion);
  manager->requestBarInfo(std::move(completion));
}

void VVSocialDataService::postAddLikeOrCancelWithCompletion(VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  postAddLikeOrCancelWithCompletionInternal(std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("16");
}

void VVSocialDataService::postAddLikeOrCancelWithCompletionInternal(VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  // Asks for the opposite of the present state: content already liked sends false. The state is
  // read at the call, so a second call before the first reply may ask for the same thing again.
  dataManager()->requestAddlikeOrDislike(!socialData_->isLike(), std::move(completion));
}

void VVSocialDataService::postCommentWithContent(const Text& content, VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  postCommentWithContentInternal(content, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("17");
}

void VVSocialDataService::postCommentWithContentInternal(const Text& content, VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  dataManager()->postCommentForDeveloperWithContent(content, std::move(completion));
}

void VVSocialDataService::postCommentWithContent(const Text& content, const ns::Value& image, const Text& templateText,
                                                 const ns::Value& location, const ns::Dictionary& usids,
                                                 VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  postCommentWithContentInternal(content, image, templateText, location, usids, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("18");
}

void VVSocialDataService::postCommentWithContentInternal(const Text& content, const ns::Value& image,
                                                         const Text& templateText, const ns::Value& location,
                                                         const ns::Dictionary& usids,
                                                         VVSocialResponseCompletion completion) {
  // Reaches the manager by this content's identifier, which also makes it current, so the next
  // line posts to the same manager.
  keepCompletion(completion);
  VODDataManager::currentDataManager()->postCommentWithContent(content, image, templateText, location, usids,
                                                               std::move(completion));
}

void VVSocialDataService::requestCommentList(std::int64_t lastCommentTime, VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestCommentListInternal(lastCommentTime, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("19");
}

void VVSocialDataService::requestCommentListInternal(std::int64_t lastCommentTime,
                                                     VVSocialResponseCompletion completion) {
  // The time is passed on unchanged; this method does no check or paging of its own.
  keepCompletion(completion);
  dataManager()->requestCommentList(lastCommentTime, std::move(completion));
}

void VVSocialDataService::requestSocialAccountWithCompletion(VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestSocialAccountWithCompletionInternal(std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("20");
}

void VVSocialDataService::requestSocialAccountWithCompletionInternal(VVSocialResponseCompletion completion) {
  // Kept on this content's data manager although the user manager makes the request. The same
  // holds for the other account requests below that call keepCompletion.
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestSnsAccount(std::move(completion));
}

void VVSocialDataService::requestUnOauthWithType(const std::string& platformName,
                                                 VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestUnOauthWithTypeInternal(platformName, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("21");
}

void VVSocialDataService::requestUnOauthWithTypeInternal(const std::string& platformName,
                                                         VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestUnOauthToPlatform(platformName, std::move(completion));
}

void VVSocialDataService::requestBindToSnsWithType(const std::string& platformName,
                                                   VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestBindToSnsWithTypeInternal(platformName, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("22");
}

void VVSocialDataService::requestBindToSnsWithTypeInternal(const std::string& platformName,
                                                           VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestBindingSNSWithTye(platformName, std::move(completion));
}

void VVSocialDataService::requestUnBindToSnsWithCompletion(VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestUnBindToSnsWithCompletionInternal(std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("23");
}

// The completion goes only with the request; the one kept on the data manager stays as it was.
void VVSocialDataService::requestUnBindToSnsWithCompletionInternal(VVSocialResponseCompletion completion) {
  VODUserManager::shareInstance()->requestUnBindingSNS(std::move(completion));
}

void VVSocialDataService::requestSnsInformation(const std::string& platformName,
                                                VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestSnsInformationInternal(platformName, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("24");
}

void VVSocialDataService::requestSnsInformationInternal(const std::string& platformName,
                                                        VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestSnsInformation(platformName, std::move(completion));
}

void VVSocialDataService::requestSnsFriends(const std::string& platformName, VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestSnsFriendsInternal(platformName, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("25");
}

void VVSocialDataService::requestSnsFriendsInternal(const std::string& platformName,
                                                    VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestGetFriends(platformName, std::move(completion));
}

void VVSocialDataService::requestAddFollow(const std::string& platformName, const Names& followedUsids,
                                           VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  requestAddFollowInternal(platformName, followedUsids, std::move(completion));
  VVSocialOpAnalytics::postSocialAnalytics("26");
}

void VVSocialDataService::requestAddFollowInternal(const std::string& platformName, const Names& followedUsids,
                                                   VVSocialResponseCompletion completion) {
  keepCompletion(completion);
  VODUserManager::shareInstance()->requestAddFollow(platformName, followedUsids, std::move(completion));
}

// Has no Internal twin, keeps no completion on the data manager and counts no operation.
void VVSocialDataService::requestIsTokenValid(const Names& platformNames, VVSocialResponseCompletion completion) {
  DCHECK_CALLED_ON_MAIN_THREAD();
  VODUserManager::shareInstance()->requestIsTokenValid(platformNames, std::move(completion));
}

// Answers the accounts the user manager holds now, without a request;
// requestSocialAccountWithCompletion asks for them.
VVSocialAccountDictionary VVSocialDataService::getVVSocialAccount() const {
  return VODUserManager::shareInstance()->snsAccountDictionary();
}

// Reaches only the current data manager's jobs. A waiting client share stays pending, and its
// content stays replaced.
void VVSocialDataService::cancelAllRequestInQueueInternal() { VODDataManager::currentDataManager()->cancelAllJobs(); }
