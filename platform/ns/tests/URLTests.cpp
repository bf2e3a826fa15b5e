#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_set>

#include "ns/URL.h"

using ns::URL;

namespace {

URL url(std::string_view text) {
  auto u = URL::URLWithString(text);
  if (!u) throw std::runtime_error("not a URL: " + std::string(text));
  return *u;
}

TEST(URLParsing, AcceptsWhatThePlatformAccepts) {
  const char* accepted[] = {
      "http://example.com",
      "http://example.com/a/b?c=d&e=f#frag",
      "https://user:pass@host:8080/p;params",
      "mailto:x",
      "tel:+1-555-0100",
      "data:text/plain;base64,SGVsbG8=",
      "../a",
      "?q",
      "#f",
      "a%20b",
      "http://[::1]:80/",
      "http://[v1.fe80::a+en1]/",
      "file:///tmp/x",
      "http://h:/",
      "http://h/a(b)*!$'~,;=@:",
      "http:",
      "http://",
      "1abc:foo",
      // Origin-form request targets.
      "/",
      "/a/b.txt?c=d&e=%2F#frag",
      "/?",
      "/a#",
      "/a:b@c!$&'()*+,;=",
  };
  for (const char* text : accepted) {
    auto u = URL::URLWithString(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->absoluteString(), text);
    EXPECT_TRUE(URL::isURLString(text)) << text;
  }
}

TEST(URLParsing, RefusesTextsOutsideTheURLCharacterSet) {
  const char* refused[] = {
      "",
      "http://exa mple.com",
      "http://h/a b",
      " http://h/",
      "http://h/\n",
      "http://h/%zz",
      "http://h/%2",
      "http://h/%",
      "http://h/\xC3\xA4",
      "http://h/a\"b",
      "http://h/<x>",
      "http://h/a\\b",
      "http://h/{x}",
      "http://h/a|b",
      "http://h/a^b",
      "http://h/`",
      "http://h/#a#b",
      "http://h/a[1]",
      "http://h/?a[]=1",
      "http://h:abc/",
      "http://h:70000/",
      "http://a@b@c/",
      "http://[::1/",
      "http://[zz]/",
      "http://[::1]x/",
      "http://a:b:c/",
      "/a b",
      "/a%2",
      "/a%g0",
      "/a#b#c",
      "/a[1]",
      "/?a[]=1",
      "/#]",
      "/a\"b",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(URL::URLWithString(text).has_value()) << text;
    EXPECT_FALSE(URL::isURLString(text)) << text;
  }
}

struct ComponentCase {
  const char* text;
  std::optional<std::string> scheme, user, password, host;
  std::optional<int> port;
  std::optional<std::string> path;
  std::string encodedPath;
  std::optional<std::string> query, fragment;
  std::string last, extension;
};

TEST(URLComponents, Table) {
  const std::nullopt_t none = std::nullopt;
  const ComponentCase cases[] = {
      {"http://user:p%40ss@Example.com:8080/a/b%20c/d.txt?x=1&y=2#top", "http", "user", "p@ss", "Example.com", 8080,
       "/a/b c/d.txt", "/a/b%20c/d.txt", "x=1&y=2", "top", "d.txt", "txt"},
      {"mailto:x", "mailto", none, none, none, none, "x", "x", none, none, "x", ""},
      {"http://h", "http", none, none, "h", none, "", "", none, none, "", ""},
      {"http://h/?", "http", none, none, "h", none, "/", "/", "", none, "/", ""},
      {"http://h/dir/", "http", none, none, "h", none, "/dir", "/dir/", none, none, "dir", ""},
      {"http://[::1]:80/", "http", none, none, "::1", 80, "/", "/", none, none, "/", ""},
      {"http://u@h/", "http", "u", none, "h", none, "/", "/", none, none, "/", ""},
      {"http://h%2Dx/", "http", none, none, "h-x", none, "/", "/", none, none, "/", ""},
      {"file:///tmp/a.tar.gz", "file", none, none, "", none, "/tmp/a.tar.gz", "/tmp/a.tar.gz", none, none, "a.tar.gz",
       "gz"},
      {"/home/.bashrc", none, none, none, none, none, "/home/.bashrc", "/home/.bashrc", none, none, ".bashrc", ""},
      {"a/b.", none, none, none, none, none, "a/b.", "a/b.", none, none, "b.", ""},
      {"http://h/%FF", "http", none, none, "h", none, none, "/%FF", none, none, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    URL u = url(c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.user(), c.user);
    EXPECT_EQ(u.password(), c.password);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.percentEncodedPath(), c.encodedPath);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.fragment(), c.fragment);
    EXPECT_EQ(u.lastPathComponent(), c.last);
    EXPECT_EQ(u.pathExtension(), c.extension);
  }
}

