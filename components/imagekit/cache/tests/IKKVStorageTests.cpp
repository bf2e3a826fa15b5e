/*
 * Puts a disk-backed key-value storage through its calls and checks the outcome from outside too,
 * with a second SQLite connection on the manifest and direct looks at the folders. The storage
 * keeps a row per key in manifest.sqlite, with the value's bytes either in that row or in a file
 * under data, so many checks are about the two sides staying in step. Faults are made by hand
 * (locks, file modes, a full disk, altered files, planted rows), and the tests then tell a
 * refusal, a miss and a repair apart. Inner scopes matter throughout: a storage closes when its
 * pointer goes, and several checks depend on that having happened, or not yet.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "CacheTestSupport.h"
#include "dispatch/Clock.h"
#include "imagekit/cache/IKKVStorage.h"
#include "ns/StringUtils.h"
#include "sec/Digest.h"
#include "testkit/FileAccessRights.h"
#include "testkit/PipedChild.h"
#include "testkit/SmallFileSystem.h"

using namespace cachetest;
namespace fs = std::filesystem;

namespace {

ns::Data bytes(std::size_t n, char c = 'v') { return ns::Data::fromString(std::string(n, c)); }

// Counts direct entries, hidden ones included. A folder that cannot be opened counts as 0, the
// same as an empty one, and an error part way ends the count there.
std::size_t entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

TEST(IKKVStorage, CreatesTheManifestAndFolders) {
  TempDir dir;
  std::string root = dir / "cache/sub";
  auto s = IKKVStorage::create(root, IKKVStorageTypeMixed);
  ASSERT_TRUE(s);
  // The storage has to stay open for the file checks that follow: SQLite deletes the -wal and -shm
  // files when the last connection to the database closes.
  ASSERT_TRUE(s->saveItemWithKey("k", bytes(3)));
  for (const char* name : {"manifest.sqlite", "manifest.sqlite-shm", "manifest.sqlite-wal", "data", "trash"})
    EXPECT_TRUE(fs::exists(root + "/" + name)) << name;

  RawDB raw(root + "/manifest.sqlite");
  EXPECT_EQ(raw.scalar("pragma journal_mode;"), "wal");
  EXPECT_EQ(raw.scalar("select count(*) from sqlite_master where type='index' and name='last_access_time_idx';"), "1");
  // The column order matters as much as the names, because other tests here plant rows with
  // "insert into manifest values (...)", which goes by position.
  EXPECT_EQ(raw.scalar("select group_concat(name, ',') from pragma_table_info('manifest');"),
            "key,filename,size,inline_data,modification_time,last_access_time,extended_data");
  EXPECT_EQ(raw.scalar("select size from manifest where key='k';"), "3");
}

TEST(IKKVStorage, OpeningRemovesTemporaryValueFilesOfProcessesThatAreGone) {
  TempDir dir;
  std::string root = dir / "cache";
  {
    auto s = IKKVStorage::create(root, IKKVStorageTypeFile);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->saveItemWithKey("k", bytes(3), std::string("k.bin"), std::nullopt));
  }
  // A child that exits leaves a process number that is certainly gone.
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the buffers that the child copied
  // from the test process. The wait further down is needed too: until it is reaped, an ended child
  // still holds its process number.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  // The process number in the name is what tells the two files apart. Both have the same form, one
  // with the reaped child's number and one with this process's own.
  const std::string crashed = root + "/data/.tmp-" + std::to_string(child) + "-0-k.bin";
  const std::string live = root + "/data/.tmp-" + std::to_string(::getpid()) + "-0-other.bin";
  for (const auto& path : {crashed, live}) std::ofstream(path) << "torn";

  auto s = IKKVStorage::create(root, IKKVStorageTypeFile);
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(crashed));
  EXPECT_TRUE(fs::exists(live)) << "a live process may still rename its own";
  // The saved value has to come through the sweep: k.bin sits in the same folder as the temporary
  // files but has a finished name.
  EXPECT_EQ(s->getItemValueForKey("k")->length(), 3u);
}

TEST(IKKVStorage, InvalidCreationArgumentsAreRefusedWithALog) {
  TempDir dir;
  struct Case {
    std::string path;
    unsigned type;
    std::string log;
  } cases[] = {
      {"", 2, "IKKVStorage init error: invalid path: []."},
      {dir.path() + std::string(961 - dir.path().size(), 'p'), 2, "invalid path"},
      {dir / "ok", 3, "IKKVStorage init error: invalid type: 3."},
  };
  // The second row pads the folder's path to exactly 961 bytes, whatever the length of the
  // temporary folder's own path. Logs are captured anew for each row, so a message from one row
  // cannot satisfy the next.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.log);
    LogCapture log;
    EXPECT_EQ(IKKVStorage::create(tc.path, tc.type), nullptr);
    EXPECT_NE(log.text().find(tc.log), std::string::npos) << log.text();
  }
}

// SQLite opens no database whose path takes more bytes than its limit: a folder that would
// put the manifest past it is refused, with a log line, before anything is made.
TEST(IKKVStorage, FolderTooDeepForTheDatabaseIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // Resolved first, so that a symbolic link on the way to the temporary folder cannot make the
  // real path longer or shorter than the one measured here.
  const std::string base = fs::canonical(dir.path()).string();
  // The longest path the manifest itself may have, taken from the SQLite in use instead of being
  // written down, as builds and platforms differ.
  const std::size_t limit = static_cast<std::size_t>(sqlite3_vfs_find(nullptr)->mxPathname) - 8;
  const std::size_t manifestName = std::string("/manifest.sqlite").size();
  // ASCII, so that the manifest's path takes exactly `manifestBytes`.
  auto ascii = [&](const std::string& top, std::size_t manifestBytes) {
    // Adds components of 101 bytes, slash included, while a whole one still fits, then one shorter
    // component for the rest. With a top of 20 bytes and 504 wanted, the 16 bytes of the
    // manifest's name leave 468: four components take 404 and the last one 64. The top must be
    // short enough to leave room, since the subtraction is unsigned.
    std::string path = top;
    while (path.size() + manifestName + 101 <= manifestBytes) path += "/" + std::string(100, 'a');
    // Between 0 and 100 here. A rest of 1 lengthens the last component by a letter, because a
    // slash alone would add a byte without naming a folder.
    const std::size_t rest = manifestBytes - manifestName - path.size();
    path += rest >= 2 ? "/" + std::string(rest - 1, 'a') : std::string(rest, 'a');
    return path;
  };
  // Components of 80 characters of 3 bytes each stay within the file system's limit.
  auto wide = [&](const std::string& top, std::size_t characters) {
    std::string path = top;
    // A slash goes before characters 0, 80, 160 and so on. 200 characters therefore make 3
    // components and 603 bytes, and 900 make 12 components and 2712 bytes.
    for (std::size_t i = 0; i < characters; ++i) path += (i % 80 == 0 ? "/" : "") + std::string("\u6587");
    return path;
  };
  struct Case {
    const char* name;
    std::string path;
    bool opens;
  } cases[] = {
      {"ASCII, the manifest's path at the limit", ascii(base + "/r0", limit), true},
      {"ASCII, one byte over", ascii(base + "/r1", limit + 1), false},
      {"100 wide characters", wide(base + "/r2", 100), true},
      {"200 wide characters, over the limit in bytes", wide(base + "/r3", 200), false},
      {"900 wide characters, within the character limit", wide(base + "/r4", 900), false},
  };
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Numbers the rows in table order, so it must match the r0 to r4 written into the paths above.
    // It names the first folder that opening would have to create, which is the one to look for
    // after a refusal.
    const std::string top = base + "/r" + std::to_string(row++);
    LogCapture log;
    auto s = IKKVStorage::create(tc.path, IKKVStorageTypeMixed);
    if (tc.opens) {
      ASSERT_TRUE(s) << log.text();
      EXPECT_TRUE(s->saveItemWithKey("k", bytes(3)));
      EXPECT_EQ(s->getItemValueForKey("k"), bytes(3));
      EXPECT_TRUE(fs::exists(tc.path + "/manifest.sqlite"));
    } else {
      EXPECT_FALSE(s);
      EXPECT_NE(log.text().find("IKKVStorage init error: path too long for the database"), std::string::npos)
          << log.text();
      // Checking the topmost folder is enough: had any deeper folder been made, this one would
      // exist as well.
      EXPECT_FALSE(fs::exists(top));
    }
  }
}

TEST(IKKVStorage, DamagedManifestIsMovedAsideWithItsValues) {
  TempDir dir;
  fs::create_directories(dir / "data");
  // 4096 bytes without SQLite's header, so the file is recognised as no database at all, as
  // opposed to one that is merely locked or unreadable.
  const std::string garbage(4096, 'x');
  writeFile(dir / "manifest.sqlite", garbage);
  writeFile(dir / "data/old", "old value");
  LogCapture log;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  ASSERT_TRUE(s);
  EXPECT_NE(log.text().find("damaged manifest moved aside"), std::string::npos) << log.text();
  EXPECT_EQ(s->getItemsCount(), 0);
  // With the manifest gone no row refers to the old value files, so they have to leave data along
  // with it.
  EXPECT_FALSE(fs::exists(dir / "data/old"));
  std::ifstream aside(dir / "manifest.sqlite.damaged", std::ios::binary);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 KB.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(aside), {}) == garbage);
  EXPECT_TRUE(fs::exists(dir / "data.damaged/old"));
  EXPECT_TRUE(s->saveItemWithKey("k", bytes(5)));
  EXPECT_EQ(s->getItemValueForKey("k")->length(), 5u);

  // A second damage replaces the first set kept aside.
  s.reset();
  // The storage was closed just before, so no open connection still works on the file being
  // overwritten. The new content differs from the first garbage but is no database either.
  writeFile(dir / "manifest.sqlite", "still not a database, and long enough to be read as a header; " + garbage);
  ASSERT_TRUE(IKKVStorage::create(dir.path(), IKKVStorageTypeMixed));
  EXPECT_FALSE(fs::exists(dir / "data.damaged/old"));
  // The trash is emptied some time after the open returns, so the check is given time instead of
  // being made once.
  EXPECT_TRUE(eventually([&] { return entries(dir / "trash") == 0; }));
}

// A storage of 40 items, half of them in value files.
void fillForty(const std::string& root) {
  auto s = IKKVStorage::create(root, IKKVStorageTypeMixed);
  ASSERT_TRUE(s);
  for (int i = 0; i < 40; ++i) {
    const std::string key = "key" + std::to_string(i);
    std::optional<std::string> file;
    // Odd numbers go to files and even ones stay in the row, which makes 20 of each.
    if (i % 2) file = key + ".bin";
    // Every item has a length of its own, 100 for key0 up to 139 for key39, so expectForty can
    // notice values that were swapped as well as lost ones.
    ASSERT_TRUE(s->saveItemWithKey(key, bytes(100 + i), file, std::nullopt));
  }
}

// Opens the storage afresh, so it must run after the cause of a failed open is gone. The reads go
// through both kinds of item, which proves that the rows and the value files both survived.
void expectForty(const std::string& root) {
  auto s = IKKVStorage::create(root, IKKVStorageTypeMixed);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->getItemsCount(), 40);
  for (int i = 0; i < 40; ++i) {
    auto value = s->getItemValueForKey("key" + std::to_string(i));
    ASSERT_TRUE(value) << i;
    EXPECT_EQ(value->length(), 100u + i);
  }
}

TEST(IKKVStorage, AnOpenThatFailsForAnotherReasonThanDamageRemovesNothing) {
  struct Case {
    const char* name;
    // Makes the open fail; the returned object's end (or the call to the returned function)
    // takes the cause away.
    std::function<std::function<void()>(const std::string& root)> fail;
  } cases[] = {
      {"another process holds the database locked",
       [](const std::string& root) -> std::function<void()> {
         // Shared, because the returned function has to keep the child process, and with it the
         // lock, alive after this function has ended.
         auto holder =
             std::make_shared<testkit::PipedChild>(std::vector<std::string>{"sqlite3", root + "/manifest.sqlite"});
         // The delete matches no row; it is there to touch the database inside the exclusive
         // transaction. LOCKED is printed after the statements before it have run, so waiting for
         // that word means the storage is not opened too early.
         holder->write(
             "pragma locking_mode = exclusive;\nbegin exclusive;\ndelete from manifest where 0;\n"
             "select 'LOCKED';\n");
         EXPECT_TRUE(holder->waitForOutput("LOCKED")) << holder->seen();
         return [holder] {
           // The shell ends at the end of its input, and its lock goes with it. Waiting for the
           // exit keeps expectForty from running into a lock that is still held.
           holder->closeInput();
           EXPECT_TRUE(eventually([&] { return holder->hasExited(); }));
         };
       }},
      {"the manifest cannot be read (mode 000)",
       [](const std::string& root) -> std::function<void()> {
         fs::permissions(root + "/manifest.sqlite", fs::perms::none);
         return [root] { fs::permissions(root + "/manifest.sqlite", fs::perms::owner_read | fs::perms::owner_write); };
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string root = dir / "cache";
    fillForty(root);
    // Comes after fillForty has returned and closed its storage, so that no connection of this
    // process stands in the way of the exclusive lock.
    const auto takeAway = tc.fail(root);
    {
      // Root can read a file whatever its mode, which would let the second case open after all.
      // The scope ends before the cause is taken away and the items are read back.
      testkit::WithoutFileAccessOverride asAnyUser;
      LogCapture log;
      EXPECT_EQ(IKKVStorage::create(root, IKKVStorageTypeMixed), nullptr);
      EXPECT_NE(log.text().find("IKKVStorage init error: fail to open sqlite db."), std::string::npos) << log.text();
    }
    // Moving the manifest aside is the repair for damage. Done for a lock or a missing permission,
    // it would throw away forty good items.
    EXPECT_FALSE(fs::exists(root + "/manifest.sqlite.damaged"));
    takeAway();
    expectForty(root);
  }
}

// Run by OpeningOnAFullDiskRemovesNothing, on a small file system of its own.
TEST(IKKVStorageFullDiskHelper, DISABLED_OnAFullDisk) {
  const std::string root = testkit::SmallFileSystem::directory() + "/cache";
  // Without a small file system the directory is empty and root becomes "/cache". Stopping here
  // keeps the test from filling the machine's real disk.
  ASSERT_NE(root, "/cache");
  fillForty(root);
  const std::string filler = testkit::SmallFileSystem::directory() + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'f');
    // Writes 4 KB blocks until the stream reports a failure, which is how the full disk shows
    // itself. The block's end closes the file but leaves it there to hold the space.
    while (out.write(block.data(), block.size())) {
    }
  }
  {
    auto s = IKKVStorage::create(root, IKKVStorageTypeMixed);
    // Either the storage opens as it was, or it reports the failure; nothing is lost.
    if (s) {
      EXPECT_EQ(s->getItemsCount(), 40);
    }
  }
  // The space has to be free again before expectForty, which needs the storage to open. Any
  // storage opened on the full disk was closed at the end of the block above.
  fs::remove(filler);
  expectForty(root);
}

TEST(IKKVStorage, OpeningOnAFullDiskRemovesNothing) {
  // The helper runs as a test of its own and is disabled by name, so an ordinary run does not
  // start it outside the small file system.
  const auto run = testkit::SmallFileSystem::run("IKKVStorageFullDiskHelper.DISABLED_OnAFullDisk", 1024);
  if (!run.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << run.output;
  EXPECT_TRUE(run.passed) << run.output;
}

TEST(IKKVStorage, SaveRefusals) {
  TempDir dir;
  auto mixed = IKKVStorage::create(dir / "m", IKKVStorageTypeMixed);
  auto files = IKKVStorage::create(dir / "f", IKKVStorageTypeFile);
  struct Case {
    const char* name;
    IKKVStorage* storage;
    std::string key;
    ns::Data value;
    std::optional<std::string> filename;
  } cases[] = {
      {"empty key", mixed.get(), "", bytes(1), std::nullopt},
      {"empty value", mixed.get(), "k", ns::Data(), std::nullopt},
      {"file type without name", files.get(), "k", bytes(1), std::nullopt},
      {"file type with empty name", files.get(), "k", bytes(1), std::string()},
      {"slash in name", mixed.get(), "k", bytes(1), std::string("a/b")},
      {"dot-dot name", mixed.get(), "k", bytes(1), std::string("..")},
      {"escaping name", mixed.get(), "k", bytes(1), std::string("../../outside")},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A refusal must leave nothing behind, so the key is looked up after each row. Nothing in the
    // table is stored under "k" beforehand, so a hit could come from nowhere but the refused save.
    EXPECT_FALSE(tc.storage->saveItemWithKey(tc.key, tc.value, tc.filename, std::nullopt));
    EXPECT_FALSE(tc.storage->itemExistsForKey("k"));
  }
  // The last name, taken from m/data, leads two folders up: m/data/../../outside is this very
  // path.
  EXPECT_FALSE(fs::exists(dir / "outside"));
  // The same storage, key and value are accepted once a plain name is given, so the missing name
  // was the reason for the refusals above.
  EXPECT_TRUE(files->saveItemWithKey("k", bytes(1), std::string("name"), std::nullopt));
}

TEST(IKKVStorage, FileThenInlineRemovesTheFile) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  auto ext = ns::Data::fromString("ext");
  ASSERT_TRUE(s->saveItemWithKey("k", bytes(100, 'a'), std::string("f1"), ext));
  EXPECT_TRUE(fs::exists(dir / "data/f1"));
  {
    RawDB raw(dir / "manifest.sqlite");
    // A value in a file leaves inline_data null and one in the row leaves filename null. The
    // second half of the test checks the opposite state.
    EXPECT_EQ(raw.scalar("select inline_data from manifest where key='k';"), "<null>");
    EXPECT_EQ(raw.scalar("select filename from manifest where key='k';"), "f1");
  }
  auto item = s->getItemForKey("k");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->value->toString(), std::string(100, 'a'));
  EXPECT_EQ(item->extendedData->toString(), "ext");

  // The new row names no file, so f1 would stay on disk with nothing left to find it by. The save
  // that replaces the row has to delete it.
  ASSERT_TRUE(s->saveItemWithKey("k", bytes(10, 'b')));
  EXPECT_FALSE(fs::exists(dir / "data/f1"));
  RawDB raw(dir / "manifest.sqlite");
  EXPECT_EQ(raw.scalar("select filename from manifest where key='k';"), "<null>");
  EXPECT_EQ(s->getItemValueForKey("k")->toString(), std::string(10, 'b'));
  // No temporary files are left behind by the writes.
  EXPECT_EQ(entries(dir / "data"), 0u);
}

TEST(IKKVStorage, FailedRowWriteRemovesTheNewFile) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  RawDB other(dir / "manifest.sqlite");
  // An exclusive transaction on a second connection holds the write lock, so the storage's insert
  // fails with SQLITE_BUSY, the 5 expected in the log.
  ASSERT_EQ(other.exec("begin exclusive;"), SQLITE_OK);
  {
    LogCapture log;
    EXPECT_FALSE(s->saveItemWithKey("k", bytes(10), std::string("f"), std::nullopt));
    EXPECT_NE(log.text().find("-[IKKVStorage _dbSaveWithKey:value:fileName:extendedData:] line:"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("sqlite insert error (5): database is locked"), std::string::npos) << log.text();
  }
  EXPECT_FALSE(fs::exists(dir / "data/f"));
  {
    LogCapture log;
    s->setErrorLogsEnabled(false);
    // Fails for the same reason as before, as the lock is still held. Only the log line may be
    // missing now; the result must still be false.
    EXPECT_FALSE(s->saveItemWithKey("k", bytes(10)));
    EXPECT_EQ(log.text(), "");
    s->setErrorLogsEnabled(true);
  }
  other.exec("rollback;");
  // The very call that failed under the lock, so the failure left nothing that blocks a later save
  // to the same key and file.
  EXPECT_TRUE(s->saveItemWithKey("k", bytes(10), std::string("f"), std::nullopt));
}

TEST(IKKVStorage, DamagedValueFileIsAMissThatDropsTheRow) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
  } cases[] = {
      {"deleted", [](const std::string& f) { fs::remove(f); }},
      {"truncated", [](const std::string& f) { fs::resize_file(f, 10); }},
      {"grown", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"replaced by a folder", [](const std::string& f) { fs::remove(f), fs::create_directory(f); }},
      // Opening a pipe for reading would wait for a writer that never comes.
      {"replaced by a pipe", [](const std::string& f) { fs::remove(f), ::mkfifo(f.c_str(), 0644); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
    // The three ways to read a value. The list form has to give no result at all, not an empty
    // list, when its one key turns out to be damaged.
    std::vector<std::function<bool()>> reads = {
        [&] { return s->getItemForKey("k").has_value(); },
        [&] { return s->getItemValueForKey("k").has_value(); },
        [&] { return s->getItemForKeys({"k"}).has_value(); },
    };
    for (auto& read : reads) {
      // Saved again for every read, since the read before it dropped the row. The row records 100
      // bytes, which the file of 10 bytes and the one of 104 no longer match.
      ASSERT_TRUE(s->saveItemWithKey("k", bytes(100), std::string("f"), std::nullopt));
      tc.damage(dir / "data/f");
      EXPECT_FALSE(read());
      EXPECT_FALSE(s->itemExistsForKey("k"));
      std::error_code ec;
      // Clears whatever the damage left, a folder or a pipe included, so that the next save can
      // create f again. A file that is already gone is no error.
      fs::remove_all(dir / "data/f", ec);
    }
  }
}

TEST(IKKVStorage, HostileFileNamesInTheManifestStayInsideData) {
  TempDir dir;
  // Six bytes, the size the planted rows claim. A length check alone would accept this file, so
  // the name has to be what turns the read into a miss.
  writeFile(dir / "secret", std::string(6, 's'));
  {
    auto s = IKKVStorage::create(dir / "c", IKKVStorageTypeMixed);
    RawDB raw(dir / "c/manifest.sqlite");
    // Taken from c/data, the name leads to the secret beside c. It is planted with SQL because
    // saveItemWithKey refuses such a name.
    ASSERT_EQ(raw.exec("insert into manifest values ('k', '../../secret', 6, null, 0, 0, null);"), SQLITE_OK);
    EXPECT_FALSE(s->getItemForKey("k"));
    EXPECT_FALSE(s->itemExistsForKey("k"));
    raw.exec("insert into manifest values ('k2', '../../secret', 6, null, 0, 0, null);");
    // The removals work on rows and may delete the file each row names. They must succeed and drop
    // the row without following the name out of data.
    EXPECT_TRUE(s->removeItemForKey("k2"));
    raw.exec("insert into manifest values ('k3', '../../secret', 6, null, 0, 0, null);");
    EXPECT_TRUE(s->removeItemsToFitCount(0));
  }
  EXPECT_TRUE(fs::exists(dir / "secret"));
}

TEST(IKKVStorage, AccessTimeIsTouchedOnlyByValueReads) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  ASSERT_TRUE(s->saveItemWithKey("k", bytes(4)));
  RawDB raw(dir / "manifest.sqlite");
  // 1000 lies far in the past, so any read that records the current time changes it. The table
  // holds a single row, so neither statement needs a key.
  auto reset = [&] { raw.exec("update manifest set last_access_time = 1000;"); };
  auto touched = [&] { return raw.scalar("select last_access_time from manifest;") != "1000"; };
  struct Case {
    const char* name;
    std::function<void()> read;
    bool touches;
  } cases[] = {
      {"info", [&] { s->getItemInfoForKey("k"); }, false},
      {"infos", [&] { s->getItemInfoForKeys({"k"}); }, false},
      {"exists", [&] { s->itemExistsForKey("k"); }, false},
      {"item", [&] { s->getItemForKey("k"); }, true},
      {"value", [&] { s->getItemValueForKey("k"); }, true},
      {"items", [&] { s->getItemForKeys({"k", "missing"}); }, true},
      {"values", [&] { s->getItemValueForKeys({"k"}); }, true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    reset();
    tc.read();
    EXPECT_EQ(touched(), tc.touches);
  }
  auto info = s->getItemInfoForKey("k");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->value);
  EXPECT_EQ(info->size, 4);
}

// Reads of value files skip the manifest while nothing was committed to it since; what
// another connection or another process commits must still be seen by the next read. Both
// ways of telling: SQLite's WAL index as the version checked lays it out, and the documented
// query that any other version gets.
class IKKVStorageVersion : public ::testing::TestWithParam<bool> {
protected:
  // The switch is static and so applies to every storage in the process. It is set before the test
  // body creates one and put back afterwards, so that later tests run with the default.
  void SetUp() override { IKKVStorage::setUsesOnlyDocumentedVersionForTesting(GetParam()); }
  void TearDown() override { IKKVStorage::setUsesOnlyDocumentedVersionForTesting(false); }
};

INSTANTIATE_TEST_SUITE_P(Ways, IKKVStorageVersion, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DocumentedQuery" : "WalIndex"; });

TEST_P(IKKVStorageVersion, ValueFileReadsSeeWhatOthersCommit) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  auto other = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  ASSERT_TRUE(s && other);
  const std::string manifest = dir / "manifest.sqlite";
  // Reads through s alone. The extended data is kept in the row and not in the value file, so it
  // shows whether the read noticed a new commit.
  auto extended = [&] {
    auto item = s->getItemForKey("k");
    if (!item) return std::string("<missing>");
    return item->extendedData ? item->extendedData->toString() : std::string("<none>");
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string expected;
  } cases[] = {
      {"another storage in this process",
       [&] { ASSERT_TRUE(other->saveItemWithKey("k", bytes(64, 'b'), std::string("f"), ns::Data::fromString("two"))); },
       "two"},
      {"another process",
       [&] {
         // Changes the row from another process and leaves the value file as it was, so the file
         // gives no hint that anything happened.
         const std::string command = "sqlite3 '" + manifest + "' \"update manifest set extended_data = 'three';\"";
         ASSERT_EQ(std::system(command.c_str()), 0) << command;
       },
       "three"},
      {"the same storage",
       [&] { ASSERT_TRUE(s->saveItemWithKey("k", bytes(64), std::string("f"), ns::Data::fromString("four"))); },
       "four"},
      {"a removal by another connection",
       [&] {
         RawDB raw(manifest);
         ASSERT_EQ(raw.exec("delete from manifest;"), SQLITE_OK) << sqlite3_errmsg(raw.handle());
       },
       "<missing>"},
  };
  ASSERT_TRUE(s->saveItemWithKey("k", bytes(64), std::string("f"), ns::Data::fromString("one")));
  // The rows build on each other: each starts from the item the one before left, which is why the
  // removal comes last.
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Read twice, so that the second read comes from what the first kept.
    EXPECT_NE(extended(), "<missing>");
    EXPECT_NE(extended(), "<missing>");
    tc.write();
    EXPECT_EQ(extended(), tc.expected);
    // The read before may have refreshed what the storage keeps, so a second one checks that the
    // new state was kept and not the old one.
    EXPECT_EQ(extended(), tc.expected);
  }
}

// 10 items of 10 000 bytes with access times 1..10 (item i accessed at time i).
void fillAged(IKKVStorage& s, const std::string& root, int n, std::size_t size, bool files) {
  for (int i = 0; i < n; ++i) {
    std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(
        s.saveItemWithKey(key, bytes(size), files ? std::optional(sec::md5Hex(key)) : std::nullopt, std::nullopt));
  }
  RawDB raw(root + "/manifest.sqlite");
  // The times are set by hand, 100 for k0, 101 for k1 and so on, since saves made in quick
  // succession could share a time and leave the order of removal open.
  for (int i = 0; i < n; ++i)
    raw.exec("update manifest set last_access_time = " + std::to_string(100 + i) + " where key = 'k" +
             std::to_string(i) + "';");
}

TEST(IKKVStorage, RemoveToFitSizeDropsTheLeastRecentlyAccessed) {
  for (bool files : {false, true}) {
    SCOPED_TRACE(files);
    TempDir dir;
    auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
    fillAged(*s, dir.path(), 10, 10000, files);
    EXPECT_EQ(s->getItemsSize(), 100000);
    // Whole items go, oldest first, until the sum fits. Dropping five leaves 50000, still above
    // 45000; the sixth brings it to 40000, so k6 to k9 remain.
    EXPECT_TRUE(s->removeItemsToFitSize(45000));
    EXPECT_EQ(s->getItemsSize(), 40000);
    EXPECT_EQ(s->getItemsCount(), 4);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(s->itemExistsForKey("k" + std::to_string(i)), i >= 6) << i;
    EXPECT_EQ(entries(dir / "data"), files ? 4u : 0u);
  }
}

TEST(IKKVStorage, RemovalsByCountSizeAndTime) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  // Items k0 to k39 get the times 100 to 139, so trimming to 10 keeps k30 to k39.
  fillAged(*s, dir.path(), 40, 10, false);
  EXPECT_TRUE(s->removeItemsToFitCount(10));
  EXPECT_EQ(s->getItemsCount(), 10);
  EXPECT_TRUE(s->itemExistsForKey("k30"));
  EXPECT_FALSE(s->itemExistsForKey("k29"));

  // Removes 130 to 134. An item accessed at exactly 135 stays, which leaves k35 to k39.
  EXPECT_TRUE(s->removeItemsEarlierThanTime(135));
  EXPECT_EQ(s->getItemsCount(), 5);
  EXPECT_TRUE(s->removeItemsEarlierThanTime(0));  // nothing
  EXPECT_EQ(s->getItemsCount(), 5);

  ASSERT_TRUE(s->saveItemWithKey("big", bytes(50), std::string("bigfile"), std::nullopt));
  // At 50 bytes "big" is above the limit and the others, at 10, are below it. Its file has to go
  // with its row.
  EXPECT_TRUE(s->removeItemsLargerThanSize(20));
  EXPECT_FALSE(s->itemExistsForKey("big"));
  EXPECT_FALSE(fs::exists(dir / "data/bigfile"));
  EXPECT_EQ(s->getItemsCount(), 5);
  // The largest 32-bit size: no item can be larger, so this succeeds without removing anything.
  EXPECT_TRUE(s->removeItemsLargerThanSize(2147483647));
  EXPECT_EQ(s->getItemsCount(), 5);

  // A key that is not there does not make the call fail, here or in the single removal below; the
  // two that exist are removed, 5 down to 3.
  EXPECT_TRUE(s->removeItemForKeys({"k35", "k36", "nope"}));
  EXPECT_EQ(s->getItemsCount(), 3);
  EXPECT_TRUE(s->removeItemForKey("nope"));
  EXPECT_TRUE(s->removeItemsToFitSize(0));
  EXPECT_EQ(s->getItemsCount(), 0);
}

TEST(IKKVStorage, InlineOnlyStorageRemovesRows) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeSQLite);
  // No file name is given and none is needed for this type, so both removals below work on rows
  // alone.
  ASSERT_TRUE(s->saveItemWithKey("a", bytes(10)));
  ASSERT_TRUE(s->saveItemWithKey("b", bytes(30)));
  EXPECT_TRUE(s->removeItemForKey("a"));
  EXPECT_TRUE(s->removeItemsLargerThanSize(20));
  EXPECT_EQ(s->getItemsCount(), 0);
}

TEST(IKKVStorage, KeyListsLongerThanTheVariableLimit) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  std::vector<std::string> keys;
  for (int i = 0; i < 40000; ++i) keys.push_back("key" + std::to_string(i));
  // The keys lie at the start, middle and end of the list. SQLite by default binds at most 32766
  // variables per statement, so a call that handled just the first part of the 40000 would miss at
  // least the last one.
  for (int i : {0, 20000, 39999}) ASSERT_TRUE(s->saveItemWithKey(keys[i], bytes(3)));
  auto items = s->getItemForKeys(keys);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 3u);
  auto infos = s->getItemInfoForKeys(keys);
  ASSERT_TRUE(infos);
  EXPECT_EQ(infos->size(), 3u);
  EXPECT_EQ(s->getItemValueForKeys(keys)->size(), 3u);
  EXPECT_TRUE(s->removeItemForKeys(keys));
  EXPECT_EQ(s->getItemsCount(), 0);
}

TEST(IKKVStorage, SizeSumIsSixtyFourBitAndErrorsGiveMinusOne) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  s->setErrorLogsEnabled(false);
  EXPECT_EQ(s->getItemsSize(), 0);
  EXPECT_EQ(s->getItemsCount(), 0);
  RawDB raw(dir / "manifest.sqlite");
  // Each size fits in 32 signed bits but their sum does not. The rows are planted, as saving two
  // real values of 2 GB would be far too slow.
  raw.exec("insert into manifest values ('a', 'x', 2000000000, null, 0, 0, null);");
  raw.exec("insert into manifest values ('b', 'y', 2000000000, null, 0, 0, null);");
  EXPECT_EQ(s->getItemsSize(), 4000000000LL);

  // Makes every later statement on the table fail. The size and count then give -1, which keeps an
  // error apart from the 0 of an empty storage; the existence check has just false to offer.
  raw.exec("drop table manifest;");
  EXPECT_EQ(s->getItemsSize(), -1);
  EXPECT_EQ(s->getItemsCount(), -1);
  EXPECT_FALSE(s->itemExistsForKey("a"));
}

TEST(IKKVStorage, RemoveAllMovesDataToTheTrashAndReopens) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(s->saveItemWithKey("k" + std::to_string(i), bytes(10), "f" + std::to_string(i), std::nullopt));
  EXPECT_TRUE(s->removeAllItems());
  EXPECT_EQ(s->getItemsCount(), 0);
  EXPECT_EQ(entries(dir / "data"), 0u);
  EXPECT_TRUE(eventually([&] { return entries(dir / "trash") == 0; }));
  // Needs a working manifest again, so it shows that the storage was reopened by the removal and
  // not just emptied.
  EXPECT_TRUE(s->saveItemWithKey("again", bytes(2)));
}

TEST(IKKVStorage, RemoveAllWithProgress) {
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(s->saveItemWithKey("k" + std::to_string(i), bytes(1)));
  std::vector<std::pair<int, int>> progress;
  std::optional<bool> error;
  // Removal goes in steps of 32 with the total fixed at the start: 32, 64, then 70 for the last 6.
  // The results are checked straight after the call, so both blocks must have run by the time it
  // returns.
  s->removeAllItemsWithProgressBlock([&](int removed, int total) { progress.emplace_back(removed, total); },
                                     [&](bool e) { error = e; });
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{32, 70}, {64, 70}, {70, 70}}));
  EXPECT_EQ(error, false);
  EXPECT_EQ(s->getItemsCount(), 0);

  // Cleared, so that the value from the first run cannot pass for a second call. The storage is
  // empty by now and the progress block is null, yet the end must still be reported.
  error.reset();
  s->removeAllItemsWithProgressBlock(nullptr, [&](bool e) { error = e; });
  EXPECT_EQ(error, false);
}

TEST(IKKVStorage, ClosingLeavesNoOpenConnection) {
  TempDir dir;
  {
    auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
    ASSERT_TRUE(s->saveItemWithKey("k", bytes(5)));
    // Runs several kinds of statement before closing. One left unfinished would keep the
    // connection open, and the log would still be on disk afterwards.
    s->getItemForKey("k");
    s->getItemsSize();
  }
  // The last connection to close checkpoints and deletes the write-ahead log.
  EXPECT_FALSE(fs::exists(dir / "manifest.sqlite-wal"));
  // With the log gone, the value has to come from the main database file, so the closing wrote
  // everything back.
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  EXPECT_EQ(s->getItemValueForKey("k")->length(), 5u);
}

void blockManifest(const TempDir& dir) {
  for (const char* name : {"manifest.sqlite", "manifest.sqlite-wal", "manifest.sqlite-shm"}) fs::remove(dir / name);
  // The folder has something in it, so deleting it as if it were a plain file or an empty folder
  // fails, and the block lasts until a test takes it away.
  fs::create_directories(dir / "manifest.sqlite/x");
}

TEST(IKKVStorage, ReopeningStopsAfterEightFailures) {
  // Time stands still unless a test advances it, so the wait between attempts to reopen is under
  // control. It comes first so that the storage lives entirely under this clock.
  dispatch::Clock::ManualScope clock;
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  s->setErrorLogsEnabled(false);
  // A folder where the manifest should be makes every open fail.
  blockManifest(dir);
  // Removing everything closes the manifest and opens a new one, which the folder prevents. The
  // storage is left without a database, and later calls try to open it again.
  EXPECT_FALSE(s->removeAllItems());
  for (int i = 0; i < 10; ++i) {
    // Three seconds is enough for another attempt to be allowed, as the next test shows. Ten
    // rounds go past the limit of eight whether or not the failure above is counted.
    dispatch::Clock::advance(3.0);
    EXPECT_EQ(s->getItemsCount(), -1);
  }
  fs::remove_all(dir / "manifest.sqlite");
  dispatch::Clock::advance(3.0);
  // The cause is gone and enough time has passed, yet the count stays -1. The check that no
  // manifest appeared shows that opening was not even tried.
  EXPECT_EQ(s->getItemsCount(), -1);
  EXPECT_FALSE(fs::exists(dir / "manifest.sqlite"));
}

TEST(IKKVStorage, ReopensAfterAFailedOpenOnceTheCauseIsGone) {
  dispatch::Clock::ManualScope clock;
  TempDir dir;
  auto s = IKKVStorage::create(dir.path(), IKKVStorageTypeMixed);
  s->setErrorLogsEnabled(false);
  blockManifest(dir);
  EXPECT_FALSE(s->removeAllItems());
  fs::remove_all(dir / "manifest.sqlite");
  EXPECT_EQ(s->getItemsCount(), -1);  // too soon after the failure
  dispatch::Clock::advance(3.0);
  // 0 and not -1: the call itself opened a new, empty manifest, with nothing else asked of the
  // caller.
  EXPECT_EQ(s->getItemsCount(), 0);
}

}  // namespace
