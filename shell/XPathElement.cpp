/*
 * Reads a node dictionary through its string keys, which are those written by the conversion in
 * XPathQuery. Child elements are built from the nested child array on each call, and the tag,
 * class and text lookups filter that list in document order. A search takes another path: it
 * parses the stored markup again and wraps the new matches. Missing keys give an empty optional or
 * an empty list.
 */
#include "shell/XPathElement.h"

#include "shell/XPathQuery.h"

XPathElement::XPathElement(ns::Value node, bool isXML, std::optional<std::string> encoding)
    : node_(std::move(node)), isXML_(isXML), encoding_(std::move(encoding)) {}

std::shared_ptr<XPathElement> XPathElement::elementWithNode(ns::Value node, bool isXML,
                                                            std::optional<std::string> encoding) {
  return std::make_shared<XPathElement>(std::move(node), isXML, std::move(encoding));
}

std::optional<std::string> XPathElement::stringFor(const char* key) const {
  // A key that is absent or holds something other than a string counts as no value.
  if (const std::string* s = node_[key].getString()) return *s;
  return std::nullopt;
}

std::optional<std::string> XPathElement::raw() const { return stringFor("raw"); }
std::optional<std::string> XPathElement::content() const { return stringFor("nodeContent"); }
std::optional<std::string> XPathElement::tagName() const { return stringFor("nodeName"); }

ns::Dictionary XPathElement::attributes() const {
  ns::Dictionary result;
  if (const ns::Array* list = node_["nodeAttributeArray"].getArray()) {
    for (const ns::Value& attribute : *list) {
      const std::string* name = attribute["attributeName"].getString();
      const ns::Value& value = attribute["nodeContent"];
      // An attribute written without a value has no "nodeContent", so it is left out here rather
      // than listed as empty.
      if (!name || value.isNull()) continue;
      result.set(*name, value);  // of two attributes with one name, the later wins
    }
  }
  return result;
}

std::optional<std::string> XPathElement::objectForKey(const std::string& attributeName) const {
  ns::Dictionary all = attributes();
  if (const std::string* s = all[attributeName].getString()) return *s;
  return std::nullopt;
}

XPathElements XPathElement::children() {
  XPathElements result;
  if (const ns::Array* list = node_["nodeChildArray"].getArray()) {
    // Requires that a shared_ptr owns this element; on one built on the stack, shared_from_this
    // throws.
    auto self = shared_from_this();
    result.reserve(list->size());
    for (const ns::Value& child : *list) {
      auto element = elementWithNode(child, isXML_, encoding_);
      // The link is weak, so a child does not keep its parent alive: parent() turns null once the
      // last owner of the parent lets go.
      element->setParent(self);
      result.push_back(std::move(element));
    }
  }
  return result;
}

std::shared_ptr<XPathElement> XPathElement::firstChild() {
  auto all = children();
  return all.empty() ? nullptr : all.front();
}

// The conversion writes this key only for a non-empty list, so its presence is enough.
bool XPathElement::hasChildren() const { return node_.contains("nodeChildArray"); }

bool XPathElement::isTextNode() const { return tagName() == "text" && content().has_value(); }

XPathElements XPathElement::childrenWithTagName(const std::string& tagName) {
  XPathElements result;
  for (auto& child : children())
    if (child->tagName() == tagName) result.push_back(child);
  return result;
}

std::shared_ptr<XPathElement> XPathElement::firstChildWithTagName(const std::string& tagName) {
  for (auto& child : children())
    if (child->tagName() == tagName) return child;
  return nullptr;
}

XPathElements XPathElement::childrenWithClassName(const std::string& className) {
  XPathElements result;
  for (auto& child : children())
    if (child->objectForKey("class") == className) result.push_back(child);
  return result;
}

std::shared_ptr<XPathElement> XPathElement::firstChildWithClassName(const std::string& className) {
  for (auto& child : children())
    if (child->objectForKey("class") == className) return child;
  return nullptr;
}

std::shared_ptr<XPathElement> XPathElement::firstTextChild() {
  for (auto& child : children())
    if (child->isTextNode()) return child;
  // Reached when no child is a text node with content; a child named "text" that lacks content is
  // still returned.
  return firstChildWithTagName("text");
}

std::optional<std::string> XPathElement::text() {
  // For <p>a<b>c</b>d</p> this gives "a": later text and text inside child elements are not joined
  // on.
  auto child = firstTextChild();
  return child ? child->content() : std::nullopt;
}

XPathElements XPathElement::searchWithXPathQuery(const std::string& query) const {
  XPathElements result;
  auto markup = raw();
  if (!markup) return result;
  ns::Data bytes = ns::Data::fromString(*markup);
  auto nodes = isXML_ ? QueryXMLData(bytes, query, encoding_) : QueryHTMLData(bytes, query, encoding_);
  if (!nodes) return result;
  result.reserve(nodes->size());
  // These elements get no parent, since they come from a separate parse and not from this
  // element's child list.
  for (auto& node : *nodes) result.push_back(elementWithNode(std::move(node), isXML_, encoding_));
  return result;
}
