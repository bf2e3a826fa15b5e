// A share service reply as a job receives it: Base64, the cipher, JSON and the result
// record. The first byte picks the action and whether the rest arrives enciphered under
// the application's key (so the fuzzer reaches the JSON reader) or as it is. Any reply
// gives one result with the job's action; a like (action 1) may only move the count by one.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "share/core/VODDataManager.h"
#include "share/core/VODDataManagerSet.h"
#include "share/core/VVSocialCryptor.h"
#include "share/core/VVSocialJob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    VODDataManagerSet::shareInstance()->setAppkey("6e1d93a0c47b25f8d0a36b91");
    VVSocialCryptor::updateAESKey("6e1d93a0c47b25f8d0a36b91");
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (selector & 0x80) body = VVSocialCryptor::AES128Encrypt(body).value_or("");

  auto job = std::make_shared<VVSocialJob>();
  job->setActionType(selector & 0x1F);
  VVSocialResponseEntityPtr result;
  int calls = 0;
  job->setCompletion([&](const VVSocialResponseEntityPtr& response) {
    result = response;
    ++calls;
  });
  const auto bar = VODDataManager::currentDataManager()->barEntity();
  const auto likes = bar->likeCount();
  job->handleSuccessJson(ns::Data(body.data(), body.size()));
  if (calls != 1 || !result || result->responseType() != (selector & 0x1F)) std::abort();
  const auto change = bar->likeCount() - likes;
  if (change < -1 || change > 1) std::abort();
  return 0;
}
