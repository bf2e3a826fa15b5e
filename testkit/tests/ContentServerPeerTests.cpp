// The content server's stand-in as the application meets it across restarts: picture
// addresses that never stand for another picture, and the state that a restart keeps.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ns/JSON.h"
#include "testkit/ContentServerPeer.h"
#include "testkit/Loopback.h"
#include "testkit/ScratchDirectory.h"

namespace {

// Both fields keep their defaults when the reply is too short or has no end of headers, so an
// empty reply shows up as status 0 with an empty body.
struct Answer {
  int status = 0;
  std::string body;
};

// One request on its own connection, read to the end.
Answer request(const testkit::ContentServerPeer& server, const std::string& method, const std::string& target,
               const std::string& form = {}) {
  // The port is read from the digits after the last colon of the site address, so an address
  // ending in ":8080" gives 8080. An address without a port makes stoi throw.
  const int fd = testkit::connectToLoopback(
      static_cast<std::uint16_t>(std::stoi(server.siteAddress().substr(server.siteAddress().rfind(':') + 1))));
  // The read loop below ends when the peer closes the connection, so the request has to ask for
  // that. On a connection kept open, recv would go on waiting after the full reply.
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  if (method == "POST")
    out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
  out += "\r\n" + form;
  EXPECT_EQ(::send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  std::string in;
  char buf[8192];
  // A closed connection (0) and a failed read (-1) both end the loop, and whatever arrived until
  // then is parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Answer answer;
  // In "HTTP/1.1 200 OK" the version and its space take nine characters, so the code is the three
  // characters from index 9.
  if (in.size() > 12) answer.status = std::stoi(in.substr(9, 3));
  // The 4 skips the blank line itself. The body is taken as it came, with no chunked decoding.
  if (const auto end = in.find("\r\n\r\n"); end != std::string::npos) answer.body = in.substr(end + 4);
  return answer;
}

// Posts a form that the caller has already percent-encoded, with the action's name in the query
// rather than in the form. A body that is not JSON becomes a default Value, so the failure appears
// in the caller's comparison of the fields.
ns::Value action(const testkit::ContentServerPeer& server, const std::string& a, const std::string& form,
                 const char* mc = "m=Home&c=Index") {
  const Answer answer = request(server, "POST", std::string("/kavo/index.php?") + mc + "&a=" + a, form);
  EXPECT_EQ(answer.status, 200) << a;
  return ns::JSON::read(answer.body).value_or(ns::Value());
}

// The picture made from a template and a line of text: its address.
std::string make(const testkit::ContentServerPeer& server, const std::string& line) {
  // The line goes into the form unescaped, so it has to be plain text such as "one"; an & or a +
  // in it would change the form.
  const ns::Value reply = action(server, "start_qx", "id=2&title=x&text1=" + line, "m=home&c=index");
  EXPECT_EQ(reply["status"], ns::Value(1));
  return reply["data"].stringValue();
}

// Drops the scheme, host and port, which belong to one running server, and leaves the part that
// can be compared or requested across a restart. An address without "/made/" makes substr throw,
// as find then returns npos.
std::string path(const std::string& address) { return address.substr(address.find("/made/")); }

// Two servers run one after the other on the same folder; the inner block destroys the first
// before the second starts.
TEST(ContentServerPeer, PictureAddressesNameTheirPicturesAcrossRestarts) {
  testkit::ScratchDirectory scratch("content-server");
  std::string first, firstBody;
  {
    testkit::ContentServerPeer server({}, scratch.path());
    first = make(server, "one");
    firstBody = request(server, "GET", path(first)).body;
    EXPECT_EQ(firstBody.substr(0, 2), "\xff\xd8");  // a JPEG
    EXPECT_EQ(make(server, "one"), first);          // the same picture, the same address
  }
  testkit::ContentServerPeer again({}, scratch.path());
  const std::string second = make(again, "two");
  // Paths are compared because whole addresses could differ by their port alone, which would hide
  // a name used twice.
  EXPECT_NE(path(second), path(first));
  // The folder now holds two pictures, but the count and the list cover just what this server made
  // since it started.
  EXPECT_EQ(again.madeCount(), 1u);
  EXPECT_EQ(again.madeAddresses(), std::vector<std::string>{second});
  // The first picture is still there under its own address.
  const Answer kept = request(again, "GET", path(first));
  // The second server answers for a picture it did not make, and the body must match byte for byte
  // what the first one sent.
  EXPECT_EQ(kept.status, 200);
  EXPECT_EQ(kept.body, firstBody);

  // Only picture names are looked up; nothing else of the folder is served.
  for (const std::string& target :
       std::vector<std::string>{"/made/../state.json", "/made/" + std::string(40, 'a') + ".jpg", "/made/state.json",
                                "/made/%2e%2e/state.json"})
    EXPECT_EQ(request(again, "GET", target).status, 404) << target;
}

TEST(ContentServerPeer, KeepsTheNameAndTheFavouritesInItsStateFolder) {
  testkit::ScratchDirectory scratch("content-server");
  {
    testkit::ContentServerPeer server({}, scratch.path());
    // The escapes are the UTF-8 bytes of the name checked after the restart: E5 B0 8F is 小 and E7
    // BA A2 is 红.
    action(server, "editUser", "username=%E5%B0%8F%E7%BA%A2&mime=M");
    EXPECT_EQ(action(server, "collect", "mid=4&mime=M")["status"], ns::Value(1));
    EXPECT_EQ(action(server, "collect", "mid=99&mime=M")["status"], ns::Value(0));  // no such template
    EXPECT_EQ(action(server, "collect", "mid=x&mime=M")["status"], ns::Value(0));
  }
  testkit::ContentServerPeer server({}, scratch.path());
  EXPECT_EQ(server.userName(), "小红");
  EXPECT_EQ(action(server, "getUserInfo", "mime=M")["data"]["username"], ns::Value("小红"));
  // The ids 99 and x were refused with status 0, and neither may have left an entry in the saved
  // state.
  EXPECT_EQ(server.collected(), std::vector<std::string>{"4"});
  // Only the id 4 was posted, yet the list has to come back with that template's title and
  // category.
  const ns::Value favourites = action(server, "mycollect", "mime=M");
  ASSERT_EQ(favourites["data"].size(), 1u);
  EXPECT_EQ(favourites["data"][0]["title"], ns::Value("表白卡片"));
  EXPECT_EQ(favourites["data"][0]["category"], ns::Value("情侣"));
}

// The three texts fail in different ways: JSON that breaks off, valid JSON that is an array and
// not an object, and bytes that are not UTF-8.
TEST(ContentServerPeer, AStateFileItCannotReadStopsItAndIsLeftAsItIs) {
  testkit::ScratchDirectory scratch("content-server");
  const std::string file = scratch.path() + "/state.json";
  for (const std::string text : {"{\"username\": ", "[1, 2]", "\xff\xfe"}) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_THROW(testkit::ContentServerPeer({}, scratch.path()), std::runtime_error) << text;
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    // Reading the file back shows that the failed start did not replace it with a fresh state.
    EXPECT_EQ(s.str(), text);
  }
}

TEST(ContentServerPeer, TheCatalogueGivesEveryCategoryItsOwnTemplates) {
  testkit::ContentServerPeer server;
  const ns::Value reply = action(server, "test", "mime=M", "m=home&c=index");
  ASSERT_EQ(reply["status"], ns::Value(1));
  // Titles are gathered in sets, so a title repeated within a category counts once and the check
  // below asks for two different ones.
  std::map<std::string, std::set<std::string>> byCategory;
  for (std::size_t i = 0; i < reply["data"].size(); ++i)
    byCategory[reply["data"][i]["category"].stringValue()].insert(reply["data"][i]["title"].stringValue());
  // Indexing the map with a category the catalogue lacks creates an empty set, so a missing
  // category fails here with size 0.
  for (const char* category : {"节日", "表情", "情侣", "搞笑"}) EXPECT_GE(byCategory[category].size(), 2u) << category;
  // What the search page offers finds templates.
  const ns::Value hot =
      ns::JSON::read(request(server, "GET", "/kavo/index.php?m=Home&c=Index&a=hot").body).value_or(ns::Value());
  // Without this check an empty list would skip the loop below and the test would pass having
  // searched for nothing.
  ASSERT_GT(hot["data"].size(), 0u);
  for (std::size_t i = 0; i < hot["data"].size(); ++i) {
    const std::string word = hot["data"][i].stringValue();
    std::string escaped;
    // The byte must be unsigned: a negative char would be widened to an int and print as FFFFFFE5
    // instead of E5. Each byte gives three characters, such as %E5, which with the terminator fill
    // the four of hex.
    for (unsigned char c : word) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
    EXPECT_GT(action(server, "search", "mime=M&keyword=" + escaped)["data"].size(), 0u) << word;
  }
}

}  // namespace
