// The SDK's data managers: one per content identifier, each with its bar entity kept in
// the variable cache and its queue of share service jobs.

#include <map>
#include <vector>

#include "ns/StringUtils.h"
#include "share/core/VODCacheManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VODUserManager.h"
#include "share/core/VVSocialJob.h"
#include "share/core/VVSocialSnsPlatformManager.h"
#include "share/core/VVSocialUtils.h"

namespace {

// Action numbers for doActionWithType and reportNotSent. The reply to 3 is what
// VODEntityFactory::saveObjects turns into a new bar entity.
constexpr std::int32_t kActionComment = 0;
constexpr std::int32_t kActionLike = 1;
constexpr std::int32_t kActionCommentList = 2;
constexpr std::int32_t kVODDataManagersActionBar = 3;
constexpr std::int32_t kActionShare = 5;
constexpr std::int32_t kActionInverseFlow = 20;
// Stands in when getSnsPlatformType gives 0 for the first platform name of a share.
constexpr std::int32_t kShareToTypeDefault = 9;

// The match is exact and case-sensitive. "custom" passes here although the hint logged for a wrong
// key does not list it.
bool isCommentShareKey(const std::string& key) {
  return key == "sina" || key == "orbis" || key == "renren" || key == "douban" || key == "palspace" || key == "custom";
}

// A location given as {"latitude", "longitude"}.
std::optional<VVSocialLocation> locationFrom(const ns::Value& value) {
  // Anything but a dictionary, a null value included, counts as no location.
  if (!value.isDictionary()) return std::nullopt;
  return VVSocialLocation{value["latitude"].doubleValue(), value["longitude"].doubleValue()};
}

// The posting methods work on the current data manager, not on the object they are called through.
// They cast it to this class to reach methods the base does not declare, which relies on
// DataManagerSet creating managers of this type only.
class DataManager : public VODDataManager {
public:
  explicit DataManager(std::string identifier) : identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  const std::optional<std::string>& title() const override { return title_; }
  void setTitle(std::optional<std::string> title) override { title_ = std::move(title); }

  VODBarEntityPtr barEntity() override {
    // Tries the field, then the cache, then a blank entity, so callers get a non-null pointer. A
    // blank entity is kept in the field but not cached; only setBarEntity writes to the cache.
    if (!barEntity_) barEntity_ = VODCacheManager::shareInstance()->cacheData(cacheKey()).getObject<VODBarEntity>();
    if (!barEntity_) barEntity_ = std::make_shared<VODBarEntity>();
    return barEntity_;
  }
  // Takes effect whether or not the field was read, and is stored under this manager's key.
  void setBarEntity(VODBarEntityPtr entity) override {
    barEntity_ = std::move(entity);
    // Null only empties the field: the cached entity stays, and the next barEntity() reads it
    // back.
    if (barEntity_) VODCacheManager::shareInstance()->setCacheData(ns::Value(barEntity_), cacheKey());
  }

  const VVSocialResponseCompletion& completion() const override { return completion_; }
  void setCompletion(VVSocialResponseCompletion completion) override { completion_ = std::move(completion); }
  std::shared_ptr<VVSocialDataDelegate> socialDelegate() const override { return socialDelegate_.lock(); }
  void setSocialDelegate(const std::shared_ptr<VVSocialDataDelegate>& delegate) override { socialDelegate_ = delegate; }

  void didFinishGetResponseInSDK(const VVSocialResponseEntityPtr& response) override {
    // The strong reference taken here keeps the delegate alive until its call returns. The manager
    // itself holds it weakly, so a destroyed delegate is simply skipped.
    const auto delegate = socialDelegate();
    if (!delegate) return;
    // An exception from the delegate ends here with a log line, and the caller carries on as after
    // a normal call.
    try {
      delegate->didFinishGetVVSocialDataResponse(response);
    } catch (...) {
      VVSocialUtils::outLog("didFinishGetResponseInSDK error");
    }
  }

  // Asks for the item's counters and key while the bar entity has no key. The like, comment and
  // share requests call it first, so that the key is asked for ahead of the action itself. Only a
  // stored key stops it, so a call made before the reply has arrived asks again.
  void requestSocialEntityKey() {
    if (barEntity()->entityKey()) return;
    // The service gets the readable form, "a b" for "a%20b"; an identifier that cannot be decoded
    // goes unchanged.
    const std::string descriptor = ns::removingPercentEncoding(identifier_).value_or(identifier_);
    doActionWithType(kVODDataManagersActionBar, {{"descriptor", ns::Value(descriptor)}});
  }

