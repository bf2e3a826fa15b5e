#pragma once

// What the HTTP client's and the share client's response serializers share: the reply
// validation, image decoding and inflation, and the decoding of archived sets. The two
// families keep their own classes, names and archives; where they differ on purpose the
// difference is a rule passed in here.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "httpclient/HCURLResponseSerialization.h"

struct HCResponseValidationRules {
  const std::optional<HCIndexSet>& acceptableStatusCodes;
  const std::optional<std::set<std::string>>& acceptableContentTypes;
  std::string (*localizedString)(const std::string&);
  // Whether an empty reply without a content type passes the content-type check.
  bool acceptsEmptyUntypedReply;
  // Whether an empty body is still put in the error's user information.
  bool attachesEmptyData;
};

// True when the reply passes; else false and, when there is a URL to name, the -1016
// content-type and/or -1011 status error (the status error on top) in *error.
[[nodiscard]] bool HCValidateHTTPResponse(const HCURLResponsePtr& response, const HCResponseData& data,
                                          const HCResponseValidationRules& rules, ns::Error* error);

// The image of the bytes at `scale` (an animated image as decoded), through
// hc_safeImageWithData.
ui::ImagePtr HCDecodedImage(const ns::Data& data, double scale);
// The image redrawn once into a device-RGB bitmap when it is a PNG or JPEG of at most
// HCImageResponseSerializer::InflationPixelLimit pixels and 8 bits per component; else as
// HCDecodedImage gives it.
ui::ImagePtr HCInflatedImage(const ns::Data& data, const std::optional<std::string>& MIMEType, double scale);

// The archived forms of acceptableStatusCodes and acceptableContentTypes: nullopt when
// the archive holds no array; members of another kind are skipped.
std::optional<HCIndexSet> HCDecodeIndexSet(const ns::Value& value);
std::optional<std::set<std::string>> HCDecodeStringSet(const ns::Value& value);
