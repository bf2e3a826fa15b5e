#pragma once

// The records the analytics store keeps until they are packed into a log entry: counted
// and timed events (VVANEvent), attribute events (VVANEkv), crash records (VVANError) and
// session ends (VVANTerminate). Each archives itself into the store's cache file with the
// "self.*" keys and reads itself back from it; the cache file is untrusted input, so a
// field of the wrong kind reads as absent.
//
// A record is made on the caller's thread and, once handed to the work dispatch, belongs
// to the main thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Coding.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/Object.h"
#include "ns/Value.h"

class VVANBaseEvent : public ns::Object, public ns::Coding {
public:
  // Stamped with today's date, the time of day and now.
  explicit VVANBaseEvent(std::string type);

  std::string type;
  std::string date;
  std::string time;
  std::optional<std::string> session_id;
  double ts = 0;  // seconds since 1970
  bool sendingFlag = false;

  // Stamps the record as made at that moment (seconds since 1970) instead of now.
  void stampAt(double secondsSince1970);

  // A fresh dictionary view of the record.
  virtual ns::Dictionary attributes() const;
  // The record's console line (only while the SDK's log switch is on).
  virtual void outputUMLog() const {}

  // Same class and same time stamp.
  bool isEqual(const ns::Object& other) const override;
  std::size_t hash() const override;
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  std::vector<std::string> superclassNames() const override { return {"VVANBaseEvent", "NSObject"}; }

  // Registers the record classes with the unarchiver (once per process) and answers the
  // class names a cache reader allows.
  static const std::vector<std::string>& archivedClassNames();

protected:
  // Unstamped, for records read back from an archive (stamping reads the clock and the
  // time zone, which would only be overwritten).
  struct Unstamped {};
  VVANBaseEvent(std::string type, Unstamped) : type(std::move(type)) {}

  // Reads the base fields; all six come from the archive.
  void decodeBase(ns::KeyedUnarchiver& coder);
};

class VVANEvent : public VVANBaseEvent {
public:
  VVANEvent() : VVANBaseEvent("event") {}
  explicit VVANEvent(Unstamped unstamped) : VVANBaseEvent("event", unstamped) {}

  std::string event_id;
  std::optional<std::string> label;
  std::int64_t acc = 0;
  std::int64_t du = 0;  // milliseconds
  ns::Dictionary values;

  // du = the milliseconds since ts, truncated toward zero.
  void updateDu();

  ns::Dictionary attributes() const override;
  void outputUMLog() const override;
  std::string className() const override { return "VVANEvent"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVANEvent> initWithCoder(ns::KeyedUnarchiver& coder);
};

class VVANEkv : public VVANBaseEvent {
public:
  VVANEkv() : VVANBaseEvent("ekv") {}
  explicit VVANEkv(Unstamped unstamped) : VVANBaseEvent("ekv", unstamped) {}
  // Null when an attribute key is reserved ("id", "ts" or "du"); otherwise the record with
  // the cleaned attributes (at most 10, and "__ct__"; texts cut to 128 / 256 UTF-8 bytes).
  static std::shared_ptr<VVANEkv> initWithId(const std::string& id, const std::optional<std::string>& key,
                                             const ns::Dictionary& values, bool isGKV);

  std::string id;
  std::optional<std::string> key;
  ns::Dictionary values;
  std::int32_t du = 0;  // milliseconds

  void updateDu();

  ns::Dictionary attributes() const override;
  void outputUMLog() const override;
  std::string className() const override { return "VVANEkv"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVANEkv> initWithCoder(ns::KeyedUnarchiver& coder);
};

class VVANError : public VVANBaseEvent {
public:
  VVANError() : VVANBaseEvent("error") {}
  explicit VVANError(Unstamped unstamped) : VVANBaseEvent("error", unstamped) {}

  std::string context;

  ns::Dictionary attributes() const override;
  void outputUMLog() const override;
  std::string className() const override { return "VVANError"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVANError> initWithCoder(ns::KeyedUnarchiver& coder);
};

class VVANTerminate : public VVANBaseEvent {
public:
  explicit VVANTerminate(double duration = 0) : VVANBaseEvent("terminate"), duration(duration) {}
  explicit VVANTerminate(Unstamped unstamped) : VVANBaseEvent("terminate", unstamped), duration(0) {}

  double duration;  // seconds
  // [page name, seconds] pairs.
  ns::Array pageViews;
  double latitude = 0;
  double longitude = 0;
  std::int64_t gps_time = 0;  // milliseconds since 1970

  bool hasGPSInfo() const { return latitude != 0 && longitude != 0 && gps_time > 0; }

  ns::Dictionary attributes() const override;
  void outputUMLog() const override;
  std::string className() const override { return "VVANTerminate"; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override;
  static std::shared_ptr<VVANTerminate> initWithCoder(ns::KeyedUnarchiver& coder);
};
