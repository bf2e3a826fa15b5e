/*
 * Turns a log entry into a serialized, checksummed envelope and stores it as a file.
 * makeEnvelopeData() takes the entity from the VVStatThrift builder, and toDataWithEntity()
 * settles the serial number and device signature, enciphers if asked, then derives the guid and
 * checksum. Once the file is written or given up, the stored serial advances and
 * checkExchangeData() refreshes the exchange identity. The signature lives both in VVStatConfig
 * and in signature_ under mutex_.
 */
#include "analytics/VVStatEnvelope.h"

#include <cstring>

#include "analytics/VVANUtil.h"
#include "analytics/VVStatApp.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatInternal.h"
#include "analytics/VVStatLog.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "dispatch/MainThreadChecker.h"
#include "dispatch/Queue.h"
#include "ns/ConsoleLog.h"
#include "ns/Date.h"
#include "ns/FileManager.h"
#include "ns/Format.h"
#include "sec/Digest.h"

namespace {

// The slot is allocated once and never freed, so no destructor runs for it at process exit.
std::unique_ptr<VVStatEnvelope>& sharedSlot() {
  static auto* slot = new std::unique_ptr<VVStatEnvelope>;
  return *slot;
}

template <std::size_t N>
std::string hexText(const std::array<std::uint8_t, N>& bytes) {
  return VVANUtil::bytesToHexString(bytes.data(), N);
}

// Only a data value of exactly 32 bytes counts; anything else reads as no signature, and the next
// envelope then makes a new one.
std::optional<VVStatEnvelope::Bytes32> storedSignature() {
  const ns::Value stored = VVStatConfig::configureWithKey("vvSignature");
  const ns::Data* bytes = stored.getData();
  if (!bytes || bytes->length() != 32) return std::nullopt;
  VVStatEnvelope::Bytes32 signature;
  std::memcpy(signature.data(), bytes->bytes(), 32);
  return signature;
}

// The imprint outranks the application: any "codex" present other than "1" turns encryption off
// even if the application enabled it.
bool encipher() {
  const ns::Value codex = VVStatInternal::imprintValueWithKey("codex");
  if (!codex.isNull()) return codex.stringValue() == "1";
  return VVStatApp::sharedInstance().encryptEnabled();
}

}  // namespace

VVStatEnvelope& VVStatEnvelope::sharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_unique<VVStatEnvelope>(VVStatThrift::sharedInstance());
  return *slot;
}

// References taken from sharedInstance() dangle after this call.
void VVStatEnvelope::resetSharedInstance() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  sharedSlot().reset();
}

// The identity digest and the address are computed once, so a later change of the appid does not
// reach this instance.
VVStatEnvelope::VVStatEnvelope(VVStatThrift& builder)
    : builder_(builder),
      identityMD5_(sec::md5(VVANUtil::idfv() + VVANUtil::sharedUDIDString())),
      address_(VVStatApp::sharedInstance().appid().value_or("")) {
  dispatch::MutexLock lock(mutex_);
  signature_ = storedSignature();
}

std::optional<VVStatEnvelope::Bytes32> VVStatEnvelope::signature() const {
  dispatch::MutexLock lock(mutex_);
  return signature_;
}

// With timestamp 0x01020304 the mask bytes are 04 03 02 01, repeated every four positions. Without
// a signature, bytes 0, 1, 30 and 31 are therefore 04, 03, 02 and 01.
VVStatEnvelope::Bytes32 VVStatEnvelope::buildGUID(const Bytes16& entityMD5, const Bytes16& identityMD5,
                                                  const Bytes32* signature, std::int32_t timestamp) {
  Bytes32 guid;
  for (std::size_t i = 0; i < 16; ++i) {
    guid[2 * i] = entityMD5[i];
    guid[2 * i + 1] = identityMD5[i];
  }
  for (std::size_t i : {0, 1, 30, 31}) guid[i] = signature ? (*signature)[i] : 0;
  const auto t = static_cast<std::uint32_t>(timestamp);
  for (std::size_t i = 0; i < 32; ++i) guid[i] ^= static_cast<std::uint8_t>(t >> (8 * (i % 4)));
  return guid;
}

// The numbers are joined without separators: serial 1, timestamp 1000 and length 50 give "1100050"
// between the two texts.
std::string VVStatEnvelope::generateChecksum(const std::string& signature, std::int32_t serial, std::int32_t timestamp,
                                             std::int32_t length, const std::string& guid) {
  const std::string text = ns::format("%@%d%d%d%@", signature, serial, timestamp, length, guid);
  const auto digest = sec::md5(text);
  return hexText(digest);
}

