/*
 * Parses XML or HTML bytes with libxml2, evaluates an XPath expression on the tree and converts
 * the matched nodes to nested dictionaries. Both byte queries silence libxml2's error output
 * first, then share one parse step that passes the tree to EvaluateXPath and frees it. The
 * dictionaries hold copied strings and no libxml2 pointers, so they outlive the tree. A failure
 * gives no array and a console line.
 */
#include "shell/XPathQuery.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <limits>

#include "ns/ConsoleLog.h"
#include "ns/StringUtils.h"

namespace {

// Converted subtrees are copied into every ancestor's dictionary and "raw" text; a depth cap
// keeps a hostile document from exhausting the stack. libxml2 itself refuses XML nested
// deeper than 256 levels, so real documents never reach it.
constexpr int kMaxDepth = 512;

// Gives nothing for null or invalid UTF-8, and callers then omit the key instead of storing broken
// text.
std::optional<std::string> fromUTF8(const xmlChar* text) {
  if (!text) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(text));
  if (!ns::isValidUTF8(s)) return std::nullopt;
  return std::string(s);
}

// Converts a node and, recursively, its attributes and children. With `intoParent` a text node
// writes its trimmed content into `parent` and returns null, which tells the caller there is
// nothing to add; otherwise the dictionary is returned.
ns::Value nodeToDictionary(xmlNodePtr node, ns::Dictionary* parent, bool intoParent, int depth) {
  ns::Dictionary dict;
  if (node->type == XML_NAMESPACE_DECL) {
    // Namespace nodes of a node set are xmlNs records, which share only the type field.
    auto* nsNode = reinterpret_cast<xmlNsPtr>(node);
    if (auto prefix = fromUTF8(nsNode->prefix)) dict.insert("nodeName", *prefix);
    if (auto href = fromUTF8(nsNode->href)) dict.insert("nodeContent", *href);
    return ns::Value(std::move(dict));
  }
  if (node->name) {
    if (auto name = fromUTF8(node->name)) dict.insert("nodeName", *name);
  }

  // For an element this is the joined text of all its descendants: <p>a<b>c</b></p> gives "ac".
  // The string is allocated by libxml2, so it is copied and then released with xmlFree.
  if (xmlChar* content = xmlNodeGetContent(node)) {
    auto text = fromUTF8(content);
    xmlFree(content);
    const ns::Value& name = dict["nodeName"];
    // libxml2 names its text nodes "text". One reached through a parent ends here, without "raw";
    // one matched directly by the query has no parent and goes on to get it.
    if (parent && name.isString() && *name.getString() == "text") {
      if (intoParent) {
        if (text) parent->insert("nodeContent", ns::trimWhitespaceAndNewlines(*text));
        return ns::Value();
      }
      if (text) dict.insert("nodeContent", *text);
      return ns::Value(std::move(dict));
    }
    if (text) dict.insert("nodeContent", *text);
  }

  if (node->type == XML_ELEMENT_NODE) {
    ns::Array attributes;
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
      ns::Dictionary attribute;
      if (attr->name) {
        if (auto name = fromUTF8(attr->name)) attribute.insert("attributeName", *name);
      }
      if (attr->children) {
        // An attribute's value is stored as a text child. For class=" big " the call puts "big"
        // under "nodeContent" in `attribute` and returns null, so "attributeContent" stays unset.
        ns::Value child = nodeToDictionary(attr->children, &attribute, true, depth + 1);
        if (!child.isNull()) attribute.insert("attributeContent", std::move(child));
      }
      if (!attribute.empty()) attributes.emplace_back(std::move(attribute));
    }
    if (!attributes.empty()) dict.insert("nodeAttributeArray", std::move(attributes));
  }

  // A node at the cap keeps its content and markup but gets no "nodeChildArray".
  if (depth < kMaxDepth) {
    ns::Array children;
    for (xmlNodePtr child = node->children; child; child = child->next) {
      ns::Value converted = nodeToDictionary(child, &dict, false, depth + 1);
      if (!converted.isNull()) children.push_back(std::move(converted));
    }
    if (!children.empty()) dict.insert("nodeChildArray", std::move(children));
  }

  if (xmlBufferPtr buffer = xmlBufferCreate()) {
    // A negative result means the dump failed; the node is then kept without "raw".
    if (xmlNodeDump(buffer, node->doc, node, 0, 0) >= 0) {
      if (auto raw = fromUTF8(xmlBufferContent(buffer))) dict.insert("raw", *raw);
    }
    xmlBufferFree(buffer);
  }
  return ns::Value(std::move(dict));
}

