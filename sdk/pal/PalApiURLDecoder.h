#pragma once

// A URL that Pal opened, split into scheme, host, path and query pairs. The query is split
// at "&", each piece at its first "=" (a piece without "=" is skipped, an empty value
// counts, a later key replaces an earlier one); keys and values stay percent-escaped as
// they were sent. Plain record; any thread.

#include <memory>
#include <optional>
#include <string>

#include "ns/URL.h"
#include "ns/Value.h"

class PalApiURLDecoder {
public:
  static std::shared_ptr<PalApiURLDecoder> decoderWithUrl(const std::optional<ns::URL>& url);
  // The pairs of a query text as decoderWithUrl reads them.
  static ns::Dictionary queryItemWithQuery(std::string_view query);

  const std::optional<std::string>& scheme() const { return scheme_; }
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::string>& path() const { return path_; }
  // Text values only.
  const ns::Dictionary& queryItem() const { return queryItem_; }

private:
  std::optional<std::string> scheme_;
  std::optional<std::string> host_;
  std::optional<std::string> path_;
  ns::Dictionary queryItem_;
};
