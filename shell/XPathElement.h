#pragma once
// One result node of an XPath search: a snapshot of the node and its subtree as a node
// dictionary. It holds no parsed document, so it stays valid after its document is gone.
// Searching an element parses the element's own markup afresh, so a query run on it sees
// only its subtree.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ns/Object.h"
#include "ns/Value.h"

class XPathElement;
using XPathElements = std::vector<std::shared_ptr<XPathElement>>;

class XPathElement : public ns::Object, public std::enable_shared_from_this<XPathElement> {
public:
  XPathElement(ns::Value node, bool isXML, std::optional<std::string> encoding);
  static std::shared_ptr<XPathElement> elementWithNode(ns::Value node, bool isXML, std::optional<std::string> encoding);

  std::optional<std::string> raw() const;
  std::optional<std::string> content() const;
  std::optional<std::string> tagName() const;
  // Attribute names to their trimmed values; a later attribute of the same name wins.
  ns::Dictionary attributes() const;
  std::optional<std::string> objectForKey(const std::string& attributeName) const;
  std::optional<std::string> operator[](const std::string& attributeName) const { return objectForKey(attributeName); }

  // New element objects on every call, each with this element as parent.
  XPathElements children();
  std::shared_ptr<XPathElement> firstChild();
  bool hasChildren() const;
  bool isTextNode() const;
  XPathElements childrenWithTagName(const std::string& tagName);
  std::shared_ptr<XPathElement> firstChildWithTagName(const std::string& tagName);
  // The "class" attribute compared whole, not as a list of class names.
  XPathElements childrenWithClassName(const std::string& className);
  std::shared_ptr<XPathElement> firstChildWithClassName(const std::string& className);
  std::shared_ptr<XPathElement> firstTextChild();
  // The content of the first text child, untrimmed.
  std::optional<std::string> text();

  XPathElements searchWithXPathQuery(const std::string& query) const;

  const ns::Value& node() const { return node_; }
  bool isXML() const { return isXML_; }
  const std::optional<std::string>& encoding() const { return encoding_; }
  std::shared_ptr<XPathElement> parent() const { return parent_.lock(); }
  void setParent(const std::shared_ptr<XPathElement>& parent) { parent_ = parent; }

  std::string className() const override { return "XPathElement"; }
  std::string description() const override { return node_.description(); }

private:
  std::optional<std::string> stringFor(const char* key) const;

  ns::Value node_;
  bool isXML_;
  std::optional<std::string> encoding_;
  std::weak_ptr<XPathElement> parent_;
};