  void requestAddlikeOrDislike(bool like, VVSocialResponseCompletion completion) override {
    requestSocialEntityKey();
    doActionWithType(kActionLike, {{"like", ns::Value(like ? "1" : "0")}}, std::move(completion));
  }
  void requestCommentList(std::int64_t lastCommentTime, VVSocialResponseCompletion completion) override {
    requestSocialEntityKey();
    doActionWithType(kActionCommentList, {{"lastCommentTime", ns::Value(std::to_string(lastCommentTime))}},
                     std::move(completion));
  }
  void requestAddComment(VVSocialResponseCompletion completion) {
    requestSocialEntityKey();
    // No parameters go along, so the comment must already be the manager's current comment, as
    // postComment arranges.
    doActionWithType(kActionComment, {}, std::move(completion));
  }
  void requestShareToMultiSNS(const std::vector<std::string>& names, VVSocialResponseCompletion completion) {
    requestSocialEntityKey();
    // Only the platform names are passed; text, image and location must be in the share entity by
    // now, which postSNSWithTypes fills through setSnsEntity.
    doActionWithType(kActionShare, {{"snsNames", ns::Value::arrayOf(names)}}, std::move(completion));
  }

  static void postComment(const std::optional<std::string>& content, std::optional<VVSocialLocation> location,
                          VVSocialResponseCompletion completion) {
    auto comment = std::make_shared<VODCommentEntity>();
    comment->setContent(content);
    comment->setLocation(location);
    // The comment has to be set on the same manager that then gets the request, hence the one
    // lookup for both steps.
    const auto current = std::static_pointer_cast<DataManager>(VODDataManager::currentDataManager());
    current->setCurrentComment(std::move(comment));
    current->requestAddComment(std::move(completion));
  }

  void postCommentForDeveloperWithContent(const std::optional<std::string>& content,
                                          VVSocialResponseCompletion completion) override {
    // Empties the account choice, so that platforms picked for an earlier postCommentWithContent
    // do not carry over to this comment.
    VODUserManager::shareInstance()->setCommentShareAccountDic({});
    postComment(content, std::nullopt, std::move(completion));
  }

  void postCommentWithContent(const std::optional<std::string>& content, const ns::Value& image,
                              const std::optional<std::string>& templateText, const ns::Value& location,
                              const ns::Dictionary& usids, VVSocialResponseCompletion completion) override {
    // The whole dictionary is checked before anything is stored, so a refused call leaves the bar
    // entity and the account choice as they were. The first bad entry ends it: with {"sina": "1",
    // "foo": "2"} the completion goes to reportNotSent with "unknown platform foo" and no comment
    // is posted.
    for (const auto& [key, value] : usids) {
      if (!isCommentShareKey(key)) {
        VVSocialUtils::outLog("error key is %@", key);
        VVSocialUtils::outLog(
            "you should pass a sns type that one of VVShareToTypeSina, "
            "VVShareToTypeOrbi,VVShareToTypeRenren,VVShareToTypeDouban,VVShareToTypePalSpace");
        VVSocialJob::reportNotSent(kActionComment, std::move(completion), "unknown platform " + key);
        return;
      }
      if (!value.isString()) {
        VVSocialUtils::outLog("you should pass a sns uid string");
        VVSocialJob::reportNotSent(kActionComment, std::move(completion), "the user id of " + key + " is not a text");
        return;
      }
    }
    // Changes the current manager's bar entity in place, without writing it to the cache. Both
    // values outlive the next counters reply, because VODEntityFactory copies them into the entity
    // it builds.
    const auto bar = VODDataManager::currentDataManager()->barEntity();
    bar->setCommentText(templateText);
    bar->setCommentImage(image);
    VODUserManager::shareInstance()->setCommentShareAccountDic(usids);
    postComment(content, locationFrom(location), std::move(completion));
  }

  void postSNSWithTypes(const std::vector<std::string>& names, const std::optional<std::string>& content,
                        const ns::Value& image, const ns::Value& location, const VVSocialUrlResourcePtr& resource,
                        VVSocialResponseCompletion completion, const std::optional<std::string>& from) override {
    VVSocialUtils::outLog("platformTypes is %@", ns::Value::arrayOf(names));
    // This check must stay ahead of names.front(), which is undefined on an empty vector.
    if (names.empty()) {
      VVSocialUtils::outLog("you have not set sns types");
      VVSocialJob::reportNotSent(kActionShare, std::move(completion), "no platform");
      return;
    }
    // The first name alone decides the type of the share entity, while the request still carries
    // all names.
    std::int32_t type = VVSocialSnsPlatformManagerInternal::getSnsPlatformType(names.front());
    if (type == 0) type = kShareToTypeDefault;
    setSnsEntity(type, content, image, location, resource);
    const auto current = std::static_pointer_cast<DataManager>(VODDataManager::currentDataManager());
    // Has to follow setSnsEntity, which installs a new entity with the previous shake flag. Here
    // the flag gets its value for this share: true for "46", false for another origin or none.
    if (const auto& share = current->snsEntity()) share->setIsShake(from && *from == "46");
    current->requestShareToMultiSNS(names, std::move(completion));
  }

