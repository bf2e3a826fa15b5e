/*
 * Checks resource lookup, localised strings and Info.plist reading against a small app bundle on
 * disk, and the strings-table parser against bytes in memory. The fixture writes a new bundle
 * under a temporary directory for each of its tests and removes it afterwards. Preferred languages
 * and the main bundle path are set on the Bundle class itself, so the fixture also puts those
 * back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ns/Bundle.h"
#include "ns/FileManager.h"
#include "ns/PropertyList.h"

namespace {

using ns::Bundle;
using ns::Value;

// Puts the byte order mark FF FE first, then each unit low byte first: "h" (0x0068) becomes 68 00.
std::string utf16le(const std::u16string& text) {
  std::string out = "\xFF\xFE";
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

class BundleTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bundle-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    path_ = root_ + "/App.app";
    auto info = Value::dictionary(
        {{"CFBundleIdentifier", "com.example.app"},
         {"CFBundleShortVersionString", "1.2.0"},
         {"CFBundleName", "App"},
         {"CFBundleURLTypes", Value::array({Value::dictionary({{"CFBundleURLSchemes", Value::array({"app123"})}})})}});
    write("Info.plist", ns::PropertyList::write(info, ns::PropertyList::XMLFormat_v1_0)->toString());
    write("Config.xml", "<config/>");
    write("logo.png", "png");
    write("mobile/index.html", "<html/>");
    write("mobile/made.html", "<html/>");
    write("README", "plain");
    // The tables differ on purpose: this one is UTF-16 with a mark and alone has "only.en", while
    // the Chinese one is UTF-8 without a mark and has a line comment and an unquoted entry.
    write("en.lproj/Localizable.strings",
          utf16le(u"/* greeting */\n\"hello\" = \"Hello\";\n\"only.en\" = \"English\";\n"));
    write("zh-Hans.lproj/Localizable.strings", "\"hello\" = \"你好\";\n// line comment\nbare = word;\n");
    write("zh-Hans.lproj/InfoPlist.strings", "\"CFBundleName\" = \"应用\";");
    write("zh-Hans.lproj/local.txt", "zh");
    write("Base.lproj/Main.txt", "base");
    write("HCNetworking.strings", "\"Unknown\" = \"Unbekannt\";");
  }
  void TearDown() override {
    // These settings outlive a single test. Tests that set no language, such as the first half of
    // the string table test, count on "en".
    Bundle::setPreferredLanguages({"en"});
    Bundle::setMainBundlePath("");
    std::filesystem::remove_all(root_);
  }
  void write(const std::string& rel, const std::string& contents) {
    std::string full = path_ + "/" + rel;
    // Must also succeed when the directory exists, since several files share one. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(full.substr(0, full.rfind('/')), true));
    ASSERT_TRUE(ns::writeFile(full, ns::Data::fromString(contents)));
  }
  std::string root_;
  std::string path_;
};

TEST_F(BundleTest, MainBundleInfoDictionaryAndResources) {
  Bundle::setMainBundlePath(path_);
  auto bundle = Bundle::mainBundle();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->bundlePath(), path_);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.app");
  EXPECT_EQ(bundle->infoDictionary()["CFBundleShortVersionString"], Value("1.2.0"));
  EXPECT_EQ(bundle->infoDictionary()["CFBundleURLTypes"][0]["CFBundleURLSchemes"][0], Value("app123"));
  // Looking the bundle up by path must give the same object as mainBundle().
  EXPECT_EQ(Bundle::bundleWithPath(path_), bundle);
  EXPECT_EQ(Bundle::bundleWithPath(root_ + "/missing"), nullptr);

  struct Case {
    const char* name;
    const char* type;
    const char* subdirectory;
    std::optional<std::string> expected;
  };
  // The extension may come with or without its dot, or inside the name, and the name may carry a
  // directory. Ordinary subdirectories are not searched unless named, so "index" alone finds
  // nothing, while Base.lproj is searched unasked. "../App.app/Config" would lead to a real file,
  // so its empty result shows that ".." is refused. An empty name takes a file of the type:
  // index.html, though made.html matches too.
  const std::vector<Case> cases = {
      {"Config", "xml", "", path_ + "/Config.xml"},
      {"Config", ".xml", "", path_ + "/Config.xml"},
      {"Config.xml", "", "", path_ + "/Config.xml"},
      {"index", "html", "mobile", path_ + "/mobile/index.html"},
      {"mobile/index", "html", "", path_ + "/mobile/index.html"},
      {"README", "", "", path_ + "/README"},
      {"Main", "txt", "", path_ + "/Base.lproj/Main.txt"},
      {"local", "txt", "", std::nullopt},  // not a preferred localisation
      {"index", "html", "", std::nullopt},
      {"Config", "json", "", std::nullopt},
      {"../App.app/Config", "xml", "", std::nullopt},
      {"Config", "xml", "..", std::nullopt},
      {"", "html", "mobile", path_ + "/mobile/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bundle->pathForResource(c.name, c.type, c.subdirectory), c.expected)
        << c.name << "." << c.type << " in " << c.subdirectory;
  }
  EXPECT_EQ(bundle->pathsForResourcesOfType("html", "mobile"),
            (std::vector<std::string>{path_ + "/mobile/index.html", path_ + "/mobile/made.html"}));
  EXPECT_EQ(bundle->URLForResource("logo", "png")->path(), path_ + "/logo.png");
  EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"Base", "en", "zh-Hans"}));
}

