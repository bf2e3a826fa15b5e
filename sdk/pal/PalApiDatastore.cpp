/*
 * Keeps two kinds of share state: the application's own strings in memory, guarded by a mutex, and
 * records on named pasteboards obtained from PalPasteboardMgr. The pasteboard methods do not take
 * that mutex. Their writers return 0 or -1, and their readers return an empty value when the board
 * cannot be had. A message and its large data sit on separate boards, so each has to be cleared by
 * its own call.
 */
#include "pal/PalApiDatastore.h"

#include "ns/ConsoleLog.h"
#include "pal/PalOpenApiUtility.h"
#include "pal/PalPasteboardMgr.h"

namespace {

std::shared_ptr<PalObjectPasteboard> objectPasteboard(const char* name) {
  return PalPasteboardMgr::instance().getObjectPasteboardByName(name);
}

std::shared_ptr<PalArrayPasteboard> arrayPasteboard(const char* name) {
  return PalPasteboardMgr::instance().getArrayPasteboardByName(name);
}

// Adds one element per entry and drops none, so an index in the result is also the index on the
// board. registerWithMetadata depends on this when it replaces a record.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> typedList(const std::optional<ns::Array>& objects) {
  if (!objects) return std::nullopt;
  std::vector<std::shared_ptr<T>> list;
  list.reserve(objects->size());
  for (const auto& object : *objects) list.push_back(object.getObject<T>());
  return list;
}

}  // namespace

PalApiDatastore& PalApiDatastore::instance() {
  // Never deleted, so the store stays usable while static objects are being destroyed at exit.
  static auto* store = new PalApiDatastore;
  return *store;
}

// Getters return a copy made under the lock, so no reference to a guarded string escapes. Each
// call locks on its own; two fields read one after the other may come from different moments.
#define PAL_DATASTORE_FIELD(getter, setter, field)                 \
  std::optional<std::string> PalApiDatastore::getter() const {     \
    dispatch::MutexLock lock(mutex_);                              \
    return field;                                                  \
  }                                                                \
  void PalApiDatastore::setter(std::optional<std::string> value) { \
    dispatch::MutexLock lock(mutex_);                              \
    field = std::move(value);                                      \
  }

PAL_DATASTORE_FIELD(scheme, setScheme, scheme_)
PAL_DATASTORE_FIELD(appId, setAppId, appId_)
PAL_DATASTORE_FIELD(openId, setOpenId, openId_)
PAL_DATASTORE_FIELD(appName, setAppName, appName_)
PAL_DATASTORE_FIELD(uin, setUin, uin_)
PAL_DATASTORE_FIELD(webviewToken, setWebviewToken, webviewToken_)

#undef PAL_DATASTORE_FIELD

int PalApiDatastore::registerWithMetadata(const std::shared_ptr<PalPluginMetadata>& metadata) {
  if (!metadata) return -1;
  auto board = arrayPasteboard(PalApiRegisterAppPluginPasteboard);
  if (!board) return -1;
  const auto& bundle = metadata->bundleIdentifier();
  // Keeps one record per application by replacing the one with the same bundle identifier. With
  // records A, B, C and new metadata for B, index 1 is overwritten and the count stays 3. Metadata
  // without an identifier cannot be matched and is appended.
  if (auto records = registeredMetadata(); records && bundle) {
    for (std::size_t i = 0; i < records->size(); ++i) {
      const auto& record = (*records)[i];
      if (record && record->bundleIdentifier() == bundle) {
        return board->replaceObjectAtIndex(static_cast<int>(i), ns::Value(metadata)) ? 0 : -1;
      }
    }
  }
  return board->addObject(ns::Value(metadata)) ? 0 : -1;
}

std::optional<std::vector<std::shared_ptr<PalPluginMetadata>>> PalApiDatastore::registeredMetadata() {
  auto board = arrayPasteboard(PalApiRegisterAppPluginPasteboard);
  if (!board) return std::nullopt;
  return typedList<PalPluginMetadata>(board->objectArray(PalPluginMetadata::archivedClassNames()));
}

int PalApiDatastore::setAdItemArray(const std::vector<std::shared_ptr<PalApiAdItem>>& items) {
  auto board = arrayPasteboard(PalApiAdItemsPasteboard);
  // Cleared first, so the new list replaces the old one instead of extending it. If a later add
  // fails, the items already written stay on the board.
  if (!board || !board->clear()) return -1;
  for (const auto& item : items) {
    // Null items are skipped and do not count as a failure.
    if (item && !board->addObject(ns::Value(item))) return -1;
  }
  return 0;
}

std::optional<std::vector<std::shared_ptr<PalApiAdItem>>> PalApiDatastore::getAdItemArray() {
  auto board = arrayPasteboard(PalApiAdItemsPasteboard);
  if (!board) return std::nullopt;
  return typedList<PalApiAdItem>(board->objectArray(PalApiAdItem::archivedClassNames()));
}

int PalApiDatastore::setApiMessage(const std::shared_ptr<PalApiMessage>& message) {
  auto board = objectPasteboard(PalApiMessagePasteboard);
  // A null message is stored as a null value; clearApiMessage is the call that empties the board.
  return board && board->setObject(message ? ns::Value(message) : ns::Value()) ? 0 : -1;
}

std::shared_ptr<PalApiMessage> PalApiDatastore::getApiMessage() {
  auto board = objectPasteboard(PalApiMessagePasteboard);
  return board ? board->object(PalApiMessage::archivedClassNames()).getObject<PalApiMessage>() : nullptr;
}

void PalApiDatastore::clearApiMessage() {
  // Left there, the message would be read again as a new one.
  if (auto board = objectPasteboard(PalApiMessagePasteboard); board && !board->clear()) {
    ns::log("PalApiDatastore: could not clear the message pasteboard");
  }
}

int PalApiDatastore::setApiLargeData(const ns::Value& largeData) {
  auto board = objectPasteboard(PalApiLargeDataPasteboard);
  if (!board) return -1;
  // Null clears the board. Otherwise the installed Pal decides which of two ways the data is
  // written, and the result does not tell which was used. Each way has its own reader below.
  bool stored = largeData.isNull()                  ? board->clear()
                : isPalSupportApiGeneralPastboard() ? board->setObjectByGeneralPastboard(largeData)
                                                    : board->setObject(largeData);
  return stored ? 0 : -1;
}

ns::Value PalApiDatastore::getApiLargeData() {
  auto board = objectPasteboard(PalApiLargeDataPasteboard);
  return board ? board->object({}) : ns::Value();
}

ns::Value PalApiDatastore::getApiLargeDataByGeneralPastboard() {
  auto board = objectPasteboard(PalApiLargeDataPasteboard);
  return board ? board->objectFromGeneralPastboard({}) : ns::Value();
}

void PalApiDatastore::clearApiLargeData() {
  if (auto board = objectPasteboard(PalApiLargeDataPasteboard); board && !board->clear()) {
    ns::log("PalApiDatastore: could not clear the large-data pasteboard");
  }
}

bool PalApiDatastore::isPalSupportApiGeneralPastboard() {
  // Asks for the same scheme as PalApi::isPalSupportPalSpaceShare. Nothing is cached here, so each
  // large-data write follows the Pal installed at that moment.
  return PalOpenApiUtility::canOpenURL(ns::URL::URLWithString("mpalopensdkapiV2://"));
}