  static void setSnsEntity(std::int32_t type, const std::optional<std::string>& content, const ns::Value& image,
                           const ns::Value& location, const VVSocialUrlResourcePtr& resource) {
    auto share = VVSSNSEntity::initWithSNSType(type);
    const auto current = VODDataManager::currentDataManager();
    // The new entity replaces the old one completely, so the shake flag is carried over by hand.
    if (const auto& previous = current->snsEntity()) share->setIsShake(previous->isShake());
    share->setLocation(locationFrom(location));
    // A resource wins over an image: given both, only the resource flag is true, though both
    // values are stored below. Given neither, the flags stay as initWithSNSType left them.
    if (resource) {
      share->setIsSendUrlResource(true);
      share->setIsSendImage(false);
    } else if (!image.isNull()) {
      share->setIsSendImage(true);
      share->setIsSendUrlResource(false);
    }
    share->setShareText(content);
    share->setShareImage(image);
    share->setUrlResource(resource);
    current->setSnsEntity(std::move(share));
  }

  void getInverseFlowsWithPlatForm(const std::optional<std::string>& platformName,
                                   const std::optional<std::string>& webUrl,
                                   VVSocialResponseCompletion completion) override {
    // Only the values given are entered, so "opDic" may be an empty dictionary. Unlike the like,
    // comment and share requests, this one does not ask for the entity key first.
    ns::Dictionary link;
    if (platformName) link.set("to", *platformName);
    if (webUrl) link.set("url", *webUrl);
    doActionWithType(kActionInverseFlow, {{"opDic", ns::Value(std::move(link))}}, std::move(completion));
  }

  void cancelAllJobs() override {
    // The first job is in flight: it stays first, so that what is queued after the cancel
    // still waits for its reply.
    auto& queue = actionArray();
    // With fewer than two jobs nothing is waiting, and begin() + 1 below would be invalid for an
    // empty queue.
    if (queue.size() < 2) return;
    // With A, B and C queued, A stays while B and C are cancelled. They leave the queue before
    // cancel() runs, so whatever a cancelled job does to the queue cannot disturb this loop, and
    // the copied pointers keep the jobs alive meanwhile.
    const std::vector<std::shared_ptr<VVSocialJob>> waiting(queue.begin() + 1, queue.end());
    queue.erase(queue.begin() + 1, queue.end());
    for (const auto& job : waiting) job->cancel();
  }

private:
  std::string cacheKey() const { return VODCacheManager::barEntityKey(identifier_); }

  std::string identifier_;
  std::optional<std::string> title_;
  // Null until first read or set; read it through barEntity().
  VODBarEntityPtr barEntity_;
  VVSocialResponseCompletion completion_;
  std::weak_ptr<VVSocialDataDelegate> socialDelegate_;
};

// Owns the managers and remembers which identifier is current. setDataManagerWithHash selects and
// creates, getDataManager selects without creating, and dataManager() returns the selected one.
class DataManagerSet : public VODDataManagerSet {
public:
  // The kept key; the stored one only after the application set none.
  std::string appkey() const override {
    if (appkey_) return *appkey_;
    return VODCacheManager::shareInstance()->getValueFromDocument("appkey").value_or("");
  }
  void setAppkey(const std::string& appkey) override {
    VODCacheManager::shareInstance()->setValueInDocument(appkey, "appkey");
    appkey_ = appkey;
  }
  const std::optional<std::string>& cocos2dxVersion() const override { return cocos2dxVersion_; }
  void setCocos2dxVersion(std::optional<std::string> version) override { cocos2dxVersion_ = std::move(version); }
  const std::optional<std::string>& sdkType() const override { return sdkType_; }
  void setSdkType(std::optional<std::string> type) override { sdkType_ = std::move(type); }
  const std::string& currentDataHash() const override { return current_; }
  void setDataManagerWithHash(const std::string& identifier) override {
    current_ = identifier;
    // The lookup adds an empty slot for a new identifier, and the next line fills it, so the map
    // keeps no null manager. A known identifier gets its existing manager back, state included.
    auto& manager = managers_[identifier];
    if (!manager) manager = std::make_shared<DataManager>(identifier);
  }
  VODDataManagerPtr dataManager() override {
    // Null when the current identifier has no manager, as before the first selection.
    const auto it = managers_.find(current_);
    return it == managers_.end() ? nullptr : it->second;
  }
  VODDataManagerPtr getDataManager(const std::string& identifier) override {
    // The lookup also switches the current identifier, even to one without a manager;
    // dataManager() then gives null until a known identifier is selected or this one is created.
    current_ = identifier;
    return dataManager();
  }

private:
  std::optional<std::string> appkey_ = std::string();
  std::optional<std::string> cocos2dxVersion_;
  std::optional<std::string> sdkType_;
  std::string current_;
  // Entries are added but not erased, so a manager lives as long as the set.
  std::map<std::string, VODDataManagerPtr> managers_;
};

}  // namespace

// The only way to the classes above from other sources. Each call makes a separate, empty set.
std::shared_ptr<VODDataManagerSet> makeDataManagerSet() { return std::make_shared<DataManagerSet>(); }
