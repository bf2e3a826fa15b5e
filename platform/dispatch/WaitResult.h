#pragma once

namespace dispatch {

// What a wait with a time-out ended with. A named result rather than a bool: the platform's
// waits answer "timed out" where every other bool of the tree answers "succeeded", and a
// bool read the wrong way round passes silently.
// clang-format 14 takes the attribute for the enum's name and breaks the braces.
// clang-format off
enum class [[nodiscard]] WaitResult { Success, TimedOut };
// clang-format on

}  // namespace dispatch
