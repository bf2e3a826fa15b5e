/*
 * Exercises Keychain objects directly on a database file in a temporary folder made for each test.
 * Queries and items are dictionaries built by the fixture's helpers, and the tests read back
 * status codes, result shapes and stored bytes. Since Keychain objects on one path share the file,
 * several of them stand in for different applications, for a reopening, or for threads and
 * processes writing at once. Other tests put damaged files, links, FIFOs or folders where the
 * database or its companions belong, and check that the keychain reports itself unavailable and
 * leaves them alone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ns/FileManager.h"
#include "sec/Keychain.h"
#include "testkit/ChildTest.h"

namespace {

using namespace sec;
using ns::Value;

// SetUp only names the database path and creates no file there, so a test can put a link or a FIFO
// in its place first.
class KeychainTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/keychain-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    db_ = dir_ + "/keychain.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call makes a new Keychain on the same file. What one stores, the next can find if their
  // groups allow it.
  Keychain open(std::vector<std::string> groups = {"com.example.app"}) { return Keychain(db_, std::move(groups)); }

  // With an empty secret the data key is left out, so the same helper builds both items to add and
  // queries.
  static Value item(const std::string& service, const std::string& account, const std::string& secret = "") {
    Value v = Value::dictionary(
        {{kSecClass, kSecClassGenericPassword}, {kSecAttrService, service}, {kSecAttrAccount, account}});
    if (!secret.empty()) v.set(kSecValueData, Value::data(secret));
    return v;
  }

  // Returns the dictionary with one key set or replaced, so that a test can vary a query inside an
  // expression, and calls can be nested to set several keys.
  static Value with(Value v, const std::string& key, Value value) {
    v.set(key, std::move(value));
    return v;
  }

  std::string dir_;
  std::string db_;
};

TEST_F(KeychainTest, StatusCodesOfTheItemOperations) {
  auto kc = open();
  EXPECT_EQ(kc.add(item("svc", "acct", "one")), errSecSuccess);
  EXPECT_EQ(kc.add(item("svc", "acct", "two")), errSecDuplicateItem);
  Value result;
  EXPECT_EQ(kc.copyMatching(item("svc", "nobody"), &result), errSecItemNotFound);
  EXPECT_EQ(kc.remove(item("svc", "nobody")), errSecItemNotFound);
  EXPECT_EQ(kc.update(item("svc", "nobody"), Value::dictionary({{kSecValueData, Value::data("x")}})),
            errSecItemNotFound);

  // The helper sets the class every time, so the only way to a query without one is to take it out
  // again.
  Value noClass = item("svc", "acct");
  noClass.remove(kSecClass);
  // Each entry is wrong in one respect only, so a failure points at the check that let it through.
  // Several still name the stored svc/acct: if remove ignored the bad key there, it would delete
  // the item and the lookup at the end of the test would fail.
  const std::vector<std::pair<const char*, Value>> badQueries = {
      {"no class", noClass},
      {"other class", with(item("svc", "acct"), kSecClass, "kSecClassInternetPassword")},
      {"service not text", with(item("svc", "acct"), kSecAttrService, 42)},
      {"unknown key", with(item("svc", "acct"), "kSecAttrServer", "h")},
      {"data as text", with(item("svc", "acct"), kSecValueData, "secret")},
      {"unknown accessibility", with(item("svc", "acct"), kSecAttrAccessible, "sometimes")},
      {"synchronizable as text", with(item("svc", "acct"), kSecAttrSynchronizable, "yes")},
      {"creator as text", with(item("svc", "acct"), kSecAttrCreator, "abcd")},
      {"limit zero", with(item("svc", "acct"), kSecMatchLimit, 0)},
      {"not a dictionary", Value("kSecClassGenericPassword")},
  };
  for (const auto& [what, query] : badQueries) {
    EXPECT_EQ(kc.copyMatching(query, &result), errSecParam) << what;
    EXPECT_EQ(kc.remove(query), errSecParam) << what;
  }
  // The limit belongs to searches and is refused in an item to add, even though the account is
  // new.
  EXPECT_EQ(kc.add(with(item("svc", "new"), kSecMatchLimit, kSecMatchLimitOne)), errSecParam);
  // The class may not be among the changes, even with the value the item already has.
  EXPECT_EQ(kc.update(item("svc", "acct"), Value::dictionary({{kSecClass, kSecClassGenericPassword}})), errSecParam);
  // Asking for a reference is a known request without support, and so has a status apart from
  // errSecParam.
  EXPECT_EQ(kc.copyMatching(with(item("svc", "acct"), kSecReturnRef, true), &result), errSecUnimplemented);

  // The rejected calls changed nothing.
  Value data;
  // Finding "one" also shows that the duplicate add of "two" did not overwrite the stored data.
  ASSERT_EQ(kc.copyMatching(with(item("svc", "acct"), kSecReturnData, true), &data), errSecSuccess);
  EXPECT_EQ(data, Value::data("one"));
}

TEST_F(KeychainTest, AttributesAndDataRoundTrip) {
  auto kc = open();
  Value attrs = item("uuid", "uuid", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  attrs.set(kSecAttrLabel, "label");
  attrs.set(kSecAttrDescription, "descr");
  attrs.set(kSecAttrComment, "comment");
  attrs.set(kSecAttrCreator, 1234);
  attrs.set(kSecAttrType, 5678);
  attrs.set(kSecAttrAccessible, kSecAttrAccessibleAfterFirstUnlock);
  ASSERT_EQ(kc.add(attrs), errSecSuccess);

  // Asking for attributes and data together gives one dictionary that holds both, with the data
  // under kSecValueData.
  Value query = item("uuid", "uuid");
  query.set(kSecReturnAttributes, true);
  query.set(kSecReturnData, true);
  query.set(kSecMatchLimit, kSecMatchLimitOne);
  Value found;
  ASSERT_EQ(kc.copyMatching(query, &found), errSecSuccess);
  ASSERT_TRUE(found.isDictionary());
  EXPECT_EQ(found[kSecAttrService], Value("uuid"));
  EXPECT_EQ(found[kSecAttrAccount], Value("uuid"));
  EXPECT_EQ(found[kSecValueData], Value::data("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  EXPECT_EQ(found[kSecAttrLabel], Value("label"));
  EXPECT_EQ(found[kSecAttrDescription], Value("descr"));
  EXPECT_EQ(found[kSecAttrComment], Value("comment"));
  EXPECT_EQ(found[kSecAttrCreator], Value(1234));
  EXPECT_EQ(found[kSecAttrType], Value(5678));
  EXPECT_EQ(found[kSecAttrAccessible], Value(kSecAttrAccessibleAfterFirstUnlock));
  // The group and the synchronizable flag were not in the added item. The keychain fills in its
  // own group and false.
  EXPECT_EQ(found[kSecAttrAccessGroup], Value("com.example.app"));
  EXPECT_EQ(found[kSecAttrSynchronizable], Value(false));
  // Checked first because the next line dereferences the dates. The two may be equal, as the item
  // has not been updated since it was added.
  ASSERT_TRUE(found[kSecAttrCreationDate].isDate());
  EXPECT_LE(*found[kSecAttrCreationDate].getDate(), *found[kSecAttrModificationDate].getDate());

  // Only data: the bytes themselves; neither: success without a result.
  Value dataOnly;
  ASSERT_EQ(kc.copyMatching(with(item("uuid", "uuid"), kSecReturnData, true), &dataOnly), errSecSuccess);
  EXPECT_TRUE(dataOnly.isData());
  // Starts with a value so that the null found afterwards must come from the call.
  Value nothing = Value("untouched");
  ASSERT_EQ(kc.copyMatching(item("uuid", "uuid"), &nothing), errSecSuccess);
  EXPECT_TRUE(nothing.isNull());

  // Attributes other than service and account narrow the match.
  EXPECT_EQ(kc.copyMatching(with(item("uuid", "uuid"), kSecAttrLabel, "other"), &nothing), errSecItemNotFound);
  EXPECT_EQ(kc.copyMatching(with(item("uuid", "uuid"), kSecAttrCreator, 1234), &nothing), errSecSuccess);
  // The data in a query does not take part in matching.
  EXPECT_EQ(kc.copyMatching(with(item("uuid", "uuid"), kSecValueData, Value::data("else")), &nothing), errSecSuccess);
}

TEST_F(KeychainTest, SynchronizableMatchesNoByDefaultAndBothWithAny) {
  auto kc = open();
  // The flag is part of an item's identity: the same service and account can be stored once with
  // false and once with true.
  ASSERT_EQ(kc.add(with(item("s", "a", "local"), kSecAttrSynchronizable, false)), errSecSuccess);
  ASSERT_EQ(kc.add(with(item("s", "a", "cloud"), kSecAttrSynchronizable, true)), errSecSuccess);
  // "any" on add stores an item that is not synchronizable: a duplicate of "local".
  EXPECT_EQ(kc.add(with(item("s", "a", "any"), kSecAttrSynchronizable, kSecAttrSynchronizableAny)),
            errSecDuplicateItem);

  struct Case {
    const char* what;
    Value sync;  // null: attribute absent
    std::vector<std::string> secrets;
  };
  const std::vector<Case> cases = {
      {"absent", Value(), {"local"}},
      {"false", Value(false), {"local"}},
      {"true", Value(true), {"cloud"}},
      {"any", Value(kSecAttrSynchronizableAny), {"local", "cloud"}},
  };
  for (const auto& c : cases) {
    Value q = with(item("s", "a"), kSecReturnData, true);
    // With kSecMatchLimitAll the result is an array even for a single match, which the isArray
    // check below relies on.
    q.set(kSecMatchLimit, kSecMatchLimitAll);
    if (!c.sync.isNull()) q.set(kSecAttrSynchronizable, c.sync);
    Value result;
    ASSERT_EQ(kc.copyMatching(q, &result), errSecSuccess) << c.what;
    ASSERT_TRUE(result.isArray()) << c.what;
    std::vector<std::string> secrets;
    // Only data was asked for, so the elements are the data values themselves and not
    // dictionaries.
    for (const auto& v : *result.getArray()) secrets.push_back(v.getData()->toString());
    // The order counts too: for "any", "local", which was added first, must come before "cloud".
    EXPECT_EQ(secrets, c.secrets) << c.what;
  }

  // The device identifier as the shell keeps it: look up with "any", add with "any".
  Value lookup = with(item("uuid", "uuid"), kSecAttrSynchronizable, kSecAttrSynchronizableAny);
  lookup.set(kSecMatchLimit, kSecMatchLimitOne);
  lookup.set(kSecReturnAttributes, true);
  lookup.set(kSecReturnData, true);
  Value found;
  // The two items stored above have another service and account, so even "any" finds nothing yet.
  EXPECT_EQ(kc.copyMatching(lookup, &found), errSecItemNotFound);
  ASSERT_EQ(kc.add(with(item("uuid", "uuid", "ID-1"), kSecAttrSynchronizable, kSecAttrSynchronizableAny)),
            errSecSuccess);
  ASSERT_EQ(kc.copyMatching(lookup, &found), errSecSuccess);
  EXPECT_EQ(found[kSecValueData], Value::data("ID-1"));
  // Updated by the found item's own identity.
  Value identity = with(item("uuid", "uuid"), kSecAttrSynchronizable, found[kSecAttrSynchronizable]);
  ASSERT_EQ(kc.update(identity, Value::dictionary({{kSecValueData, Value::data("ID-2")}})), errSecSuccess);
  ASSERT_EQ(kc.copyMatching(lookup, &found), errSecSuccess);
  EXPECT_EQ(found[kSecValueData], Value::data("ID-2"));

  // Deleting with "any" removes both kinds.
  EXPECT_EQ(kc.remove(with(item("s", "a"), kSecAttrSynchronizable, kSecAttrSynchronizableAny)), errSecSuccess);
  EXPECT_EQ(kc.copyMatching(with(item("s", "a"), kSecAttrSynchronizable, kSecAttrSynchronizableAny), &found),
            errSecItemNotFound);
}

TEST_F(KeychainTest, UpdateAndMatchLimits) {
  auto kc = open();
  for (const char* account : {"a1", "a2", "a3"}) ASSERT_EQ(kc.add(item("svc", account, account)), errSecSuccess);

  // Names no account, so it matches all three items. It is reused below and carries no limit of
  // its own.
  Value all = with(Value::dictionary({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}}),
                   kSecReturnAttributes, true);
  Value result;
  ASSERT_EQ(kc.copyMatching(with(all, kSecMatchLimit, kSecMatchLimitAll), &result), errSecSuccess);
  EXPECT_EQ(result.size(), 3u);
  // A number as the limit gives an array of at most that many, here 2 of the 3.
  ASSERT_EQ(kc.copyMatching(with(all, kSecMatchLimit, 2), &result), errSecSuccess);
  EXPECT_TRUE(result.isArray());
  EXPECT_EQ(result.size(), 2u);
  // Without a limit a single match comes back, as a plain dictionary rather than an array.
  ASSERT_EQ(kc.copyMatching(all, &result), errSecSuccess);
  EXPECT_TRUE(result.isDictionary());

  // An update changes every match; one that would make two items alike is refused whole.
  ASSERT_EQ(kc.update(Value::dictionary({{kSecClass, kSecClassGenericPassword}, {kSecAttrService, "svc"}}),
                      Value::dictionary({{kSecAttrLabel, "batch"}})),
            errSecSuccess);
  ASSERT_EQ(kc.copyMatching(with(with(all, kSecAttrLabel, "batch"), kSecMatchLimit, kSecMatchLimitAll), &result),
            errSecSuccess);
  EXPECT_EQ(result.size(), 3u);
  // Account "a2" is taken in this service. That the next update still finds "a1" shows that the
  // refused one left it alone.
  EXPECT_EQ(kc.update(item("svc", "a1"), Value::dictionary({{kSecAttrAccount, "a2"}})), errSecDuplicateItem);
  ASSERT_EQ(kc.update(item("svc", "a1"), Value::dictionary({{kSecAttrAccount, "renamed"}})), errSecSuccess);
  EXPECT_EQ(kc.copyMatching(item("svc", "a1"), &result), errSecItemNotFound);
  EXPECT_EQ(kc.copyMatching(item("svc", "renamed"), &result), errSecSuccess);
}

TEST_F(KeychainTest, AccessGroupsSeparateApplications) {
  // Both keychains open the same file and differ only in their groups. An item added without a
  // group goes to the application's own group, the first in the list; "shared" has to be named.
  auto app = open({"com.example.app", "shared"});
  auto peer = open({"com.example.peer", "shared"});
  ASSERT_EQ(app.add(item("svc", "private", "mine")), errSecSuccess);
  ASSERT_EQ(app.add(with(item("svc", "common", "ours"), kSecAttrAccessGroup, "shared")), errSecSuccess);
  // The same service and account in another group is another item.
  ASSERT_EQ(peer.add(item("svc", "private", "theirs")), errSecSuccess);

  Value result;
  ASSERT_EQ(peer.copyMatching(with(item("svc", "private"), kSecReturnData, true), &result), errSecSuccess);
  EXPECT_EQ(result, Value::data("theirs"));
  // A query without a group looks in all groups of the keychain, so the peer finds what the other
  // application put into "shared".
  ASSERT_EQ(peer.copyMatching(with(item("svc", "common"), kSecReturnData, true), &result), errSecSuccess);
  EXPECT_EQ(result, Value::data("ours"));
  // Naming a group the keychain does not hold is an error of its own, not an empty result, so the
  // caller can tell the two apart.
  EXPECT_EQ(peer.copyMatching(with(item("svc", "private"), kSecAttrAccessGroup, "com.example.app"), &result),
            errSecMissingEntitlement);
  EXPECT_EQ(peer.add(with(item("svc", "x", "x"), kSecAttrAccessGroup, "com.example.app")), errSecMissingEntitlement);
  // Both applications have an item under this service and account. The lookup that follows shows
  // that only the peer's was removed.
  EXPECT_EQ(peer.remove(item("svc", "private")), errSecSuccess);
  ASSERT_EQ(app.copyMatching(with(item("svc", "private"), kSecReturnData, true), &result), errSecSuccess);
  EXPECT_EQ(result, Value::data("mine"));
}

TEST_F(KeychainTest, DatabaseIsPrivatePersistentAndNeverReplacedWhenDamaged) {
  {
    auto kc = open();
    ASSERT_EQ(kc.add(item("svc", "acct", "kept")), errSecSuccess);
  }
  struct stat st {};
  ASSERT_EQ(::stat(db_.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type, which stat returns in the same
  // field.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Value result;
  // The first keychain is gone by the end of the block above, so a new object has to read the item
  // back from the file.
  ASSERT_EQ(open().copyMatching(with(item("svc", "acct"), kSecReturnData, true), &result), errSecSuccess);
  EXPECT_EQ(result, Value::data("kept"));

  std::string damaged = dir_ + "/damaged.db";
  // A SQLite database starts with a fixed header text, so a file full of "x" cannot be taken for
  // one.
  const std::string garbage(4096, 'x');
  ASSERT_TRUE(ns::writeFile(damaged, ns::Data::fromString(garbage)));
  Keychain bad(damaged, {"g"});
  EXPECT_EQ(bad.add(item("svc", "acct", "x")), errSecNotAvailable);
  EXPECT_EQ(bad.copyMatching(item("svc", "acct"), &result), errSecNotAvailable);
  // Unchanged bytes show that neither call started a new database over the damaged file.
  EXPECT_EQ(ns::readFile(damaged)->toString(), garbage);
}

// The keychain lies in the device's folder, where every application writes: a link in its
// place is not followed (the file it names keeps its bytes and its mode) and a FIFO is not
// waited on; the keychain is unavailable instead.
TEST_F(KeychainTest, ALinkOrAFIFOInTheDatabasesPlaceIsRefused) {
  const std::string elsewhere = dir_ + "/elsewhere";
  // SQLite takes an empty file for an empty database, so a keychain that followed the link could
  // open it and write there. The size and mode checked below would then change.
  ASSERT_TRUE(ns::writeFile(elsewhere, ns::Data()));
  // Set explicitly so that the umask plays no part, and unlike the 0600 a keychain gives its own
  // files.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), db_.c_str()), 0);
  Value result;
  EXPECT_EQ(open().add(item("svc", "acct", "x")), errSecNotAvailable);
  EXPECT_EQ(open().copyMatching(item("svc", "acct"), &result), errSecNotAvailable);
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Removes the link and not the file it names. The name has to be free, because mkfifo fails on
  // one that exists.
  ASSERT_EQ(::unlink(db_.c_str()), 0);
  ASSERT_EQ(::mkfifo(db_.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a keychain that waited
  // would hang the test here instead of failing it.
  EXPECT_EQ(open().add(item("svc", "acct", "x")), errSecNotAvailable);
}

// SQLite keeps the latest records in two files beside the database while any application has
// it open. Left readable by an earlier version, they are made private at the open; anything
// but a regular file in their place makes the keychain unavailable and is left as it is.
TEST_F(KeychainTest, FilesBesideTheDatabaseArePrivateAndNeverFollowed) {
  {
    // The other application, which keeps the files while it has the keychain open.
    auto holder = open();
    // The write makes SQLite create the two files. The holder has to stay open from here on, as
    // SQLite normally removes them when the last connection closes.
    ASSERT_EQ(holder.add(item("svc", "first", "x")), errSecSuccess);
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_EQ(::chmod((db_ + suffix).c_str(), 0644), 0);
    // Opened only after the modes were widened, so that it is this open that has to narrow them
    // again.
    auto kc = open();
    ASSERT_EQ(kc.add(item("svc", "acct", "secret")), errSecSuccess);
    for (const char* suffix : {"-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::lstat((db_ + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }

  const std::string elsewhere = dir_ + "/elsewhere";
  struct Case {
    const char* suffix;
    const char* kind;
  };
  // The type is spelled out because a loop cannot deduce it from nested braces.
  for (const Case& c : std::initializer_list<Case>{{"-wal", "link"},
                                                   {"-shm", "link"},
                                                   {"-wal", "hard link"},
                                                   {"-shm", "hard link"},
                                                   {"-wal", "fifo"},
                                                   {"-shm", "folder"},
                                                   {"-wal", "dangling link"}}) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.kind);
    const std::string companion = db_ + c.suffix;
    // Clears what the round before left behind. remove_all takes files, FIFOs and folders alike,
    // removes a link without touching its target, and accepts a missing path.
    std::filesystem::remove_all(db_ + "-wal");
    std::filesystem::remove_all(db_ + "-shm");
    std::filesystem::remove_all(elsewhere);
    // As a string, so that == compares the text and not the pointers.
    const std::string kind = c.kind;
    if (kind == "link" || kind == "hard link") {
      ASSERT_TRUE(ns::writeFile(elsewhere, ns::Data()));
      ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
      if (kind == "link") {
        ASSERT_EQ(::symlink(elsewhere.c_str(), companion.c_str()), 0);
      } else {
        // A hard link is itself a regular file, so its type does not give it away; its link count
        // of 2 does.
        ASSERT_EQ(::link(elsewhere.c_str(), companion.c_str()), 0);
      }
    } else if (kind == "dangling link") {
      // The target was removed above and is not made again, so opening the companion for creation
      // through the link would bring it into being.
      ASSERT_EQ(::symlink(elsewhere.c_str(), companion.c_str()), 0);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(companion.c_str(), 0644), 0);
    } else {
      ASSERT_EQ(::mkdir(companion.c_str(), 0755), 0);
    }
    EXPECT_EQ(open().add(item("svc", kind, "secret")), errSecNotAvailable);
    struct stat st {};
    if (kind == "link" || kind == "hard link") {
      ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      // For the dangling link this shows that the target was not created. In the FIFO and folder
      // rounds nothing was put there to begin with.
      EXPECT_NE(::stat(elsewhere.c_str(), &st), 0);
    }
  }
}

// Gives the test a suite name of its own while it keeps the folder and helpers of the fixture.
class KeychainConcurrency : public KeychainTest {};

// Shared by the child processes and the parent, whose final count depends on both using the same
// number.
constexpr int kConcurrentItems = 15;

// One of the processes of the test below: adds its items to the keychain there.
TEST(KeychainConcurrencyProcess, DISABLED_AddsItsItems) {
  // GoogleTest leaves out tests whose names start with DISABLED_ unless told otherwise. Should
  // this one be run without the two variables, it skips itself.
  const char* db = std::getenv("KEYCHAIN_CHILD_DB");
  const char* name = std::getenv("KEYCHAIN_CHILD_NAME");
  if (db == nullptr || name == nullptr)
    GTEST_SKIP() << "runs only as a child of KeychainConcurrency.ProcessesAndThreadsAddTheirOwnItems";
  // The same group as in the parent, whose query at the end would not see the items otherwise.
  Keychain kc(db, {"g"});
  for (int i = 0; i < kConcurrentItems; ++i)
    EXPECT_EQ(kc.add(Value::dictionary({{kSecClass, kSecClassGenericPassword},
                                        {kSecAttrService, name},
                                        {kSecAttrAccount, std::to_string(i)},
                                        {kSecValueData, Value::data("v")}})),
              errSecSuccess);
}

TEST_F(KeychainConcurrency, ProcessesAndThreadsAddTheirOwnItems) {
  constexpr int kProcesses = 3;
  constexpr int kThreads = 3;
  constexpr int kItems = kConcurrentItems;
  std::vector<std::unique_ptr<testkit::ChildTest>> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The variables arrive as NAME=value. The children use the services p0 to p2 and the threads
    // t0 to t2, so no two writers add the same item and any failed add comes from the concurrent
    // access.
    children.push_back(std::make_unique<testkit::ChildTest>(
        "KeychainConcurrencyProcess.DISABLED_AddsItsItems",
        std::vector<std::string>{"KEYCHAIN_CHILD_DB=" + db_, "KEYCHAIN_CHILD_NAME=p" + std::to_string(p)}));
  }
  // One object shared by all threads, while each child opens its own on the same file.
  Keychain kc(db_, {"g"});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        if (kc.add(item("t" + std::to_string(t), std::to_string(i), "v")) != errSecSuccess) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Comes before the query, since items of a child that is still adding would be missing from the
  // count.
  for (auto& child : children) EXPECT_TRUE(child->passed());
  EXPECT_EQ(failures.load(), 0);
  Value all;
  ASSERT_EQ(kc.copyMatching(Value::dictionary({{kSecClass, kSecClassGenericPassword},
                                               {kSecMatchLimit, kSecMatchLimitAll},
                                               {kSecReturnAttributes, true}}),
                            &all),
            errSecSuccess);
  // The query names only the class, and the folder is new, so the result is exactly what was added
  // here: (3 + 3) * 15 = 90 items. A lost write would make it smaller.
  EXPECT_EQ(all.size(), static_cast<size_t>((kProcesses + kThreads) * kItems));
}

}  // namespace
