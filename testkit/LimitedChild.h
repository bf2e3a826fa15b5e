#pragma once

// Runs one disabled test of the current test binary in a child process with a low limit on
// open descriptors, for tests of what a server does when descriptors run out. The parent
// plays the clients, whose descriptors count against its own limit.
//
// The child test finds its settings in the environment (the given variables, and
// LIMITED_CHILD_PORT_FD), writes the port it serves on to that descriptor, and serves until
// its standard input ends, which the parent's destructor brings about.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit/ScratchDirectory.h"

namespace testkit {

class LimitedChild {
public:
  // `test` is the child test's full name ("Suite.DISABLED_Name").
  LimitedChild(const std::string& test, std::size_t descriptorLimit, const std::vector<std::string>& environment);
  ~LimitedChild();
  LimitedChild(const LimitedChild&) = delete;
  LimitedChild& operator=(const LimitedChild&) = delete;

  // The port the child reported; 0 when it reported none.
  std::uint16_t port() const { return port_; }
  // What the child has written to its standard output so far (its test's verdict).
  std::string output() const;
  // Descriptors the child holds open now.
  std::size_t openDescriptors() const;

  // In the child: reports the port to the parent and waits until the parent lets go.
  static void reportPortAndWait(std::uint16_t port);

private:
  ScratchDirectory scratch_;
  pid_t pid_ = -1;
  int stdinWrite_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testkit
