#pragma once
// An XML or HTML document held as bytes, answering XPath queries. Nothing is parsed at
// construction; every search parses the bytes afresh and frees the parse before returning,
// so a document is immutable and may be searched from any thread.

#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Object.h"
#include "shell/XPathElement.h"

class XPathDocument : public ns::Object {
public:
  // `encoding` is a name libxml2 knows (e.g. "UTF-8"); none lets the parser detect it.
  XPathDocument(ns::Data data, std::optional<std::string> encoding, bool isXML);
  XPathDocument(ns::Data data, bool isXML) : XPathDocument(std::move(data), std::nullopt, isXML) {}

  template <class T = XPathDocument>
  static std::shared_ptr<T> documentWithData(ns::Data data, std::optional<std::string> encoding, bool isXML) {
    return std::make_shared<T>(std::move(data), std::move(encoding), isXML);
  }
  template <class T = XPathDocument>
  static std::shared_ptr<T> documentWithData(ns::Data data, bool isXML) {
    return documentWithData<T>(std::move(data), std::nullopt, isXML);
  }
  template <class T = XPathDocument>
  static std::shared_ptr<T> documentWithXMLData(ns::Data data, std::optional<std::string> encoding = std::nullopt) {
    return documentWithData<T>(std::move(data), std::move(encoding), true);
  }
  template <class T = XPathDocument>
  static std::shared_ptr<T> documentWithHTMLData(ns::Data data, std::optional<std::string> encoding = std::nullopt) {
    return documentWithData<T>(std::move(data), std::move(encoding), false);
  }

  // One element per matched node, in node-set order; empty when nothing matched or the
  // bytes or the expression failed.
  XPathElements searchWithXPathQuery(const std::string& query) const;
  std::shared_ptr<XPathElement> peekAtSearchWithXPathQuery(const std::string& query) const;

  const ns::Data& data() const { return data_; }
  const std::optional<std::string>& encoding() const { return encoding_; }
  bool isXML() const { return isXML_; }

  std::string className() const override { return "XPathDocument"; }

private:
  ns::Data data_;
  std::optional<std::string> encoding_;
  bool isXML_;
};