TEST_F(BundleTest, StringTablesFollowThePreferredLanguages) {
  auto bundle = Bundle::bundleWithPath(path_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->localizedString("hello", ""), "Hello");
  EXPECT_EQ(bundle->localizedString("missing", ""), "missing");
  EXPECT_EQ(bundle->localizedString("missing", "fallback"), "fallback");
  EXPECT_EQ(bundle->localizedString("Unknown", "", "HCNetworking"), "Unbekannt");
  // The table exists here but lacks the key; in the next check the table itself is missing. Both
  // give the key back.
  EXPECT_EQ(bundle->localizedString("Not Reachable", "", "HCNetworking"), "Not Reachable");
  EXPECT_EQ(bundle->localizedString("x", "", "NoSuchTable"), "x");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleName"), Value("App"));

  // Tables are read once per bundle object; a fresh object sees the new languages.
  Bundle::setPreferredLanguages({"zh-Hans", "en"});
  // Built directly because bundleWithPath() could return the object that has already read its
  // tables. "only.en" is absent from the Chinese table, so it must come from the next preferred
  // language.
  Bundle fresh(path_);
  EXPECT_EQ(fresh.localizedString("hello", ""), "你好");
  EXPECT_EQ(fresh.localizedString("only.en", ""), "English");
  EXPECT_EQ(fresh.localizedString("bare", ""), "word");
  EXPECT_EQ(fresh.objectForInfoDictionaryKey("CFBundleName"), Value("应用"));
  // The localised name shows only through objectForInfoDictionaryKey(); the dictionary keeps what
  // Info.plist says.
  EXPECT_EQ(fresh.infoDictionary()["CFBundleName"], Value("App"));
  EXPECT_EQ(fresh.pathForResource("local", "txt"), path_ + "/zh-Hans.lproj/local.txt");
}

// The language a bundle's screens are shown in: what the person prefers when the bundle has
// it, else the language the bundle is written in.
TEST_F(BundleTest, PreferredLocalizationIsTheFirstPreferredLanguageTheBundleHas) {
  struct Case {
    std::vector<std::string> preferred;
    std::string expected;
  };
  // A region or script variant may match a relative: zh-CN and zh-Hant both give zh-Hans, the
  // latter even ahead of an exact "en" later in the list. French matches nothing and ends at "en".
  // Each list needs at least one entry, as the failure message reads the first.
  const Case cases[] = {
      {{"en"}, "en"}, {{"zh-Hans", "en"}, "zh-Hans"}, {{"zh-CN"}, "zh-Hans"}, {{"fr", "zh-Hant", "en"}, "zh-Hans"},
      {{"fr"}, "en"},
  };
  for (const auto& c : cases) {
    Bundle::setPreferredLanguages(c.preferred);
    EXPECT_EQ(Bundle(path_).preferredLocalizations(), std::vector<std::string>{c.expected}) << c.preferred.front();
  }

  // Without localisations, its development language whatever the person prefers.
  const std::string plain = root_ + "/Plain.app";
  ASSERT_TRUE(ns::FileManager::defaultManager().createDirectoryAtPath(plain, true));
  Bundle::setPreferredLanguages({"en"});
  EXPECT_EQ(Bundle(plain).preferredLocalizations(), std::vector<std::string>{"en"});
  ASSERT_TRUE(ns::writeFile(plain + "/Info.plist",
                            *ns::PropertyList::write(Value::dictionary({{"CFBundleDevelopmentRegion", "zh_CN"}}),
                                                     ns::PropertyList::XMLFormat_v1_0)));
  // English is still preferred here, so the answer can only come from Info.plist, with its
  // underscore kept.
  EXPECT_EQ(Bundle(plain).preferredLocalizations(), std::vector<std::string>{"zh_CN"});
}

