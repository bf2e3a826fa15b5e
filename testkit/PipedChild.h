#pragma once

// A command run as a child process with its standard input and output on pipes: for tests
// and benchmarks that talk to a command-line peer (the openssl client and server).
//
//   testkit::PipedChild server({"openssl", "s_server", "-accept", "127.0.0.1:0", ...});
//   server.waitForOutput("ACCEPT");
//   server.write("ping\n");
//
// Standard error goes with standard output, or to /dev/null when asked. The destructor
// closes both pipes, stops the child (SIGTERM) and waits for it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

class PipedChild {
public:
  enum class StandardError { WithOutput, Discarded };

  // pid() is -1 when the command could not be started.
  explicit PipedChild(std::vector<std::string> args, StandardError standardError = StandardError::WithOutput);
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  int input() const { return input_; }
  int output() const { return output_; }

  // Reads the output until what has been seen, from offset `from` on, contains `what` (true),
  // or the output ends or the time-out passes (false).
  bool waitForOutput(std::string_view what, std::size_t from = 0,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything read from the output so far.
  const std::string& seen() const { return seen_; }
  // Writes all of `bytes` to its input; false when the input has gone.
  bool write(std::string_view bytes);
  // Closes its input: the child sees the end of it.
  void closeInput();
  // Whether it has exited (reaping it when it has).
  bool hasExited();
  // Reads its output until it has exited and returns its wait status (see waitpid(2));
  // nullopt when it is still running at the time-out, or was reaped before.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string seen_;
};

}  // namespace testkit
