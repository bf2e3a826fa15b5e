#pragma once

// An event-driven XML reader over bytes in memory: parse() walks the document once and
// tells the delegate of each element start and end, text and CDATA run, stopping at the
// first well-formedness error. Built on libxml2's SAX interface with the network and
// external entities off, and libxml2's limits on entity expansion in force, so hostile
// documents end in an error instead of large allocations.
//
// A parser is made over its data, configured, then parse() is called once, on one thread;
// the delegate is called on that thread during parse().

#include <memory>
#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/Object.h"
#include "ns/Value.h"

namespace ns {

inline constexpr const char* XMLParserErrorDomain = "NSXMLParserErrorDomain";

class XMLParser;

class XMLParserDelegate {
public:
  virtual ~XMLParserDelegate() = default;
  virtual void parserDidStartDocument(XMLParser&) {}
  virtual void parserDidEndDocument(XMLParser&) {}
  // With namespace processing off, elementName is the qualified name and the namespace
  // and qualified name are absent. Attributes map qualified names to values.
  virtual void didStartElement(XMLParser&, const std::string& /*elementName*/,
                               const std::optional<std::string>& /*namespaceURI*/,
                               const std::optional<std::string>& /*qualifiedName*/, const Value& /*attributes*/) {}
  virtual void didEndElement(XMLParser&, const std::string& /*elementName*/,
                             const std::optional<std::string>& /*namespaceURI*/,
                             const std::optional<std::string>& /*qualifiedName*/) {}
  virtual void foundCharacters(XMLParser&, const std::string& /*text*/) {}
  virtual void foundCDATA(XMLParser&, const Data& /*block*/) {}
  virtual void parseErrorOccurred(XMLParser&, const Error& /*error*/) {}
};

class XMLParser : public Object {
public:
  explicit XMLParser(Data data);
  ~XMLParser() override;

  const Data& data() const { return data_; }
  void setDelegate(std::weak_ptr<XMLParserDelegate> delegate) { delegate_ = std::move(delegate); }
  bool shouldProcessNamespaces() const { return processNamespaces_; }
  void setShouldProcessNamespaces(bool on) { processNamespaces_ = on; }

  // True when the whole document was read without error. A parser parses once; later
  // calls answer false.
  [[nodiscard]] bool parse();
  // From a delegate callback: stops the parse, which then answers false.
  void abortParsing();
  // The first error (libxml2's error number as the code, its message as the description);
  // empty after a successful parse.
  const Error& parserError() const { return error_; }
  long lineNumber() const { return line_; }

  std::string className() const override { return "NSXMLParser"; }

private:
  struct Callbacks;
  Data data_;
  std::weak_ptr<XMLParserDelegate> delegate_;
  bool processNamespaces_ = false;
  bool started_ = false;
  bool aborted_ = false;
  void* context_ = nullptr;  // the libxml2 parser context while parse() runs
  Error error_;
  long line_ = 0;
};

}  // namespace ns
