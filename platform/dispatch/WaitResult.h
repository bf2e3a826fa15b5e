#pragma once

namespace dispatch {

// What a wait with a time-out ended with. A named result rather than a bool: the platform's
// waits answer "timed out" where every other bool of the tree answers "succeeded", and a
// bool read the wrong way round passes silently.
enum class [[nodiscard]] WaitResult { Success, TimedOut };

}  // namespace dispatch
