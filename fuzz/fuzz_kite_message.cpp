// A pasteboard item as another application may leave it for the Kite SDK: any bytes parse
// or not, and every message they hold is read into each request, response and record the
// SDK can make of it without a crash; a rebuilt request carries the message's own values.
#include <cstdlib>

#include "kite/AppCommunicateData.h"
#include "kite/KiteApiUtil.h"

namespace {

void read(const ns::Value& entry) {
  const ns::Dictionary* dictionary = entry.getDictionary();
  if (!dictionary) return;
  AppCommunicateData message(*dictionary);
  if (const ns::Data* file = entry["fileData"].getData()) message.setFileData(*file);
  if (!message.propertList() && message.command() != 0) std::abort();
  auto request = message.DataToReq();
  auto response = message.DataToResp();
  if (request && response) std::abort();  // a command is one or the other
  if (response && response->errCode() != message.result()) std::abort();
  if (request && request->openID() != message.openID()) std::abort();
  message.mediaMessage();
  message.authRequest();
  message.authResp();
  message.textMessage();
  message.mediaInternalMessage();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = KiteApiUtil::propertyListFromData(ns::Data(data, size));
  if (!list) return 0;
  read(*list);
  if (const ns::Dictionary* all = list->getDictionary()) {
    for (const auto& [appID, entry] : *all) read(entry);
  }
  return 0;
}
