/*
 * Tallies analytics events by name and posts the tallies after every sixth event. The static
 * functions build the event key and pass it to count on the shared instance, which updates the
 * dictionary, reports when due, and saves both dictionary and total to the user defaults. The
 * constructor reads them back, so a partly filled batch survives a restart.
 */
#include "share/core/VVSocialOpAnalytics.h"

#include <charconv>
#include <exception>

#include "common/VVSocialUtils.h"
#include "ns/Format.h"
#include "ns/UserDefaults.h"
#include "share/core/VODDataManager.h"
#include "share/core/VVSocialPartSlot.h"
#include "share/core/VVSocialSnsPlatformManager.h"

namespace {

// This spelling is the key of data already stored; changing it would lose the saved tallies.
constexpr const char* kDictionaryDefault = "VVSocialOpDictioanry";
constexpr const char* kCountDefault = "VVSocialOpCount";
constexpr std::int32_t kEventsPerReport = 6;

// The leading whole number of a stored count, as the platform's intValue reads it.
std::int32_t intValue(const ns::Value& value) {
  // Text after the digits is ignored: "12abc" gives 12. No digits, or a number too large for 32
  // bits, gives 0.
  if (const std::string* text = value.getString()) {
    std::size_t start = text->find_first_not_of(" \t\n");
    if (start == std::string::npos) return 0;
    // from_chars does not accept a plus sign, so it is skipped here.
    if ((*text)[start] == '+') ++start;
    std::int32_t number = 0;
    const auto result = std::from_chars(text->data() + start, text->data() + text->size(), number);
    return result.ec == std::errc() ? number : 0;
  }
  if (value.isNumber()) return static_cast<std::int32_t>(value.intValue());
  return 0;
}

}  // namespace

VVSocialOpAnalytics::VVSocialOpAnalytics() {
  const auto defaults = ns::UserDefaults::standardUserDefaults();
  const auto stored = defaults->dictionaryForKey(kDictionaryDefault);
  if (!stored) return;
  opDictionary_ = *stored;
  // Keeps a stored "count" entry from being reported as an event.
  opDictionary_.remove("count");
  count_ = static_cast<std::int32_t>(defaults->integerForKey(kCountDefault));
}

VVSocialOpAnalytics::~VVSocialOpAnalytics() = default;

std::shared_ptr<VVSocialOpAnalytics> VVSocialOpAnalytics::shareInstance() {
  return VVSocialInstalledPart<VVSocialOpAnalytics>([] { return std::make_shared<VVSocialOpAnalytics>(); });
}

void VVSocialOpAnalytics::setShareInstance(std::shared_ptr<VVSocialOpAnalytics> counters) {
  VVSocialPartSlot<VVSocialOpAnalytics>() = std::move(counters);
}

void VVSocialOpAnalytics::postSocialAnalytics(const std::string& key, const Text& snsName) {
  shareInstance()->count(key, snsName);
}

void VVSocialOpAnalytics::postSocialAnalyticsFromSourceOpType(const std::string& opId, const Text& source,
                                                              const Text& snsName) {
  // Source "a" with operation "b" is counted as "a+b"; without a source the key is "b".
  postSocialAnalytics(source ? ns::format("%@+%@", *source, opId) : opId, snsName);
}

void VVSocialOpAnalytics::count(const std::string& key, const Text& snsName) {
  try {
    ++count_;
    std::string entry = key;
    if (snsName) entry += "-" + std::to_string(VVSocialSnsPlatformManagerInternal::getSnsPlatformType(*snsName));
    const ns::Value* existing = opDictionary_.find(entry);
    // Tallies are kept as strings, so the old one is parsed and the sum formatted again: "2"
    // becomes "3".
    opDictionary_.set(entry, existing ? ns::format("%d", intValue(*existing) + 1) : std::string("1"));
    // The total counts events, not distinct keys: three of "a" and three of "b" make one report
    // holding "3" for each.
    if (count_ >= kEventsPerReport) {
      // The batch is copied and cleared before posting, so events counted from then on belong to
      // the next report.
      const ns::Dictionary report = opDictionary_;
      opDictionary_ = ns::Dictionary();
      count_ = 0;
      VODDataManager::currentDataManager()->postOpAnalyticsWithDictionary(report, nullptr);
    }
    const auto defaults = ns::UserDefaults::standardUserDefaults();
    defaults->setObject(ns::Value(opDictionary_), kDictionaryDefault);
    defaults->setInteger(count_, kCountDefault);
    // A failed write keeps the value for the application's next save, which reports it.
    (void)defaults->synchronize();
  } catch (const std::exception&) {
    // The exception stops here, so a failure in analytics does not reach the code that posted the
    // event.
    VVSocialUtils::outLog("postSocialAnalytics exception");
  }
}
