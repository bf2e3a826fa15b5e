/*
 * Checks errors made of a domain, a code and a dictionary of user information, along with the
 * exception type. The dictionary drives the rest: the localized text, the underlying error and the
 * failing URL are all looked up in it. Errors and URLs go into it as shared objects wrapped in
 * values, which lets them nest, pass through an archive and be compared by content.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "ns/Error.h"
#include "ns/Exception.h"
#include "ns/Format.h"
#include "ns/JSON.h"
#include "ns/KeyedArchiver.h"
#include "ns/KeyedUnarchiver.h"
#include "ns/URL.h"

namespace {

TEST(Error, LocalizedDescriptionFallbacks) {
  struct Row {
    ns::Error error;
    std::string text;
  };
  // The rows show the order of choice. A stored description wins, then a stored failure reason
  // added to the general sentence, then a text known for the code, and last the domain and code in
  // brackets. A plain error with a URL code gets only the bracketed form, while urlError() stores
  // a description for the codes it knows.
  const Row rows[] = {
      {ns::Error::withDescription(ns::URLErrorDomain, ns::URLErrorTimedOut, "The request timed out."),
       "The request timed out."},
      {ns::Error("MyDomain", 7, ns::Value::dictionary({{ns::LocalizedFailureReasonErrorKey, "Disk is full."}})),
       "The operation couldn\u2019t be completed. Disk is full."},
      {ns::Error("MyDomain", 7), "The operation couldn\u2019t be completed. (MyDomain error 7.)"},
      {ns::Error(ns::URLErrorDomain, -1009),
       "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1009.)"},
      {ns::Error::posix(ENOENT), "The operation couldn\u2019t be completed. No such file or directory"},
      {ns::Error(ns::CocoaErrorDomain, 3840),
       "The data couldn\u2019t be read because it isn\u2019t in the correct format."},
      {ns::Error(ns::CocoaErrorDomain, 1), "The operation couldn\u2019t be completed. (NSCocoaErrorDomain error 1.)"},
      {ns::Error::urlError(ns::URLErrorTimedOut), "The request timed out."},
      {ns::Error::urlError(-1234), "The operation couldn\u2019t be completed. (NSURLErrorDomain error -1234.)"},
      // A description that is not a string is not used.
      {ns::Error("D", 1, ns::Value::dictionary({{ns::LocalizedDescriptionKey, 5}})),
       "The operation couldn\u2019t be completed. (D error 1.)"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.error.localizedDescription(), r.text);
}

TEST(Error, UserInformationAndUnderlyingErrors) {
  ns::Error cause = ns::Error::posix(EACCES, "/tmp/x");
  EXPECT_EQ(cause.userInfo()[ns::FilePathErrorKey], ns::Value("/tmp/x"));
  // The calls chain because each returns an error. The underlying error is kept under its own key
  // as an object, so it comes back equal to the cause, with its path.
  ns::Error e = ns::Error(ns::CocoaErrorDomain, ns::FileWriteNoPermissionError)
                    .withUserInfo(ns::URLErrorFailingURLStringErrorKey, "file:///tmp/x")
                    .withUnderlyingError(cause);
  EXPECT_EQ(e.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(e.code(), 513);
  EXPECT_EQ(e.userInfo()["NSErrorFailingURLStringKey"], ns::Value("file:///tmp/x"));
  ASSERT_TRUE(e.underlyingError());
  EXPECT_EQ(*e.underlyingError(), cause);
  EXPECT_FALSE(cause.underlyingError());
  EXPECT_TRUE(e.userInfo()[ns::UnderlyingErrorKey].isObject());

  // A non-dictionary user information is replaced by an empty dictionary.
  ns::Error odd("D", 1, ns::Value("not a dictionary"));
  EXPECT_TRUE(odd.userInfo().isDictionary());
  EXPECT_EQ(odd.userInfo().size(), 0u);

  // The constants must spell these exact names, since entries are also looked up by literal text,
  // as with "NSErrorFailingURLStringKey" in the test above.
  EXPECT_EQ(std::string(ns::LocalizedDescriptionKey), "NSLocalizedDescription");
  EXPECT_EQ(std::string(ns::LocalizedFailureReasonErrorKey), "NSLocalizedFailureReason");
  EXPECT_EQ(std::string(ns::UnderlyingErrorKey), "NSUnderlyingError");
  EXPECT_EQ(std::string(ns::URLErrorFailingURLErrorKey), "NSErrorFailingURLKey");
  EXPECT_EQ(std::string(ns::URLErrorFailingURLStringErrorKey), "NSErrorFailingURLStringKey");
}

TEST(Error, URLErrorsCarryTheFailingURL) {
  ns::Error e = ns::Error::urlError(ns::URLErrorCannotConnectToHost, "http://127.0.0.1:9/");
  EXPECT_EQ(e.domain(), "NSURLErrorDomain");
  EXPECT_EQ(e.code(), -1004);
  EXPECT_EQ(e.userInfo()[ns::URLErrorFailingURLStringErrorKey], ns::Value("http://127.0.0.1:9/"));
  EXPECT_EQ(e.userInfo()[ns::LocalizedDescriptionKey], ns::Value("Could not connect to the server."));
  // An unknown code stores no description at all, rather than an empty one, which lets
  // localizedDescription() fall back to the domain and code.
  EXPECT_FALSE(ns::Error::urlError(-1234).userInfo().contains(ns::LocalizedDescriptionKey));
}

TEST(Error, TheFailingURLIsAURLObjectBesideItsText) {
  auto base = *ns::URL::URLWithString("http://h/dir/");
  auto url = *ns::URL::URLWithString("page?q=1", base);
  for (const auto& e : {ns::Error::urlError(ns::URLErrorTimedOut, url),
                        ns::Error::urlError(ns::URLErrorTimedOut, std::string("http://h/dir/page?q=1"))}) {
    // The lookup is typed and can come back empty, so it is asserted before the pointer is used.
    auto held = e.userInfo()[ns::URLErrorFailingURLErrorKey].getObject<ns::URL>();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->absoluteString(), "http://h/dir/page?q=1");
    EXPECT_EQ(e.userInfo()[ns::URLErrorFailingURLStringErrorKey], ns::Value("http://h/dir/page?q=1"));
    ASSERT_TRUE(e.failingURL());
    EXPECT_EQ(e.failingURL()->absoluteString(), "http://h/dir/page?q=1");
  }
  // The URL keeps its base; its description says so.
  auto e = ns::Error::urlError(ns::URLErrorTimedOut, url);
  EXPECT_EQ(*e.failingURL(), url);
  EXPECT_NE(e.description().find("NSErrorFailingURLKey=page?q=1 -- http://h/dir/"), std::string::npos)
      << e.description();
  // A text that is no URL stays text.
  auto bad = ns::Error::urlError(ns::URLErrorBadURL, std::string("not a url"));
  EXPECT_FALSE(bad.failingURL());
  EXPECT_EQ(bad.userInfo()[ns::URLErrorFailingURLStringErrorKey], ns::Value("not a url"));
}

TEST(Error, URLErrorsSurviveAKeyedArchive) {
  auto url = *ns::URL::URLWithString("page", *ns::URL::URLWithString("http://h/dir/"));
  auto e = ns::Error::urlError(ns::URLErrorTimedOut, url);
  // The archiver takes a value, so the error is wrapped as a shared object and read back by type
  // after decoding.
  auto data = ns::KeyedArchiver::archivedData(ns::Value(std::make_shared<ns::Error>(e)));
  ASSERT_TRUE(data);
  auto back = ns::KeyedUnarchiver::unarchivedObject(*data, {});
  ASSERT_TRUE(back);
  auto decoded = back->getObject<ns::Error>();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, e);
  // The decoded URL has to equal the relative one, so the archive must keep the base as well as
  // the text.
  EXPECT_EQ(*decoded->failingURL(), url);
  // Values holding URLs compare by the URL, and JSON refuses them as the platform does.
  EXPECT_EQ(ns::Value(std::make_shared<ns::URL>(url)), ns::Value(std::make_shared<ns::URL>(url)));
  EXPECT_FALSE(ns::JSON::write(ns::Value::array({ns::Value(std::make_shared<ns::URL>(url))})));
}

TEST(Error, EmptinessEqualityAndOutParameters) {
  ns::Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.empty());
  ns::Error* nowhere = nullptr;
  ns::setError(nowhere, ns::Error("D", 1));  // no caller slot: nothing happens
  ns::setError(&none, ns::Error("D", 1));
  EXPECT_TRUE(none);
  EXPECT_EQ(none, ns::Error("D", 1));
  EXPECT_NE(none, ns::Error("D", 2));
  EXPECT_NE(none, ns::Error("E", 1));
  // The user information counts in the comparison: the same domain and code with an added
  // description is a different error.
  EXPECT_NE(none, ns::Error::withDescription("D", 1, "x"));
  // Two separate objects with the same content: the values must compare and hash by what the
  // errors hold, not by their addresses.
  ns::Value a(std::make_shared<ns::Error>("D", 1)), b(std::make_shared<ns::Error>("D", 1));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(Error, Description) {
  // With no stored description the quotes hold (null), and the UserInfo part is left out when the
  // dictionary is empty.
  EXPECT_EQ(ns::Error("D", -3).description(), "Error Domain=D Code=-3 \"(null)\"");
  ns::Error e = ns::Error::withDescription(ns::URLErrorDomain, -1001, "The request timed out.")
                    .withUserInfo(ns::URLErrorFailingURLStringErrorKey, "http://h/");
  // %@ prints the error's own description. The entries appear in the order they were added: sorted
  // by key, NSErrorFailingURLStringKey would come first.
  EXPECT_EQ(ns::format("%@", e),
            "Error Domain=NSURLErrorDomain Code=-1001 \"The request timed out.\" "
            "UserInfo={NSLocalizedDescription=The request timed out., NSErrorFailingURLStringKey=http://h/}");
  EXPECT_EQ(e.className(), "NSError");
}

TEST(Exception, CarriesNameReasonAndUserInfo) {
  try {
    ns::Exception::raise(ns::InvalidArgumentException, "bad key", ns::Value::dictionary({{"key", "k"}}));
    // Reached only if raise() returns. FAIL ends the test there, so a missing throw cannot pass
    // unnoticed.
    FAIL() << "raise returned";
  } catch (const std::exception& e) {
    // Caught through the standard base class, so handlers that know only std::exception still get
    // the reason from what().
    EXPECT_STREQ(e.what(), "bad key");
    // This variable shares its name with the namespace. The uses of ns:: below still work, because
    // a name before :: is looked up only among namespaces and types.
    auto ns = dynamic_cast<const ns::Exception*>(&e);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(ns->name(), "NSInvalidArgumentException");
    EXPECT_EQ(ns->reason(), "bad key");
    EXPECT_EQ(ns->userInfo()["key"], ns::Value("k"));
    // An exception formats as its reason alone, without its name or user information.
    EXPECT_EQ(ns::format("%@", *ns), "bad key");
  }
}

}  // namespace
