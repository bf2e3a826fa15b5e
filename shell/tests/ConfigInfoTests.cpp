/*
 * Builds configuration models from XML text and checks what they read, what they leave empty and
 * what they refuse. Most tests start from one complete document produced by a helper and vary a
 * single part, so a changed result points to that part. Settings are looked up by element name:
 * some lookups take the first match in the document, others stay inside their parent element. A
 * missing required element raises an exception that names it, while an empty flag element reads as
 * no value. The shipped configuration is built as well, and a last test covers the separate model
 * of four share texts.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ns/Exception.h"
#include "ns/FileManager.h"
#include "shell/ConfigInfo.h"
#include "shell/ShareInfo.h"

namespace {

// A complete file; `tabItems`, `jsClasses`, `debug`, `navHidden` and `before` vary per test.
std::string configText(const std::string& tabItems = "", const std::string& jsClasses = "",
                       const std::string& debug = "<debug>0</debug>",
                       const std::string& navHidden = "<hidden>0</hidden>",
                       const std::string& before = "<url>http://base/</url>", const std::string& after = "") {
  // Values differ between sections, for example tab hidden 1 against nav hidden 0, so a value read
  // from the wrong parent shows up. The base url stands first because the first url in the
  // document wins, and tab items and filters contain url elements too.
  return "<config>" + before + "<guide>g</guide><cache>c</cache><processBg>p</processBg>" + debug +
         "<user-agent>UA</user-agent>"
         "<tab><tintColor>111111</tintColor><textColor>222222</textColor>"
         "<textselectedColor>333333</textselectedColor><hidden>1</hidden>" +
         tabItems +
         "</tab>"
         "<nav><tintColor>444444</tintColor>" +
         navHidden +
         "</nav>"
         "<refresh><tintColor>555555</tintColor></refresh>"
         "<jsInterface>" +
         jsClasses +
         "</jsInterface>"
         "<urlFilters><url>f1</url><url>f2</url></urlFilters>" +
         after + "</config>";
}

std::string tabItem(const std::string& name, const std::string& url) {
  // The element name is spelled the way the model looks it up; a corrected spelling would give no
  // items at all.
  return "<tabItme><name>" + name + "</name><image>i</image><imaged>s</imaged><url>" + url + "</url></tabItme>";
}

std::string withReplaced(std::string text, const std::string& from, const std::string& to) {
  // Changes the first occurrence only. `from` must occur in the text: otherwise find() gives npos
  // and replace() throws std::out_of_range.
  return text.replace(text.find(from), from.size(), to);
}

ConfigInfo load(const std::string& text) { return ConfigInfo(ns::Data::fromString(text)); }

TEST(ConfigInfo, ReadsEverySetting) {
  auto config = load(configText(tabItem("A", "a.html") + tabItem("B", "b.html") + tabItem("C", "http://x/c"),
                                "<class><name>Test</name><method>post</method><method>open</method></class>"));
  EXPECT_EQ(config.guide(), "g");
  EXPECT_EQ(config.cache(), "c");
  EXPECT_EQ(config.processBg(), "p");
  EXPECT_EQ(config.debug(), "0");
  EXPECT_EQ(config.userAgent(), "UA");
  EXPECT_EQ(config.url(), "http://base/");
  // Fatal, since the tab settings are dereferenced from here on.
  ASSERT_TRUE(config.tabInfo());
  EXPECT_EQ(config.tabInfo()->tintColor(), "111111");
  EXPECT_EQ(config.tabInfo()->textColor(), "222222");
  EXPECT_EQ(config.tabInfo()->textselectedColor(), "333333");
  EXPECT_EQ(config.tabInfo()->hidden(), "1");
  const auto& items = config.tabInfo()->tabItems();
  ASSERT_EQ(items.size(), 3u);
  // Items are numbered from 0 in document order: A is 0, B is 1, C is 2.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->index(), static_cast<std::int64_t>(i));
  EXPECT_EQ(items[0]->name(), "A");
  // The address is kept as written; the model does not join it with the base address.
  EXPECT_EQ(items[2]->url(), "http://x/c");
  EXPECT_EQ(items[1]->image(), "i");
  EXPECT_EQ(items[1]->imaged(), "s");
  EXPECT_EQ(config.navInfo()->tintColor(), "444444");
  EXPECT_EQ(config.navInfo()->hidden(), "0");
  EXPECT_EQ(config.refreshInfo()->tintColor(), "555555");
  ASSERT_EQ(config.jsInterfaces().size(), 1u);
  EXPECT_EQ(config.jsInterfaces()[0]->name(), "Test");
  EXPECT_EQ(config.jsInterfaces()[0]->methods(), (std::vector<std::string>{"post", "open"}));
  // Just the two filter addresses: neither the base url nor those of the tab items are collected
  // here.
  EXPECT_EQ(config.urlFilters(), (std::vector<std::string>{"f1", "f2"}));
}

TEST(ConfigInfo, TabItemsAreOnlyTabItmeElements) {
  // Without items the tab settings still exist and hold an empty list; this is not a missing
  // element.
  auto none = load(configText());
  EXPECT_TRUE(none.tabInfo()->tabItems().empty());
  // Complete apart from its name, so the name alone decides. It is passed over silently instead of
  // raising the exception.
  auto misspelt = load(configText("<tabItem><name>A</name><image>i</image><imaged>s</imaged><url>a</url></tabItem>"));
  EXPECT_TRUE(misspelt.tabInfo()->tabItems().empty());
}

TEST(ConfigInfo, FirstUrlAnywhereIsTheBaseAddress) {
  // `before` is empty here and `after` adds a url at the end, so the tab item's url comes first in
  // the document and becomes the base address, ahead of "late".
  auto config =
      load(configText(tabItem("A", "first.html"), "", "<debug>0</debug>", "<hidden>0</hidden>", "", "<url>late</url>"));
  EXPECT_EQ(config.url(), "first.html");
}

TEST(ConfigInfo, MethodsAtAnyDepthInsideTheirClassOnly) {
  // One document for three cases: a method nested in a group, the same method twice in one class,
  // and a method outside every class.
  auto config = load(configText("",
                                "<class><name>A</name><method>a1</method><group><method>a2</method></group></class>"
                                "<class><name>B</name><method>a1</method><method>a1</method></class>"
                                "<method>stray</method>"));
  ASSERT_EQ(config.jsInterfaces().size(), 2u);
  EXPECT_EQ(config.jsInterfaces()[0]->methods(), (std::vector<std::string>{"a1", "a2"}));
  // Duplicates are kept, and the stray method is added to neither class.
  EXPECT_EQ(config.jsInterfaces()[1]->methods(), (std::vector<std::string>{"a1", "a1"}));
}

TEST(ConfigInfo, FlagsKeepTheirExactText) {
  // Spaces are not trimmed, so " 0" and "0 " stay different from "0". An empty element gives no
  // value, not an empty string.
  struct Case {
    std::string element;
    std::optional<std::string> expected;
  } cases[] = {
      {"<debug>0</debug>", "0"},         {"<debug> 0</debug>", " 0"}, {"<debug>0 </debug>", "0 "},
      {"<debug></debug>", std::nullopt}, {"<debug>1</debug>", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(configText("", "", c.element)).debug(), c.expected) << c.element;

  // The element is present but empty, which is allowed; leaving it out altogether raises the
  // exception, as the next test shows.
  EXPECT_EQ(load(configText("", "", "<debug>0</debug>", "<hidden/>")).navInfo()->hidden(), std::nullopt);
  EXPECT_EQ(load(configText("", "", "<debug>0</debug>", "<hidden>1</hidden>")).navInfo()->hidden(), "1");
}

TEST(ConfigInfo, MissingElementsStopTheBuildNamingThem) {
  // Pairs a text with the element the exception must name. Where several are missing, the first
  // one looked up is reported: an empty document and a bare config both name guide. An empty
  // method or filter url counts as missing, unlike an empty debug or hidden.
  struct Case {
    std::string text;
    std::string named;
  } cases[] = {
      {"", "guide"},
      {"<config/>", "guide"},
      {configText("", "", ""), "debug"},
      {configText("<tabItme><name>A</name><image>i</image><url>a</url></tabItme>"), "imaged"},
      {configText("", "<class><method>m</method></class>"), "name"},
      {configText("", "<class><name>A</name><method/></class>"), "method"},
      {configText("", "", "<debug>0</debug>", ""), "hidden"},
      {withReplaced(configText(), "<url>f1</url>", "<url/>"), "url"},
  };
  for (const auto& c : cases) {
    try {
      load(c.text);
      // Reached only when no exception came. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "built a model from: " << c.text;
    } catch (const ns::Exception& e) {
      EXPECT_EQ(e.name(), ConfigInfo::kMissingElementException);
      // The angle brackets make the match exact: "<imaged>" cannot be satisfied by a message about
      // "<image>".
      EXPECT_NE(e.reason().find("<" + c.named + ">"), std::string::npos) << e.reason();
    }
  }
}

TEST(ConfigInfo, ShippedConfigurationBuilds) {
  std::ifstream in(APP_BUNDLE_SOURCE_DIR "/Config.xml");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto config = load(text.str());
  EXPECT_EQ(config.debug(), "0");
  EXPECT_EQ(config.tabInfo()->tabItems().size(), 4u);
  ASSERT_EQ(config.jsInterfaces().size(), 1u);
  EXPECT_EQ(config.jsInterfaces()[0]->name(), "Test");
  const auto& methods = config.jsInterfaces()[0]->methods();
  // Checks that these are present; the shipped file may configure further methods without failing
  // here.
  for (const char* name : {"post", "open", "openNewWindow", "share", "save", "cache", "clearCache", "keep"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), name), methods.end()) << name;
  EXPECT_TRUE(config.url()->starts_with("http"));
}

TEST(ShareInfo, FourIndependentTexts) {
  ShareInfo info;
  // Asks through the base type, and still expects the derived class's name.
  const BaseModel& model = info;
  EXPECT_EQ(model.className(), "ShareInfo");
  using Getter = const std::optional<std::string>& (ShareInfo::*)() const;
  using Setter = void (ShareInfo::*)(std::optional<std::string>);
  // Pointers to members let one loop run the same checks on each field; a new text needs just one
  // more row.
  const struct {
    const char* name;
    Getter get;
    Setter set;
  } fields[] = {
      {"title", &ShareInfo::title, &ShareInfo::setTitle},
      {"content", &ShareInfo::content, &ShareInfo::setContent},
      {"imgUrl", &ShareInfo::imgUrl, &ShareInfo::setImgUrl},
      {"urlStr", &ShareInfo::urlStr, &ShareInfo::setUrlStr},
  };
  for (const auto& field : fields) {
    SCOPED_TRACE(field.name);
    // Each field is checked just before it is set. If setTitle also wrote the content, the second
    // round would find content filled.
    EXPECT_FALSE((info.*field.get)());
    (info.*field.set)(std::string("v-") + field.name);
  }
  // A second pass after all are set catches a setter that overwrote an earlier field: title must
  // still be "v-title".
  for (const auto& field : fields) EXPECT_EQ((info.*field.get)(), std::string("v-") + field.name) << field.name;
  // Setting nullopt clears this one text and leaves its neighbour as it was.
  info.setImgUrl(std::nullopt);
  EXPECT_FALSE(info.imgUrl());
  EXPECT_EQ(info.urlStr(), "v-urlStr");
}

}  // namespace
