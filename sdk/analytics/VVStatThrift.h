#pragma once

// The log-entry builder: turns what the record store holds and the settings keep into one
// VVTUALogEntry, serialises it and compresses it into the entity an envelope carries; and
// the imprint half: applies the log service's reply (imprint, defcon, experiments).
//
// What describes the device, the application and the environment is captured when the
// builder is made; sessions, events, errors, client statistics, imprint and latency are
// gathered again for every entry. Identity tracking ("mc", "idfv", "oid") sends its
// journals in every entry until the service confirms one (response code 1).
//
// Limits: an entry of 4 MiB or more, or an entity of 209920 bytes or more compressed, is not
// sent and the store's records are dropped (they could never be). A write or compression
// failure gives nothing and keeps the records.
//
// Threading: entries are built on the main thread. The reply half (verifyResponseData,
// updateImprint, configureExperimentWithString) runs on the upload's thread and touches only
// the settings; the identity tracking the reply confirms is saved on the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/thrift/VVTRecords.h"
#include "ns/Data.h"
#include "ns/Value.h"

class VVTArena;

class VVStatThrift {
public:
  static constexpr std::size_t kMaxEntryLength = 4194304;
  static constexpr std::size_t kMaxEntityLength = 209920;

  // The process's builder, made on first use (main thread).
  static VVStatThrift& sharedInstance();
  // Makes the next sharedInstance() a new builder (a process that moves to another device,
  // and tests). Main thread.
  static void resetSharedInstance();

  VVStatThrift();

  // toData compressed; nullopt when there is nothing to send.
  std::optional<ns::Data> entityData();
  // The serialised entry; nullopt when it is too large (records dropped) or cannot be written.
  std::optional<ns::Data> toData();
  // The raw length of the last entry toData gave.
  std::int32_t length() const { return length_; }
  // A parse failure logs and answers what was read.
  static std::shared_ptr<VVTUALogEntry> fromData(const ns::Data& bytes);
  // After an envelope file was written: the activation message goes into the first only.
  void setActivateMsgFlag();
  // After a reply with response code 1: stores the tracking without its journals. Main
  // thread, where entries that hold the same record are serialised.
  void saveIdTracking();
  // Queues saveIdTracking of the process's builder to the main thread (any thread).
  static void saveIdTrackingOnMain();

  const std::shared_ptr<VVTUALogEntry>& logEntry() const { return entry_; }
  const std::shared_ptr<VVTIdTracking>& idTracking() const { return idTracking_; }

  // ---- imprint and experiments (any thread)

  // Parses the service's reply; true when its response code is 1. A valid imprint is
  // applied. A reply that cannot be parsed is a failed reply.
  [[nodiscard]] static bool verifyResponseData(const ns::Data& body);
  static void updateImprint(const VVTImprint& received);
  static void configureExperimentWithString(const std::string& description);
  // A number in [0, 1) from 5 signature bytes at position i; 0 without a signature.
  static float calcProbWithSigIndex(std::size_t i);
  static bool validateImprintChecksum(const std::shared_ptr<VVTImprint>& imprint);
  // MD5 (lower-case hex) of the values in ASCII case-folded key order, then the version.
  static std::string generateImprintChecksum(const VVTImprint& imprint);
  // The stored imprint's value for a key (the checksum is not checked); null when absent.
  static ns::Value imprintPropertyValueWithKey(const std::string& key);
  static std::shared_ptr<VVTImprint> storedImprint();

  // Serialises a record; nullopt (logged) when writing fails.
  static std::optional<ns::Data> serialize(const VVTBase& record);
  // Reads a record; false (logged) when the bytes are not one whole record.
  [[nodiscard]] static bool deserialize(const ns::Data& bytes, VVTBase& record);

private:
  void buildDeviceInfo();
  void buildAppInfo();
  void buildMiscInfo();
  void buildActivateMsg();
  void buildIdTracking();
  void buildClientStats();
  void buildSessions(VVTArena& arena);
  void buildInstantMessages(VVTArena& arena);
  void buildImprint();
  void buildControlPolicy();
  void buildGroupInfo();
  void buildActiveUser();

  std::shared_ptr<VVTUALogEntry> entry_;
  std::shared_ptr<VVTIdTracking> idTracking_;
  std::int32_t length_ = 0;
};
