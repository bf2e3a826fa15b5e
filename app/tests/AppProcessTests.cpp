// The application executable as a process: it installs its bundle on a fresh device, runs
// as that application, launches the server hosting and ends cleanly on SIGTERM and SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/Eventually.h"
#include "testkit/FileAccessRights.h"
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

// The "Max open files" line of a process's limits: its soft and hard values.
std::string openFileLimits(pid_t pid) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      std::string soft, hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

TEST_P(AppProcess, LaunchesServesAndTerminatesOnSignal) {
  const std::string log = deviceRoot + "/app.log";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Started with a low soft limit, as a login shell often gives.
    rlimit low = limit;
    low.rlim_cur = std::min<rlim_t>(256, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &low);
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
  // It raised its soft limit to the hard one before serving.
  const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
  if (limit.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(openFileLimits(pid), hard + " " + hard);
  }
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
  // Generous: an unoptimised sanitizer build on a loaded machine takes its time to wind down.
  const bool exited =
      testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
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

namespace {

struct AppRun {
  int status = -1;
  std::string log;
};

// Runs the application with `args` on a fresh device until it ends by itself; `beforeExec`
// runs in the child first.
AppRun runApp(const std::string& deviceRoot, const std::string& bundle, const std::vector<std::string>& args,
              void (*beforeExec)() = nullptr) {
  std::filesystem::create_directories(deviceRoot);
  const std::string log = deviceRoot + ".log";  // beside the device: it is not the application's
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (beforeExec) beforeExec();
    ::setenv("DEVICE_ROOT", deviceRoot.c_str(), 1);
    ::setenv("APP_BUNDLE", bundle.c_str(), 1);
    std::freopen(log.c_str(), "w", stderr);
    std::vector<char*> argv{const_cast<char*>(APP_EXECUTABLE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(APP_EXECUTABLE, argv.data());
    ::_exit(127);
  }
  AppRun run;
  int status = 0;
  // Generous: an unoptimised sanitizer build on a loaded machine takes its time to start and end.
  if (!testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.log = readFile(log);
  return run;
}

TEST(AppLaunch, AConfigurationWithoutARequiredElementEndsWithAMessage) {
  testkit::ScratchDirectory scratch{"app-bad-config"};
  const std::string bundle = scratch.path() + "/bundle";
  std::filesystem::copy(APP_BUNDLE_DIR, bundle, std::filesystem::copy_options::recursive);
  std::string config = readFile(bundle + "/Config.xml");
  config.erase(config.find("<user-agent>"), config.find("</user-agent>") + 13 - config.find("<user-agent>"));
  std::ofstream(bundle + "/Config.xml", std::ios::trunc) << config;
  const AppRun run = runApp(scratch.path() + "/device", bundle, {});
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_NE(
      run.log.find("app: the configuration file cannot be used: The configuration file has no <user-agent> element"),
      std::string::npos)
      << run.log;
}

TEST(AppLaunch, WritesAScreenshotOfItsWindowWhenAsked) {
  testkit::ScratchDirectory scratch{"app-screenshot"};
  const std::string png = scratch.path() + "/window.png";
  const AppRun run = runApp(scratch.path() + "/device", APP_BUNDLE_DIR,
                            {"--screenshot", png, "--screenshot-delay", "3", "--quit-after-screenshot"});
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.log.find("app: screenshot written to " + png), std::string::npos) << run.log;
  EXPECT_EQ(readFile(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  EXPECT_EQ(runApp(scratch.path() + "/device", APP_BUNDLE_DIR, {"--quit-after-screenshot"}).status, 2);
}

// A screenshot asked for with SIGUSR2 as soon as the application runs its own code, long
// before the launch is done, waits for the launch rather than ending the application; both
// screenshots are written.
TEST(AppLaunch, ASIGUSR2SentAsSoonAsItStartsIsAnsweredOnceItCanDraw) {
  testkit::ScratchDirectory scratch{"app-early-usr2"};
  const std::string device = scratch.path() + "/device", log = scratch.path() + "/app.log";
  const std::string png = scratch.path() + "/window.png";
  std::filesystem::create_directories(device);
  const std::string executable = std::filesystem::canonical(APP_EXECUTABLE).string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("DEVICE_ROOT", device.c_str(), 1);
    ::setenv("APP_BUNDLE", APP_BUNDLE_DIR, 1);
    std::freopen(log.c_str(), "w", stderr);
    ::execl(APP_EXECUTABLE, APP_EXECUTABLE, "--screenshot", png.c_str(), "--screenshot-delay", "3",
            "--quit-after-screenshot", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The moment the application holds the signal back: its first step, long before it can
  // draw (the libraries' loading before it takes a few milliseconds in a release build).
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  const std::string statusFile = "/proc/" + std::to_string(pid) + "/status";
  ASSERT_TRUE(testkit::eventually([&] {
    std::error_code ignored;
    if (std::filesystem::read_symlink(exe, ignored).string() != executable) return false;
    const std::string text = readFile(statusFile);
    const auto at = text.find("SigBlk:\t");
    return at != std::string::npos &&
           (std::strtoull(text.c_str() + at + 8, nullptr, 16) & (1ull << (SIGUSR2 - 1))) != 0;
  }));
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  int status = 0;
  if (!testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  const std::string text = readFile(log);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  std::size_t shots = 0;
  for (auto at = text.find("app: screenshot written to " + png); at != std::string::npos;
       at = text.find("app: screenshot written to " + png, at + 1))
    ++shots;
  EXPECT_EQ(shots, 2u) << text;
}

// scripts/run.sh takes its device before anything else: a second run on a device whose run
// is still starting (its lock held, here by the test) says so in one line and ends with
// status 1 at once, having touched nothing of the device.
TEST(RunScript, ASecondRunOnADeviceThatIsStartingRefusesAtOnce) {
  testkit::ScratchDirectory scratch{"run-device-taken"};
  const std::string device = scratch.path() + "/device", log = scratch.path() + "/run.log";
  std::filesystem::create_directories(device);
  const std::string lock = device + "/run.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string holder = std::to_string(::getpid());
  ASSERT_EQ(::write(fd, (holder + "\n").data(), holder.size() + 1), static_cast<ssize_t>(holder.size() + 1));
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("DEVICE_ROOT", device.c_str(), 1);
    std::freopen(log.c_str(), "w", stdout);
    std::freopen(log.c_str(), "a", stderr);
    ::execlp("bash", "bash", APP_SOURCE_DIR "/scripts/run.sh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(readFile(log), "run: the device " + device + " is already taken by another scripts/run.sh (process " +
                               holder + "); end it first (kill " + holder +
                               "), or run this one on another device (DEVICE_ROOT=<folder> scripts/run.sh)\n");
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(device)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"run.lock"});
  EXPECT_EQ(readFile(lock), holder + "\n");
}

// cmake/PrivateFolder.sh walks the folders above the one it keeps as the path really goes:
// a link is judged by its own owner and the walk goes on through its target's folders; what
// it refuses, it refuses before making anything.
TEST(PrivateFolderScript, JudgesTheFoldersAboveAsThePathReallyGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and links to another user";
  testkit::ScratchDirectory scratch{"private-folder"};
  namespace fs = std::filesystem;
  const std::string top = scratch.path();
  const uid_t other = 65534;  // nobody
  fs::create_directories(top + "/safe/x");
  fs::create_directories(top + "/shared");
  fs::permissions(top + "/shared", fs::perms::all | fs::perms::sticky_bit);
  fs::create_directory_symlink(top + "/safe", top + "/shared/theirs");
  ASSERT_EQ(::lchown((top + "/shared/theirs").c_str(), other, static_cast<gid_t>(-1)), 0);
  fs::create_directories(top + "/others/sub");
  ASSERT_EQ(::chown((top + "/others").c_str(), other, static_cast<gid_t>(-1)), 0);
  fs::create_directory_symlink(top + "/others/sub", top + "/mine-to-theirs");
  fs::create_directory_symlink("safe/x", top + "/relative");
  fs::create_directory_symlink(top + "/relative", top + "/chain");
  fs::create_directories(top + "/open");
  fs::permissions(top + "/open", fs::perms::all);
  fs::create_directory_symlink(top + "/open", top + "/to-open");
  struct Case {
    std::string what, dir, made, refusal;  // made: where the folder lands when accepted
  };
  const Case cases[] = {
      {"another user's link to a safe folder", top + "/shared/theirs/a", "",
       "another user's link " + top + "/shared/theirs above it"},
      {"this user's link into another user's folder", top + "/mine-to-theirs/b", "",
       "another user's folder " + top + "/others above it"},
      {"a folder still to make below another user's", top + "/others/new/c", "",
       "another user's folder " + top + "/others above it"},
      {"a link to a folder others may write", top + "/to-open/d", "", "others may write the folder " + top + "/open"},
      {"links, one relative, to a safe folder", top + "/chain/e", top + "/safe/x/e", ""},
      {"a plain path", top + "/safe/f", top + "/safe/f", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = top + "/script.log";
    const std::string command = "sh '" APP_SOURCE_DIR "/cmake/PrivateFolder.sh' '" + c.dir + "' >'" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string said = readFile(log);
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << said;
      EXPECT_TRUE(fs::is_directory(c.made)) << said;
    } else {
      EXPECT_NE(status, 0);
      EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
    }
  }
  // Nothing made where the walk refused.
  EXPECT_FALSE(fs::exists(top + "/safe/a"));
  EXPECT_FALSE(fs::exists(top + "/others/sub/b"));
  EXPECT_FALSE(fs::exists(top + "/others/new"));
  EXPECT_FALSE(fs::exists(top + "/open/d"));
}

// Port 8888 taken by another program (in a network namespace of the launch's own, so the
// machine's port stays free): the application runs on without its local server and says so.
TEST(AppLaunch, RunsOnWithoutItsLocalServerAndSaysSoWhenThePortIsTaken) {
  testkit::ScratchDirectory scratch{"app-port-taken"};
  const std::string png = scratch.path() + "/window.png";
  const AppRun run =
      runApp(scratch.path() + "/device", APP_BUNDLE_DIR,
             {"--screenshot", png, "--screenshot-delay", "3", "--quit-after-screenshot"}, [] {
               if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
               // Held open across exec, by the application itself, as another program would hold it.
               const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
               sockaddr_in any{};
               any.sin_family = AF_INET;
               any.sin_port = htons(8888);
               if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(fd, 1) != 0)
                 ::_exit(78);
             });
  if (run.status == 77) GTEST_SKIP() << "no network namespace of its own (needs root)";
  ASSERT_NE(run.status, 78) << "cannot take port 8888 in the namespace";
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.log.find("app: the local server is off: it cannot listen on port 8888 (Address already in use); the "
                         "application runs without it\n"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("app: screenshot written to " + png), std::string::npos) << run.log;
}

// What the application keeps on the device (its preferences, stores, caches and logs, the
// pasteboards, the web views' data) is the user's alone after a run; only the photo album,
// which is the person's, may keep the usual desktop modes.
TEST(AppLaunch, KeepsWhatItWritesOnTheDevicePrivate) {
  testkit::ScratchDirectory scratch{"app-private"};
  const std::string device = scratch.path() + "/device";
  const AppRun run =
      runApp(device, APP_BUNDLE_DIR,
             {"--screenshot", scratch.path() + "/window.png", "--screenshot-delay", "3", "--quit-after-screenshot"});
  ASSERT_EQ(run.status, 0) << run.log;
  std::size_t looked = 0;
  const std::string open = testkit::openToOthers(device, {"DCIM"}, &looked);
  EXPECT_GT(looked, 20u) << "the run wrote little: " << run.log;
  EXPECT_EQ(open, "") << "readable by others:\n" << open;
}

// The device where the application cannot write. Read-only, the launch ends at once and says
// where and why; full, the launch goes on (nothing it must write at launch is new: its entry
// in apps.json is there already) and its window shows.
std::string spaceDevice;  // for the launches' mount steps, run in the child before exec

// A mount namespace of the launch's own: 77 where none can be made.
void ownMounts() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
}

// A device whose path is too long for its databases (780 characters): the launch ends at once,
// saying so in one line, rather than going on without its keychain and statistics.
TEST(AppLaunch, SaysPlainlyThatADeviceWithATooLongPathCannotBeUsed) {
  testkit::ScratchDirectory scratch{"app-device-long"};
  std::string device = scratch.path();
  while (780 - device.size() > 101) device += "/" + std::string(99, 'd');
  device += "/" + std::string(780 - device.size() - 1, 'd');
  const AppRun run = runApp(device, APP_BUNDLE_DIR, {});
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_NE(run.log.find("app: cannot open the device: " + device +
                         ": the path is too long for the device's databases (780 bytes; at most 256) ("),
            std::string::npos)
      << run.log;
  EXPECT_FALSE(std::filesystem::exists(device + "/keychain.db"));
}

TEST(AppLaunch, RunsOnAFullDeviceAndSaysPlainlyThatAReadOnlyOneCannotBeUsed) {
  testkit::ScratchDirectory scratch{"app-device-space"};
  const std::string device = scratch.path() + "/device";
  const std::vector<std::string> shot{"--screenshot", scratch.path() + "/window.png", "--screenshot-delay", "2",
                                      "--quit-after-screenshot"};
  ASSERT_EQ(runApp(device, APP_BUNDLE_DIR, shot).status, 0);  // the device made by a first run
  spaceDevice = device;

  AppRun run = runApp(device, APP_BUNDLE_DIR, shot, [] {
    ownMounts();
    if (::mount(spaceDevice.c_str(), spaceDevice.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, spaceDevice.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(78);
  });
  if (run.status == 77) GTEST_SKIP() << "no mount namespace of its own (needs root)";
  ASSERT_NE(run.status, 78) << "cannot make the device read-only";
  EXPECT_EQ(run.status, 1) << run.log;
  EXPECT_NE(run.log.find("app: cannot open the device: " + device + ": Read-only file system ("), std::string::npos)
      << run.log;

  // Full: a small file system holding a copy of the device, the rest of it taken by a filler.
  std::filesystem::copy(device, scratch.path() + "/copy", std::filesystem::copy_options::recursive);
  std::filesystem::remove(scratch.path() + "/window.png");
  run = runApp(device, APP_BUNDLE_DIR, shot, [] {
    ownMounts();
    if (::mount("tmpfs", spaceDevice.c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0) ::_exit(78);
    std::error_code error;
    std::filesystem::copy(std::filesystem::path(spaceDevice).parent_path() / "copy", spaceDevice,
                          std::filesystem::copy_options::recursive, error);
    if (error) ::_exit(78);
    const int fd = ::open((spaceDevice + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    static char block[1 << 16];
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    if (fd < 0) ::_exit(78);
    ::close(fd);
  });
  ASSERT_NE(run.status, 78) << "cannot fill a copy of the device";
  EXPECT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.log.find("app: screenshot written to " + scratch.path() + "/window.png"), std::string::npos) << run.log;
}

}  // namespace

// Every script says what it takes on --help and does nothing else: no device, no build, no
// stand-in; status 0.
TEST(RunScript, HelpSaysWhatEachScriptTakesAndDoesNothingElse) {
  testkit::ScratchDirectory scratch{"script-help"};
  const std::string device = scratch.path() + "/device";
  const struct {
    const char* interpreter;
    const char* script;
  } scripts[] = {{"bash", "run.sh"},
                 {"bash", "run-device.sh"},
                 {"bash", "test.sh"},
                 {"bash", "bench.sh"},
                 {"bash", "setup.sh"},
                 {"bash", "isolated.sh"},
                 {"bash", "soak-httpserver.sh"},
                 {"python3", "check-layers.py"},
                 {"python3", "compile-alone.py"}};
  for (const auto& [interpreter, script] : scripts) {
    const std::string log = scratch.path() + "/" + script + ".log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("DEVICE_ROOT", device.c_str(), 1);
      ::setenv("RUN_FILES", device.c_str(), 1);
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string path = std::string(APP_SOURCE_DIR) + "/scripts/" + script;
      ::execlp(interpreter, interpreter, path.c_str(), "--help", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << script;
    EXPECT_EQ(WEXITSTATUS(status), 0) << script;
    const std::string text = readFile(log);
    EXPECT_NE(text.find("--help prints these lines"), std::string::npos) << script << ": " << text;
    EXPECT_EQ(text.find("run:"), std::string::npos) << script << ": " << text;
    EXPECT_FALSE(std::filesystem::exists(device)) << script;
  }
  const std::string run = readFile(scratch.path() + "/run.sh.log");
  EXPECT_NE(run.find("--screenshot PATH"), std::string::npos) << run;
}

// What scripts/run.sh takes is judged before anything is built or started: an option the
// application does not take is refused in one line with the usage, status 2, no device made.
TEST(RunScript, RefusesAnOptionTheApplicationDoesNotTakeBeforeItStartsAnything) {
  testkit::ScratchDirectory scratch{"run-options"};
  const std::string device = scratch.path() + "/device", log = scratch.path() + "/run.log";
  const std::string usage =
      "usage: scripts/run.sh [--screenshot PATH [--screenshot-delay SECONDS] [--quit-after-screenshot]] (--help says "
      "more)\n";
  const struct {
    const char* script;
    std::vector<std::string> options;
    std::string said;
  } cases[] = {
      {"run.sh", {"--bogus"}, "run: unknown option --bogus; " + usage},
      {"run.sh", {"--screenshot"}, "run: --screenshot takes a value; " + usage},
      {"run.sh", {"--screenshot", "a.png", "--screenshot-delay"}, "run: --screenshot-delay takes a value; " + usage},
      {"run.sh", {"--quit-after-screenshot"}, "run: --quit-after-screenshot needs --screenshot; " + usage},
      {"run.sh", {"--screenshot", "a.png", "--help"}, "run: unknown option --help; " + usage},
      // The test command too, before it installs or builds anything.
      {"test.sh",
       {"--bogus"},
       "test: unknown option --bogus; scripts/test.sh takes none but --help (JOBS, FUZZ_BUDGET in the environment)\n"},
  };
  for (const auto& c : cases) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("DEVICE_ROOT", device.c_str(), 1);
      std::freopen(log.c_str(), "w", stdout);
      std::freopen(log.c_str(), "a", stderr);
      const std::string path = std::string(APP_SOURCE_DIR) + "/scripts/" + c.script;
      std::vector<const char*> argv{"bash", path.c_str()};
      for (const auto& o : c.options) argv.push_back(o.c_str());
      argv.push_back(nullptr);
      ::execvp("bash", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.said;
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.said;
    EXPECT_EQ(readFile(log), c.said);
    EXPECT_FALSE(std::filesystem::exists(device)) << c.said;
  }
}

// The run's terminal gets the application's lines for the person at the desktop, not the
// components' timestamped entries nor the lines such an entry continues on (a dictionary it
// prints), which all stay in app.log; a local server not published is said once.
TEST(RunScript, TheTerminalShowsTheApplicationsLinesWithoutTheComponentsEntries) {
  testkit::ScratchDirectory scratch{"desktop-lines"};
  const std::string in = scratch.path() + "/in", out = scratch.path() + "/out";
  std::ofstream(in) << "app: one\n"
                       "2026-12-16 22:14:21:422 app[1:2] Failed to Publish Service: name() - {\n"
                       "    NSNetServicesErrorCode = \"-72000\";\n"
                       "    nested =     {\n"
                       "        a = 1;\n"
                       "    };\n"
                       "}\n"
                       "pasteboard: cannot write\n"
                       "2026-12-16 22:14:21.425 app[1:3] Failed to Publish Service again - {\n"
                       "}\n"
                       "2026-12-16 22:14:21.425 app[1:3] the list (\n"
                       "    first,\n"
                       ")\n"
                       "2026-12-16 22:14:21.426 app[1:3] an entry that never closes {\n"
                       "app: two\n"
                       "}\n"
                       "app: last, without its newline";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::freopen(in.c_str(), "r", stdin);
    std::freopen(out.c_str(), "w", stderr);
    ::execlp("bash", "bash", "-c", "source \"$0\"/scripts/desktop-lines.sh && desktop_lines var/log", APP_SOURCE_DIR,
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(out),
            "app: one\n"
            "run: the local server serves on port 8888 but is not published on the network (publishing needs a "
            "running avahi-daemon); see var/log/app.log\n"
            "pasteboard: cannot write\n"
            "app: two\n"
            "}\n"
            "app: last, without its newline\n");
}
