#include "kite/AppCommunicate.h"

#include <cstdint>
#include <string>

#include "dispatch/Mutex.h"
#include "kite/KiteApiUtil.h"
#include "ns/ConsoleLog.h"
#include "ui/Pasteboard.h"

namespace {

constexpr const char* kType = "content";
constexpr const char* kOldText = "old_text";

// What each pasteboard can hold; a larger item is refused unread. A message without its file
// data is some ten kilobytes of texts and a thumbnail of at most 32 KiB; "kite_data" keeps
// one for each application that has not read its own yet.
constexpr std::uint64_t kDataMaxLength = std::uint64_t{4} << 20;
// The file data of one message: at most 10 MiB, as the sender checks.
constexpr std::uint64_t kFileMaxLength = std::uint64_t{10} << 20;
// The general pasteboard's message carries its file data and the text the user had copied,
// which has no bound but the pasteboard's own: the platform's cap.
constexpr std::uint64_t kGeneralMaxLength = UINT64_MAX;

// The general pasteboard's message that did not parse: its pasteboard and change count.
dispatch::Mutex unreadableMutex;
std::string unreadableIn GUARDED_BY(unreadableMutex);
std::int64_t unreadableAt GUARDED_BY(unreadableMutex) = -1;

std::shared_ptr<ui::Pasteboard> persistentPasteboard(const std::string& name) {
  auto pasteboard = ui::Pasteboard::pasteboardWithName(name, true);
  if (pasteboard) pasteboard->setPersistent(true);
  return pasteboard;
}

bool empty(ui::Pasteboard& pasteboard) { return pasteboard.setData(ns::Data(), kType); }

// The user's copied text: the pasteboard's own, or the one an earlier message that nobody
// read keeps (otherwise a second send would lose it for good).
std::optional<std::string> userText(const ui::Pasteboard& general) {
  if (auto text = general.string(); text && !text->empty()) return text;
  auto earlier = KiteApiUtil::propertyListFromData(general.dataForPasteboardType(kType, kGeneralMaxLength));
  const std::string* kept = earlier ? (*earlier)[kOldText].getString() : nullptr;
  if (kept && !kept->empty()) return *kept;
  return std::nullopt;
}

bool write(ui::Pasteboard* pasteboard, const ns::Dictionary& dictionary) {
  if (!pasteboard) return false;
  auto bytes = KiteApiUtil::dataFromPropertyList(ns::Value(dictionary));
  return bytes && pasteboard->setData(*bytes, kType);
}

std::shared_ptr<AppCommunicateData> messageFrom(const ns::Value& entry) {
  const ns::Dictionary* dictionary = entry.getDictionary();
  if (!dictionary) return nullptr;
  return std::make_shared<AppCommunicateData>(*dictionary);
}

}  // namespace

std::string AppCommunicate::getDataPasteboardName() { return "kite_data"; }

std::string AppCommunicate::getFilePasteboardName() { return "kite_file"; }

std::shared_ptr<ui::Pasteboard> AppCommunicate::getDataPasteboard() {
  return persistentPasteboard(getDataPasteboardName());
}

std::shared_ptr<ui::Pasteboard> AppCommunicate::getFilePasteboard() {
  return persistentPasteboard(getFilePasteboardName());
}

std::shared_ptr<ui::Pasteboard> AppCommunicate::getDataPasteboardForiOS7Plus() {
  return ui::Pasteboard::generalPasteboard();
}

std::optional<ns::Dictionary> AppCommunicate::propertyListForAllApp() {
  auto pasteboard = getDataPasteboard();
  if (!pasteboard) return std::nullopt;
  auto list = KiteApiUtil::propertyListFromData(pasteboard->dataForPasteboardType(kType, kDataMaxLength));
  if (!list) return std::nullopt;
  if (const ns::Dictionary* all = list->getDictionary()) return *all;
  empty(*pasteboard);
  return std::nullopt;
}

