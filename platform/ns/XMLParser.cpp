/*
 * Hands an in-memory document to libxml2 in one piece and turns its SAX callbacks into delegate
 * calls. parse() fills a handler table with the static functions of Callbacks and stores the
 * parser object in the libxml2 context, from which each callback fetches it again. The first error
 * is kept in error_ and decides the result, while aborted_ silences the delegate.
 */
#include "ns/XMLParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstring>

namespace ns {

namespace {

std::string text(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

std::string qualified(const xmlChar* prefix, const xmlChar* local) {
  return prefix ? text(prefix) + ":" + text(local) : text(local);
}

}  // namespace

struct XMLParser::Callbacks {
  static XMLParser& self(void* ctx) {
    auto* parser = static_cast<xmlParserCtxtPtr>(ctx);
    return *static_cast<XMLParser*>(parser->_private);
  }
  // Empty after an abort or once the delegate is gone, so callers must test it. The locked pointer
  // keeps the delegate alive until the callback returns.
  static std::shared_ptr<XMLParserDelegate> delegate(XMLParser& p) { return p.aborted_ ? nullptr : p.delegate_.lock(); }

  static void startDocument(void* ctx) {
    // The default handler creates the document in myDoc, where libxml2 keeps the entities the
    // document declares; parse() frees it.
    xmlSAX2StartDocument(ctx);
    auto& p = self(ctx);
    if (auto d = delegate(p)) d->parserDidStartDocument(p);
  }
  static void endDocument(void* ctx) {
    auto& p = self(ctx);
    if (auto d = delegate(p)) d->parserDidEndDocument(p);
  }
  static void startElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri, int,
                           const xmlChar**, int count, int, const xmlChar** attributes) {
    auto& p = self(ctx);
    auto d = delegate(p);
    if (!d) return;
    Value attrs = Value::dictionary();
    for (int i = 0; i < count; ++i) {
      // Each attribute takes five pointers: local name, prefix, namespace, value start and value
      // end. The value has no terminator, so its length is the difference of the last two:
      // x:b="12" gives the key x:b and 2 bytes.
      const xmlChar** a = attributes + 5 * i;
      attrs.set(qualified(a[1], a[0]),
                std::string(reinterpret_cast<const char*>(a[3]), static_cast<std::size_t>(a[4] - a[3])));
    }
    // An element s:Body bound to namespace u is reported as "Body", "u" and "s:Body" with
    // processing on, and as "s:Body" alone with it off.
    if (p.processNamespaces_) {
      d->didStartElement(p, text(local), uri ? std::optional(text(uri)) : std::nullopt, qualified(prefix, local),
                         attrs);
    } else {
      d->didStartElement(p, qualified(prefix, local), std::nullopt, std::nullopt, attrs);
    }
  }
  static void endElement(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri) {
    auto& p = self(ctx);
    auto d = delegate(p);
    if (!d) return;
    if (p.processNamespaces_) {
      d->didEndElement(p, text(local), uri ? std::optional(text(uri)) : std::nullopt, qualified(prefix, local));
    } else {
      d->didEndElement(p, qualified(prefix, local), std::nullopt, std::nullopt);
    }
  }
  static void characters(void* ctx, const xmlChar* ch, int len) {
    auto& p = self(ctx);
    if (auto d = delegate(p))
      d->foundCharacters(p, std::string(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len)));
  }
  static void cdata(void* ctx, const xmlChar* ch, int len) {
    auto& p = self(ctx);
    if (auto d = delegate(p)) d->foundCDATA(p, Data(ch, static_cast<std::size_t>(len)));
  }
  static void structuredError(void* ctx, xmlErrorPtr e) {
    auto& p = self(ctx);
    // Only the first error is kept, and warnings are skipped. A recorded error makes parse()
    // answer false even where libxml2 could carry on.
    if (p.error_ || !e || e->level < XML_ERR_ERROR) return;
    std::string message = e->message ? e->message : "XML error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    p.error_ = Error(XMLParserErrorDomain, e->code,
                     Value::dictionary({{LocalizedDescriptionKey, message},
                                        {"NSXMLParserErrorLineNumber", static_cast<std::int64_t>(e->line)},
                                        {"NSXMLParserErrorColumn", static_cast<std::int64_t>(e->int2)}}));
    p.line_ = e->line;
    if (auto d = delegate(p)) d->parseErrorOccurred(p, p.error_);
  }
};

XMLParser::XMLParser(Data data) : data_(std::move(data)) {}

XMLParser::~XMLParser() = default;

bool XMLParser::parse() {
  if (started_) return false;
  started_ = true;
  // xmlParseChunk takes its length as an int, so a larger size would not survive the cast below.
  if (data_.length() > static_cast<std::size_t>(INT_MAX)) {
    error_ = Error::withDescription(XMLParserErrorDomain, XML_ERR_INTERNAL_ERROR, "document too large");
    return false;
  }
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  xmlSAXVersion(&handler, 2);
  handler.startDocument = &Callbacks::startDocument;
  handler.endDocument = &Callbacks::endDocument;
  handler.startElementNs = &Callbacks::startElement;
  handler.endElementNs = &Callbacks::endElement;
  handler.characters = &Callbacks::characters;
  handler.ignorableWhitespace = &Callbacks::characters;
  handler.cdataBlock = &Callbacks::cdata;
  handler.serror = &Callbacks::structuredError;
  handler.error = nullptr;
  handler.warning = nullptr;
  // Comments, processing instructions and entity references are not reported; the SAX2
  // defaults would attach them to a tree this parser never builds.
  handler.comment = nullptr;
  handler.processingInstruction = nullptr;
  handler.reference = nullptr;
  handler.startElement = nullptr;
  handler.endElement = nullptr;
  handler.initialized = XML_SAX2_MAGIC;

  // With null user data libxml2 passes the context itself to the callbacks, which is what self()
  // expects.
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
  if (!ctxt) {
    error_ = Error::withDescription(XMLParserErrorDomain, XML_ERR_NO_MEMORY, "cannot create a parser");
    return false;
  }
  ctxt->_private = this;
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
  context_ = ctxt;
  const int rc = xmlParseChunk(ctxt, reinterpret_cast<const char*>(data_.bytes()), static_cast<int>(data_.length()), 1);
  // Covers a failure that left no structured error. An abort is skipped here so that it gets its
  // own error below, unless another error came first.
  if (!error_ && (rc != 0 || !ctxt->wellFormed) && !aborted_) {
    error_ = Error::withDescription(XMLParserErrorDomain, rc ? rc : XML_ERR_DOCUMENT_END, "malformed document");
  }
  line_ = xmlSAX2GetLineNumber(ctxt);
  // Cleared before the context is freed, so a later abortParsing() cannot reach a dead pointer.
  context_ = nullptr;
  // xmlFreeParserCtxt leaves the document alone, so it is freed separately while the context still
  // holds the pointer.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  if (aborted_ && !error_) error_ = Error::withDescription(XMLParserErrorDomain, 512, "parsing aborted");
  return !error_;
}

void XMLParser::abortParsing() {
  // Set before the stop so that no further event reaches the delegate. Before parse() there is no
  // context, and the flag alone makes the later parse() answer false.
  aborted_ = true;
  if (context_) xmlStopParser(static_cast<xmlParserCtxtPtr>(context_));
}

}  // namespace ns
