#pragma once
// The plain query functions under XPathDocument: parse bytes with libxml2, evaluate an
// XPath expression and turn every matched node into a node dictionary (keys "nodeName",
// "nodeContent", "nodeAttributeArray", "nodeChildArray", "raw"). Nothing is cached; each
// call parses and frees its own document. Failures write one console line and answer none.

#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Value.h"

struct _xmlDoc;
struct _xmlNode;

// Parses XML with recovery on; std::nullopt when the bytes give no document or the query fails.
std::optional<ns::Array> QueryXMLData(const ns::Data& data, const std::string& query,
                                      const std::optional<std::string>& encoding);
// Parses HTML with errors and warnings silenced.
std::optional<ns::Array> QueryHTMLData(const ns::Data& data, const std::string& query,
                                       const std::optional<std::string>& encoding);
// Evaluates the query on a parsed document; std::nullopt when it has no node-set result.
std::optional<ns::Array> EvaluateXPath(_xmlDoc* document, const std::string& query);
// The node dictionary of a node. With a parent and intoParent set, a text node stores its
// trimmed text under the parent's "nodeContent" and the function answers null.
ns::Value NodeToDictionary(_xmlNode* node, ns::Dictionary* parent, bool intoParent);