// A decoded path exists exactly when the escapes decode to UTF-8: no overlong forms,
// surrogates, values above U+10FFFF or cut sequences.
TEST(URLComponents, DecodedPathOnlyForUTF8) {
  const struct {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"http://h/%C3%A9", "/\xC3\xA9"},
      {"http://h/%F0%9F%98%80", "/\xF0\x9F\x98\x80"},
      {"http://h/%F4%8F%BF%BF", "/\xF4\x8F\xBF\xBF"},
      {"http://h/%C0%AF", std::nullopt},
      {"http://h/%E0%80%AF", std::nullopt},
      {"http://h/%ED%A0%80", std::nullopt},
      {"http://h/%F4%90%80%80", std::nullopt},
      {"http://h/%F5%80%80%80", std::nullopt},
      {"http://h/%E2%82", std::nullopt},
      {"http://h/%80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url(c.text).path(), c.path);
  }
}

TEST(URLComponents, PathComponentsAndResourceSpecifier) {
  EXPECT_EQ(url("http://h/a/b/").pathComponents(), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_EQ(url("a//b").pathComponents(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(url("http://h").pathComponents().empty());
  EXPECT_EQ(url("mailto:someone@example.com").resourceSpecifier(), "someone@example.com");
  EXPECT_EQ(url("http://h/p?q").resourceSpecifier(), "//h/p?q");
  EXPECT_TRUE(url("FILE:///x").isFileURL());
  EXPECT_FALSE(url("http://h/x").isFileURL());
  EXPECT_TRUE(url("http://h/x/").hasDirectoryPath());
  EXPECT_FALSE(url("http://h/x").hasDirectoryPath());
}

// RFC 3986, section 5.4: normal and abnormal examples against one base.
TEST(URLResolution, ReferenceExamples) {
  URL base = url("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, expected] : cases) {
    auto u = URL::URLWithString(ref, base);
    ASSERT_TRUE(u.has_value()) << ref;
    EXPECT_EQ(u->absoluteString(), expected) << ref;
    EXPECT_EQ(u->relativeString(), ref);
  }
}

TEST(URLResolution, KeepsTheBaseForRelativeTextsOnly) {
  URL base = url("http://h/dir/");
  URL rel = *URL::URLWithString("x/y.json", base);
  ASSERT_TRUE(rel.baseURL().has_value());
  EXPECT_EQ(*rel.baseURL(), base);
  EXPECT_EQ(rel.path(), "/dir/x/y.json");
  EXPECT_EQ(rel.relativePath(), "x/y.json");
  EXPECT_EQ(rel.host(), "h");
  EXPECT_EQ(rel.description(), "x/y.json -- http://h/dir/");
  EXPECT_FALSE(rel.absoluteURL().baseURL().has_value());

  URL abs = *URL::URLWithString("https://other/", base);
  EXPECT_FALSE(abs.baseURL().has_value());

  // A base that is itself relative resolves through its own base.
  URL mid = *URL::URLWithString("sub/", base);
  EXPECT_EQ(URL::URLWithString("../z", mid)->absoluteString(), "http://h/dir/z");
  EXPECT_FALSE(URL::URLWithString("a b", base).has_value());
}

TEST(URLResolution, ResultsNeverReadAsAnotherAuthorityOrScheme) {
  URL odd = *URL::URLWithString("z", url("/.//a:b:c/y"));
  EXPECT_EQ(odd.absoluteString(), "/.//a:b:c/z");
  EXPECT_FALSE(odd.host().has_value());
  ASSERT_TRUE(URL::URLWithString(odd.absoluteString()).has_value());
  EXPECT_FALSE(URL::URLWithString(odd.absoluteString())->host().has_value());

  URL colon = *URL::URLWithString("./c:d", url("a"));
  EXPECT_EQ(colon.absoluteString(), "./c:d");
  EXPECT_FALSE(URL::URLWithString(colon.absoluteString())->scheme().has_value());
  EXPECT_EQ(URL::URLWithString("../../../", url("(d;p?q"))->absoluteString(), "");
}

TEST(URLEquality, ComparesTextAndBase) {
  URL base = url("http://h/a/");
  URL rel = *URL::URLWithString("b", base);
  URL abs = url("http://h/a/b");
  EXPECT_NE(rel, abs);
  EXPECT_EQ(rel.absoluteURL(), abs);
  EXPECT_EQ(rel, *URL::URLWithString("b", url("http://h/a/")));
  EXPECT_NE(rel, *URL::URLWithString("b", url("http://h/c/")));
  EXPECT_NE(url("http://h/A"), url("http://h/a"));

  std::unordered_set<URL> set{abs, rel, url("http://h/a/b")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<URL>()(abs), std::hash<URL>()(url("http://h/a/b")));
}

// The one origin test every credential, redirect, callback and page decision relies on.
TEST(URLOrigin, SchemeHostAndPortWithTheSchemesOwnPort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://Svc.Example/a?x", "HTTPS://svc.example:443/b", true},
      {"http://h/", "http://h:80/", true},
      {"wss://h/socket", "wss://h:443/", true},
      {"ws://h/", "ws://h:80/x", true},
      {"http://h/", "https://h/", false},
      {"https://h/", "https://h:8443/", false},
      {"http://h:443/", "https://h/", false},
      {"https://h/", "https://h.evil.example/", false},
      {"auth://browser", "auth://browser?x=1", true},
      {"auth://browser", "auth://browser:80", false},
      {"http://[::1]:8080/", "http://[::1]:8080/x", true},
      // Without a host there is no origin to share, not even with itself.
      {"file:///etc/passwd", "file:///tmp/x", false},
      {"data:text/plain,a", "data:text/plain,a", false},
      {"http:/path", "http:/path", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(isSameOrigin(url(c.a), url(c.b)), c.same);
    EXPECT_EQ(isSameOrigin(url(c.b), url(c.a)), c.same);
  }
}

TEST(URLEditing, AppendingPathComponents) {
  struct Case {
    const char* base;
    const char* component;
    bool isDirectory;
    const char* expected;
  } cases[] = {
      {"http://h", "a", false, "http://h/a"},
      {"http://h/a", "b c", false, "http://h/a/b%20c"},
      {"http://h/a/", "b", false, "http://h/a/b"},
      {"http://h/a?q=1#f", "b", false, "http://h/a/b?q=1#f"},
      {"http://h/a", "", false, "http://h/a/"},
      {"http://h/a/", "", false, "http://h/a/"},
      {"http://h/a", "x?y#z%", false, "http://h/a/x%3Fy%23z%25"},
      {"http://h/a", "/b", false, "http://h/a/b"},
      {"http://h/a", "b/c", false, "http://h/a/b/c"},
      {"http://h/a", "\xC3\xA4", false, "http://h/a/%C3%A4"},
      {"file:///tmp", "d", true, "file:///tmp/d/"},
      {"file:///tmp/", "d/", true, "file:///tmp/d/"},
      // The result keeps its meaning: no authority out of a path, no scheme out of a segment.
      {"x:", "//a:b:c", false, "x:/a:b:c"},
      {"?q", "a:b", false, "./a:b?q"},
  };
  for (const auto& c : cases) {
    URL u = url(c.base).URLByAppendingPathComponent(c.component, c.isDirectory);
    EXPECT_EQ(u.absoluteString(), c.expected) << c.base << " + " << c.component;
    EXPECT_TRUE(URL::URLWithString(u.absoluteString()).has_value()) << u.absoluteString();
  }
  EXPECT_EQ(url("http://h/a").URLByAppendingPathComponent("\xC3\xA4").lastPathComponent(), "\xC3\xA4");

  URL rel = URL::URLWithString("a", url("http://h/x/"))->URLByAppendingPathComponent("b");
  EXPECT_EQ(rel.relativeString(), "a/b");
  EXPECT_EQ(rel.absoluteString(), "http://h/x/a/b");
}

TEST(URLEditing, ExtensionsAndLastComponents) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      // text, deleting last component, deleting extension, appending "gz"
      {"http://h/a/b.txt", "http://h/a/", "http://h/a/b", "http://h/a/b.txt.gz"},
      {"http://h/a/b/", "http://h/a/", "http://h/a/b/", "http://h/a/b.gz/"},
      {"http://h/a.d/b?q", "http://h/a.d/?q", "http://h/a.d/b?q", "http://h/a.d/b.gz?q"},
      {"http://h/", "http://h/", "http://h/", "http://h/"},
      {"http://h/.profile", "http://h/", "http://h/.profile", "http://h/.profile.gz"},
  };
  for (const auto& [text, deletedLast, deletedExt, appendedExt] : cases) {
    URL u = url(text);
    EXPECT_EQ(u.URLByDeletingLastPathComponent().absoluteString(), deletedLast) << text;
    EXPECT_EQ(u.URLByDeletingPathExtension().absoluteString(), deletedExt) << text;
    EXPECT_EQ(u.URLByAppendingPathExtension("gz").absoluteString(), appendedExt) << text;
  }
  EXPECT_EQ(url("http://h/a/./b/../c?x=../").standardizedURL().absoluteString(), "http://h/a/c?x=../");
}

TEST(URLFiles, FileURLWithPath) {
  URL f = URL::fileURLWithPath("/tmp/a b/c#d%e.txt", false);
  EXPECT_EQ(f.absoluteString(), "file:///tmp/a%20b/c%23d%25e.txt");
  EXPECT_TRUE(f.isFileURL());
  EXPECT_EQ(f.path(), "/tmp/a b/c#d%e.txt");
  EXPECT_EQ(f.pathExtension(), "txt");
  EXPECT_EQ(f.host(), "");
  EXPECT_EQ(URL::URLWithString(f.absoluteString()), f);

  EXPECT_EQ(URL::fileURLWithPath("/var/x", true).absoluteString(), "file:///var/x/");
  EXPECT_EQ(URL::fileURLWithPath("/var/x", true).path(), "/var/x");
  EXPECT_EQ(URL::fileURLWithPath("/\xE6\x97\xA5.png", false).absoluteString(), "file:///%E6%97%A5.png");
}

TEST(URLFiles, AsksTheFileSystemAndResolvesRelativePaths) {
  char pattern[] = "/tmp/urltests.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  EXPECT_TRUE(URL::fileURLWithPath(dir).hasDirectoryPath());
  EXPECT_FALSE(URL::fileURLWithPath(dir + "/missing").hasDirectoryPath());

  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  URL rel = URL::fileURLWithPath("f.txt");
  std::filesystem::current_path(previous);
  EXPECT_EQ(rel.path(), std::filesystem::canonical(dir).string() + "/f.txt");
  std::filesystem::remove_all(dir);
}

}  // namespace
