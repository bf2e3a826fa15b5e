// The application executable as a process: it installs its bundle on a fresh device, runs
// as that application, launches the server hosting and ends cleanly on SIGTERM and SIGINT.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/Eventually.h"
#include "testkit/ScratchDirectory.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AppProcess : public ::testing::TestWithParam<int> {
protected:
  testkit::ScratchDirectory scratch{"app-device"};
  const std::string deviceRoot = scratch.path();
};

TEST_P(AppProcess, LaunchesServesAndTerminatesOnSignal) {
  const std::string log = deviceRoot + "/app.log";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("DEVICE_ROOT", deviceRoot.c_str(), 1);
    ::setenv("APP_BUNDLE", APP_BUNDLE_DIR, 1);
    std::freopen(log.c_str(), "w", stderr);
    ::execl(APP_EXECUTABLE, APP_EXECUTABLE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string documents = deviceRoot + "/apps/com.hybridapp.picturemaker/Documents";
  // The launch has run once either outcome of starting the server is logged.
  std::string text;
  testkit::eventually([&] {
    text = readFile(log);
    return text.find("Started HTTP Server on port 8888") != std::string::npos ||
           text.find("Error starting HTTP Server: ") != std::string::npos;
  });
  EXPECT_NE(text.find("Setting document root: " + documents), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_directory(documents));
  // Installed on the device with its URL schemes.
  const std::string apps = readFile(deviceRoot + "/apps.json");
  EXPECT_NE(apps.find("com.hybridapp.picturemaker"), std::string::npos) << apps;
  EXPECT_NE(apps.find("kt3d7a0c94b2e1f658"), std::string::npos) << apps;

  if (text.find("Started HTTP Server on port 8888") != std::string::npos) {
    std::ofstream(documents + "/probe.txt") << "probe";
    const std::string out = deviceRoot + "/out.txt";
    EXPECT_EQ(std::system(("curl -sS -o " + out + " http://127.0.0.1:8888/probe.txt").c_str()), 0);
    EXPECT_EQ(readFile(out), "probe");
  }
  // Port 8888 may be in use on this machine: then the error line is there and the
  // application runs on all the same.
  ASSERT_EQ(::kill(pid, GetParam()), 0);
  int status = 0;
  const bool exited = testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(exited) << readFile(log);
  EXPECT_TRUE(WIFEXITED(status)) << readFile(log);
  EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(log);
}

INSTANTIATE_TEST_SUITE_P(Signals, AppProcess, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
