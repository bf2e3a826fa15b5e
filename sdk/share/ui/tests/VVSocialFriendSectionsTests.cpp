/*
 * Tests how a friend list becomes the picker's table: a section key for each friend, letter
 * sections with the symbol section last, a recent section in front, the search and the update of
 * the recent list after a pick. The functions take and return plain lists, so the tests need no
 * view. The recent list is stored oldest first but shown newest first, a reversal that several
 * expected values depend on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "share/ui/VVSocialFriendSections.h"

namespace {

// Without a pinyin argument the friend has none, and the key must come from the name. The link
// name is derived from the usid.
VODFriendEntityPtr makeFriend(const std::string& usid, const std::string& name,
                              std::optional<std::string> pinyin = std::nullopt) {
  auto item = std::make_shared<VODFriendEntity>();
  item->setUsid(usid);
  item->setName(name);
  item->setLinkName("link" + usid);
  item->setPinyin(std::move(pinyin));
  return item;
}

std::vector<std::string> usids(const std::vector<VODFriendEntityPtr>& friends) {
  std::vector<std::string> out;
  // A friend without a usid becomes "?" and is not skipped, so the lists keep their length and
  // order.
  for (const auto& item : friends) out.push_back(item->usid().value_or("?"));
  return out;
}

TEST(FriendSections, KeysComeFromThePinyinOrTheTransliteratedName) {
  struct Case {
    const char* name;
    std::optional<std::string> pinyin;
    const char* key;
  };
  // A given pinyin wins over the name ("whatever" with "Li" goes to L), and its first letter is
  // put in upper case.
  const Case cases[] = {
      {"张三", std::string("zhangsan"), "Z"},
      {"whatever", std::string("Li"), "L"},
      {"张三", std::nullopt, "Z"},       // transliterated
      {"王小明", std::string(""), "W"},  // an empty pinyin is no pinyin
      {"吕布", std::nullopt, "L"},       // ü loses its accent
      {"bob", std::nullopt, "B"},
      {"007", std::nullopt, "符"},
      {"9号", std::string("9hao"), "符"},  // a digit goes to the symbol section
      {"😀", std::nullopt, "符"},           // no pinyin at all
      {"", std::nullopt, "符"},
      {"Émile", std::nullopt, "E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VVSocialFriendSections::sectionKey(*makeFriend("1", c.name, c.pinyin)), c.key);
  }
  // Neither name nor pinyin was ever set here, unlike the row with an empty name.
  VODFriendEntity nameless;
  EXPECT_EQ(VVSocialFriendSections::sectionKey(nameless), "符");
}

TEST(FriendSections, SectionsAreLettersThenSymbolsAndGroupingGoesOnPastAFriendWithoutPinyin) {
  VODFriendDictionary friends;
  for (const auto& item : {makeFriend("1", "张三"), makeFriend("2", "😀"), makeFriend("3", "阿毛"),
                           makeFriend("4", "9号", std::string("9hao")), makeFriend("5", "zoe"),
                           makeFriend("6", "安妮", std::string("anni"))}) {
    friends[*item->usid()] = item;
  }
  // Letters without friends get no section, so six friends make three. Within a section the
  // expected friends stand in rising usid order. The emoji friend lands among the symbols, and the
  // friends after it are still grouped.
  const auto sections = VVSocialFriendSections::build(friends, {});
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].title, "A");
  EXPECT_EQ(usids(sections[0].friends), (std::vector<std::string>{"3", "6"}));
  EXPECT_EQ(sections[1].title, "Z");
  EXPECT_EQ(usids(sections[1].friends), (std::vector<std::string>{"1", "5"}));
  EXPECT_EQ(sections[2].title, "符");
  EXPECT_EQ(usids(sections[2].friends), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(VVSocialFriendSections::indexTitles(sections), (std::vector<std::string>{"A", "Z", "符"}));
}

TEST(FriendSections, TheRecentSectionShowsTheLastFiveNewestFirst) {
  struct Case {
    int recentCount;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"r1"}},
      {5, {"r5", "r4", "r3", "r2", "r1"}},
      {7, {"r7", "r6", "r5", "r4", "r3"}},
  };
  VODFriendDictionary friends{{"1", makeFriend("1", "李雷")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recentCount);
    std::vector<VODFriendEntityPtr> recent;
    // Pushed oldest first, as the stored list is. The names are all the same and none of these
    // friends is in the dictionary, so the first section can only come from this list.
    for (int i = 1; i <= c.recentCount; ++i) recent.push_back(makeFriend("r" + std::to_string(i), "韩梅梅"));
    const auto sections = VVSocialFriendSections::build(friends, recent);
    // An empty recent list gives no section at all, not an empty one.
    if (c.shown.empty()) {
      ASSERT_EQ(sections.size(), 1u);
      EXPECT_EQ(sections[0].title, "L");
      continue;
    }
    ASSERT_EQ(sections.size(), 2u);
    EXPECT_EQ(sections[0].title, "常");
    EXPECT_EQ(usids(sections[0].friends), c.shown);
    EXPECT_EQ(VVSocialFriendSections::indexTitles(sections), (std::vector<std::string>{"常", "L"}));
  }
}

TEST(FriendSections, SearchMatchesNamesInAnyCaseOutsideTheRecentSection) {
  VODFriendDictionary friends;
  for (const auto& item :
       {makeFriend("1", "Alice"), makeFriend("2", "bob"), makeFriend("3", "张ALbert"), makeFriend("4", "王五")}) {
    friends[*item->usid()] = item;
  }
  const auto sections = VVSocialFriendSections::build(friends, {friends["1"], friends["4"]});
  struct Case {
    const char* text;
    std::vector<std::string> found;
  };
  // Section order is A, B, W, Z; the recent section (Alice, 王五) is not searched twice.
  const Case cases[] = {
      {"a", {"1", "3"}}, {"AL", {"1", "3"}}, {"B", {"2", "3"}}, {"王", {"4"}}, {"zz", {}},
  };
  // A match may sit anywhere in the name: "B" finds bob and also 张ALbert.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(usids(VVSocialFriendSections::search(sections, c.text)), c.found);
  }
}

TEST(FriendSections, APickMovesTheFriendToTheNewestPlaceByUsid) {
  const auto a = makeFriend("a", "甲"), b = makeFriend("b", "乙"), c = makeFriend("c", "丙");
  // A stored copy of "a" is another object with the same usid.
  const auto aAgain = makeFriend("a", "甲");
  struct Case {
    std::vector<VODFriendEntityPtr> recent;
    VODFriendEntityPtr picked;
    std::vector<std::string> after;
  };
  // The newest entry is the last one. Picking "a" from a, b, c removes the old entry and appends
  // the new object, giving b, c, a; picking "c", already the newest, changes nothing in the order.
  const Case cases[] = {
      {{}, a, {"a"}},
      {{a, b}, c, {"a", "b", "c"}},
      {{a, b, c}, aAgain, {"b", "c", "a"}},
      {{a, b, c}, c, {"a", "b", "c"}},
  };
  for (const Case& item : cases) {
    EXPECT_EQ(usids(VVSocialFriendSections::recentAfterPick(item.recent, item.picked)), item.after);
  }
  // An entry no longer shown (older than the last five) is still not doubled.
  std::vector<VODFriendEntityPtr> seven;
  // The section would show only 7 to 3, so friend 1 is out of sight yet still found and moved. All
  // seven entries stay: the list is not cut to five here.
  for (int i = 1; i <= 7; ++i) seven.push_back(makeFriend(std::to_string(i), "友"));
  const auto after = VVSocialFriendSections::recentAfterPick(seven, makeFriend("1", "友"));
  EXPECT_EQ(usids(after), (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "1"}));
}

TEST(FriendSections, MentionTextAndStoredListsRoundTrip) {
  const auto picked = makeFriend("9", "小明");
  picked->setLinkName("abc");
  // The mention uses the link name and not the displayed name 小明.
  EXPECT_EQ(VVSocialFriendSections::mentionText(*picked), "@abc");

  const std::vector<VODFriendEntityPtr> list{makeFriend("1", "a"), makeFriend("2", "b")};
  ns::Array stored = VVSocialFriendSections::arrayOf(list);
  // An entry of another type is skipped when reading back, and the friends around it survive.
  stored.emplace_back("not a friend");
  EXPECT_EQ(usids(VVSocialFriendSections::friendsOf(stored)), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
