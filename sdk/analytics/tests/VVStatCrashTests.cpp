// Crash capture across processes: a program using the SDK (analytics_child) records an event
// and a page view and dies; a second run of it, a different process, sends what the first
// left to the log-service stand-in, and the records are checked against what the first
// printed about itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "StatStoreFixture.h"
#include "analytics/VVStatConfig.h"
#include "analytics/VVStatCrash.h"
#include "analytics/VVStatJournal.h"
#include "analytics/VVStatUtility.h"
#include "ns/PathUtils.h"
#include "ns/StringUtils.h"
#include "testkit/PipedChild.h"
#include "testkit/peers/LogServicePeer.h"

namespace {

using stattest::pump;

// What the crashed program printed about itself, and how it ended.
struct Crashed {
  // Text form of the load address, "0x" and 16 lower-case hex digits. It is compared as a string
  // with the crash record, so both sides must keep the same width and case.
  std::string base;
  std::string version;
  std::string session;
  // Decimal offset of the crashing function within the program's image. 0 means there is no such
  // function to look for, and the check of the stack is skipped.
  unsigned long long crasher = 0;
  // The raw wait status, to be read with WIFSIGNALED and its kin. It is 0 too when the wait timed
  // out, which crash() has by then recorded as a failure.
  int status = 0;
  std::string output;
};

// The records of one session in what the log service received.
struct SessionRecords {
  std::vector<std::shared_ptr<VVTError>> errors;
  std::vector<std::string> events;
  std::vector<std::shared_ptr<VVTSession>> sessions;
};

class CrashAcrossLaunches : public stattest::StatStore {
protected:
  void SetUp() override {
    StatStore::SetUp();
    ::setenv("APP_LOG_SERVICE", service_.url().c_str(), 1);
  }
  // The variable goes first, so that later tests in this binary do not find the address of a
  // service that ends with this fixture.
  void TearDown() override {
    ::unsetenv("APP_LOG_SERVICE");
    StatStore::TearDown();
  }

  // Takes the list by value: the program's path is put in front of the copy and the caller's list
  // stays as it was.
  static std::vector<std::string> args(std::vector<std::string> rest) {
    rest.insert(rest.begin(), ANALYTICS_CHILD);
    return rest;
  }

  // Runs the program until it dies and picks its identity out of everything it printed. Failures
  // are recorded without stopping, because gtest's ASSERT macros cannot be used in a function that
  // returns a value; callers must therefore check that `session` is not empty before going on.
  Crashed crash(const std::string& how, const std::vector<std::string>& options) {
    std::vector<std::string> command = {"crash", how};
    command.insert(command.end(), options.begin(), options.end());
    testkit::PipedChild child(args(command));
    Crashed crashed;
    const auto status = child.waitForExit(std::chrono::seconds(120));
    crashed.output = child.seen();
    EXPECT_TRUE(status) << crashed.output;
    crashed.status = status.value_or(0);
    // The match holds iterators into crashed.output, so that string must not change until the
    // groups have been copied out.
    std::smatch match;
    const std::regex identity("identity base=(0x[0-9a-f]{16}) version=(\\S+) session=([0-9A-F]{32}) crasher=(\\d+)");
    if (std::regex_search(crashed.output, match, identity)) {
      crashed.base = match[1];
      crashed.version = match[2];
      crashed.session = match[3];
      crashed.crasher = std::stoull(match[4]);
    } else {
      ADD_FAILURE() << "no identity line in:\n" << crashed.output;
    }
    return crashed;
  }

  // Runs the program again until the log service has the records of `session`.
  SessionRecords relaunch(const std::string& version, const std::string& session) {
    // The service is shared by all launches of a test, so envelopes of earlier cases are counted
    // first and skipped. With 2 already received, the loop below waits for a third and reads index
    // 2.
    const std::size_t before = service_.received().size();
    testkit::PipedChild child(args({"relaunch", "version=" + version}));
    EXPECT_TRUE(child.waitForOutput("started", 0, std::chrono::seconds(120))) << child.seen();
    SessionRecords records;
    bool found = false;
    // Each turn waits for one more envelope and looks through the whole of it before `found` is
    // tested again, so errors, events and sessions that travel together are all gathered. The loop
    // ends at the first envelope that names the session, or when none arrives within 120 seconds.
    for (std::size_t n = before + 1; !found && service_.waitForEnvelopes(n, std::chrono::seconds(120)); ++n) {
      const auto received = service_.received();
      const auto& entry = received.at(n - 1).contents->entry;
      if (entry->instant_msgs())
        for (const auto& message : *entry->instant_msgs()) {
          if (message->id() != session) continue;
          found = true;
          if (message->errors()) records.errors = *message->errors();
          if (message->events())
            for (const auto& event : *message->events()) records.events.push_back(event->name().value_or(""));
        }
      if (entry->sessions())
        for (const auto& item : *entry->sessions())
          if (item->id() == session) {
            found = true;
            records.sessions.push_back(item);
          }
    }
    // The input stays open until the search is over. Only then is the program asked to finish, and
    // it must do so by itself with exit code 0.
    child.closeInput();
    const auto status = child.waitForExit(std::chrono::seconds(120));
    EXPECT_TRUE(found) << "nothing of session " << session << " was sent; the program said:\n" << child.seen();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.seen();
    return records;
  }

