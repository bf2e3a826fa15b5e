/*
 * Exercises the cookie, cache and credential stores of the URL library, partly by calling them
 * directly and partly through real sessions that talk to an HTTP peer run by the test. In the
 * session tests, sessionWith puts the stores under test into a configuration, fetch runs one
 * request to its end, and the peer's record of requests shows what went over the wire. The test
 * then looks into the same shared store object to see what the session left there. Tests of folder
 * storage open several cache objects on one scratch folder, so the order in which those objects
 * are created and destroyed matters.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "URLSessionRecorder.h"
#include "URLTestSupport.h"
#include "ns/url/HTTPCookieStorage.h"
#include "ns/url/URLCache.h"
#include "ns/url/URLCredentialStorage.h"
#include "ns/url/URLSession.h"
#include "testkit/HTTPPeer.h"
#include "testkit/ScratchDirectory.h"

namespace {

using ns::URL;
using ns::URLRequest;
using ns::URLRequestCachePolicy;
using testkit::Reply;

using urltest::url;

// Status stays 0 when the response is not an HTTP one or when nothing arrived, so a check for 200
// or 401 cannot pass by accident.
struct Fetched {
  long status = 0;
  std::string body;
  ns::Error error;
  std::shared_ptr<ns::URLResponse> response;
};

// One data task with a completion handler, waited for.
Fetched fetch(const std::shared_ptr<ns::URLSession>& session, const URLRequest& request) {
  // The completion handler captures these three locals by reference, and result goes from empty to
  // filled exactly when the handler has run.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Fetched> result;
  auto task = session->dataTaskWithRequest(
      request, [&](std::optional<ns::Data> data, std::shared_ptr<ns::URLResponse> response, ns::Error error) {
        Fetched f;
        // The cast yields null for a missing or non-HTTP response, which leaves status at its
        // default; an absent body likewise turns into an empty string, so callers compare plain
        // values.
        if (auto* http = dynamic_cast<ns::HTTPURLResponse*>(response.get())) f.status = http->statusCode();
        f.body = data ? data->toString() : "";
        f.error = error;
        f.response = response;
        // The lock is held across both the assignment and the notification, so the waiting thread
        // cannot return and destroy the condition variable before notify_all has been called.
        std::lock_guard lock(mutex);
        result = f;
        done.notify_all();
      });
  // A task does nothing until it is resumed; without this call the wait below would run to its
  // limit.
  task->resume();
  std::unique_lock lock(mutex);
  // The predicate covers a completion that came before the wait began as well as spurious wakeups.
  // After 30 seconds without a result the caller gets the marker body, which matches no expected
  // body and so fails the test that asked.
  done.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); });
  return result.value_or(Fetched{0, "<no completion>", {}, {}});
}

// Builds a session around the given stores. The cache is set even when null, which is how the
// cookie and credential tests go without one, while null cookies or credentials leave whatever the
// ephemeral configuration already holds.
std::shared_ptr<ns::URLSession> sessionWith(std::shared_ptr<ns::URLCache> cache,
                                            std::shared_ptr<ns::HTTPCookieStorage> cookies = nullptr,
                                            std::shared_ptr<ns::URLCredentialStorage> credentials = nullptr,
                                            std::shared_ptr<ns::URLSessionDelegate> delegate = nullptr) {
  auto configuration = ns::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration->setURLCache(std::move(cache));
  if (cookies) configuration->setHTTPCookieStorage(std::move(cookies));
  if (credentials) configuration->setURLCredentialStorage(std::move(credentials));
  return ns::URLSession::sessionWithConfiguration(configuration, std::move(delegate), nullptr);
}

URLRequest withPolicy(const std::string& text, URLRequestCachePolicy policy) { return URLRequest(url(text), policy); }

// ---- cookies ----

TEST(HTTPCookie, SetCookieLinesAreReadAsTheReplyForTheURLMaySetThem) {
  // The page's path decides the default cookie path: everything before the last slash of
  // /shop/cart, hence /shop in the rows that name no usable Path.
  const URL page = url("http://www.example.com/shop/cart");
  // Domain is expected with a leading dot when the line names one, and as the bare host when it
  // does not. Rejected rows leave both strings empty because they are never compared. Among them,
  // com is too broad, and ww.example.com resembles the host without being a parent of it.
  struct Case {
    const char* line;
    bool accepted;
    const char* domain;
    const char* path;
  } cases[] = {
      {"a=1", true, "www.example.com", "/shop"},
      {"a=1; Domain=example.com; Path=/", true, ".example.com", "/"},
      {"a=1; domain=.EXAMPLE.com", true, ".example.com", "/shop"},
      {"a=1; Domain=other.com", false, "", ""},
      {"a=1; Domain=com", false, "", ""},
      {"a=1; Domain=ww.example.com", false, "", ""},
      {"=1", false, "", ""},
      {"novalue", false, "", ""},
      {"a=1; Path=relative", true, "www.example.com", "/shop"},
      {"a\x01=1", false, "", ""},
  };
  for (const Case& c : cases) {
    auto cookie = ns::HTTPCookie::cookieFromSetCookie(c.line, page);
    EXPECT_EQ(cookie != nullptr, c.accepted) << c.line;
    // A mismatch has already been reported by the line above; skipping here avoids dereferencing a
    // null cookie or comparing against the empty strings of a rejected row.
    if (!cookie || !c.accepted) continue;
    EXPECT_EQ(cookie->domain(), c.domain) << c.line;
    EXPECT_EQ(cookie->path(), c.path) << c.line;
  }
  // Max-Age counts from the moment of parsing, so the expiry is compared with the present, with 5
  // seconds of slack for a slow run.
  auto secure = ns::HTTPCookie::cookieFromSetCookie("s=1; Secure; HttpOnly; Max-Age=60", page);
  ASSERT_TRUE(secure);
  EXPECT_TRUE(secure->isSecure());
  EXPECT_TRUE(secure->isHTTPOnly());
  ASSERT_TRUE(secure->expiresDate());
  EXPECT_NEAR(secure->expiresDate()->timeIntervalSinceNow(), 60, 5);
  // A Secure cookie matches https only. The path must match up to a slash boundary: /shop covers
  // /shop and /shop/x but not /shopping, though that has the same leading characters.
  EXPECT_FALSE(secure->matches(url("http://www.example.com/shop")));
  EXPECT_TRUE(secure->matches(url("https://www.example.com/shop/x")));
  EXPECT_FALSE(secure->matches(url("https://www.example.com/shopping")));
}

// A comma separates cookies in a joined field, but it also follows the weekday in an expiry date.
// Cutting at each comma would tear apart the first and third cookies, so the middle one, without a
// date, checks that real boundaries are still found. The third also uses a long weekday name and
// dashes.
TEST(HTTPCookie, FoldedSetCookieFieldsSplitOutsideExpiresDates) {
  ns::HTTPHeaderFields fields;
  fields.add("Set-Cookie", "a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Path=/");
  fields.add("Set-Cookie", "b=2");
  fields.add("Set-Cookie", "c=3; expires=Thursday, 10-Jun-2100 10:18:14 GMT");
  auto cookies = ns::HTTPCookie::cookiesWithResponseHeaderFields(fields, url("http://h.example.com/"));
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0]->name(), "a");
  ASSERT_TRUE(cookies[0]->expiresDate());
  // The number is 9 June 2100, 10:18:14 GMT in seconds since 1970. The year 2100 is not a leap
  // year, so a calendar that adds a 29 February would be off by 86400 seconds.
  EXPECT_NEAR(cookies[0]->expiresDate()->timeIntervalSince1970(), 4116219494, 1);
  EXPECT_EQ(cookies[1]->name(), "b");
  EXPECT_TRUE(cookies[1]->isSessionOnly());
  EXPECT_EQ(cookies[2]->name(), "c");
  EXPECT_TRUE(cookies[2]->expiresDate());
  EXPECT_EQ(ns::HTTPCookie::requestHeaderFieldsWithCookies(cookies).value("Cookie"), "a=1; b=2; c=3");
}

TEST(HTTPCookieStorage, CookiesSetByOneReplyGoWithTheNextAndLeaveWhenTheirDomainIsDeleted) {
  // The peer records each request it receives, and the checks at the end read that record. The
  // theme cookie names no Path; its default, taken from /login, is the root, so it also applies to
  // /page.
  testkit::HTTPPeer peer;
  peer.route("/login", Reply::ok("in")
                           .header("Set-Cookie", "session=abc; Path=/")
                           .header("Set-Cookie", "theme=dark; Expires=Wed, 09 Jun 2100 10:18:14 GMT")
                           .header("Set-Cookie", "gone=x; Max-Age=0"));
  peer.route("/page", Reply::ok("page"));
  auto cookies = std::make_shared<ns::HTTPCookieStorage>();
  cookies->setCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy::Always);
  // With no cache every fetch has to reach the peer, which the count of three /page requests below
  // relies on.
  auto session = sessionWith(nullptr, cookies);

  EXPECT_EQ(fetch(session, URLRequest(url(peer.url("/login")))).body, "in");
  // Two of the three cookies remain: Max-Age=0 makes the one called gone expired on arrival, so it
  // is not kept.
  ASSERT_EQ(cookies->cookies().size(), 2u);
  EXPECT_EQ(cookies->cookies()[0]->domain(), "127.0.0.1");
  EXPECT_EQ(fetch(session, URLRequest(url(peer.url("/page")))).body, "page");
  // A request that turns cookie handling off sends none.
  URLRequest plain(url(peer.url("/page")));
  plain.setHTTPShouldHandleCookies(false);
  fetch(session, plain);

  // What a login screen does: delete every cookie of the domains it names.
  for (const auto& cookie : cookies->cookies())
    if (cookie->domain() == "127.0.0.1") cookies->deleteCookie(cookie);
  EXPECT_TRUE(cookies->cookies().empty());
  fetch(session, URLRequest(url(peer.url("/page"))));

  // The entries follow the order of the fetches: the first with both cookies, the second with
  // cookie handling off, the third after the deletion. ASSERT stops the test on a wrong count,
  // before the indexing below could run past the end.
  const auto pages = peer.requests("/page");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].header("Cookie"), "session=abc; theme=dark");
  EXPECT_FALSE(pages[1].header("Cookie"));
  EXPECT_FALSE(pages[2].header("Cookie"));
  EXPECT_FALSE(peer.requests("/login")[0].header("Cookie"));
}

TEST(HTTPCookieStorage, AcceptPolicyAndReplacement) {
  // A new store is used as it comes, so the first checks below depend on its default accept
  // policy.
  ns::HTTPCookieStorage store;
  const URL site = url("http://a.example.com/");
  auto first = ns::HTTPCookie::cookieFromSetCookie("k=1; Domain=example.com", site);
  auto second = ns::HTTPCookie::cookieFromSetCookie("k=2; Domain=example.com", site);
  store.setCookies({first}, site, url("http://other.org/"));  // third party under the default policy
  EXPECT_TRUE(store.cookies().empty());
  store.setCookies({first}, site, url("http://www.example.com/"));
  store.setCookies({second}, site, std::nullopt);
  // Both cookies have the same name, domain and path, so the second takes the place of the first
  // instead of standing beside it.
  ASSERT_EQ(store.cookies().size(), 1u);
  EXPECT_EQ(store.cookies()[0]->value(), "2");
  // The cookie was set with Domain=example.com, so it reaches sibling hosts such as b.example.com,
  // although a.example.com set it.
  EXPECT_EQ(store.cookiesForURL(url("http://b.example.com/x")).size(), 1u);
  EXPECT_TRUE(store.cookiesForURL(url("http://example.org/")).empty());
  store.setCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy::Never);
  store.setCookies({ns::HTTPCookie::cookieFromSetCookie("n=1", site)}, site, std::nullopt);
  // Never turns away the new cookie but leaves those already stored in place, so the count stays
  // at 1.
  EXPECT_EQ(store.cookies().size(), 1u);
  // A domain holds a bounded number of cookies.
  store.setCookieAcceptPolicy(ns::HTTPCookieAcceptPolicy::Always);
  for (int i = 0; i < 500; ++i)
    store.setCookie(ns::HTTPCookie::cookieFromSetCookie("c" + std::to_string(i) + "=v", site));
  // The 500 new cookies name no domain and so belong to a.example.com, while k belongs to
  // .example.com. The bound of 181 is k plus at most 180 for the host; which ones are dropped is
  // left open.
  EXPECT_LE(store.cookies().size(), 181u);
}

// A store that holds no cookies answers lookups without its lock; every way in and out of
// being empty must show in the next lookup.
TEST(HTTPCookieStorage, LookupsFollowTheStoreBecomingEmptyAndFilledAgain) {
  // The steps alternate between filling and emptying, each time by a different call, with a lookup
  // after each change. A path that forgot to update the emptiness mark would show up as a wrong
  // count right after it.
  ns::HTTPCookieStorage store;
  const URL site = url("http://example.com/");
  auto cookie = [&](const std::string& line) { return ns::HTTPCookie::cookieFromSetCookie(line, site); };
  EXPECT_TRUE(store.cookiesForURL(site).empty());
  store.setCookie(cookie("a=1"));
  EXPECT_EQ(store.cookiesForURL(site).size(), 1u);
  // The cookie passed here is a newly parsed object, not the stored one, so deletion has to find
  // its match by what identifies a cookie and not by pointer.
  store.deleteCookie(cookie("a=1"));
  EXPECT_TRUE(store.cookiesForURL(site).empty());
  store.setCookies({cookie("b=2")}, site, std::nullopt);
  EXPECT_EQ(store.cookiesForURL(site).size(), 1u);
  store.setCookie(cookie("b=gone; Max-Age=0"));  // an expired cookie deletes its stored one
  EXPECT_TRUE(store.cookiesForURL(site).empty());
  store.setCookie(cookie("c=3"));
  // Removing everything since the distant past covers each cookie there is, so this clears the
  // store.
  store.removeCookiesSinceDate(ns::Date::distantPast());
  EXPECT_TRUE(store.cookiesForURL(site).empty());
  store.setCookie(cookie("d=4"));
  EXPECT_EQ(store.cookiesForURL(site).size(), 1u);
}

// ---- URL cache ----

// The body kept for the cache is the whole body, however it arrived.
TEST(URLCache, AnEntryHoldsTheWholeBodyOfAReplyThatCameInPieces) {
  testkit::HTTPPeer peer;
  // The size matters twice: the body must arrive in several reads, and it must still be small
  // enough to be cached.
  const std::string large = testkit::patternBytes(100 * 1024);  // many reads of libcurl's buffer
  peer.route("/one", Reply::ok("in one piece"));
  // The three pieces are 5 bytes each, which makes the declared length of 15. The pauses keep them
  // from arriving as a single read.
  peer.route("/three", Reply::ok()
                           .header("Content-Length", "15")
                           .piece("first")
                           .delay(std::chrono::milliseconds(20))
                           .piece("-2nd-")
                           .delay(std::chrono::milliseconds(20))
                           .piece("third"));
  peer.route("/large", Reply::ok(large));
  // A single entry may take only part of the capacity. The memory test further down has a limit of
  // 1000 bytes at 20000; the same ratio gives about 209,000 here, enough for the 102,400 bytes of
  // the large body.
  auto cache = std::make_shared<ns::URLCache>(4 << 20, 0, std::nullopt);
  auto session = sessionWith(cache);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/one", "in one piece"}, {"/three", "first-2nd-third"}, {"/large", large}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch(session, URLRequest(url(peer.url(path)))).body, body);
    const auto entry = cache->cachedResponseForRequest(URLRequest(url(peer.url(path))));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->data().toString(), body);
    // This policy never goes to the network, so a matching body can only have come from the entry.
    EXPECT_EQ(fetch(session, withPolicy(peer.url(path), URLRequestCachePolicy::ReturnCacheDataDontLoad)).body, body);
  }
}

TEST(URLCache, ACachedReplyAnswersUnderReturnCacheElseLoadButNotUnderReload) {
  testkit::HTTPPeer peer;
  // Each load gets its own number in the body, so the text alone tells whether a reply is a new
  // load or a stored one. The mutex guards the counter because the handler is called by the peer,
  // not by the test body.
  int served = 0;
  std::mutex mutex;
  peer.route("/doc", [&](const testkit::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return Reply::ok("version " + std::to_string(++served)).header("Content-Type", "text/plain");
  });
  auto cache = std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt);
  auto session = sessionWith(cache);
  const std::string doc = peer.url("/doc");

  EXPECT_EQ(fetch(session, withPolicy(doc, URLRequestCachePolicy::UseProtocolCachePolicy)).body, "version 1");
  ASSERT_TRUE(cache->cachedResponseForRequest(URLRequest(url(doc))));
  // The reply carries no lifetime of its own, so what counts here is the policy: it takes the
  // entry whatever its age. Status and MIME type must come back from the entry along with the
  // body.
  Fetched cached = fetch(session, withPolicy(doc, URLRequestCachePolicy::ReturnCacheDataElseLoad));
  EXPECT_EQ(cached.body, "version 1");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(cached.response->MIMEType(), "text/plain");
  EXPECT_EQ(fetch(session, withPolicy(doc, URLRequestCachePolicy::ReturnCacheDataDontLoad)).body, "version 1");
  // Three fetches, one request: the second and third were answered without the peer.
  EXPECT_EQ(peer.requestCount(), 1u);

  EXPECT_EQ(fetch(session, withPolicy(doc, URLRequestCachePolicy::ReloadIgnoringLocalCacheData)).body, "version 2");
  EXPECT_EQ(peer.requestCount(), 2u);
  // The reload refreshed the entry.
  EXPECT_EQ(fetch(session, withPolicy(doc, URLRequestCachePolicy::ReturnCacheDataElseLoad)).body, "version 2");
  EXPECT_EQ(peer.requestCount(), 2u);

  // Nothing is stored for this path and the policy forbids loading, so the fetch fails locally
  // with an error; the unchanged request count shows that the peer was not asked.
  Fetched missing = fetch(session, withPolicy(peer.url("/none"), URLRequestCachePolicy::ReturnCacheDataDontLoad));
  EXPECT_EQ(missing.error.code(), ns::URLErrorResourceUnavailable);
  EXPECT_EQ(peer.requestCount(), 2u);
}

TEST(URLCache, ProtocolPolicyServesFreshEntriesAndRevalidatesStaleOnes) {
  testkit::HTTPPeer peer;
  // The three routes cover the three outcomes: usable without asking for an hour, never stored
  // because no-store outweighs max-age, and stored but checked with the server before each use.
  peer.route("/fresh", Reply::ok("fresh body").header("Cache-Control", "max-age=3600"));
  peer.route("/never", Reply::ok("never").header("Cache-Control", "no-store, max-age=3600"));
  // A matching tag gets a 304 without a body but with a new header, so a caller that ends up with
  // a body and X-New must have been given the entry merged with the 304.
  peer.route("/tagged", [](const testkit::RecordedRequest& r) {
    if (r.header("If-None-Match") == "\"v1\"")
      return Reply::status(304).header("ETag", "\"v1\"").header("X-New", "yes");
    return Reply::ok("tagged body").header("ETag", "\"v1\"").header("Cache-Control", "no-cache");
  });
  auto cache = std::make_shared<ns::URLCache>(1 << 20, 0, std::nullopt);
  auto session = sessionWith(cache);
  auto get = [&](const std::string& path) { return fetch(session, URLRequest(url(peer.url(path)))); };

  EXPECT_EQ(get("/fresh").body, "fresh body");
  EXPECT_EQ(get("/fresh").body, "fresh body");
  EXPECT_EQ(peer.requests("/fresh").size(), 1u);

  EXPECT_EQ(get("/never").body, "never");
  EXPECT_EQ(get("/never").body, "never");
  EXPECT_EQ(peer.requests("/never").size(), 2u);

  EXPECT_EQ(get("/tagged").body, "tagged body");
  // The session adds If-None-Match by itself and hides the 304 it gets back: the caller sees
  // status 200, the stored body, and header fields updated from the 304.
  Fetched again = get("/tagged");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "tagged body");
  auto http = std::dynamic_pointer_cast<ns::HTTPURLResponse>(again.response);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->valueForHTTPHeaderField("X-New"), "yes");
  const auto tagged = peer.requests("/tagged");
  ASSERT_EQ(tagged.size(), 2u);
  EXPECT_FALSE(tagged[0].header("If-None-Match"));
  EXPECT_EQ(tagged[1].header("If-None-Match"), "\"v1\"");

  // A request with conditions of its own gets the server's 304 as it is.
  URLRequest own(url(peer.url("/tagged")));
  // The caller set the condition, so the caller has to see its outcome; turning the 304 into a 200
  // here would hide the answer that was asked for.
  own.setValue("\"v1\"", "If-None-Match");
  EXPECT_EQ(fetch(session, own).status, 304);

  // A POST is never answered from the cache nor stored.
  URLRequest post(url(peer.url("/fresh")));
  post.setHTTPMethod("POST");
  // The entry for /fresh is still good for most of an hour, so a GET would not have reached the
  // peer. The second recorded request can only be the POST.
  fetch(session, post);
  EXPECT_EQ(peer.requests("/fresh").size(), 2u);
}

TEST(URLCache, FolderEntriesOutliveTheCacheObjectAndBrokenOnesAreMisses) {
  testkit::ScratchDirectory dir("urlcache");
  const std::string folder = dir.path("cache");
  // The request has a fragment, while a lookup further down leaves it out and must still hit. The
  // query does belong to the key: the same address without ?b=1 is a miss.
  const URLRequest request(url("http://example.com/a?b=1#frag"));
  {
    // The inner scope ends this cache's life before the next one opens the folder, so the later
    // hit cannot come from the first object's memory.
    ns::URLCache cache(0, 1 << 20, folder);
    auto response = std::make_shared<ns::HTTPURLResponse>(url("http://example.com/a?b=1"), 200, "HTTP/1.1",
                                                          ns::HTTPHeaderFields{{"Content-Type", "image/png"}});
    cache.storeCachedResponse(std::make_shared<ns::CachedURLResponse>(response, ns::Data::fromString("PNG")), request);
    EXPECT_EQ(cache.currentMemoryUsage(), 0u);  // a memory capacity of 0 keeps nothing there
    EXPECT_GT(cache.currentDiskUsage(), 0u);
  }
  ns::URLCache reopened(1 << 20, 1 << 20, folder);
  auto cached = reopened.cachedResponseForRequest(URLRequest(url("http://example.com/a?b=1")));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->data().toString(), "PNG");
  EXPECT_EQ(cached->response()->MIMEType(), "image/png");
  EXPECT_FALSE(reopened.cachedResponseForRequest(URLRequest(url("http://example.com/a"))));

  // Overwrite the entry's file with garbage: a miss, and the file goes.
  ns::URLCache third(0, 1 << 20, folder);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // The text starts with the opening bytes of a binary property list, so a check of the header
    // alone would not be enough to reject it. The temporary stream closes at the end of the
    // statement, which puts the garbage on disk before the lookup.
    std::ofstream(entry.path(), std::ios::trunc) << "bplist00 garbage";
  }
  EXPECT_FALSE(third.cachedResponseForRequest(request));
  EXPECT_EQ(third.currentDiskUsage(), 0u);

  // The disk part keeps within its capacity, dropping the least recently used.
  ns::URLCache small(0, 40 * 1024, folder);
  for (int i = 0; i < 30; ++i) {
    const URLRequest r(url("http://example.com/" + std::to_string(i)));
    auto response = std::make_shared<ns::HTTPURLResponse>(*r.url(), 200, "HTTP/1.1", ns::HTTPHeaderFields{});
    small.storeCachedResponse(std::make_shared<ns::CachedURLResponse>(response, ns::Data(std::string(1500, 'x'))), r);
  }
  EXPECT_LE(small.currentDiskUsage(), 40u * 1024);
  EXPECT_TRUE(small.cachedResponseForRequest(URLRequest(url("http://example.com/29"))));
  EXPECT_FALSE(small.cachedResponseForRequest(URLRequest(url("http://example.com/0"))));
  small.removeAllCachedResponses();
  EXPECT_EQ(small.currentDiskUsage(), 0u);
}

// Stores of one key in quick succession reach the folder as the last of them; one that
// may not go to disk takes the earlier file away, and a removal is never undone by a
// store still on its way.
TEST(URLCache, RepeatedStoresLeaveTheLastInTheFolder) {
  testkit::ScratchDirectory dir("urlcache-repeat");
  const std::string folder = dir.path("cache");
  const URLRequest request(url("http://example.com/r"));
  auto entry = [&](const std::string& body, ns::URLCacheStoragePolicy policy) {
    // The response is the same for each entry; only the body and the storage policy vary, which
    // lets the bodies tell which store won.
    auto response = std::make_shared<ns::HTTPURLResponse>(*request.url(), 200, "HTTP/1.1", ns::HTTPHeaderFields{});
    return std::make_shared<ns::CachedURLResponse>(response, ns::Data::fromString(body), ns::Value(), policy);
  };
  {
    // With no memory part, the lookup after the loop must be answered from a store still waiting
    // to be written. Leaving the scope then has to bring that last store to the folder, as the
    // next cache object checks.
    ns::URLCache cache(0, 1 << 20, folder);
    for (int i = 0; i < 50; ++i)
      cache.storeCachedResponse(entry("v" + std::to_string(i), ns::URLCacheStoragePolicy::Allowed), request);
    EXPECT_EQ(cache.cachedResponseForRequest(request)->data().toString(), "v49");  // before it is written
  }
  {
    ns::URLCache reopened(0, 1 << 20, folder);
    auto cached = reopened.cachedResponseForRequest(request);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->data().toString(), "v49");
    reopened.storeCachedResponse(entry("memory", ns::URLCacheStoragePolicy::AllowedInMemoryOnly), request);
    EXPECT_FALSE(reopened.cachedResponseForRequest(request));  // no memory part; the file is on its way out
    EXPECT_EQ(reopened.currentDiskUsage(), 0u);
    reopened.storeCachedResponse(entry("again", ns::URLCacheStoragePolicy::Allowed), request);
    // The store just before may still be pending. Removal must cancel it as well as any file, or a
    // late write would bring the entry back.
    reopened.removeCachedResponseForRequest(request);
    EXPECT_FALSE(reopened.cachedResponseForRequest(request));
  }
  // Opened after the previous object is gone, so a write that slipped through during its
  // destruction would be found here.
  ns::URLCache third(0, 1 << 20, folder);
  EXPECT_FALSE(third.cachedResponseForRequest(request));
  EXPECT_EQ(third.currentDiskUsage(), 0u);
}

TEST(URLCache, FreshnessRules) {
  const URLRequest plain(url("http://h/x"));
  // Freshness is judged from the store time and a current time that are both passed in, so the
  // test moves the clock by adding seconds and never has to sleep.
  const ns::Date stored = ns::Date::now();
  auto response = [](ns::HTTPHeaderFields fields) {
    return ns::HTTPURLResponse(url("http://h/x"), 200, "HTTP/1.1", std::move(fields));
  };
  EXPECT_TRUE(
      ns::URLCache::isFresh(response({{"Cache-Control", "max-age=60"}}), stored, plain, stored.addingTimeInterval(30)));
  EXPECT_FALSE(
      ns::URLCache::isFresh(response({{"Cache-Control", "max-age=60"}}), stored, plain, stored.addingTimeInterval(61)));
  // The reply was already 50 seconds old on arrival, and 20 more have passed: 70 is beyond the 60
  // allowed, though 20 alone would not be.
  EXPECT_FALSE(ns::URLCache::isFresh(response({{"Cache-Control", "max-age=60"}, {"Age", "50"}}), stored, plain,
                                     stored.addingTimeInterval(20)));
  // Without any field that gives a lifetime, a reply is stale at once, even at the moment it was
  // stored.
  EXPECT_FALSE(ns::URLCache::isFresh(response({}), stored, plain, stored));
  // The lifetime is Expires minus Date, one hour here, and it runs from the time of the store.
  // That the dates themselves lie in 1994 does not matter: 3000 seconds are within 3600.
  EXPECT_TRUE(ns::URLCache::isFresh(
      response({{"Date", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}), stored,
      plain, stored.addingTimeInterval(3000)));
  URLRequest noCache = plain;
  noCache.setValue("no-cache", "Cache-Control");
  // The request's own no-cache overrides a reply that has its full 60 seconds left.
  EXPECT_FALSE(ns::URLCache::isFresh(response({{"Cache-Control", "max-age=60"}}), stored, noCache, stored));
  EXPECT_FALSE(ns::URLCache::mayStore(plain, ns::HTTPURLResponse(url("http://h/x"), 500, "HTTP/1.1", {})));
  EXPECT_FALSE(ns::URLCache::mayStore(plain, response({{"Vary", "*"}})));
  EXPECT_TRUE(ns::URLCache::mayStore(plain, response({{"Vary", "Accept-Encoding"}})));
}

// Directive names match without regard to case, quoted arguments are unquoted, and of a
// repeated directive the last one counts.
TEST(URLCache, CacheControlDirectivesAreReadAsWritten) {
  const URLRequest plain(url("http://h/x"));
  const ns::Date stored = ns::Date::now();
  // Takes the seconds elapsed since the store, so each line below pairs a header with the age at
  // which it is judged.
  auto freshAt = [&](ns::HTTPHeaderFields fields, const URLRequest& request, double seconds) {
    return ns::URLCache::isFresh(ns::HTTPURLResponse(url("http://h/x"), 200, "HTTP/1.1", std::move(fields)), stored,
                                 request, stored.addingTimeInterval(seconds));
  };
  EXPECT_TRUE(freshAt({{"Cache-Control", "public, MAX-AGE=60"}}, plain, 30));
  EXPECT_TRUE(freshAt({{"Cache-Control", "max-age=\"60\""}}, plain, 30));
  // At 30 seconds the order decides: ending in 60 is fresh, ending in 10 is stale. Taking the
  // first, the smallest or the largest value would fail one of the two lines.
  EXPECT_TRUE(freshAt({{"Cache-Control", "max-age=10, max-age=60"}}, plain, 30));
  EXPECT_FALSE(freshAt({{"Cache-Control", "max-age=60, max-age=10"}}, plain, 30));
  EXPECT_FALSE(freshAt({{"Cache-Control", "max-age=60, No-Cache"}}, plain, 0));
  URLRequest pragma = plain;
  pragma.setValue("no-cache", "Pragma");
  EXPECT_FALSE(freshAt({{"Cache-Control", "max-age=60"}}, pragma, 0));
  URLRequest maxAgeZero = plain;
  maxAgeZero.setValue("max-age=0", "Cache-Control");
  // The age is 0 and the request accepts at most 0, yet the entry still counts as stale, so
  // max-age=0 forces a check with the server even right after a store.
  EXPECT_FALSE(freshAt({{"Cache-Control", "max-age=60"}}, maxAgeZero, 0));

  const ns::HTTPURLResponse ok(url("http://h/x"), 200, "HTTP/1.1", {});
  URLRequest noStore = plain;
  noStore.setValue("No-Store", "Cache-Control");
  // Either side can forbid storing: here the request does, with a reply that has nothing against
  // it; the next check has the roles reversed.
  EXPECT_FALSE(ns::URLCache::mayStore(noStore, ok));
  EXPECT_FALSE(ns::URLCache::mayStore(
      plain, ns::HTTPURLResponse(url("http://h/x"), 200, "HTTP/1.1", {{"Cache-Control", "private, no-store"}})));
  EXPECT_TRUE(ns::URLCache::mayStore(plain, ok));
}

// A cached reply reads its fields once when made; it must judge as its reply does, in
// particular where a lifetime comes from dates that are read only when needed.
TEST(URLCache, ACachedReplyIsJudgedAsItsFieldsSay) {
  const URLRequest plain(url("http://h/x"));
  const ns::Date stored = ns::Date::now();
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  // Here after is the number of seconds since the store, and validator tells whether the reply has
  // something to revalidate with. The two are independent: a stale entry may have a validator, and
  // a fresh one may lack it.
  struct Case {
    ns::HTTPHeaderFields fields;
    double after;
    bool fresh;
    bool validator;
  };
  // Explicit max-age wins over Expires, and Expires, even an unreadable 0, wins over
  // Last-Modified. With only Last-Modified the lifetime is a tenth of the time up to Date: from
  // 22:49:37 to 08:49:37 is 36000 seconds, giving 3600, so 3000 is fresh and 4000 is stale. An
  // unreadable Last-Modified gives no lifetime but still counts as a validator, and an unreadable
  // Age is ignored.
  const Case cases[] = {
      {{{"Date", date}, {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 3000, true, false},
      {{{"Date", date}, {"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 4000, false, false},
      {{{"Expires", "Sun, 06 Nov 1994 09:49:37 GMT"}}, 0, false, false},  // before the store
      {{{"Expires", "0"}, {"Last-Modified", date}}, 0, false, true},
      {{{"cache-control", "max-age=60"}, {"Expires", "0"}, {"Age", "x"}}, 30, true, false},
      {{{"Date", date}, {"Last-Modified", "Sat, 05 Nov 1994 22:49:37 GMT"}}, 3000, true, true},
      {{{"Date", date}, {"Last-Modified", "Sat, 05 Nov 1994 22:49:37 GMT"}}, 4000, false, true},
      {{{"Last-Modified", date}}, 3000, true, true},  // a tenth of the decades since
      {{{"Date", date}, {"Last-Modified", "not a date"}}, 0, false, true},
      {{{"etag", "\"v1\""}, {"Cache-Control", "max-age=60, no-cache"}}, 0, false, true},
  };
  for (const Case& c : cases) {
    auto response = std::make_shared<ns::HTTPURLResponse>(url("http://h/x"), 200, "HTTP/1.1", c.fields);
    const ns::CachedURLResponse cached(response, ns::Data::fromString("b"));
    const ns::Date now = stored.addingTimeInterval(c.after);
    SCOPED_TRACE(c.fields.toValue().description() + " after " + std::to_string(c.after));
    // Each question is put to both the plain response and the cached one, and both must give the
    // table's answer, so the two ways of reading the fields cannot drift apart.
    EXPECT_EQ(ns::URLCache::isFresh(*response, stored, plain, now), c.fresh);
    EXPECT_EQ(ns::URLCache::isFresh(cached, stored, plain, now), c.fresh);
    EXPECT_EQ(ns::URLCache::hasValidator(*response), c.validator);
    EXPECT_EQ(ns::URLCache::hasValidator(cached), c.validator);
  }
  // A reply that is not HTTP has no header fields to judge by, so it is neither fresh nor open to
  // revalidation.
  const ns::CachedURLResponse file(std::make_shared<ns::URLResponse>(url("file:///x"), "text/plain", 1, std::nullopt),
                                   ns::Data::fromString("b"));
  EXPECT_FALSE(ns::URLCache::isFresh(file, stored, plain, stored));
  EXPECT_FALSE(ns::URLCache::hasValidator(file));
}

// Stores from several threads, some of them while the folder is being written: each key
// reaches the folder as its last store.
TEST(URLCacheConcurrency, EachKeyReachesTheFolderAsItsLastStore) {
  testkit::ScratchDirectory dir("urlcache-threads");
  const std::string folder = dir.path("cache");
  constexpr int kThreads = 4;
  constexpr int kKeys = 3;
  constexpr int kRounds = 60;
  // The thread number is part of the address, so each key has a single writer and its last store
  // is always that of the final round, however the threads interleave.
  auto request = [](int thread, int key) {
    return URLRequest(url("http://example.com/" + std::to_string(thread) + "/" + std::to_string(key)));
  };
  {
    ns::URLCache cache(1 << 20, 4 << 20, folder);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          for (int k = 0; k < kKeys; ++k) {
            const URLRequest r = request(t, k);
            auto response = std::make_shared<ns::HTTPURLResponse>(*r.url(), 200, "HTTP/1.1", ns::HTTPHeaderFields{});
            cache.storeCachedResponse(
                std::make_shared<ns::CachedURLResponse>(response, ns::Data::fromString(std::to_string(round))), r);
            // Reads a key that another thread is writing. The result may be a hit or a miss and is
            // ignored; the call is there to make lookups overlap with stores.
            cache.cachedResponseForRequest(request((t + 1) % kThreads, k));
          }
          if (round % 10 == 0) cache.currentDiskUsage();  // writes what is pending while others store
        }
      });
    // All threads must be done before the scope ends, since they use the cache by reference and
    // its destruction follows.
    for (auto& thread : threads) thread.join();
  }
  ns::URLCache reopened(0, 4 << 20, folder);  // no memory part: answers come from the folder
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      auto cached = reopened.cachedResponseForRequest(request(t, k));
      ASSERT_TRUE(cached);
      // Rounds run from 0 to 59, so each file must hold 59; a lower number would mean that an
      // older store overwrote a newer one.
      EXPECT_EQ(cached->data().toString(), std::to_string(kRounds - 1));
    }
  }
}

// A key stored again replaces its entry in memory: counted once, and as the most recent.
TEST(URLCache, MemoryPartCountsAKeyOnceAndLetsTheLeastRecentGo) {
  ns::URLCache cache(20000, 0, std::nullopt);  // entries up to 1000 bytes, each counting 512 more
  auto store = [&](const std::string& path, std::size_t bytes) {
    const URLRequest request(url("http://example.com/" + path));
    auto response = std::make_shared<ns::HTTPURLResponse>(*request.url(), 200, "HTTP/1.1", ns::HTTPHeaderFields{});
    cache.storeCachedResponse(
        std::make_shared<ns::CachedURLResponse>(response, ns::Data::fromString(std::string(bytes, 'x'))), request);
  };
  auto has = [&](const std::string& path) {
    return cache.cachedResponseForRequest(URLRequest(url("http://example.com/" + path))) != nullptr;
  };
  store("a", 100);
  store("a", 100);
  // One entry is 100 plus 512 bytes. Counting the repeated store twice would give 1224.
  EXPECT_EQ(cache.currentMemoryUsage(), 612u);
  store("a", 300);
  EXPECT_EQ(cache.currentMemoryUsage(), 812u);
  EXPECT_EQ(cache.cachedResponseForRequest(URLRequest(url("http://example.com/a")))->data().size(), 300u);
  store("a", 2000);  // too large for the memory part: the older entry goes too
  EXPECT_FALSE(has("a"));
  EXPECT_EQ(cache.currentMemoryUsage(), 0u);

  for (int i = 0; i < 30; ++i) store("k" + std::to_string(i), 488);  // 1000 each: 20 fit
  // Of k0 to k29 the last twenty remain, k10 to k29, and they fill the capacity to the byte, so
  // any further new key has to push one out.
  EXPECT_EQ(cache.currentMemoryUsage(), 20000u);
  store("k10", 488);  // the least recent, stored again: now the most recent
  // After k10 was renewed, k11 is the oldest, so it is the one that makes room for n. Had the
  // second store of k10 kept its old place, k10 would have gone instead.
  store("n", 488);
  EXPECT_EQ(cache.currentMemoryUsage(), 20000u);
  EXPECT_TRUE(has("k10"));
  EXPECT_FALSE(has("k11"));
  EXPECT_TRUE(has("k12"));
  EXPECT_FALSE(has("k9"));
}

// ---- credentials ----

TEST(URLCredentialStorage, DefaultHandlingAnswersWithTheStoredCredentialAndPassedOnesAreKept) {
  testkit::HTTPPeer peer;
  // Only one exact Authorization value opens the route, so the body "opened" proves that the
  // credential was sent; anything else is challenged with the realm vault.
  peer.route("/secret", [](const testkit::RecordedRequest& r) {
    if (r.header("Authorization") == "Basic dXNlcjpwYXNz") return Reply::ok("opened");
    return Reply::status(401).header("WWW-Authenticate", "Basic realm=\"vault\"");
  });
  auto credentials = std::make_shared<ns::URLCredentialStorage>();
  // Stored credentials are found by this space, so host, port, scheme, realm and method must agree
  // with the challenge the peer sends.
  const ns::URLProtectionSpace space("127.0.0.1", peer.port(), "http", "vault", ns::URLAuthenticationMethodHTTPBasic);

  // Without a stored credential the 401 is the answer.
  auto session = sessionWith(nullptr, nullptr, credentials);
  EXPECT_EQ(fetch(session, URLRequest(url(peer.url("/secret")))).status, 401);

  credentials->setDefaultCredential(
      ns::URLCredential::credentialWithUser("user", "pass", ns::URLCredentialPersistence::ForSession), space);
  // The same session now succeeds without a delegate, so the storage is consulted when the
  // challenge comes and not just when the session is made.
  Fetched opened = fetch(session, URLRequest(url(peer.url("/secret"))));
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, "opened");

  // A credential the delegate gives, and that passes, is kept unless its persistence is None.
  auto fresh = std::make_shared<ns::URLCredentialStorage>();
  auto recorder = std::make_shared<urltest::Recorder>();
  // Set before the task is resumed, because the challenge may arrive at any time after that.
  recorder->taskChallenge = [](const ns::URLAuthenticationChallenge& c) {
    return urltest::Recorder::ChallengeAnswer{
        ns::URLSessionAuthChallengeDisposition::UseCredential,
        ns::URLCredential::credentialWithUser("user", "pass", ns::URLCredentialPersistence::ForSession)};
  };
  auto delegated = sessionWith(nullptr, nullptr, fresh, recorder);
  // No completion handler is passed this time; the recorder, as the session's delegate, collects
  // the body and signals the end.
  auto task = delegated->dataTaskWithRequest(URLRequest(url(peer.url("/secret"))));
  task->resume();
  ASSERT_TRUE(recorder->waitForCompletion());
  EXPECT_EQ(recorder->body(), "opened");
  auto kept = fresh->defaultCredentialForProtectionSpace(space);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->user(), "user");
  EXPECT_EQ(fresh->credentialsForProtectionSpace(space).size(), 1u);
  fresh->removeCredential(kept, space);
  EXPECT_FALSE(fresh->defaultCredentialForProtectionSpace(space));
}

}  // namespace