std::optional<ns::Data> VVStatEnvelope::toDataWithEntity(const std::optional<ns::Data>& entityIn,
                                                         std::int32_t timestamp, std::int32_t length) {
  if (!entityIn) return std::nullopt;
  ns::Data entity = *entityIn;
  std::int32_t serial = 1;
  Bytes32 signature;
  {
    dispatch::MutexLock lock(mutex_);
    // Null on the first envelope, which carries serial 1; makeEnvelopeData() then stores 2 for the
    // next.
    const ns::Value stored = VVStatConfig::configureWithKey("vvSerialNum");
    if (stored.isNull())
      VVStatConfig::setConfigure(ns::Value(1), "vvSerialNum");
    else
      serial = stored.intValue();
    if (!signature_) {
      // The first envelope on the device: its unsigned guid becomes the signature.
      const Bytes32 first = buildGUID(sec::md5(entity.bytes(), entity.length()), identityMD5_, nullptr, timestamp);
      if (!storedSignature())
        VVStatConfig::setConfigure(ns::Value(ns::Data(first.data(), first.size())), "vvSignature");
      // Reading back prefers what the configuration holds; if nothing can be read, this process
      // still keeps the one it just built.
      signature_ = storedSignature().value_or(first);
    }
    signature = *signature_;
  }
  std::int32_t codex = 0;
  if (encipher()) {
    // A failed cipher gives no envelope rather than one with a plain entity.
    auto enciphered = VVStatUtility::AES128EncryptData(entity, signature.data() + 1);
    if (!enciphered) return std::nullopt;
    entity = std::move(*enciphered);
    codex = 1;
  }
  // The digest covers the entity as it is sent, so it must be taken after enciphering, while
  // length still describes the raw entry.
  const Bytes32 guid = buildGUID(sec::md5(entity.bytes(), entity.length()), identityMD5_, &signature, timestamp);
  signatureText_ = hexText(signature);
  const std::string guidText = hexText(guid);
  VVEnvelope envelope("V1.0", address_, signatureText_, serial, timestamp, length, entity, guidText,
                      generateChecksum(signatureText_, serial, timestamp, length, guidText), codex);
  return VVStatThrift::serialize(envelope);
}

std::optional<ns::Data> VVStatEnvelope::makeEnvelopeData() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  const auto entity = builder_.entityData();
  const double now = ns::Date::now().timeIntervalSince1970();
  auto envelope = toDataWithEntity(entity, static_cast<std::int32_t>(now), builder_.length());
  bool written = false;
  if (envelope) {
    // A unique name: a file of the same millisecond moves the name on, never overwritten.
    auto ms = static_cast<std::int64_t>(now * 1000);
    for (int attempt = 0; attempt < 16 && !written; ++attempt, ++ms) {
      const std::string path = VVStatUtility::generateEnvelopeFileNameWithTS(std::to_string(ms));
      if (VVStatUtility::isExistAtPath(path)) continue;
      written = VVStatUtility::saveData(*envelope, path);
      // If the file is still absent, the name was not the problem and another name would not help.
      // If it now exists, it appeared after the check above, and the next millisecond is tried.
      if (!written && !VVStatUtility::isExistAtPath(path)) break;
    }
    if (written)
      builder_.setActivateMsgFlag();
    else
      ns::log("VVLOG: the envelope file cannot be written; the records stay");
  }
  {
    dispatch::MutexLock lock(mutex_);
    const ns::Value stored = VVStatConfig::configureWithKey("vvSerialNum");
    // This runs whether or not a file was written, so an envelope that was built but not saved
    // uses up its number.
    VVStatConfig::setConfigure(ns::Value(static_cast<std::int64_t>(stored.intValue()) + 1), "vvSerialNum");
  }
  checkExchangeData();
  if (!written) return std::nullopt;
  return envelope;
}

void VVStatEnvelope::checkExchangeData() {
  // signatureText_ is filled by toDataWithEntity(), so nothing is written before this instance has
  // built an envelope, even when a stored signature was loaded.
  const auto signature = this->signature();
  // Without a signature there is nothing to exchange yet.
  if (!signature || signatureText_.empty()) return;
  ns::Dictionary object;
  object.set("appkey", address_);
  const ns::Value vvid = VVStatInternal::imprintValueWithKey("vvid");
  if (!VVANUtil::isEmptyString(vvid)) object.set("vvid", vvid);
  object.set("signature", signatureText_);
  // Bytes 2 to 17 become 32 hex characters, and the checksum is the MD5 of that text, not of the
  // raw bytes.
  const std::string middle = VVANUtil::bytesToHexString(signature->data() + 2, 16);
  object.set("checksum", VVANUtil::md5(middle));
  const auto json = VVANUtil::JSONFragment(ns::Value(std::move(object)));
  if (!json) return;
  const ns::Data bytes = ns::Data::fromString(*json);
  const std::string path = VVStatUtility::exchangeIdentityPath();
  auto existing = ns::readFile(path);
  if (existing && *existing == bytes) return;
  ns::Error error;
  if (!ns::writeFileAtomically(path, bytes, &error))
    ns::log("VVLOG: the exchange identity cannot be written: %@", error.localizedDescription());
}
