/*
 * Keeps the bytes and, for each search, runs the XML or HTML query on them and wraps every
 * resulting node dictionary in an element.
 */
#include "shell/XPathDocument.h"

#include "shell/XPathQuery.h"

XPathDocument::XPathDocument(ns::Data data, std::optional<std::string> encoding, bool isXML)
    : data_(std::move(data)), encoding_(std::move(encoding)), isXML_(isXML) {}

XPathElements XPathDocument::searchWithXPathQuery(const std::string& query) const {
  XPathElements result;
  auto nodes = isXML_ ? QueryXMLData(data_, query, encoding_) : QueryHTMLData(data_, query, encoding_);
  if (!nodes) return result;
  result.reserve(nodes->size());
  for (auto& node : *nodes) result.push_back(XPathElement::elementWithNode(std::move(node), isXML_, encoding_));
  return result;
}

std::shared_ptr<XPathElement> XPathDocument::peekAtSearchWithXPathQuery(const std::string& query) const {
  // Runs the whole search and converts every match, so it costs as much as the full list.
  auto all = searchWithXPathQuery(query);
  return all.empty() ? nullptr : all.front();
}
