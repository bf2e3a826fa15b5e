/*
 * Checks an envelope from the outside in and returns its two records only when every layer agrees.
 * The outer record is parsed first, since its signature, guid and time are needed to test the
 * checksum, the guid and then the entity. Decryption and inflation follow those tests, and the
 * inner entry is parsed last. The first failed step ends the work with a reason.
 */
#include "analytics/VVEnvelopeReader.h"

#include <cstring>

#include "analytics/VVANDeflated.h"
#include "analytics/VVStatEnvelope.h"
#include "analytics/VVStatThrift.h"
#include "analytics/VVStatUtility.h"
#include "analytics/thrift/VVTMemoryBuffer.h"
#include "sec/Digest.h"

namespace {

std::optional<VVEnvelopeContents> fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return std::nullopt;
}

// The length is checked before decoding, so the copy below moves exactly the 32 bytes the array
// holds.
std::optional<VVStatEnvelope::Bytes32> hex32(const std::optional<std::string>& text) {
  if (!text || text->size() != 64) return std::nullopt;
  auto data = ns::Data::fromHex(*text);
  if (!data || data->length() != 32) return std::nullopt;
  VVStatEnvelope::Bytes32 bytes;
  std::memcpy(bytes.data(), data->bytes(), 32);
  return bytes;
}

// Succeeds only if the record uses up the buffer and passes validate(). Exceptions from either
// step become a reason, so open() handles one kind of failure.
template <class Record>
bool readWhole(const ns::Data& bytes, Record& record, std::string& reason) {
  try {
    VVTMemoryBuffer buffer(bytes);
    VVTBinaryProtocol protocol(buffer);
    record.read(protocol);
    if (buffer.available() != 0) {
      reason = "bytes follow the record";
      return false;
    }
    record.validate();
    return true;
  } catch (const std::exception& e) {
    reason = e.what();
    return false;
  }
}

}  // namespace

std::optional<VVEnvelopeContents> VVEnvelopeReader::open(const ns::Data& bytes, std::string* error) {
  auto envelope = std::make_shared<VVEnvelope>();
  std::string reason;
  if (!readWhole(bytes, *envelope, reason)) return fail(error, "not an envelope: " + reason);
  const auto signature = hex32(envelope->signature());
  const auto guid = hex32(envelope->guid());
  if (!signature) return fail(error, "the signature is not 64 hexadecimal digits");
  if (!guid) return fail(error, "the guid is not 64 hexadecimal digits");
  const std::string expected = VVStatEnvelope::generateChecksum(
      *envelope->signature(), envelope->serial_num(), envelope->ts_secs(), envelope->length(), *envelope->guid());
  if (envelope->checksum() != expected) return fail(error, "checksum mismatch");
  const auto t = static_cast<std::uint32_t>(envelope->ts_secs());
  // These four positions modulo 4 are 0, 1, 2 and 3, so together they cover the time, lowest byte
  // first. For t = 0x01020304 the XOR must give 04, 03, 02 and 01.
  for (std::size_t i : {0, 1, 30, 31})
    if (static_cast<std::uint8_t>((*guid)[i] ^ (*signature)[i]) != static_cast<std::uint8_t>(t >> (8 * (i % 4))))
      return fail(error, "the guid does not carry the envelope's time");
  const ns::Data& entity = *envelope->entity();
  const auto digest = sec::md5(entity.bytes(), entity.length());
  // Digest bytes 1 to 14 sit at the even guid positions 2 to 28, each XORed with a time byte. For
  // i = 1, guid[2] ^ (t >> 16) must equal digest[1]. Digest bytes 0 and 15 are not compared.
  for (std::size_t i = 1; i < 15; ++i)
    if (static_cast<std::uint8_t>((*guid)[2 * i] ^ static_cast<std::uint8_t>(t >> (8 * ((2 * i) % 4)))) != digest[i])
      return fail(error, "the guid does not match the entity");
  ns::Data stream = entity;
  if (envelope->codexIsSet() && envelope->codex() == 1) {
    // The key starts at the second byte of the decoded signature.
    auto plain = VVStatUtility::AES128DecryptData(entity, signature->data() + 1);
    if (!plain) return fail(error, "the entity cannot be deciphered");
    stream = std::move(*plain);
  } else if (envelope->codexIsSet() && envelope->codex() != 0) {
    return fail(error, "unknown codex");
  }
  auto raw = VVANDeflated::inflatedData(stream, VVStatThrift::kMaxEntryLength);
  if (!raw) return fail(error, "the entity is not a whole zlib stream");
  // A negative length converts to a huge unsigned number and so cannot match.
  if (raw->length() != static_cast<std::size_t>(envelope->length()))
    return fail(error, "the entity's length differs from the envelope's");
  auto entry = std::make_shared<VVTUALogEntry>();
  if (!readWhole(*raw, *entry, reason)) return fail(error, "not a log entry: " + reason);
  return VVEnvelopeContents{envelope, entry};
}
