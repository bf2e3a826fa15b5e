/*
 * Pins down how texts and ns::Value trees are masked for the log: the value of a secret field
 * becomes <hidden>, while its name, the quoting and the ordinary fields around it stay as they
 * were. Tables of input and exact expected output drive the masking of texts, and the tree tests
 * check that it also reaches strings nested in dictionaries and lists. Further tests cover the
 * length limit, where masking and cutting meet, and texts crowded with secret names.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ns/Loggable.h"

namespace {

// Expectations are whole strings, so a secret left visible and an ordinary field masked by mistake
// both fail. Containing a secret name is not enough to be hidden: sig, sid and auth lose their
// values, yet design, inside and author keep theirs, as do errCode and ret_code.
TEST(Loggable, TextsLoseTheValuesOfSecretFieldsWhereverTheyStand) {
  // Where a value ends depends on the notation around it. A query value stops at the ampersand, or
  // at its encoded form, so T in access_token%3DT%26b%3D1 ends before %26. An unquoted value may
  // hold blanks and runs up to the next field: code=C D state=s1 keeps state=s1. An Authorization
  // header loses the rest of its line, scheme included, but an empty one does not reach into the
  // next line.
  const struct {
    const char* what;
    std::string text;
    // Quotes and tags around a value survive, while a JSON object or list is replaced whole and
    // leaves a bare marker. An empty value stays empty, with no marker.
    std::string shown;
  } cases[] = {
      {"callback fragment", "orbis100://palconnect/#access_token=ENC&openid=O&expires_in=600&serial=7",
       "orbis100://palconnect/#access_token=<hidden>&openid=O&expires_in=600&serial=7"},
      {"query", "auth://www.pal.example/?access_token=T&pay_token=P&encrytoken=E&openid=O",
       "auth://www.pal.example/?access_token=<hidden>&pay_token=<hidden>&encrytoken=<hidden>&openid=O"},
      {"authorisation code and state", "kt1://oauth?code=abc&state=s1", "kt1://oauth?code=<hidden>&state=s1"},
      {"exchange with the secret", "/sns/oauth2/access_token?appid=kt1&secret=S&code=C&grant_type=authorization_code",
       "/sns/oauth2/access_token?appid=kt1&secret=<hidden>&code=<hidden>&grant_type=authorization_code"},
      {"cookie", "uin=o123; skey=@abc; _oskey=zz", "uin=o123; skey=<hidden>; _oskey=<hidden>"},
      {"JSON", R"({"access_token":"T","nickname":"n","expires_in":7200,"refresh_token": "R"})",
       R"({"access_token":"<hidden>","nickname":"n","expires_in":7200,"refresh_token": "<hidden>"})"},
      {"escaped quote in a value", R"({"token":"a\"b","x":1})", R"({"token":"<hidden>","x":1})"},
      {"number in JSON", R"({"code": 123456, "errcode": 0})", R"({"code": <hidden>, "errcode": 0})"},
      {"property-list description", "{\n    \"access_token\" = T;\n    skey = abc;\n    openid = O;\n}",
       "{\n    \"access_token\" = <hidden>;\n    skey = <hidden>;\n    openid = O;\n}"},
      {"percent-encoded JSON in a query",
       "errCode=0&chooseCardInfo=%5B%7B%22card_id%22%3A%221%22%2C%22encrypt_code%22%3A%22SECRET%22%7D%5D",
       "errCode=0&chooseCardInfo=%5B%7B%22card_id%22%3A%221%22%2C%22encrypt_code%22%3A%22<hidden>%22%7D%5D"},
      {"encoded pair", "next=a%26access_token%3DT%26b%3D1", "next=a%26access_token%3D<hidden>%26b%3D1"},
      {"result codes stay", "errCode=0&ret_code=1&error_code=100&statusCode=200&country_code=CN",
       "errCode=0&ret_code=1&error_code=100&statusCode=200&country_code=CN"},
      {"colons of addresses and times", "http://127.0.0.1:8730/p?x=1 at 12:30", "http://127.0.0.1:8730/p?x=1 at 12:30"},
      {"header", "Authorization: Bearer abc.def-ghi\r\nAccept: */*", "Authorization: <hidden>\r\nAccept: */*"},
      {"proxy header", "Proxy-Authorization: Basic dXNlcjpwYXNz==", "Proxy-Authorization: <hidden>"},
      {"bare name and colon", "token:T1 user=u", "token:<hidden> user=u"},
      {"bare name, colon and blank", "got access_token: T2, expires_in: 7200",
       "got access_token: <hidden>, expires_in: 7200"},
      {"percent-encoded pairs alone", "access_token%3DT3%26x%3D1", "access_token%3D<hidden>%26x%3D1"},
      {"JSON object value", R"({"access_token": {"value": "T4", "n": [1]}, "openid": "O"})",
       R"({"access_token": <hidden>, "openid": "O"})"},
      {"JSON array value", R"({"tokens": ["T5", "T6"], "n": 1})", R"({"tokens": <hidden>, "n": 1})"},
      {"single quotes", "{'access_token': 'T7', 'openid': 'O'}", "{'access_token': '<hidden>', 'openid': 'O'}"},
      {"single-quoted value", "password='SEC RET' user=u", "password='<hidden>' user=u"},
      {"property-list XML",
       "<dict><key>access_token</key>\n <string>T8</string><key>openid</key><string>O</string></dict>",
       "<dict><key>access_token</key>\n <string><hidden></string><key>openid</key><string>O</string></dict>"},
      {"property-list XML, a dictionary value",
       "<key>secrets</key><dict><key>a</key><dict></dict><string>T9</string></dict><key>n</key>",
       "<key>secrets</key><dict><hidden></dict><key>n</key>"},
      {"escapes in a JSON name", R"({"access\u005Ftoken": "T10", "\u0070assword": "T11", "n": 1})",
       R"({"access\u005Ftoken": "<hidden>", "\u0070assword": "<hidden>", "n": 1})"},
      {"a value with blanks", "password=SEC RETV", "password=<hidden>"},
      {"a value with blanks, then a field", "code=C D state=s1 at 12:30", "code=<hidden> state=s1 at 12:30"},
      {"a value with blanks, then a header", "code=C failed: no route", "code=<hidden> failed: no route"},
      {"a field in a sentence stays", "the user's key was refused (status=401)",
       "the user's key was refused (status=401)"},
      {"a path before a colon stays", "refused to load ../../etc/passwd: outside the pages",
       "refused to load ../../etc/passwd: outside the pages"},
      {"a method's name stays",
       "-[IKKVStorage _dbSaveWithKey:value:fileName:extendedData:] line:276 sqlite insert error (5), token=T",
       "-[IKKVStorage _dbSaveWithKey:value:fileName:extendedData:] line:276 sqlite insert error (5), token=<hidden>"},
      {"times, addresses and types stay", "Content-Type: text/html at 12:30:01 from http://h:80/p",
       "Content-Type: text/html at 12:30:01 from http://h:80/p"},
      {"empty value", "access_token=&openid=O", "access_token=&openid=O"},
      {"nothing to hide", "login failed usercancell = 1", "login failed usercancell = 1"},
      {"an error's number", "Error Domain=NSURLErrorDomain Code=-1009 \"offline\"",
       "Error Domain=NSURLErrorDomain Code=-1009 \"offline\""},
      {"every cookie", "Cookie: lang=en; sid=S1\r\nAccept: */*", "Cookie: lang=<hidden>; sid=<hidden>\r\nAccept: */*"},
      {"a cookie set", "Set-Cookie: theme=dark; session=S2; Path=/; HttpOnly",
       "Set-Cookie: theme=<hidden>; session=<hidden>; Path=/; HttpOnly"},
      {"a URL's password", "https://user:S3@host.example/p?q=1", "https://user:<hidden>@host.example/p?q=1"},
      {"a URL's user alone", "https://S4@host.example/", "https://<hidden>@host.example/"},
      {"twice percent-encoded", "cb?next=https%253A%252F%252Fx%252F%253Faccess_token%253DS5%2526a%253D1",
       "cb?next=https%253A%252F%252Fx%252F%253Faccess_token%253D<hidden>%2526a%253D1"},
      {"JSON in a JSON string", R"({"body":"{\"access_token\":\"S6\",\"x\":1}"})",
       R"({"body":"{\"access_token\":\"<hidden>\",\"x\":1}"})"},
      {"name and value in fields of their own", R"({"name":"access_token","value":"S7","n":1})",
       R"({"name":"access_token","value":"<hidden>","n":1})"},
      {"name and value in a list", R"(["access_token", "S8", "x"])", R"(["access_token", "<hidden>", "x"])"},
      {"a form part", "Content-Disposition: form-data; name=\"access_token\"\r\n\r\nS9\r\n--b",
       "Content-Disposition: form-data; name=\"access_token\"\r\n\r\n<hidden>\r\n--b"},
      {"a newline after the colon", "\"access_token\":\n  \"S10\"", "\"access_token\":\n  \"<hidden>\""},
      {"a newline before the colon", "\"access_token\"\n: \"S11\"", "\"access_token\"\n: \"<hidden>\""},
      {"an empty header before the next", "Authorization:\r\nHost: h", "Authorization:\r\nHost: h"},
      {"'#' and ',' inside a value", "password=se#cS12 x=1&password=abc,S13",
       "password=<hidden> x=1&password=<hidden>"},
      {"a fragment after a field", "?code=C#state=s1", "?code=<hidden>#state=s1"},
      {"more secret names", "sig=A&signature=B&auth=C&sessionid=D&sid=E&ticket=F&credential=G&userSig=H",
       "sig=<hidden>&signature=<hidden>&auth=<hidden>&sessionid=<hidden>&sid=<hidden>&ticket=<hidden>&"
       "credential=<hidden>&userSig=<hidden>"},
      {"words that hold them stay", "author=a&design=d&inside=i&signal=s", "author=a&design=d&inside=i&signal=s"},
      {"ordinary text stays", "the \"token\" was refused, please sign in again: see https://h.example/help",
       "the \"token\" was refused, please sign in again: see https://h.example/help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ns::loggableText(c.text), c.shown);
  }
}

TEST(Loggable, LongTextsAreCutAndTellTheirOwnSize) {
  // 13 bytes up to the equals sign, 10000 of value and 9 of the next field make the 10022 told
  // below.
  const std::string text = "access_token=" + std::string(10000, 'T') + "&openid=O";
  // The size told is the input's, not that of the masked text. Masked in full this text would be
  // only 30 characters long, so the missing openid field shows that the input is cut before
  // masking.
  EXPECT_EQ(ns::loggableText(text), "access_token=<hidden> … (10022 bytes)");
  // Past twice the limit nothing is read: the value cut open there is hidden all the same.
  const std::string huge = "x=1&password=" + std::string(1 << 20, 'P');
  // With a limit of 64, reading ends at byte 128, inside the run of P, so the value is masked
  // without its end being seen.
  EXPECT_EQ(ns::loggableText(huge, 64), "x=1&password=<hidden> … (" + std::to_string(huge.size()) + " bytes)");
  // 7 bytes and 100 more give the 107 told at the end; the limit of 20 leaves room for the 14
  // characters of the masked first field.
  const std::string shown = ns::loggableText("skey=k&" + std::string(100, 'x'), 20);
  // Searching backwards from position 0 tests for a prefix. Only the start and the size note are
  // checked, which leaves open where the run of x is cut.
  EXPECT_EQ(shown.rfind("skey=<hidden>&", 0), 0u) << shown;
  EXPECT_NE(shown.find(" … (107 bytes)"), std::string::npos) << shown;
}

// Texts made of little but secret names, each of which once read the rest of the text (or of
// its line) for its value: 16,384 of each (a few hundred kibibytes) are masked whole, every
// value in them hidden. The old reading took minutes here.
TEST(Loggable, TextsOfManySecretNamesAreMaskedWhole) {
  const auto repeated = [](std::string_view unit) {
    std::string text;
    for (int i = 0; i < 16384; ++i) text += unit;
    return text;
  };
  // In closed lists each value is masked by itself, so the expected text repeats as well. In a
  // list never closed the first value runs to the end of the text and swallows the later names,
  // leaving one marker. Names with no value after them must come back unchanged.
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"names in lists never closed", repeated(R"(["token",)"), R"(["token",<hidden>)"},
      {"names in closed lists", repeated(R"([["token", ["x"]], )"), repeated(R"([["token", <hidden>], )")},
      {"name and value pairs", repeated(R"({"name": "token", "value": "S"}, )"),
       repeated(R"({"name": "token", "value": "<hidden>"}, )")},
      {"names on one line with no value", repeated(R"("token" a)"), repeated(R"("token" a)")},
      {"percent-encoded lists", repeated("%5B%22token%22%2C%22S%22%5D"),
       repeated("%5B%22token%22%2C%22<hidden>%22%5D")},
      {"percent-encoded lists never closed", repeated("%5B%22token%22%2C"), "%5B%22token%22%2C<hidden>"},
      {"quoted values", repeated(R"(password="x" )"), repeated(R"(password="<hidden>" )")},
      {"form parts", repeated("name=\"password\"\r\n\r\nS\r\n"), repeated("name=\"password\"\r\n\r\n<hidden>\r\n")},
      {"names on one line before a form part's content", repeated(R"("token" )") + "\n\nS\n",
       repeated(R"("token" )") + "\n\n<hidden>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // SIZE_MAX in effect turns the cut off, so the whole text is masked and no size note follows.
    const std::string shown = ns::loggableText(c.text, SIZE_MAX);
    EXPECT_EQ(shown.size(), c.shown.size());
    // A boolean check keeps googletest from printing both long texts on failure; the first 200
    // characters are shown instead.
    EXPECT_TRUE(shown == c.shown) << shown.substr(0, 200);
  }
}

TEST(Loggable, ValuesLoseSecretEntriesAtEveryDepth) {
  // Two ways of hiding meet here: an entry with a secret name loses its whole value, and other
  // strings are masked as texts, so x?code=c&y=1 inside the list loses only c. The null under
  // appKey stays null rather than turning into the marker.
  const ns::Value answer = ns::Value::dictionary({
      {"access_token", "T"},
      {"openid", "O"},
      {"appKey", ns::Value()},
      {"list", ns::Value::array({ns::Value::dictionary({{"skey", "k"}, {"n", 1}}), "x?code=c&y=1"})},
      {"page", "auth://h#pay_token=P"},
  });
  EXPECT_EQ(
      ns::loggableValue(answer),
      ns::Value::dictionary({
          {"access_token", "<hidden>"},
          {"openid", "O"},
          {"appKey", ns::Value()},
          {"list", ns::Value::array({ns::Value::dictionary({{"skey", "<hidden>"}, {"n", 1}}), "x?code=<hidden>&y=1"})},
          {"page", "auth://h#pay_token=<hidden>"},
      }));
  // A bare number has no text or entries to mask and comes back equal.
  EXPECT_EQ(ns::loggableValue(ns::Value(42)), ns::Value(42));
}

// A value's texts are cut to the log's limit before they are masked: an answer of a mebibyte
// costs what its first few kibibytes do, and its secrets stay hidden.
TEST(Loggable, ValuesHaveTheirTextsCut) {
  // The secret stands at the front, ahead of the cut; 7 bytes and 1048576 more make 1048583 in
  // all.
  const std::string info = "code=C&" + std::string(1 << 20, 'x');
  const ns::Value shown = ns::loggableValue(ns::Value::dictionary({{"info", info}, {"n", "short"}}));
  // The limit counts masked characters: the masked code field with its ampersand takes 14, and the
  // run of x fills the rest. The size note comes on top of the limit.
  EXPECT_EQ(shown["info"].stringOr(""), "code=<hidden>&" + std::string(ns::kLogTextLimit - 14, 'x') + " … (" +
                                            std::to_string(info.size()) + " bytes)");
  // A text under the limit gets no size note.
  EXPECT_EQ(shown["n"].stringOr(""), "short");
}

}  // namespace
