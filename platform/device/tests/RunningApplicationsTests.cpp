// Which process runs an application of the device, and starting one that does not run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/ApplicationLaunch.h"
#include "device/ApplicationLock.h"
#include "device/Device.h"
#include "device/InstalledApplication.h"
#include "testkit/ChildTest.h"

namespace {

using device::ApplicationLock;
using device::Device;
using device::InstalledApplication;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison and not as an exception.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls every 5 ms. The predicate is tried before the limit is looked at, so it runs at least
// once, and it is called again after each sleep. A predicate that blocks can overrun the limit.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::seconds limit = 60s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Compares inode and device together, since inode numbers are unique only within one file system.
// A closed descriptor or a missing path makes fstat or stat fail and gives false.
bool sameFile(int fd, const char* path) {
  struct stat open {};
  struct stat named {};
  return ::fstat(fd, &open) == 0 && ::stat(path, &named) == 0 && open.st_ino == named.st_ino &&
         open.st_dev == named.st_dev;
}

// readlink does not terminate what it writes, so the string is built from the returned length. A
// failure gives an empty string.
std::string self() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

class RunningApplications : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/running-apps-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The device gets a subfolder, which leaves dir_ itself free for reports, scripts and other
    // files that lie outside the device.
    device_ = Device::open(dir_ + "/root");
    ASSERT_TRUE(device_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::shared_ptr<Device> device_;
};

// Another process on the device: takes the application's lock and says what became of it,
// then holds it until its standard input ends.
TEST(RunningChild, DISABLED_TakesTheLock) {
  const char* root = std::getenv("RUNNING_CHILD_ROOT");
  const char* id = std::getenv("RUNNING_CHILD_ID");
  if (!root || !id) GTEST_SKIP() << "runs only as a child of RunningApplications tests";
  Device device(root);
  ns::Error error;
  pid_t holder = -1;
  auto lock = ApplicationLock::acquire(device, id, &error, &holder);
  if (lock) {
    std::printf("held\n");
  } else {
    // EWOULDBLOCK is what separates a lock held by another process from any other failure. The
    // parent matches this text, so its wording and the order of its parts must stay in step with
    // the waitForOutput calls.
    std::printf("refused %d %s\n", static_cast<int>(holder), error.code() == EWOULDBLOCK ? "held" : "failed");
  }
  // Output to a pipe is buffered. Without the flush the line could stay in this process while it
  // blocks in the read below, and the parent would wait for it in vain.
  std::fflush(stdout);
  char c;
  // End of input returns 0 and an error returns -1; both end the loop. The lock is released as it
  // goes out of scope.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

TEST_F(RunningApplications, OneProcessRunsAnApplicationOnADevice) {
  const std::string id = "com.example.app";
  EXPECT_FALSE(ApplicationLock::holder(*device_, id));
  EXPECT_FALSE(device_->isApplicationRunning(id));
  auto lock = ApplicationLock::acquire(*device_, id);
  ASSERT_TRUE(lock);
  EXPECT_EQ(ApplicationLock::holder(*device_, id), ::getpid());
  EXPECT_TRUE(device_->isApplicationRunning(id));
  struct stat st {};
  ASSERT_EQ(::stat((device_->appsPath() + "/" + id + ".lock").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else may do anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second process is refused and told who runs it; another application of the device runs.
  const std::string root = "RUNNING_CHILD_ROOT=" + device_->rootPath();
  {
    // The child is given the same root and identifier, so it competes for the lock this process
    // holds and has to report this process's pid.
    testkit::ChildTest second("RunningChild.DISABLED_TakesTheLock", {root, "RUNNING_CHILD_ID=" + id});
    EXPECT_TRUE(second.waitForOutput("refused " + std::to_string(::getpid()) + " held")) << second.output();
    testkit::ChildTest other("RunningChild.DISABLED_TakesTheLock", {root, "RUNNING_CHILD_ID=com.example.peer"});
    EXPECT_TRUE(other.waitForOutput("held")) << other.output();
  }

  // Once this one lets go, the next takes it; one that is killed leaves nothing behind.
  lock.reset();
  EXPECT_FALSE(ApplicationLock::holder(*device_, id));
  auto next = std::make_unique<testkit::ChildTest>("RunningChild.DISABLED_TakesTheLock",
                                                   std::vector<std::string>{root, "RUNNING_CHILD_ID=" + id});
  ASSERT_TRUE(next->waitForOutput("held")) << next->output();
  EXPECT_EQ(ApplicationLock::holder(*device_, id), next->pid());
  // Starts at 0 so that the later comparison with the child's pid can pass only if the refused
  // acquire filled it in.
  pid_t holder = 0;
  ns::Error error;
  EXPECT_FALSE(ApplicationLock::acquire(*device_, id, &error, &holder));
  EXPECT_EQ(error.code(), EWOULDBLOCK);
  EXPECT_EQ(holder, next->pid());
  // A killed process runs no destructors, so the child's lock object never gets to release
  // anything. The checks below hold only if the lock goes away with the process itself.
  next.reset();  // SIGKILL
  EXPECT_FALSE(ApplicationLock::holder(*device_, id));
  EXPECT_TRUE(ApplicationLock::acquire(*device_, id));
}

TEST_F(RunningApplications, ALockFileThatIsNotARegularFileIsRefused) {
  const std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "kept";
  ASSERT_EQ(::symlink(target.c_str(), (device_->appsPath() + "/com.example.link.lock").c_str()), 0);
  ASSERT_EQ(::mkfifo((device_->appsPath() + "/com.example.fifo.lock").c_str(), 0600), 0);
  // The link would lead a write to a file elsewhere, the FIFO is no regular file, and "../escape"
  // would name a path outside the applications folder. Each must give an error and also count as
  // having no holder.
  for (const std::string id : {"com.example.link", "com.example.fifo", "../escape", ""}) {
    ns::Error error;
    EXPECT_FALSE(ApplicationLock::acquire(*device_, id, &error)) << id;
    EXPECT_TRUE(error) << id;
    EXPECT_FALSE(ApplicationLock::holder(*device_, id)) << id;
  }
  // The text is unchanged, which shows that the refused acquire neither truncated nor wrote
  // through the link.
  EXPECT_EQ(readText(target), "kept");
}

TEST(InstalledApplicationParsing, ALaunchIsAListOfTextsStartingWithAnAbsoluteProgram) {
  struct Case {
    const char* launch;
    std::vector<std::string> arguments;
  };
  // A launch value that breaks the rule gives an empty list, not a shortened one: ["/bin/peer", 7]
  // yields no arguments at all, although its first element alone would be valid.
  const std::vector<Case> cases = {
      {R"(["/bin/peer", "--log", "/tmp/peer log"])", {"/bin/peer", "--log", "/tmp/peer log"}},
      {R"(["/bin/peer"])", {"/bin/peer"}},
      {R"([])", {}},
      {R"(["peer", "--log"])", {}},
      {R"(["", "x"])", {}},
      {R"(["/bin/peer", 7])", {}},
      {R"("/bin/peer")", {}},
      {R"({"program": "/bin/peer"})", {}},
  };
  for (const auto& c : cases) {
    const std::string json =
        std::string(R"({"applications": [{"bundleIdentifier": "a", "urlSchemes": ["x"], "launch": )") + c.launch +
        "}]}";
    auto apps = device::parseInstalledApplications(ns::Data::fromString(json));
    ASSERT_TRUE(apps && apps->size() == 1) << c.launch;
    EXPECT_EQ(apps->front().launchArguments, c.arguments) << c.launch;
    // A bad launch value costs the entry only its launch arguments; the application is still
    // listed with its URL schemes.
    EXPECT_EQ(apps->front().urlSchemes, std::vector<std::string>{"x"}) << c.launch;
  }
}

// The program a launch starts (this test executable): says what it was given, runs as the
// application until the test leaves a file, then ends.
TEST(LaunchedChild, DISABLED_RunsAsTheApplication) {
  const char* report = std::getenv("LAUNCHED_CHILD_REPORT");
  const char* root = std::getenv("DEVICE_ROOT");
  if (!report || !root) GTEST_SKIP() << "runs only when RunningApplications tests start it";
  Device device(root);
  auto lock = ApplicationLock::acquire(device, "com.example.peer");
  // A descriptor number may have been taken again since: it is the parent's if it is the
  // file the parent opened.
  const bool leaked = sameFile(std::atoi(std::getenv("LAUNCHED_CHILD_FD")), std::getenv("LAUNCHED_CHILD_MARKER"));
  // Written under a temporary name and then renamed, so the test that polls for the report never
  // reads half of it. The unnamed stream is closed at the end of this statement, before the
  // rename.
  std::ofstream(std::string(report) + ".tmp")
      << "root=" << root << "\nbundle=" << (std::getenv("APP_BUNDLE") ? std::getenv("APP_BUNDLE") : "")
      << "\nlocked=" << (lock ? "yes" : "no") << "\ninherited=" << (leaked ? "open" : "closed")
      << "\nstdin=" << (sameFile(STDIN_FILENO, "/dev/null") ? "null" : "other") << "\n";
  std::filesystem::rename(std::string(report) + ".tmp", report);
  // The lock stays held while this waits. The limit lets the process end by itself if the test
  // dies before it leaves the stop file.
  eventually([&] { return std::filesystem::exists(std::string(report) + ".stop"); }, 120s);
}

TEST_F(RunningApplications, ALaunchStartsTheProgramOnTheDeviceWithNothingOfThisProcess) {
  const std::string report = dir_ + "/report";
  // A descriptor this process has open without close-on-exec, as a listening socket might be.
  const std::string marker = dir_ + "/marker";
  std::ofstream(marker) << "";
  const int leaky = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaky, 0);
  // These variables reach the child through the environment it inherits, so they must be set
  // before the launch. They are removed after it so that later tests in this process do not see
  // them.
  ASSERT_EQ(::setenv("LAUNCHED_CHILD_MARKER", marker.c_str(), 1), 0);
  ASSERT_EQ(::setenv("LAUNCHED_CHILD_REPORT", report.c_str(), 1), 0);
  ASSERT_EQ(::setenv("LAUNCHED_CHILD_FD", std::to_string(leaky).c_str(), 1), 0);
  // A wrong value on purpose: the report must show the peer's own bundle path, so the launch has
  // to replace an inherited APP_BUNDLE.
  ASSERT_EQ(::setenv("APP_BUNDLE", "/not/the/peers", 1), 0);
  // The program is this executable, filtered to one test. That test is disabled in ordinary runs,
  // hence the flag that lets disabled tests run.
  const InstalledApplication peer{
      "com.example.peer",
      "Peer",
      {"peer"},
      "/bundles/Peer.app",
      {self(), "--gtest_filter=LaunchedChild.DISABLED_RunsAsTheApplication", "--gtest_also_run_disabled_tests"}};
  ASSERT_TRUE(device_->installApplication(peer));
  ASSERT_TRUE(device::isLaunchable(peer));
  EXPECT_FALSE(device_->isApplicationRunning(peer.bundleIdentifier));
  ns::Error error;
  ASSERT_TRUE(device::launchApplication(*device_, peer, &error)) << error.localizedDescription();
  ::unsetenv("LAUNCHED_CHILD_REPORT");
  ::unsetenv("LAUNCHED_CHILD_FD");
  ::unsetenv("LAUNCHED_CHILD_MARKER");
  ::unsetenv("APP_BUNDLE");
  ::close(leaky);
  // Running from the start, before the program has taken its lock.
  EXPECT_TRUE(device_->isApplicationRunning(peer.bundleIdentifier));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  EXPECT_EQ(readText(report),
            "root=" + device_->rootPath() + "\nbundle=/bundles/Peer.app\nlocked=yes\ninherited=closed\nstdin=null\n");
  // The child's pid is not known here, so the check is only that some process holds the lock;
  // value_or turns an absent holder into 0, which fails.
  EXPECT_TRUE(ApplicationLock::holder(*device_, peer.bundleIdentifier).value_or(0) > 0);

  // Creating this file ends the child's wait. The child then exits in its own time, so the next
  // check has to poll.
  std::ofstream(report + ".stop") << "";
  EXPECT_TRUE(eventually([&] { return !device_->isApplicationRunning(peer.bundleIdentifier); }));
}

TEST_F(RunningApplications, AnEntryWhoseProgramCannotRunIsNotLaunchable) {
  // Both files get the same content and differ only in mode, 0600 against 0700, so the execute
  // permission alone decides between them.
  const std::string plain = dir_ + "/plain", script = dir_ + "/script";
  std::ofstream(plain) << "#!/bin/sh\n";
  std::ofstream(script) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0600);
  ::chmod(script.c_str(), 0700);
  struct Case {
    const char* what;
    std::vector<std::string> launch;
    bool launchable;
  };
  const std::vector<Case> cases = {
      {"no program named", {}, false}, {"program gone", {dir_ + "/gone"}, false},
      {"a folder", {dir_}, false},     {"not executable", {plain}, false},
      {"relative", {"script"}, false}, {"a program", {script, "--x"}, true},
  };
  for (const auto& c : cases) {
    const InstalledApplication application{"com.example.peer", "Peer", {"peer"}, "", c.launch};
    EXPECT_EQ(device::isLaunchable(application), c.launchable) << c.what;
    // The one launchable case stops here, so its script is not started. For the others,
    // launchApplication must agree with isLaunchable and give an error.
    if (c.launchable) continue;
    ns::Error error;
    EXPECT_FALSE(device::launchApplication(*device_, application, &error)) << c.what;
    EXPECT_TRUE(error) << c.what;
  }
}

}  // namespace
