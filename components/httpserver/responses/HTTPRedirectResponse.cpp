/*
 * Stores the target of a redirect and hands it out as the Location header.
 */
#include "httpserver/responses/HTTPRedirectResponse.h"

#include <utility>

HTTPRedirectResponse::HTTPRedirectResponse(std::string path) : redirectPath_(std::move(path)) {}

std::optional<HTTPHeaderFields> HTTPRedirectResponse::httpHeaders() {
  return HTTPHeaderFields{{"Location", redirectPath_}};
}
