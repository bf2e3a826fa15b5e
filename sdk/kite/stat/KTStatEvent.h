#pragma once

// Statistics events: one object per thing reported (a page view, a session's environment,
// an error, active time, a custom event, ...). Each knows its type code and renders itself
// as one JSON object; that text is what the store keeps and the sender sends. Every event
// takes the next running index of this device when it is made.
//
// Thread-safety: an event is filled on one thread and then handed over (through a queue)
// to the thread that renders it; it is never used by two threads at once. Rendering reads
// the configuration, environment and network of that moment. The index is advanced
// atomically from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kite/stat/KTStatAppMonitorStat.h"
#include "ns/Value.h"

inline constexpr const char* KTStatEventIndexKey = "STAT.EventIndex.Key";

// Loads the index saved by an earlier process, once per process (later calls do nothing).
void KTStatRestoreEventIndex();
// The next index (1 after the wrap), taken atomically.
std::uint64_t KTStatNextEventIndex();
// Length of a text in UTF-16 code units, the unit of the report length limit.
std::size_t KTStatTextLength(std::string_view text);
// Whether a rendered event is refused for its length (error events never are).
bool KTStatEventTooLong(std::int32_t type, std::string_view text);

class KTStatEvent {
public:
  using Text = std::optional<std::string>;

  KTStatEvent();
  virtual ~KTStatEvent();
  KTStatEvent(const KTStatEvent&) = delete;
  KTStatEvent& operator=(const KTStatEvent&) = delete;

  virtual std::int32_t getType() const { return 0; }
  // Adds the type's own entries to the dictionary.
  virtual void encode(ns::Value& dictionary);
  // The event's JSON object; "" when it cannot be rendered.
  std::string toJsonString();

  std::uint32_t sid() const { return sid_; }
  void setSid(std::uint32_t v) { sid_ = v; }
  std::uint32_t ts() const { return ts_; }
  void setTs(std::uint32_t v) { ts_ = v; }
  const Text& appkey() const { return appkey_; }
  void setAppkey(Text v) { appkey_ = std::move(v); }
  bool isRealTime() const { return isRealTime_; }
  void setIsRealTime(bool v) { isRealTime_ = v; }
  std::uint64_t eventIndex() const { return eventIndex_; }
  void setEventIndex(std::uint64_t v) { eventIndex_ = v; }

private:
  std::uint32_t sid_ = 0;
  std::uint32_t ts_ = 0;
  Text appkey_;
  bool isRealTime_ = false;
  std::uint64_t eventIndex_ = 0;
};

class KTStatPageView : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1; }
  void encode(ns::Value& dictionary) override;
  const Text& page() const { return page_; }
  void setPage(Text v) { page_ = std::move(v); }
  const Text& refer() const { return refer_; }
  void setRefer(Text v) { refer_ = std::move(v); }
  std::uint32_t duration() const { return duration_; }
  void setDuration(std::uint32_t v) { duration_ = v; }

private:
  Text page_;
  Text refer_;
  std::uint32_t duration_ = 0;
};

class KTStatSessionEnv : public KTStatEvent {
public:
  std::int32_t getType() const override { return 2; }
  void encode(ns::Value& dictionary) override;
};

class KTStatErrorEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 3; }
  void encode(ns::Value& dictionary) override;
  const Text& error() const { return error_; }
  void setError(Text v) { error_ = std::move(v); }
  std::uint32_t attr() const { return attr_; }
  void setAttr(std::uint32_t v) { attr_ = v; }
  const Text& availableMemory() const { return availableMemory_; }
  void setAvailableMemory(Text v) { availableMemory_ = std::move(v); }
  const Text& freeDiskSpace() const { return freeDiskSpace_; }
  void setFreeDiskSpace(Text v) { freeDiskSpace_ = std::move(v); }
  const Text& processName() const { return processName_; }
  void setProcessName(Text v) { processName_ = std::move(v); }

private:
  Text error_;
  std::uint32_t attr_ = 0;
  Text availableMemory_;
  Text freeDiskSpace_;
  Text processName_;
};

class KTStatActiveEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 4; }
  void encode(ns::Value& dictionary) override;
  std::uint32_t duration() const { return duration_; }
  void setDuration(std::uint32_t v) { duration_ = v; }

private:
  std::uint32_t duration_ = 0;
};

class KTStatCustomEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1000; }
  void encode(ns::Value& dictionary) override;
  const Text& eventID() const { return eventID_; }
  void setEventID(Text v) { eventID_ = std::move(v); }
  const std::optional<std::vector<std::string>>& args() const { return args_; }
  void setArgs(std::optional<std::vector<std::string>> v) { args_ = std::move(v); }
  // A dictionary, or null for none.
  const ns::Value& kvs() const { return kvs_; }
  void setKvs(ns::Value v) { kvs_ = std::move(v); }
  std::uint32_t duration() const { return duration_; }
  void setDuration(std::uint32_t v) { duration_ = v; }

private:
  Text eventID_;
  std::optional<std::vector<std::string>> args_;
  ns::Value kvs_;
  std::uint32_t duration_ = 0;
};

class KTStatAdditionEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1001; }
  void encode(ns::Value& dictionary) override;
};

class KTStatAccountEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1001; }
  void encode(ns::Value& dictionary) override;
};

class KTStatMonitorStatEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1002; }
  void encode(ns::Value& dictionary) override;
  const std::optional<KTStatAppMonitorStat>& stat() const { return stat_; }
  void setStat(std::optional<KTStatAppMonitorStat> v) { stat_ = std::move(v); }

private:
  std::optional<KTStatAppMonitorStat> stat_;
};

class KTStatGameUserEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1003; }
  void encode(ns::Value& dictionary) override;
  const Text& uid() const { return uid_; }
  void setUid(Text v) { uid_ = std::move(v); }
  const Text& world() const { return world_; }
  void setWorld(Text v) { world_ = std::move(v); }
  const Text& level() const { return level_; }
  void setLevel(Text v) { level_ = std::move(v); }

private:
  Text uid_;
  Text world_;
  Text level_;
};

class KTStatTestSpeedEvent : public KTStatEvent {
public:
  std::int32_t getType() const override { return 1004; }
  void encode(ns::Value& dictionary) override;
  const Text& sp() const { return sp_; }
  void setSp(Text v) { sp_ = std::move(v); }
  const Text& op() const { return op_; }
  void setOp(Text v) { op_ = std::move(v); }
  const Text& cn() const { return cn_; }
  void setCn(Text v) { cn_ = std::move(v); }

private:
  Text sp_;
  Text op_;
  Text cn_;
};
