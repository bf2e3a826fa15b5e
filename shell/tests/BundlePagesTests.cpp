// The bundle's pages against the native side they talk to: every bridge call a page makes
// names a configured operation and sends the keys that operation reads; every script the
// application evaluates in a page (after its load, or in answer to a call) finds the page
// function and variable it names; an answer never posts the call it answers (an endless
// loop); every page a page opens is in the bundle.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ShellScreenFixture.h"
#include "shell/ConfigInfo.h"

namespace {

// What an operation of the bridge class reads from a call's body, what it must be given, and
// which page functions (and data variables) its answer calls.
struct Operation {
  bool anyKeys = false;  // the whole body is used (it becomes the next page's)
  std::set<std::string> keys;
  std::set<std::string> required;
  std::vector<std::string> answers;
};

const std::map<std::string, Operation>& operations() {
  static const auto* table = new std::map<std::string, Operation>{
      {"open", {true, {}, {"urlStr"}, {}}},
      {"openNewWindow", {true, {}, {"urlStr"}, {}}},
      {"post", {true, {}, {"urlStr"}, {}}},
      {"save", {false, {"imgUrl"}, {"imgUrl"}, {}}},
      {"share", {false, {"imgUrl", "title"}, {"imgUrl"}, {}}},
      {"show_loading", {false, {"msg"}, {"msg"}, {}}},
      {"hide_loading", {false, {}, {}, {}}},
      {"search", {false, {"title"}, {"title"}, {}}},
      {"scan_image", {false, {"imgUrl", "title"}, {"imgUrl"}, {}}},
      {"cache", {false, {}, {}, {"setCache"}}},
      {"clearCache", {false, {}, {}, {"setCache"}}},
      {"setListClickIdx", {false, {"list_click_idx"}, {"list_click_idx"}, {}}},
      {"setListClickIdx2", {false, {"list_click_idx2"}, {"list_click_idx2"}, {}}},
      {"setIds", {false, {"ids"}, {"ids"}, {}}},
      {"patchSCStyls_ios", {false, {"type"}, {"type"}, {"patchSCStyls"}}},
      {"contribute", {false, {"connect", "description"}, {"connect", "description"}, {"clear"}}},
      {"open_photos", {false, {}, {}, {"setImg"}}},
      {"edit_userName", {false, {"username"}, {"username"}, {"close"}}},
      {"checkVersion", {false, {}, {}, {}}},
      {"keep", {false, {"id"}, {"id"}, {"addKeep"}}},
  };
  return *table;
}

// What the application evaluates in each page once it has loaded (or, on the search pages, when
// the navigation bar's search runs), and the data variables those scripts set or pass.
const std::map<std::string, std::vector<std::string>>& pageScripts() {
  static const auto* table = new std::map<std::string, std::vector<std::string>>{
      {"index.html", {"init", "topSwiper", "patchSCStyls", "_datas"}},
      {"make.html", {"template"}},
      {"list.html", {"init", "_data"}},
      {"made.html", {"init"}},
      {"search_list.html", {"init", "rememberSearch"}},
      {"search.html", {"init", "rememberSearch"}},
      {"my.html", {"setUserName"}},
      {"mykeep.html", {"init"}},
      {"contribute.html", {}},
      {"about.html", {}},
  };
  return *table;
}

struct Call {
  std::string name;
  std::map<std::string, std::string> body;  // key, value as written
  std::string where;
};

// A small scanner of the pages' script: enough to read literal calls and object literals.
class Scanner {
public:
  explicit Scanner(const std::string& text) : text_(text) {}

  // The text from `open` (a bracket) to its matching close, quotes and nesting respected.
  std::optional<std::size_t> matching(std::size_t open) const {
    std::vector<char> stack;
    for (std::size_t i = open; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\'' || c == '"' || c == '`') {
        i = skipString(i);
        continue;
      }
      if (c == '(' || c == '[' || c == '{') stack.push_back(c);
      if (c == ')' || c == ']' || c == '}') {
        if (stack.empty()) return std::nullopt;
        stack.pop_back();
        if (stack.empty()) return i;
      }
    }
    return std::nullopt;
  }

  // The keys and values of the object literal between `open` and `close`.
  std::map<std::string, std::string> objectKeys(std::size_t open, std::size_t close) const {
    std::map<std::string, std::string> keys;
    std::size_t i = open + 1;
    while (i < close) {
      while (i < close && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
      std::size_t start = i;
      while (i < close && (std::isalnum(static_cast<unsigned char>(text_[i])) || text_[i] == '_')) ++i;
      const std::string key = text_.substr(start, i - start);
      while (i < close && std::isspace(static_cast<unsigned char>(text_[i]))) ++i;
      if (key.empty() || i >= close || text_[i] != ':') break;
      start = ++i;
      // The value runs to the next comma at this level.
      while (i < close && text_[i] != ',') {
        const char c = text_[i];
        if (c == '\'' || c == '"' || c == '`') {
          i = skipString(i) + 1;
        } else if (c == '(' || c == '[' || c == '{') {
          i = matching(i).value_or(close) + 1;
        } else {
          ++i;
        }
      }
      std::string value = text_.substr(start, i - start);
      value.erase(0, value.find_first_not_of(" \n"));
      value.erase(value.find_last_not_of(" \n") + 1);
      keys[key] = value;
      ++i;
    }
    return keys;
  }

  // Every bridge('name', {...}) call.
  std::vector<Call> calls(const std::string& where) const {
    std::vector<Call> out;
    for (std::size_t at = text_.find("bridge("); at != std::string::npos; at = text_.find("bridge(", at + 1)) {
      std::size_t i = at + 7;
      if (i >= text_.size() || text_[i] != '\'') continue;  // not a call with a literal name
      const std::size_t end = text_.find('\'', i + 1);
      Call call{text_.substr(i + 1, end - i - 1), {}, where};
      i = end + 1;
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == ',')) ++i;
      if (i < text_.size() && text_[i] == '{') {
        const auto close = matching(i);
        if (close) call.body = objectKeys(i, *close);
      }
      out.push_back(std::move(call));
    }
    return out;
  }

  // The text of a function's body, declared as "function name(" or "window.name = function".
  std::optional<std::string> functionBody(const std::string& name) const {
    for (const std::string& head : {"function " + name + "(", "window." + name + " = function"}) {
      const std::size_t at = text_.find(head);
      if (at == std::string::npos) continue;
      const std::size_t open = text_.find('{', at);
      if (const auto close = matching(open)) return text_.substr(open, *close - open + 1);
    }
    return std::nullopt;
  }

  bool defines(const std::string& name) const {
    if (name.starts_with("_")) return text_.find("var " + name + " ") != std::string::npos;
    return functionBody(name).has_value();
  }

