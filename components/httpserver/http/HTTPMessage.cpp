/*
 * Forwards to the wrapped cf::HTTPMessage and converts between the server's types (ns::Data,
 * ns::URL) and the text that class works on. The constructor chosen decides the starting state: an
 * empty request that appendData fills, a request whose head is already complete, or a response
 * that takes fields and a body before messageData serializes it.
 */
#include "httpserver/http/HTTPMessage.h"

#include <utility>

HTTPMessage::HTTPMessage() : message_(cf::HTTPMessage::createEmptyRequest()) {}

// The relative string goes into the request line, so a URL made from "/a/b?c=d" is sent as exactly
// that target.
HTTPMessage::HTTPMessage(std::string method, const ns::URL& url, std::string version)
    : message_(cf::HTTPMessage::createRequest(std::move(method), url.relativeString(), std::move(version))) {}

HTTPMessage::HTTPMessage(long statusCode, std::optional<std::string> description, std::string version)
    : message_(cf::HTTPMessage::createResponse(statusCode, std::move(description), std::move(version))) {}

bool HTTPMessage::appendData(const ns::Data& data) { return message_.appendBytes(data.view()); }

bool HTTPMessage::appendData(std::string_view bytes) { return message_.appendBytes(bytes); }

bool HTTPMessage::isHeaderComplete() const { return message_.isHeaderComplete(); }

cf::HTTPMessage::ParseError HTTPMessage::parseError() const { return message_.parseError(); }

std::optional<std::string> HTTPMessage::version() const { return message_.version(); }

std::optional<std::string> HTTPMessage::method() const { return message_.method(); }

std::optional<ns::URL> HTTPMessage::url() const { return message_.requestURL(); }

long HTTPMessage::statusCode() const { return message_.statusCode(); }

// Hands out a reference into message_: copy the fields if they must outlast this object or its
// next reset.
const HTTPHeaderFields& HTTPMessage::allHeaderFields() const { return message_.allHeaderFields(); }

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const { return message_.headerField(name); }

bool HTTPMessage::setHeaderField(std::string_view name, std::string_view value) {
  return message_.setHeaderField(name, value);
}

ns::Data HTTPMessage::messageData() const { return ns::Data(message_.serializedMessage()); }

ns::Data HTTPMessage::body() const { return ns::Data::fromString(message_.body()); }

void HTTPMessage::setBody(const ns::Data& body) { message_.setBody(body.toString()); }