std::optional<ns::Array> query(const ns::Data& data, const std::string& xpath,
                               const std::optional<std::string>& encoding, bool isXML) {
  // libxml2 takes the length as an int, so more than 2147483647 bytes could not be passed on by
  // the cast below.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    ns::logLine("Unable to parse.");
    return std::nullopt;
  }
  const char* bytes = reinterpret_cast<const char*>(data.bytes());
  int size = static_cast<int>(data.size());
  const char* enc = encoding ? encoding->c_str() : nullptr;
  // Recovery mode lets malformed XML still yield a tree where libxml2 can build one. The empty
  // string stands in for a null pointer when there are no bytes.
  xmlDocPtr doc = isXML ? xmlReadMemory(bytes ? bytes : "", size, "", enc, XML_PARSE_RECOVER)
                        : htmlReadMemory(bytes ? bytes : "", size, "", enc, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
  if (!doc) {
    ns::logLine("Unable to parse.");
    return std::nullopt;
  }
  auto result = EvaluateXPath(doc, xpath);
  // Can be freed at once, as the result refers to nothing in the tree.
  xmlFreeDoc(doc);
  return result;
}

// libxml2 reports parse and XPath errors through a global handler that prints to standard
// error; the wrapper reports its own console lines instead.
void quietErrors(void*, const char*, ...) {}

struct SilenceLibxml {
  SilenceLibxml() {
    xmlInitParser();
    xmlSetGenericErrorFunc(nullptr, quietErrors);
  }
};

void ensureQuiet() {
  // A function-local static is constructed once, even if several threads arrive together.
  static SilenceLibxml once;
  (void)once;
}

}  // namespace

ns::Value NodeToDictionary(_xmlNode* node, ns::Dictionary* parent, bool intoParent) {
  return nodeToDictionary(node, parent, intoParent, 0);
}

// The caller keeps ownership of `document`, which must stay alive during the call.
std::optional<ns::Array> EvaluateXPath(_xmlDoc* document, const std::string& query) {
  ensureQuiet();
  xmlXPathContextPtr context = xmlXPathNewContext(document);
  if (!context) {
    ns::logLine("Unable to create XPath context.");
    return std::nullopt;
  }
  xmlXPathObjectPtr result = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(query.c_str()), context);
  if (!result) {
    ns::logLine("Unable to evaluate XPath.");
    xmlXPathFreeContext(context);
    return std::nullopt;
  }
  // An expression such as count(//a) evaluates to a number and has no node set, so it ends here.
  if (!result->nodesetval) {
    ns::logLine("Nodes was nil.");
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return std::nullopt;
  }
  ns::Array nodes;
  nodes.reserve(static_cast<std::size_t>(result->nodesetval->nodeNr));
  for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
    // The null parent makes directly matched text nodes come back as dictionaries of their own.
    ns::Value node = nodeToDictionary(result->nodesetval->nodeTab[i], nullptr, false, 0);
    if (!node.isNull()) nodes.push_back(std::move(node));
  }
  // Freed only after the loop, because the node set holds the nodes being converted.
  xmlXPathFreeObject(result);
  xmlXPathFreeContext(context);
  return nodes;
}

std::optional<ns::Array> QueryXMLData(const ns::Data& data, const std::string& xpath,
                                      const std::optional<std::string>& encoding) {
  // Needed before parsing, which reports errors too; the call inside EvaluateXPath would come too
  // late for those.
  ensureQuiet();
  return query(data, xpath, encoding, true);
}

std::optional<ns::Array> QueryHTMLData(const ns::Data& data, const std::string& xpath,
                                       const std::optional<std::string>& encoding) {
  ensureQuiet();
  return query(data, xpath, encoding, false);
}
