/*
 * Exercises UserDefaults against real property-list files in a throwaway directory, mostly by
 * writing through one object and reading back through a fresh one on the same path, so that the
 * checked values have passed through the disk. Setters change what an object holds, and
 * synchronize() or the object's destruction carries the changes to the file, which is why several
 * tests close the writer's scope before opening a reader. Global defaults, home directory and main
 * bundle path belong to the whole process, so tests that set them also clear them. The last part
 * lets threads and child processes write one file together and checks that their keys survive.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ns/Bundle.h"
#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"
#include "ns/UserDefaults.h"
#include "testkit/ChildTest.h"
#include "testkit/FileAccessRights.h"

namespace {

using ns::UserDefaults;
using ns::Value;

class UserDefaultsTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/defaults-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/com.example.app.plist";
  }
  void TearDown() override {
    // Without this, the AppleLanguages value set by the lookup-order test would still be visible
    // to later tests in the same process.
    ns::UserDefaults::setGlobalDefaults({});
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(UserDefaultsTest, ValuesRoundTripThroughTheFile) {
  const ns::Date when = ns::Date::fromTimeIntervalSince1970(1450000000.5);
  // The rows aim at what a careless writer loses: non-ASCII text, a sign, 1 << 40 (too big for 32
  // bits), a leading zero byte (hence the explicit length 3) and half a second in the date.
  const std::vector<std::pair<std::string, Value>> values = {
      {"text", Value("中文 text")},
      {"int", Value(int64_t{-42})},
      {"big", Value(int64_t{1} << 40)},
      {"real", Value(2.5)},
      {"flag", Value(true)},
      {"bytes", Value::data(std::string("\0\1\2", 3))},
      {"date", Value(when)},
      {"list", Value::array({Value("a"), Value(1)})},
      {"SharedUDID", Value::dictionary({{"SharedUDID", "0123456789abcdef0123456789abcdef01234567"},
                                        {"SharedUDID_slot", "org.SharedUDID.slot.0"}})},
  };
  {
    UserDefaults defaults(path_);
    for (const auto& [k, v] : values) defaults.setObject(v, k);
    ASSERT_TRUE(defaults.synchronize());
  }
  UserDefaults reread(path_);
  // isIdentical is stricter than ==, which would let an integer come back as a double.
  for (const auto& [k, v] : values) EXPECT_TRUE(reread.objectForKey(k).isIdentical(v)) << k;
  // Binary on disk, as the platform writes it.
  ns::PropertyList::Format format{};
  ASSERT_TRUE(ns::PropertyList::read(*ns::readFile(path_), 0, &format));
  EXPECT_EQ(format, ns::PropertyList::BinaryFormat_v1_0);

  reread.removeObjectForKey("text");
  ASSERT_TRUE(reread.synchronize());
  // A further object is opened because reread's own view would not prove that the removal reached
  // the file.
  EXPECT_TRUE(UserDefaults(path_).objectForKey("text").isNull());
}

TEST_F(UserDefaultsTest, TypedGettersReadLikeThePlatform) {
  UserDefaults d(path_);
  d.setObject(Value("12"), "numeric text");
  d.setObject(Value("YES"), "yes text");
  d.setObject(Value(3.75), "real");
  d.setObject(Value(true), "flag");
  d.setObject(Value::array({Value("a"), Value("b")}), "strings");
  d.setObject(Value::array({Value("a"), Value(1)}), "mixed");
  d.setObject(Value::data("xy"), "bytes");

  EXPECT_EQ(d.integerForKey("numeric text"), 12);
  EXPECT_TRUE(d.boolForKey("yes text"));
  // The fraction is cut off, not rounded: 3.75 reads as 3.
  EXPECT_EQ(d.integerForKey("real"), 3);
  EXPECT_DOUBLE_EQ(d.doubleForKey("real"), 3.75);
  EXPECT_EQ(d.stringForKey("real"), "3.75");
  EXPECT_EQ(d.integerForKey("flag"), 1);
  EXPECT_EQ(d.stringArrayForKey("strings"), (std::vector<std::string>{"a", "b"}));
  // One element that is not a string makes the whole list unavailable as strings, while
  // arrayForKey still hands out both elements.
  EXPECT_FALSE(d.stringArrayForKey("mixed"));
  EXPECT_EQ(d.arrayForKey("mixed")->size(), 2u);
  EXPECT_EQ(d.dataForKey("bytes")->toString(), "xy");
  EXPECT_FALSE(d.stringForKey("bytes"));
  EXPECT_FALSE(d.dictionaryForKey("bytes"));
  // A missing key reads as 0 or false through the number getters and as an empty optional through
  // stringForKey, so only the latter can tell missing from stored.
  EXPECT_EQ(d.integerForKey("missing"), 0);
  EXPECT_FALSE(d.boolForKey("missing"));
  EXPECT_FALSE(d.stringForKey("missing"));

  d.setBool(false, "flag");
  d.setInteger(7, "count");
  d.setDouble(0.5, "half");
  EXPECT_FALSE(d.boolForKey("flag"));
  EXPECT_EQ(d.integerForKey("count"), 7);
  EXPECT_FLOAT_EQ(d.floatForKey("half"), 0.5f);

  // A null nested in a container is refused as well, and the key stays unset after the throw.
  EXPECT_THROW(d.setObject(Value::array({Value()}), "bad"), ns::Exception);
  EXPECT_TRUE(d.objectForKey("bad").isNull());
}

TEST_F(UserDefaultsTest, OwnValuesThenGlobalThenRegistered) {
  UserDefaults d(path_);
  d.registerDefaults(ns::Dictionary{{"userUseLocationSetting", Value(true)}, {"AppleLanguages", Value("registered")}});
  ns::UserDefaults::setGlobalDefaults(ns::Dictionary{{"AppleLanguages", Value::array({Value("zh-Hans")})}});
  EXPECT_TRUE(d.boolForKey("userUseLocationSetting"));
  // Both layers hold this key, one as a string and one as a list; getting the list shows that
  // global values hide registered ones.
  EXPECT_EQ(d.stringArrayForKey("AppleLanguages"), std::vector<std::string>{"zh-Hans"});
  // A stored false must count as a value: treating it as absent would let the registered true show
  // through.
  d.setBool(false, "userUseLocationSetting");
  EXPECT_FALSE(d.boolForKey("userUseLocationSetting"));
  auto all = d.dictionaryRepresentation();
  EXPECT_EQ(all["userUseLocationSetting"], Value(false));
  ASSERT_TRUE(d.synchronize());
  // Registered and global values are never written.
  auto onDisk = ns::PropertyList::read(*ns::readFile(path_));
  EXPECT_EQ(onDisk->size(), 1u);
}

TEST_F(UserDefaultsTest, DamagedFileIsKeptUntilTheNextWrite) {
  // The text starts with the binary property-list signature, so the damage shows only when the
  // rest is parsed.
  const std::string garbage = "bplist00 this is not a property list";
  ASSERT_TRUE(ns::writeFile(path_, ns::Data::fromString(garbage)));
  {
    UserDefaults d(path_);
    EXPECT_TRUE(d.objectForKey("anything").isNull());
    ASSERT_TRUE(d.synchronize());  // nothing changed: nothing written
    EXPECT_EQ(ns::readFile(path_)->toString(), garbage);
    d.setObject(Value("v"), "k");
    // The first real change is what replaces the file, and the old bytes move to a .damaged file
    // beside it.
    ASSERT_TRUE(d.synchronize());
  }
  EXPECT_EQ(UserDefaults(path_).stringForKey("k"), "v");
  EXPECT_EQ(ns::readFile(path_ + ".damaged")->toString(), garbage);
}

TEST_F(UserDefaultsTest, UnreadableFileIsReportedAndNeverReplaced) {
  {
    UserDefaults d(path_);
    for (int i = 0; i < 20; ++i) d.setInteger(i, "kept" + std::to_string(i));
    ASSERT_TRUE(d.synchronize());
  }
  std::filesystem::permissions(path_, std::filesystem::perms::none);
  {
    // Root can open a file whatever its mode bits, so under root the failures below depend on this
    // guard. It comes before d so that opening is covered too.
    testkit::WithoutFileAccessOverride asAnyUser;
    UserDefaults d(path_);
    for (int i = 0; i < 5; ++i) d.setInteger(i, "new" + std::to_string(i));
    ns::Error error;
    // Writing now would leave a file with the 5 new keys and lose the 20 old ones, so the call has
    // to fail and keep the changes in memory.
    EXPECT_FALSE(d.synchronize(&error));
    EXPECT_NE(error.code(), 0);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".damaged"));
    std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Once readable again, the changes kept meanwhile join the values on disk.
    EXPECT_TRUE(d.synchronize());
  }
  UserDefaults reread(path_);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reread.integerForKey("kept" + std::to_string(i)), i) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(reread.integerForKey("new" + std::to_string(i)), i) << i;
}

TEST_F(UserDefaultsTest, OpeningRemovesTemporaryFilesOfAnInterruptedWrite) {
  // The name is a dot, the plist's file name, then .tmp- and a suffix. Only the part before the
  // suffix tells whose leftover it is; the second file belongs to another plist and must stay.
  const std::string leftover = dir_ + "/.com.example.app.plist.tmp-Ab12Cd";
  const std::string someoneElses = dir_ + "/.other.plist.tmp-Ab12Cd";
  for (const auto& p : {leftover, someoneElses}) ASSERT_TRUE(ns::writeFile(p, ns::Data::fromString("torn")));
  UserDefaults d(path_);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(someoneElses));
}

// The temporary object dies at the end of its statement with no synchronize() call, so its
// destruction does the writing.
TEST_F(UserDefaultsTest, UnsavedChangesAreWrittenWhenTheObjectGoesAway) {
  { UserDefaults(path_).setObject(Value("kept"), "k"); }
  EXPECT_EQ(UserDefaults(path_).stringForKey("k"), "kept");
}

TEST_F(UserDefaultsTest, StandardDefaultsLiveInTheContainerPreferences) {
  std::string bundle = dir_ + "/App.app";
  std::string home = dir_ + "/home";
  ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(bundle, true));
  auto info = ns::PropertyList::write(Value::dictionary({{"CFBundleIdentifier", "com.example.app"}}),
                                      ns::PropertyList::XMLFormat_v1_0);
  ASSERT_TRUE(ns::writeFile(bundle + "/Info.plist", *info));
  ns::Bundle::setMainBundlePath(bundle);
  ns::setHomeDirectory(home);
  // Drops any shared object made earlier, so that the next one takes its path from the bundle
  // identifier and home directory just set.
  ns::UserDefaults::resetStandardUserDefaults();

  auto standard = UserDefaults::standardUserDefaults();
  EXPECT_EQ(standard->path(), home + "/Library/Preferences/com.example.app.plist");
  EXPECT_EQ(UserDefaults::standardUserDefaults(), standard);
  standard->setObject(Value("v"), "k");
  ns::UserDefaults::resetStandardUserDefaults();  // synchronises
  EXPECT_EQ(UserDefaults(home + "/Library/Preferences/com.example.app.plist").stringForKey("k"), "v");

  ns::UserDefaults::resetStandardUserDefaults();
  ns::setHomeDirectory("");
  ns::Bundle::setMainBundlePath("");
}

class UserDefaultsConcurrency : public UserDefaultsTest {};

constexpr int kKeysPerWriter = 25;

// A writer process's part, run by the test below.
TEST(UserDefaultsWriterChild, DISABLED_WritesItsKeys) {
  // The parent passes the shared file and this writer's number through the environment; the
  // DISABLED_ prefix keeps the test out of ordinary runs.
  const char* path = std::getenv("USER_DEFAULTS_CHILD_PATH");
  const char* index = std::getenv("USER_DEFAULTS_CHILD_INDEX");
  if (path == nullptr || index == nullptr)
    GTEST_SKIP() << "runs only as a child of UserDefaultsConcurrency.ThreadsAndProcessesKeepEachOthersWrites";
  UserDefaults d(path);
  for (int i = 0; i < kKeysPerWriter; ++i) {
    d.setInteger(i, std::string("process") + index + "." + std::to_string(i));
    // Saving after every key makes 25 separate writes per process, each a chance to overwrite
    // another writer's keys.
    EXPECT_TRUE(d.synchronize());
  }
}

TEST_F(UserDefaultsConcurrency, ThreadsAndProcessesKeepEachOthersWrites) {
  constexpr int kWriters = 4;
  constexpr int kKeys = kKeysPerWriter;
  std::vector<std::unique_ptr<testkit::ChildTest>> children;
  for (int p = 0; p < 2; ++p) {
    children.push_back(std::make_unique<testkit::ChildTest>(
        "UserDefaultsWriterChild.DISABLED_WritesItsKeys",
        std::vector<std::string>{"USER_DEFAULTS_CHILD_PATH=" + path_,
                                 "USER_DEFAULTS_CHILD_INDEX=" + std::to_string(p)}));
  }
  UserDefaults shared(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share one object, the others have objects of their own.
      UserDefaults own(path_);
      // Threads 1 and 3 use their own object, 0 and 2 the shared one, so both locking within an
      // object and merging through the file are exercised.
      UserDefaults& d = t % 2 ? own : shared;
      for (int i = 0; i < kKeys; ++i) {
        d.setInteger(i, "thread" + std::to_string(t) + "." + std::to_string(i));
        if (i % 5 == 0) {
          { EXPECT_TRUE(d.synchronize()); }
        }
        (void)d.integerForKey("thread0.0");
      }
      // The loop last saves at i = 20, so keys 21 to 24 still wait for this call.
      EXPECT_TRUE(d.synchronize());
    });
  }
  for (auto& t : threads) t.join();
  for (auto& child : children) EXPECT_TRUE(child->passed());
  // Opened only after the threads are joined and the children have reported; it must then hold 4 *
  // 25 + 2 * 25 = 150 keys.
  UserDefaults result(path_);
  for (int i = 0; i < kKeys; ++i) {
    for (int t = 0; t < kWriters; ++t)
      EXPECT_EQ(result.integerForKey("thread" + std::to_string(t) + "." + std::to_string(i)), i);
    for (int p = 0; p < 2; ++p)
      EXPECT_EQ(result.integerForKey("process" + std::to_string(p) + "." + std::to_string(i)), i);
  }
}

}  // namespace