private:
  std::size_t skipString(std::size_t open) const {
    const char quote = text_[open];
    for (std::size_t i = open + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == quote) {
        return i;
      }
    }
    return text_.size();
  }

  const std::string& text_;
};

// A page with the shared script it includes.
struct Page {
  std::string name, text;
};

std::vector<Page> pages() {
  std::vector<Page> out;
  const std::string shared = shell_test::readBundleFile("mobile/app.js");
  for (const auto& entry : std::filesystem::directory_iterator(std::string(APP_BUNDLE_SOURCE_DIR) + "/mobile")) {
    if (entry.path().extension() != ".html") continue;
    const std::string name = entry.path().filename().string();
    std::string text = shell_test::readBundleFile("mobile/" + name);
    if (text.find("<script src=\"app.js\"></script>") != std::string::npos)
      text += "\n<script>\n" + shared + "\n</script>\n";
    out.push_back({name, std::move(text)});
  }
  std::sort(out.begin(), out.end(), [](const Page& a, const Page& b) { return a.name < b.name; });
  return out;
}

TEST(BundlePages, EveryCallNamesAConfiguredOperationWithTheKeysItReads) {
  const ConfigInfo config(ns::Data::fromString(shell_test::readBundleFile("Config.xml")));
  std::set<std::string> configured;
  for (const auto& interface : config.jsInterfaces())
    if (interface->name() == "Test")
      for (const auto& method : interface->methods()) configured.insert(method);
  for (const auto& [name, op] : operations()) EXPECT_TRUE(configured.count(name)) << name << " is not configured";

  std::size_t seen = 0;
  for (const Page& page : pages()) {
    for (const Call& call : Scanner(page.text).calls(page.name)) {
      ++seen;
      SCOPED_TRACE(page.name + ": " + call.name);
      EXPECT_TRUE(configured.count(call.name)) << "no such message";
      const auto op = operations().find(call.name);
      if (op == operations().end()) continue;
      for (const auto& key : op->second.required) EXPECT_TRUE(call.body.count(key)) << "sends no " << key;
      if (op->second.anyKeys) continue;
      for (const auto& [key, value] : call.body) EXPECT_TRUE(op->second.keys.count(key)) << key << " is never read";
    }
  }
  EXPECT_GT(seen, 20u);
}

TEST(BundlePages, EveryScriptTheApplicationSendsFindsItsFunctionAndNoAnswerCallsBack) {
  const std::vector<Page> all = pages();
  for (const auto& entry : pageScripts()) {
    const std::string& name = entry.first;
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Page& p) { return p.name == name; })) << name;
  }
  for (const Page& page : all) {
    SCOPED_TRACE(page.name);
    const Scanner scanner(page.text);
    std::vector<std::string> needed;
    if (const auto it = pageScripts().find(page.name); it != pageScripts().end()) needed = it->second;
    for (const Call& call : scanner.calls(page.name)) {
      const auto op = operations().find(call.name);
      if (op == operations().end()) continue;
      for (const auto& answer : op->second.answers) {
        needed.push_back(answer);
        // The answer must not post the call again.
        const auto body = scanner.functionBody(answer);
        if (body) {
          EXPECT_EQ(body->find("bridge('" + call.name + "'"), std::string::npos) << answer << " posts it again";
        }
      }
      // patchSCStyls(_data, ...) for a type other than 0, patchSCStyls(_datas, ...) for 0.
      if (call.name == "patchSCStyls_ios")
        needed.push_back(call.body.count("type") && call.body.at("type") == "0" ? "_datas" : "_data");
    }
    for (const auto& name : needed) EXPECT_TRUE(scanner.defines(name)) << "defines no " << name;
  }
}

TEST(BundlePages, EveryPageAPageOpensIsInTheBundle) {
  std::size_t opened = 0;
  for (const Page& page : pages()) {
    for (const Call& call : Scanner(page.text).calls(page.name)) {
      const auto url = call.body.find("urlStr");
      if (url == call.body.end() || url->second.size() < 2 || url->second.front() != '\'') continue;
      const std::string target = url->second.substr(1, url->second.size() - 2);
      ++opened;
      EXPECT_TRUE(std::filesystem::exists(std::string(APP_BUNDLE_SOURCE_DIR) + "/mobile/" + target))
          << page.name << " opens " << target;
    }
  }
  EXPECT_GT(opened, 5u);
}

}  // namespace