TEST_F(BundleTest, DamagedInfoPlistReadsAsEmpty) {
  write("Info.plist", "<?xml version=\"1.0\"?><plist><dict><key>x</key>");
  Bundle bundle(path_);
  // size() is 0 for a null Value too, so the type is checked separately.
  EXPECT_TRUE(bundle.infoDictionary().isDictionary());
  EXPECT_EQ(bundle.infoDictionary().size(), 0u);
  EXPECT_FALSE(bundle.bundleIdentifier());
  EXPECT_EQ(bundle.pathForResource("Config", "xml"), path_ + "/Config.xml");
}

TEST(BundleStringsTable, ParsesTheTextForms) {
  using Table = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string bytes;
    Table expected;
  };
  // Raw strings pass the backslashes on for the parser to decode: \101 is 64 + 1 = 65, "A", and
  // the pair D83D DE00 joins into the single character U+1F600. The UTF-16 case gives its length
  // of 10 because its zero bytes would otherwise end the string early. In the property list the
  // integer under "n" is dropped, as only string values enter the table.
  const std::vector<Case> cases = {
      {"quoted", "\"a\" = \"b\";", {{"a", "b"}}},
      {"comments", "/* c */ \"a\" /* d */ = // e\n \"b\" ;", {{"a", "b"}}},
      {"bare words", "key.name = value_1;", {{"key.name", "value_1"}}},
      {"key only", "\"same\";", {{"same", "same"}}},
      {"escapes", R"("k" = "a\"b\\c\nd\te";)", {{"k", "a\"b\\c\nd\te"}}},
      {"unicode escapes", R"("k" = "\U4F60\U597D \UD83D\UDE00";)", {{"k", "你好 \xF0\x9F\x98\x80"}}},
      {"octal escape", R"("k" = "\101";)", {{"k", "A"}}},
      {"later wins", "\"a\" = \"1\"; \"a\" = \"2\";", {{"a", "2"}}},
      {"utf-8 mark", "\xEF\xBB\xBF\"a\" = \"b\";", {{"a", "b"}}},
      {"utf-16 big endian", std::string("\xFE\xFF\0\"\0a\0\"\0;", 10), {{"a", "a"}}},
      {"empty", "", {}},
      {"property list",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string>"
       "<key>n</key><integer>1</integer></dict></plist>",
       {{"a", "b"}}},
  };
  for (const auto& c : cases) {
    ns::Error error;
    auto table = Bundle::parseStringsTable(ns::Data::fromString(c.bytes), &error);
    // Stops the test before an empty table would be dereferenced below.
    ASSERT_TRUE(table) << c.what << ": " << error.description();
    EXPECT_EQ(*table, c.expected) << c.what;
  }

  // One broken entry fails the whole table, even after a good one, as with the stray "@". The odd
  // UTF-16 input has a two-byte mark and then one byte, half a unit.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"unterminated string", "\"a\" = \"b;"},
      {"unterminated comment", "/* \"a\" = \"b\";"},
      {"missing semicolon", "\"a\" = \"b\""},
      {"missing value", "\"a\" = ;"},
      {"lone high surrogate", R"("k" = "\UD83D";)"},
      {"lone low surrogate", R"("k" = "\UDE00x";)"},
      {"short unicode escape", R"("k" = "\U12";)"},
      {"odd utf-16", std::string("\xFF\xFE\x22", 3)},
      {"stray character", "\"a\" = \"b\"; @"},
      {"plist that is not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
  };
  for (const auto& [what, bytes] : bad) {
    // A new error for each case, so a domain left by an earlier one cannot satisfy the check.
    ns::Error error;
    EXPECT_FALSE(Bundle::parseStringsTable(ns::Data::fromString(bytes), &error)) << what;
    EXPECT_EQ(error.domain(), ns::CocoaErrorDomain) << what;
  }
}

}  // namespace