  // Being a member, it exists before SetUp asks for its address and outlives TearDown.
  testkit::LogServicePeer service_;
};

// The frames of a crash record's context, as "image + offset" pairs.
std::vector<std::pair<std::string, unsigned long long>> framesOf(const std::string& context) {
  std::vector<std::pair<std::string, unsigned long long>> frames;
  // A frame line is a newline, a tab, the index, the image, a 16-digit address, then the image
  // again with a decimal offset. "0   app   0x0000555500001234 app + 4660" gives {"app", 4660}. A
  // frame outside every image has nothing after its address, so it does not match and is left out.
  const std::regex frame("\n\t\\d+ +\\S+ +0x[0-9a-f]{16} (\\S+) \\+ (\\d+)");
  for (auto it = std::sregex_iterator(context.begin(), context.end(), frame); it != std::sregex_iterator(); ++it)
    frames.emplace_back((*it)[1], std::stoull((*it)[2]));
  return frames;
}

// A status of 0 is an ordinary exit with code 0 and gives false, which also covers the 0 that
// crash() fills in after a timeout.
bool diedOfACrash(int status) {
  // A sanitizer that reports the signal ends the process with its own exit code instead.
  return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// Each case is one crash and one relaunch under the same version, 3.1. The versions have to agree,
// because a crash left by another version is dropped.
TEST_F(CrashAcrossLaunches, EachWayToDieLeavesTheCrashTheSessionAndItsEventsForTheNextLaunch) {
  struct Case {
    const char* how;
    std::vector<std::string> options;
    // The whole first line of the record's context: the signal for a fault or an abort, the
    // exception's type and reason for a throw.
    std::string firstLine;
  };
  const Case cases[] = {
      {"segv-main", {}, "Application received signal SIGSEGV"},
      {"overflow-worker", {}, "Application received signal SIGSEGV"},
      {"throw-queue", {}, "std::runtime_error: kaboom"},
      {"throw-runloop", {"report=on-before-start"}, "NSInvalidArgumentException: a bad argument on the main loop"},
      {"abort", {"start=one-arg"}, "Application received signal SIGABRT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> options = c.options;
    options.push_back("version=3.1");
    const Crashed crashed = crash(c.how, options);
    // Stops here because relaunch() would otherwise search for a session with an empty id and
    // could sit out its full timeout.
    ASSERT_FALSE(crashed.session.empty());
    EXPECT_TRUE(diedOfACrash(crashed.status)) << crashed.output;

    const SessionRecords records = relaunch("3.1", crashed.session);
    ASSERT_EQ(records.errors.size(), 1u) << crashed.output;
    const std::string context = records.errors[0]->context().value_or("");
    // Without a newline, find gives npos and substr returns the whole context, so a one-line
    // context is compared correctly too.
    EXPECT_EQ(context.substr(0, context.find('\n')), c.firstLine) << context;
    // The crashed process's own image, not the relaunch's.
    EXPECT_NE(context.find("\nBase Address: " + crashed.base + "\n"), std::string::npos) << context;
    EXPECT_NE(context.find("\nBinary Image: analytics_child\n"), std::string::npos) << context;
    EXPECT_TRUE(std::regex_search(context, std::regex("\ndSYM UUID: [0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\n")));
    const auto frames = framesOf(context);
    EXPECT_FALSE(frames.empty()) << context;
    if (crashed.crasher) {
      // The function that crashed is on the stack, where the program said it is.
      bool inCrasher = false;
      // A frame's address lies inside the function and not at its start, so a window of 512 bytes
      // is accepted. A crasher at 4660 matches offsets 4660 to 5171.
      for (const auto& [image, offset] : frames)
        inCrasher |= image == "analytics_child" && offset >= crashed.crasher && offset < crashed.crasher + 512;
      EXPECT_TRUE(inCrasher) << "crasher at +" << crashed.crasher << "\n" << context;
    }
    // The event it recorded, and the session the crash cut short, with its page view.
    EXPECT_EQ(records.events, std::vector<std::string>{"before-crash"});
    ASSERT_EQ(records.sessions.size(), 1u);
    const auto& session = *records.sessions[0];
    // The session cut short ends at the very time of the crash, so the two records must carry the
    // same value. Its duration may be 0 when the crash comes at once.
    EXPECT_EQ(session.end_time(), records.errors[0]->ts());
    EXPECT_GE(session.duration(), 0);
    ASSERT_TRUE(session.pages());
    ASSERT_EQ(session.pages()->size(), 1u);
    EXPECT_EQ(session.pages()->at(0)->page_name(), "page-a");
  }
}

// With reporting off there is neither an error nor a session record, so relaunch() recognises the
// session by the message that carries its event.
TEST_F(CrashAcrossLaunches, ACrashWhileReportingIsOffLeavesNoCrashButTheEventsSurvive) {
  const Crashed crashed = crash("segv-main", {"report=off-after-start", "version=3.1"});
  ASSERT_FALSE(crashed.session.empty());
  const SessionRecords records = relaunch("3.1", crashed.session);
  EXPECT_TRUE(records.errors.empty());
  EXPECT_TRUE(records.sessions.empty());
  EXPECT_EQ(records.events, std::vector<std::string>{"before-crash"});
}

// The crash is left by 3.1 and picked up by 3.2. Only the error record is lost; the session and
// the event still arrive.
TEST_F(CrashAcrossLaunches, TheCrashOfAnotherVersionIsDroppedButItsSessionIsKept) {
  const Crashed crashed = crash("segv-main", {"version=3.1"});
  ASSERT_FALSE(crashed.session.empty());
  const SessionRecords records = relaunch("3.2", crashed.session);
  EXPECT_TRUE(records.errors.empty());
  EXPECT_EQ(records.sessions.size(), 1u);
  EXPECT_EQ(records.events, std::vector<std::string>{"before-crash"});
  EXPECT_EQ(VVStatConfig::configureWithKey("VVAppVersion").stringValue(), "3.1");
}

// ---- the journal a crash leaves, read in this process

class CrashJournal : public CrashAcrossLaunches {
protected:
  // The journal the crashed program left.
  std::string leftover() {
    // One journal is expected, because these tests crash the program once and do not relaunch it.
    // With none, the empty string makes the caller's ASSERT stop the test.
    const auto paths = VVStatJournal::leftovers(VVStatUtility::vuvedDirectory());
    EXPECT_EQ(paths.size(), 1u);
    return paths.empty() ? std::string() : paths[0];
  }
  // Binary mode and a stream copy keep every byte, zeros included. A file that cannot be opened
  // reads as an empty string.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  static void write(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the next step reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(CrashJournal, DamageStopsTheReadAndWhatPrecedesItIsKept) {
  const Crashed crashed = crash("segv-main", {"version=3.1"});
  const std::string path = leftover();
  ASSERT_FALSE(path.empty());
  const std::string bytes = read(path);
  // The undamaged journal is the yardstick: the damaged copies below must yield as many records as
  // it does.
  const VVStatJournalContents intact = VVStatJournal::read(ns::Data::fromString(bytes));
  EXPECT_TRUE(intact.damage.empty());
  ASSERT_TRUE(intact.crash);
  EXPECT_EQ(intact.crash->signal, SIGSEGV);
  ASSERT_TRUE(intact.session);
  EXPECT_EQ(intact.session->id, crashed.session);
  EXPECT_EQ(intact.process["image_base_address"].stringValue(), crashed.base);

  std::string flipped = bytes;
  // Ten bytes from the end lies in the last entry, which is the crash: the checks below lose the
  // crash and keep the records and the session.
  flipped[flipped.size() - 10] ^= 0x40;
  struct Case {
    const char* name;
    std::string bytes;
    // Part of the expected message, or null when the bytes must read without complaint.
    const char* damage;
    bool crash;
  };
  // The first 8 bytes are the magic. Replaced, they make the reader refuse the whole file; alone,
  // they are a valid journal without entries, and so no damage is reported.
  const Case cases[] = {
      {"torn last entry", bytes.substr(0, bytes.size() - 3), "is cut short", false},
      {"a changed byte", flipped, "fails its check", false},
      {"not a journal", "VVSJRNL0" + bytes.substr(8), "not a journal", false},
      {"only the magic", bytes.substr(0, 8), nullptr, false},
  };
  for (const Case& c : cases) {
    const VVStatJournalContents contents = VVStatJournal::read(ns::Data::fromString(c.bytes));
    if (c.damage) {
      ASSERT_FALSE(contents.damage.empty()) << c.name;
      EXPECT_NE(contents.damage.back().find(c.damage), std::string::npos) << c.name << ": " << contents.damage.back();
    } else {
      EXPECT_TRUE(contents.damage.empty()) << c.name;
    }
    EXPECT_EQ(contents.crash.has_value(), c.crash) << c.name;
    // The entries before the damage are all there.
    if (c.damage && std::string(c.damage) != "not a journal") {
      EXPECT_EQ(contents.records.size(), intact.records.size()) << c.name;
      EXPECT_TRUE(contents.session) << c.name;
    }
  }
}

TEST_F(CrashJournal, RecoveringTwiceAddsNothingTwice) {
  const Crashed crashed = crash("segv-main", {"version=42"});
  const std::string path = leftover();
  ASSERT_FALSE(path.empty());
  // Read before recover(), which deletes the file; these bytes are what brings the journal back
  // later.
  const std::string bytes = read(path);

  VVStatCrash::recover({path});
  EXPECT_FALSE(std::filesystem::exists(path));
  // Counts only what belongs to the crashed session, afresh at each call, as {events, errors,
  // terminates}. {1, 1, 1} is one of each.
  const auto count = [&] {
    std::size_t events = 0, errors = 0, terminates = 0;
    for (const auto& e : store().events()) events += e->session_id == crashed.session;
    for (const auto& e : store().errors()) errors += e->session_id == crashed.session;
    for (const auto& t : store().terminates()) terminates += t->session_id == crashed.session;
    return std::vector<std::size_t>{events, errors, terminates};
  };
  EXPECT_EQ(count(), (std::vector<std::size_t>{1, 1, 1}));

  // The journal comes back (a relaunch that died before deleting it): nothing is added.
  write(path, bytes);
  VVStatCrash::recover({path});
  EXPECT_EQ(count(), (std::vector<std::size_t>{1, 1, 1}));

  // The cache file as the next launch sees it.
  store().reset();
  // Emptying the store first makes the counts come from the cache file and not from what recover()
  // left in memory.
  store().loadCache();
  EXPECT_EQ(count(), (std::vector<std::size_t>{1, 1, 1}));
}

// The file loses its name, so that a later recovery does not meet it again, but its bytes are kept
// unchanged under ".damaged" and nothing enters the store.
TEST_F(CrashJournal, AFileThatIsNoJournalIsKeptAside) {
  const std::string path = ns::path::appendingPathComponent(VVStatUtility::vuvedDirectory(), "stray.journal");
  write(path, "not a journal at all");
  VVStatCrash::recover({path});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read(path + ".damaged"), "not a journal at all");
  EXPECT_TRUE(store().events().empty());
}

TEST(CrashFrames, AFrameNamesItsImageAndOffset) {
  // Each image has a name, a start and an end. The end is exclusive, as the third case below
  // shows.
  const std::vector<VVStatJournalImage> images = {{"app", 0x555500000000, 0x555500100000},
                                                  {"libc.so.6", 0x7f0000000000, 0x7f0000200000}};
  struct Case {
    std::size_t index;
    std::uint64_t address;
    std::string text;
  };
  const Case cases[] = {
      {0, 0x555500001234, "0   app                             0x0000555500001234 app + 4660"},
      {12, 0x7f0000000010, "12  libc.so.6                       0x00007f0000000010 libc.so.6 + 16"},
      {3, 0x555500100000, "3   ???                             0x0000555500100000"},
  };
  for (const Case& c : cases) EXPECT_EQ(VVStatCrash::frameText(c.index, c.address, images), c.text);
}

// The image examined is this test binary itself, so the expected name has to follow the name of
// the test program.
TEST(CrashFrames, MainImageInfoComesFromTheElfHeaders) {
  const ns::Dictionary info = VVStatCrash::mainImageInfo();
  EXPECT_EQ(info["image_name"].stringValue(), "analytics_tests");
  EXPECT_TRUE(std::regex_match(info["image_base_address"].stringValue(), std::regex("0x[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(info["slide_address"].stringValue(), std::regex("0x[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(info["binary_uuid"].stringValue(),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
#if defined(__x86_64__)
  EXPECT_EQ(info["cpu_arch"].stringValue(), "x86_64");
#endif
}

}  // namespace
