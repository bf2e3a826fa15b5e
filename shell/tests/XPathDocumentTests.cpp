/*
 * Checks how XML and HTML text is turned into documents and elements, what XPath queries return,
 * and which console lines a failure leaves behind. The tests build a document from a literal,
 * query it, and compare the elements' names, text, raw markup and links. Where logging matters, a
 * capture object sends both the console log and standard error into a pipe, and has to exist
 * before the code under test runs. Failures come back as empty results or null, never as
 * exceptions the tests would have to catch.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ns/ConsoleLog.h"
#include "shell/XPathDocument.h"

namespace {

// Captures console lines, and whatever else reaches standard error (such as a parser's own
// error output), written while it lives.
class ConsoleCapture {
public:
  ConsoleCapture() {
    // Non-blocking, so that text() can read until the pipe is empty; a blocking read would hang,
    // as the write end stays open.
    EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
    previous_ = ns::setConsoleLogDescriptor(fds_[1]);
    // The real standard error is duplicated before it is replaced, since the destructor needs it
    // to undo the change.
    savedStderr_ = dup(2);
    dup2(fds_[1], 2);
  }
  // Both outputs are pointed back before the pipe is closed, so nothing is left writing to a
  // closed descriptor.
  ~ConsoleCapture() {
    dup2(savedStderr_, 2);
    close(savedStderr_);
    ns::setConsoleLogDescriptor(previous_);
    close(fds_[0]);
    close(fds_[1]);
  }
  // Reading drains the pipe, so a second call returns just what was written since the first.
  std::string text() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

private:
  int fds_[2]{-1, -1};
  int previous_ = 2;
  int savedStderr_ = -1;
};

// Text that cannot be parsed still gives a document that can be queried, so callers use the result
// without a null check.
std::shared_ptr<XPathDocument> xml(const std::string& text) {
  return XPathDocument::documentWithXMLData(ns::Data::fromString(text));
}

// Three outcomes are told apart: a valid query without a match is silent, one that yields a number
// or a string has no nodes to offer, and a malformed or empty one cannot be evaluated.
TEST(XPathDocument, FailedQueriesAnswerEmptyAndLogTheirLine) {
  auto doc = xml("<root><a>1</a><a>2</a></root>");
  struct Case {
    const char* query;
    const char* line;  // expected console line, or "" for none
  } cases[] = {
      {"//missing", ""},
      {"count(//a)", "Nodes was nil."},
      {"string(//a)", "Nodes was nil."},
      {"//a[", "Unable to evaluate XPath."},
      {"", "Unable to evaluate XPath."},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one query's lines from counting for the next.
    ConsoleCapture capture;
    EXPECT_TRUE(doc->searchWithXPathQuery(c.query).empty()) << c.query;
    EXPECT_EQ(doc->peekAtSearchWithXPathQuery(c.query), nullptr) << c.query;
    std::string logged = capture.text();
    if (*c.line) {
      EXPECT_NE(logged.find(c.line), std::string::npos) << c.query << ": " << logged;
    } else {
      EXPECT_EQ(logged, "") << c.query;
    }
  }
  EXPECT_EQ(doc->searchWithXPathQuery("//a").size(), 2u);
}

TEST(XPathDocument, UnparseableBytesLogAndAnswerEmpty) {
  ConsoleCapture capture;
  EXPECT_TRUE(xml("")->searchWithXPathQuery("//a").empty());
  EXPECT_NE(capture.text().find("Unable to parse."), std::string::npos);
}

TEST(XPathDocument, ContentTextAndChildren) {
  auto doc = xml("<root><e attr=\"  v  \">X<b>Y</b>Z</e><w> word </w></root>");
  auto e = doc->peekAtSearchWithXPathQuery("//e");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tagName(), "e");
  // content joins the text of all descendants, X + Y + Z, while text stops at the element's first
  // own text node, X.
  EXPECT_EQ(e->content(), "XYZ");
  EXPECT_EQ(e->text(), "X");
  EXPECT_EQ(e->raw(), "<e attr=\"  v  \">X<b>Y</b>Z</e>");
  auto children = e->children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_TRUE(children[0]->isTextNode());
  EXPECT_EQ(children[1]->tagName(), "b");
  EXPECT_EQ(children[1]->text(), "Y");
  EXPECT_EQ(children[2]->content(), "Z");
  // Children point back to the very element they were taken from. An element found by a query has
  // no parent, even though root encloses it in the markup.
  EXPECT_EQ(children[1]->parent(), e);
  EXPECT_EQ(e->parent(), nullptr);
  EXPECT_TRUE(e->hasChildren());

  // Attribute values are trimmed; element text is not.
  EXPECT_EQ(e->objectForKey("attr"), "v");
  EXPECT_EQ((*e)["attr"], "v");
  EXPECT_EQ(e->objectForKey("none"), std::nullopt);
  EXPECT_EQ(doc->peekAtSearchWithXPathQuery("//w")->text(), " word ");
  EXPECT_EQ(doc->peekAtSearchWithXPathQuery("//w")->content(), " word ");
}

TEST(XPathDocument, ElementSearchSeesOnlyItsOwnMarkup) {
  auto doc =
      xml("<c><jsInterface>"
          "<class><name>A</name><method>a1</method><x><method>a2</method></x></class>"
          "<class><name>B</name><method>b1</method></class>"
          "</jsInterface><method>outside</method></c>");
  auto root = doc->peekAtSearchWithXPathQuery("//jsInterface");
  ASSERT_TRUE(root);
  auto classes = root->childrenWithTagName("class");
  ASSERT_EQ(classes.size(), 2u);
  std::vector<std::string> methods;
  // The search runs on this element's own markup, so it finds a1 and the nested a2, but neither b1
  // from the sibling class nor the method outside.
  for (auto& m : classes[0]->searchWithXPathQuery("//method")) {
    methods.push_back(m->text().value_or("?"));
    EXPECT_EQ(m->parent(), nullptr);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(classes[1]->searchWithXPathQuery("//method").size(), 1u);
}

TEST(XPathDocument, ClassNamesCompareWhole) {
  auto doc = xml("<r><p class=\"a\">1</p><p class=\"a b\">2</p><p class=\"a\">3</p></r>");
  auto r = doc->peekAtSearchWithXPathQuery("/r");
  ASSERT_TRUE(r);
  // The attribute is compared as one string and not split at spaces: "a b" is matched by neither
  // "a" nor "b".
  auto matched = r->childrenWithClassName("a");
  ASSERT_EQ(matched.size(), 2u);
  EXPECT_EQ(matched[0]->text(), "1");
  EXPECT_EQ(matched[1]->text(), "3");
  EXPECT_EQ(r->firstChildWithClassName("a b")->text(), "2");
  EXPECT_EQ(r->firstChildWithClassName("b"), nullptr);
}

TEST(XPathDocument, AttributesDictionaryLaterDuplicateWinsAndTextlessChildren) {
  // Attributes are keyed by their local name: two in different namespaces share one.
  auto a = xml("<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><a p:id=\"1\" q:id=\"2\" x=\"y\"/></r>")
               ->peekAtSearchWithXPathQuery("//a");
  ASSERT_TRUE(a);
  // Both id attributes fall under one key and the later value, 2, wins; so three attributes in the
  // markup leave two entries.
  EXPECT_EQ(a->objectForKey("id"), "2");
  EXPECT_EQ(a->attributes().size(), 2u);
  EXPECT_EQ(a->attributes().keys(), (std::vector<std::string>{"id", "x"}));

  auto doc = xml("<r><empty/><text>not a text node</text></r>");
  auto r = doc->peekAtSearchWithXPathQuery("/r");
  ASSERT_TRUE(r);
  auto empty = r->firstChildWithTagName("empty");
  ASSERT_TRUE(empty);
  // No text node gives no value at all, which is different from an empty string.
  EXPECT_EQ(empty->text(), std::nullopt);
  EXPECT_FALSE(empty->hasChildren());
  EXPECT_EQ(empty->firstChild(), nullptr);
  // An element named "text" met as a child is reduced like a text node.
  auto named = r->children();
  ASSERT_EQ(named.size(), 2u);
  EXPECT_TRUE(named[1]->isTextNode());
  // Being treated as a text node also costs the element its raw markup.
  EXPECT_EQ(named[1]->raw(), std::nullopt);
}

TEST(XPathDocument, RecoverModeAndHTML) {
  // Created before both parses, so the empty text checked at the end covers the XML and the HTML
  // parser alike.
  ConsoleCapture capture;
  // Unclosed element: the XML parser recovers what it can, without a word.
  auto broken = xml("<root><a>1</a><b>2</root>");
  EXPECT_EQ(broken->searchWithXPathQuery("//a").size(), 1u);

  auto html = XPathDocument::documentWithHTMLData(
      ns::Data::fromString("<html><body><div class=\"x\">hi<br></div><p>unclosed</body></html>"));
  auto divs = html->searchWithXPathQuery("//div");
  ASSERT_EQ(divs.size(), 1u);
  EXPECT_EQ(divs[0]->objectForKey("class"), "x");
  EXPECT_EQ(divs[0]->text(), "hi");
  EXPECT_FALSE(html->isXML());
  // The element's own search runs the HTML parser again.
  EXPECT_EQ(divs[0]->searchWithXPathQuery("//br").size(), 1u);
  EXPECT_EQ(capture.text(), "");
}

TEST(XPathDocument, AttributeAndDocumentNodesConvert) {
  auto doc = xml("<?xml version=\"1.0\"?><r xmlns:p=\"urn:x\"><a id=\" 7 \"/></r>");
  // Attribute nodes come back as elements too, with the attribute's name as the tag name.
  auto ids = doc->searchWithXPathQuery("//@id");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]->tagName(), "id");
  // A query may also select the document node itself or namespace nodes, and these must convert
  // without failing.
  EXPECT_EQ(doc->searchWithXPathQuery("/").size(), 1u);
  EXPECT_FALSE(doc->searchWithXPathQuery("//namespace::*").empty());
}

TEST(XPathDocument, ElementsOutliveTheirDocument) {
  std::shared_ptr<XPathElement> kept;
  {
    auto doc = xml("<r><a>v</a></r>");
    // The element is the one thing that leaves this block; the document pointer ends with it.
    kept = doc->peekAtSearchWithXPathQuery("//a");
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text(), "v");
  // The path is "/a" and not "/r/a": within its own markup the element is the root, and that
  // markup is still there after the document pointer is gone.
  EXPECT_EQ(kept->searchWithXPathQuery("/a").size(), 1u);
}

}  // namespace
