/*
 * Checks the keychain wrapper on three levels. The first tests need no store: they compare error
 * values and the dictionaries that items turn into and are read from. The fixture tests then
 * store, look up and delete real items on a temporary device. The last ones stress writing: a
 * child process is killed in the middle of its sets, and four threads set the same item at once,
 * after which one whole item must remain.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "imagekit/util/IKKeychain.h"
#include "sec/Keychain.h"
#include "testkit/ChildOnTempDevice.h"
#include "testkit/ChildTest.h"
#include "testkit/TempDevice.h"

namespace {

// The fallback differs from every text in the status table, so a missing description fails the
// comparison instead of passing as an empty one.
std::string descriptionOf(const ns::Error& error) {
  return error.userInfo()[ns::LocalizedDescriptionKey].stringOr("<none>");
}

// Each row pairs a system status with the wrapper's own code and description. Texts are compared
// character for character, unusual spellings included, so a change of wording in the wrapper needs
// the same change here.
TEST(IKKeychainTest, StatusTable) {
  const std::tuple<sec::OSStatus, std::int64_t, const char*> table[] = {
      {-4, 1, "Function or operation not implemented."},
      {-36, 2, "I/O error (bummers)"},
      {-49, 3, "ile already open with with write permission."},
      {-50, 4, "One or more parameters passed to a function where not valid."},
      {-108, 5, "Failed to allocate memory."},
      {-128, 6, "User canceled the operation."},
      {-909, 7, "Bad parameter or invalid state for operation."},
      {-2070, 8, "Inrernal Component"},
      {-25291, 9, "No keychain is available. You may need to restart your computer."},
      {-25299, 10, "The specified item already exists in the keychain."},
      {-25300, 11, "The specified item could not be found in the keychain."},
      {-25308, 12, "User interaction is not allowed."},
      {-26275, 13, "Unable to decode the provided data."},
      {-25293, 14, "The user name or passphrase you entered is not"},
  };
  for (auto [status, code, text] : table) {
    auto error = IKKeychain::errorWithCode(status);
    EXPECT_EQ(error.domain(), "com.quendle.imagekit.keychain");
    EXPECT_EQ(error.code(), code);
    EXPECT_EQ(descriptionOf(error), text);
  }
  // A status without a row gives code 0 and no description. The null test comes first because
  // getDictionary is dereferenced after it.
  auto unknown = IKKeychain::errorWithCode(-34018);
  EXPECT_EQ(unknown.code(), 0);
  EXPECT_TRUE(unknown.userInfo().isNull() || unknown.userInfo().getDictionary()->empty());
}

// The two arguments of dic and queryDic are the simulator flag and the system version; both change
// which keys are sent.
TEST(IKKeychainTest, ItemDictionaries) {
  IKKeychainItem item;
  item.setService("svc");
  item.setAccount("acct");
  item.setLabel("label");
  item.setAccessGroup("group");
  item.setAccessible(IKKeychainAccessibleAfterFirstUnlock);
  item.setPassword("pw");
  item.setType(7);
  item.setComment("c");
  ns::Value full = item.dic(false, 9.3);
  std::vector<std::string> keys = full.getDictionary()->keys();
  // Vectors compare in order, so this fixes the sequence of the keys as well as the set.
  EXPECT_EQ(keys,
            (std::vector<std::string>{sec::kSecClass, sec::kSecAttrAccount, sec::kSecAttrService, sec::kSecAttrLabel,
                                      sec::kSecAttrAccessGroup, sec::kSecAttrSynchronizable, sec::kSecAttrAccessible,
                                      sec::kSecValueData, sec::kSecAttrType, sec::kSecAttrComment}));
  // No synchronization mode was set on the item, which asks for any.
  EXPECT_EQ(full[sec::kSecAttrSynchronizable], ns::Value(sec::kSecAttrSynchronizableAny));
  EXPECT_EQ(full[sec::kSecAttrAccessible], ns::Value(sec::kSecAttrAccessibleAfterFirstUnlock));
  // On a simulator the group is not sent; below version 7 the synchronization mode is not.
  ns::Value old = item.dic(true, 6.1);
  EXPECT_FALSE(old.getDictionary()->contains(sec::kSecAttrAccessGroup));
  EXPECT_FALSE(old.getDictionary()->contains(sec::kSecAttrSynchronizable));
  item.setSynchronizable(IKKeychainQuerySynchronizationModeNo);
  item.setAccessible(42);  // not a mode: omitted
  // The label, password, type and comment are still set on the item, yet a query leaves them out:
  // it searches by class, account, service, group and synchronization.
  EXPECT_EQ(item.queryDic(false, 9.3).getDictionary()->keys(),
            (std::vector<std::string>{sec::kSecClass, sec::kSecAttrAccount, sec::kSecAttrService,
                                      sec::kSecAttrAccessGroup, sec::kSecAttrSynchronizable}));
  EXPECT_EQ(item.queryDic(false, 9.3)[sec::kSecAttrSynchronizable], ns::Value(false));
  EXPECT_FALSE(item.dic(false, 9.3).getDictionary()->contains(sec::kSecAttrAccessible));

  IKKeychainItem copy = item;
  EXPECT_EQ(copy.dic(false, 9.3), item.dic(false, 9.3));
  // The accessibility and synchronization values set above have no line in this text.
  EXPECT_EQ(item.description(),
            "IKKeychainItem:{\n  service:svc,\n  account:acct,\n  password:pw,\n  label:label,\n  type:7,\n"
            "  comment:c,\n  accessGroup:group,\n}");
}

TEST(IKKeychainTest, ItemsFromLookupDictionaries) {
  // A null value and an empty dictionary both give no item, rather than an item with nothing set.
  EXPECT_FALSE(IKKeychainItem::initWithDic(ns::Value()));
  EXPECT_FALSE(IKKeychainItem::initWithDic(ns::Value(ns::Dictionary{})));
  auto item = IKKeychainItem::initWithDic(ns::Value(ns::Dictionary{
      {sec::kSecAttrService, ns::Value("s")},
      {sec::kSecAttrAccessible, ns::Value("kSecAttrAccessibleSometimes")},
      {sec::kSecAttrSynchronizable, ns::Value(false)},
      {sec::kSecValueData, ns::Value(ns::Data())},
  }));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->service(), "s");
  EXPECT_FALSE(item->account());
  EXPECT_EQ(item->accessible(), 0u);
  EXPECT_EQ(item->synchronizable(), IKKeychainQuerySynchronizationModeNo);
  EXPECT_FALSE(item->password());  // empty data
  // The byte 0xff cannot occur in UTF-8, so the data has no reading as text.
  item->setPasswordData(ns::Data("\xff", 1));
  EXPECT_FALSE(item->password());  // not UTF-8
  item->setPasswordObject(ns::Value(ns::Array{ns::Value(1), ns::Value("two")}));
  EXPECT_EQ(item->passwordObject(), ns::Value(ns::Array{ns::Value(1), ns::Value("two")}));
}

// The framework builds a new fixture object for each test, so each one gets its own device and the
// items of one test do not reach the next.
class IKKeychainStoreTest : public ::testing::Test {
protected:
  testkit::TempDevice device_;
};

// Follows one item through its life: missing, added, changed, refused, deleted. The steps build on
// each other, so their order matters.
TEST_F(IKKeychainStoreTest, PasswordsAreInsertedUpdatedAndDeleted) {
  ns::Error error;
  EXPECT_FALSE(IKKeychain::getPasswordForService("uuid", "uuid", &error));
  EXPECT_EQ(error.code(), 11);
  EXPECT_EQ(descriptionOf(error), "The specified item could not be found in the keychain.");
  // A missing account is a bad parameter (code 4), unlike an item that is not found (code 11).
  EXPECT_FALSE(IKKeychain::getPasswordForService("uuid", std::nullopt, &error));
  EXPECT_EQ(error.code(), 4);

  EXPECT_TRUE(IKKeychain::setPassword("first", "uuid", "uuid"));
  EXPECT_EQ(IKKeychain::getPasswordForService("uuid", "uuid"), "first");
  EXPECT_TRUE(IKKeychain::setPassword("second", "uuid", "uuid", &error));
  EXPECT_EQ(IKKeychain::getPasswordForService("uuid", "uuid"), "second");
  // An item with nothing set serves as a query that matches whatever is stored.
  IKKeychainItem all;
  auto items = IKKeychain::selectItems(all);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);  // updated, not added twice
  // No access group was given when the password was set; the stored item has the bundle identifier
  // as its group.
  EXPECT_EQ((*items)[0]->accessGroup(), device_.bundleIdentifier());
  EXPECT_TRUE((*items)[0]->creationDate());

  // A missing password is refused and does not delete: the next line still reads "second".
  EXPECT_FALSE(IKKeychain::setPassword(std::nullopt, "uuid", "uuid", &error));
  EXPECT_EQ(error.code(), 4);
  EXPECT_EQ(IKKeychain::getPasswordForService("uuid", "uuid"), "second");

  // An item that is already there cannot be inserted again.
  IKKeychainItem again;
  again.setService("uuid");
  again.setAccount("uuid");
  again.setPassword("x");
  // insertItem reports a duplicate with code 10, whereas setPassword above changed the item that
  // was there.
  EXPECT_FALSE(IKKeychain::insertItem(again, &error));
  EXPECT_EQ(error.code(), 10);

  // Deleting needs no password data.
  IKKeychainItem byName;
  byName.setService("uuid");
  byName.setAccount("uuid");
  EXPECT_TRUE(IKKeychain::deleteItem(byName));
  EXPECT_FALSE(IKKeychain::getPasswordForService("uuid", "uuid"));
  EXPECT_FALSE(IKKeychain::deletePasswordForService("uuid", "uuid", &error));
  EXPECT_EQ(error.code(), 11);
  // With nothing stored the lookup fails; it does not return an empty list.
  EXPECT_FALSE(IKKeychain::selectItems(all, &error));
  EXPECT_FALSE(IKKeychain::insertItem(byName, &error));  // no password data
  EXPECT_EQ(error.code(), 4);
}

// An item can exist while its password reads as none, so a missing password does not prove a
// missing item.
TEST_F(IKKeychainStoreTest, EmptyPasswordsReadAsNoneAndAttributesRoundTrip) {
  IKKeychainItem item;
  item.setService("s");
  item.setAccount("a");
  item.setPasswordData(ns::Data());
  item.setLabel("L");
  item.setDescr("D");
  item.setCreater(99);
  item.setAccessible(IKKeychainAccessibleAlwaysThisDeviceOnly);
  ASSERT_TRUE(IKKeychain::insertItem(item));
  EXPECT_FALSE(IKKeychain::getPasswordForService("s", "a"));
  // The same item that was inserted is used as the query here.
  auto found = IKKeychain::selectOneItem(item);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->label(), "L");
  EXPECT_EQ(found->descr(), "D");
  EXPECT_EQ(found->creater(), 99);
  EXPECT_EQ(found->accessible(), IKKeychainAccessibleAlwaysThisDeviceOnly);
  // The mode was left unset at insertion, and the stored item comes back as not synchronizable.
  EXPECT_EQ(found->synchronizable(), IKKeychainQuerySynchronizationModeNo);
}

// The writer of the test below: sets the item again and again until it is killed.
TEST(IKKeychainWriterChild, DISABLED_SetsUntilKilled) {
  if (!testkit::joinParentsTempDevice())
    GTEST_SKIP() << "runs only as the child of IKKeychainStoreTest.KilledWriterLeavesAWholeItem";
  for (int i = 0;; ++i) {
    // Nothing before the padding contains an "x", so the parent can find where the 200 padding
    // characters start and count them.
    ASSERT_TRUE(IKKeychain::setPassword("value-" + std::to_string(i) + std::string(200, 'x'), "uuid", "uuid"));
    std::printf("set %d\n", i);
    // Output to a pipe is held in a buffer; without the flush the parent could wait long for a
    // line already printed.
    std::fflush(stdout);
  }
}

TEST_F(IKKeychainStoreTest, KilledWriterLeavesAWholeItem) {
  testkit::ChildTest writer("IKKeychainWriterChild.DISABLED_SetsUntilKilled");
  // Numbers start at 0, so this line means 25 sets are done and the store is in steady use when
  // the kill comes.
  ASSERT_TRUE(writer.waitForOutput("set 24\n")) << writer.output();
  ASSERT_TRUE(writer.kill(SIGKILL));
  const std::optional<int> status = writer.finish();
  // Death by signal shows the writer was still looping; a failed assertion would have ended it
  // with an ordinary exit.
  EXPECT_TRUE(status && WIFSIGNALED(*status)) << writer.output();

  auto value = IKKeychain::getPasswordForService("uuid", "uuid");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->rfind("value-", 0), 0u);
  // Which set the kill interrupted is not known, so the test accepts any number but demands the
  // full padding: a value cut short would have fewer than 200.
  EXPECT_EQ(value->size() - value->find('x'), 200u);
  // A new set must still succeed, so nothing the dead writer left behind may block later ones.
  EXPECT_TRUE(IKKeychain::setPassword("after", "uuid", "uuid"));
  EXPECT_EQ(IKKeychain::getPasswordForService("uuid", "uuid"), "after");
}

TEST(IKKeychainConcurrencyTest, ConcurrentSetsLeaveOneItemWithOneOfTheValues) {
  testkit::TempDevice device;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. failures is shared by
    // reference, which holds because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i)
        if (!IKKeychain::setPassword("t" + std::to_string(t) + "-" + std::to_string(i), "uuid", "uuid")) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  IKKeychainItem all;
  auto items = IKKeychain::selectItems(all);
  ASSERT_TRUE(items);
  // 60 sets from four threads must leave a single item.
  EXPECT_EQ(items->size(), 1u);
  auto value = IKKeychain::getPasswordForService("uuid", "uuid");
  ASSERT_TRUE(value);
  // The order of the threads is not fixed, so any of their values will do; all of them start with
  // "t".
  EXPECT_EQ(value->front(), 't');
  // Two writers may both find nothing and both insert: the later one changes the item the
  // earlier one added instead of failing.
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
