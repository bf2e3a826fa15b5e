#include "ns/Lock.h"

#include <cmath>

namespace ns {

namespace {

std::chrono::steady_clock::duration toDuration(double seconds)
{
    if (!(seconds > 0))
        return std::chrono::steady_clock::duration::zero();
    // Beyond a century is "for ever"; keeps the conversion from overflowing.
    seconds = std::fmin(seconds, 3.2e9);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

bool Lock::lockBefore(double seconds) { return mutex_.try_lock_for(toDuration(seconds)); }

bool RecursiveLock::lockBefore(double seconds) { return mutex_.try_lock_for(toDuration(seconds)); }

void Condition::wait()
{
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    cv_.wait(held);
    held.release();
}

bool Condition::waitFor(double seconds)
{
    return waitUntil(std::chrono::steady_clock::now() + toDuration(seconds));
}

bool Condition::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const bool signalled = cv_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return signalled;
}

}  // namespace ns
