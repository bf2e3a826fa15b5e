#pragma once

// The envelope builder: wraps the compressed log entry in a VVEnvelope (version, key,
// device signature, serial number, time, raw length, entity, guid, checksum, codex),
// enciphers the entity with AES-128 when the imprint's "codex" is "1" (or, without one,
// when the application switched encryption on), and writes it to its own envelope file.
//
// The device signature is the guid of the first envelope ever built; it is stored under
// "vvSignature" and from then on keys the cipher (bytes 1 to 16), masks the guid and seeds
// the latency and the experiment draws.
//
// Envelope files are created exclusively and whole (VVStatUtility::saveData); a file that
// cannot be written keeps the records in the store.
//
// Threading: built on the main thread; the serial number step is locked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/thrift/VVTRecords.h"
#include "dispatch/Mutex.h"
#include "ns/Data.h"

class VVStatThrift;

class VVStatEnvelope {
public:
  using Bytes16 = std::array<std::uint8_t, 16>;
  using Bytes32 = std::array<std::uint8_t, 32>;

  // The process's builder around the process's log-entry builder (main thread).
  static VVStatEnvelope& sharedInstance();
  static void resetSharedInstance();

  explicit VVStatEnvelope(VVStatThrift& builder);

  // One envelope from a fresh log entry, written to a new envelope file; its bytes, or
  // nullopt when no file was written (nothing to send, or the write failed).
  std::optional<ns::Data> makeEnvelopeData();
  // The envelope around the entity at the given time (whole seconds); advances nothing.
  std::optional<ns::Data> toDataWithEntity(const std::optional<ns::Data>& entity, std::int32_t timestamp,
                                           std::int32_t length);

  // The guid: the interleaved digests, bytes 0, 1, 30 and 31 from the signature (0 without
  // one), every byte XORed with the timestamp's bytes, least significant first.
  static Bytes32 buildGUID(const Bytes16& entityMD5, const Bytes16& identityMD5, const Bytes32* signature,
                           std::int32_t timestamp);
  // MD5 (lower-case hex) of "%@%d%d%d%@": signature text, serial, time, length, guid text.
  static std::string generateChecksum(const std::string& signature, std::int32_t serial, std::int32_t timestamp,
                                      std::int32_t length, const std::string& guid);
  // Writes exchangeIdentity.json when its content changed.
  void checkExchangeData();

  std::optional<Bytes32> signature() const;
  const Bytes16& identityMD5() const { return identityMD5_; }
  const std::string& address() const { return address_; }

private:
  VVStatThrift& builder_;
  Bytes16 identityMD5_{};
  std::string address_;
  std::string signatureText_;
  mutable dispatch::Mutex mutex_;
  std::optional<Bytes32> signature_ GUARDED_BY(mutex_);
};