std::optional<ns::Dictionary> AppCommunicate::propertyListForAllAppForiOS7Plus() {
  auto general = getDataPasteboardForiOS7Plus();
  // A message that does not parse stays where it is (it may be another reader's), but is read
  // again only once the pasteboard has changed: otherwise every reply URL would read what may
  // be tens of megabytes on the main thread to the same end.
  const std::string where = general->storagePath();
  const std::int64_t count = general->changeCount();
  {
    dispatch::MutexLock lock(unreadableMutex);
    if (count == unreadableAt && where == unreadableIn) return std::nullopt;
  }
  const std::optional<ns::Data> bytes = general->dataForPasteboardType(kType, kGeneralMaxLength);
  auto list = KiteApiUtil::propertyListFromData(bytes);
  if (!list) {
    if (bytes && bytes->length() > 0) {
      {
        dispatch::MutexLock lock(unreadableMutex);
        unreadableIn = where;
        unreadableAt = count;
      }
      ns::log("AppCommunicate: the general pasteboard's message does not parse; left until the pasteboard changes");
    }
    return std::nullopt;
  }
  empty(*general);
  const ns::Dictionary* all = list->getDictionary();
  if (!all) return std::nullopt;
  if (const std::string* text = (*all)[kOldText].getString(); text && !text->empty() && !general->setString(*text)) {
    ns::log("AppCommunicate: the user's text could not be put back on the pasteboard");
  }
  return *all;
}

ns::Value AppCommunicate::propertyListForAppID(const std::string& appID) {
  auto all = propertyListForAllApp();
  if (!all) return {};
  ns::Value* entry = all->find(appID);
  if (!entry) return {};
  ns::Value taken = std::move(*entry);
  all->remove(appID);
  // The other applications' messages stay until their own reader takes them.
  if (auto pasteboard = getDataPasteboard()) {
    if (all->empty() || !write(pasteboard.get(), *all)) empty(*pasteboard);
  }
  return taken;
}

ns::Value AppCommunicate::propertyListForAppIDForiOS7Plus(const std::string& appID) {
  auto all = propertyListForAllAppForiOS7Plus();
  if (!all) return {};
  return (*all)[appID];
}

bool AppCommunicate::setPropertyList(const ns::Dictionary& message, const std::string& appID) {
  ns::Dictionary all = propertyListForAllApp().value_or(ns::Dictionary());
  all.set(appID, message);
  return write(getDataPasteboard().get(), all);
}

bool AppCommunicate::setPropertyListForiOS7Plus(const ns::Dictionary& message, const std::string& appID) {
  auto general = getDataPasteboardForiOS7Plus();
  ns::Dictionary all;
  all.set(appID, message);
  if (auto text = userText(*general)) all.set(kOldText, *text);
  return write(general.get(), all);
}

bool AppCommunicate::setFileData(const std::optional<ns::Data>& data, const std::string& appID) {
  auto pasteboard = getFilePasteboard();
  return pasteboard && pasteboard->setData(data.value_or(ns::Data()), kType);
}

ns::Data AppCommunicate::fileDataForAppID(const std::string&) {
  auto pasteboard = getFilePasteboard();
  if (!pasteboard) return {};
  auto data = pasteboard->dataForPasteboardType(kType, kFileMaxLength);
  empty(*pasteboard);
  return data.value_or(ns::Data());
}

bool AppCommunicate::setAppCommunicateData(const AppCommunicateData& message, const std::string& appID) {
  if (KiteApiUtil::isiOS7plus()) return setAppCommunicateDataForiOS7Plus(message, appID);
  if (!message.propertList()) return false;
  return setPropertyList(*message.propertList(), appID) && setFileData(message.fileData(), appID);
}

bool AppCommunicate::setAppCommunicateDataForiOS7Plus(const AppCommunicateData& message, const std::string& appID) {
  return message.propertList() && setPropertyListForiOS7Plus(*message.propertList(), appID);
}

std::shared_ptr<AppCommunicateData> AppCommunicate::appCommunicateDataForAppID(const std::string& appID) {
  if (KiteApiUtil::isiOS7plus()) return appCommunicateDataForAppIDForiOS7Plus(appID);
  auto message = messageFrom(propertyListForAppID(appID));
  if (message) message->setFileData(fileDataForAppID(appID));
  return message;
}

std::shared_ptr<AppCommunicateData> AppCommunicate::appCommunicateDataForAppIDForiOS7Plus(const std::string& appID) {
  ns::Value entry = propertyListForAppIDForiOS7Plus(appID);
  auto message = messageFrom(entry);
  if (!message) return nullptr;
  if (const ns::Data* file = entry["fileData"].getData()) message->setFileData(*file);
  return message;
}
