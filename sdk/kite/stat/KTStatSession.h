#pragma once

// The report path of every statistics event, and the statistics session.
//
// An event reported before the facade exists waits in a cache of at most 128 events; after
// that it counts against the session's report limit and is judged on the facade's queue
// "OrbisAnalysis" by the report strategy: sent at once, stored to be sent later, or dropped.
// Strategies: 1 send (or store behind events already stored), 2 store and send in batches
// of minBatchReportCount, 3 store (sent at every start and session start), 4 as 1 on Wi-Fi
// and as 3 otherwise, 5 store and send once per sendPeriodMinutes, 6 store, 7 send on Wi-Fi
// only and never keep. Without a network everything but 7 is stored; on Wi-Fi with
// smartReporting 1 to 6 act as 1; a real-time event acts as 1.
//
// A session is a random id that every event carries; it is drawn anew at the first check,
// after sessionTimeoutSecs away (checks with the timeout test) and at local midnight, and
// each new one is announced by a session-environment event.
//
// Thread-safety: any thread; the session state and the cache sit behind their own locks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kite/stat/KTStatEvent.h"

inline constexpr std::size_t KTStatMaxPendingEvents = 128;
inline constexpr const char* KTStatDataSentTsKey = "STAT_SDK_DATA_SENT_TS";

void KTStatReportEvent(std::shared_ptr<KTStatEvent> event);
void KTStatSubmitEvent(std::shared_ptr<KTStatEvent> event);
// The strategy's judgement, on "OrbisAnalysis".
void KTStatHandleEvent(const std::shared_ptr<KTStatEvent>& event);
void KTStatSendOrStore(std::shared_ptr<KTStatEvent> event, std::int32_t sendCount);
std::uint32_t KTStatCheckSession(bool timeoutTest, const std::optional<std::string>& appkey, bool isRealTime);
// A fresh id from the session generator, seeded with the current second (ids drawn within
// one second are equal); restarts the session's report count and the day boundary.
std::uint32_t KTStatNewSessionId();
void KTStatSendSessionEnv(const std::optional<std::string>& appkey, bool isRealTime);
void KTStatReportPalOnce(bool force, const std::optional<std::string>& appkey, bool isRealTime);

// The next check with the timeout test starts a session.
void KTStatForgetLastActivity();
std::uint32_t KTStatCurrentSessionId();
std::size_t KTStatPendingEventCount();
// Tests: the session state and the cache as at process start.
void KTStatResetSessionState();
