#pragma once

// What the messaging peers' programs (kite_peer, pal_peer) share, so that each runs as an
// application of the device would:
//   - it runs once per device: a second copy says which process runs the application and
//     ends, before it installs or touches anything (device::ApplicationLock);
//   - `--log PATH` sends its lines (standard output and error) to the end of that file;
//   - its apps.json entry names how to start it again (this program, these arguments), so
//     that a URL opened on it after it stopped starts it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace device {
class ApplicationLock;
}

namespace testkit {

class PeerProgram {
public:
  // Takes `--log PATH` out of argv (argc shrinks) and runs as the application on the current
  // device. nullopt after a line on standard error (prefixed with `name`) when the arguments
  // are wrong (*status 2) or the application runs already or cannot be run (*status 1).
  static std::optional<PeerProgram> start(const std::string& name, const std::string& bundleIdentifier, int& argc,
                                          char** argv, int* status);

  // The program and its arguments, `--log` with an absolute path, for the apps.json entry.
  const std::vector<std::string>& launchArguments() const { return launchArguments_; }

  PeerProgram(PeerProgram&&) noexcept;
  PeerProgram& operator=(PeerProgram&&) noexcept;
  ~PeerProgram();

private:
  PeerProgram() = default;
  std::unique_ptr<device::ApplicationLock> lock_;
  std::vector<std::string> launchArguments_;
};

}  // namespace testkit
