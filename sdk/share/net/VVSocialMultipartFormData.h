#pragma once

// "multipart/form-data" request bodies for the share client, built on the HTTP client's
// streaming builder (see httpclient/HCMultipartFormData.h): the same body stream and
// Content-Length, under the share client's names. Unlike the HTTP client's builder, a part
// whose header names or values hold CR or LF is refused (ns::Exception) instead of escaped.

#include <cstdint>
#include <string>

#include "httpclient/HCMultipartFormData.h"
#include "ns/url/URLRequest.h"

inline constexpr const char* VVSocialURLRequestSerializationErrorDomain = HCURLRequestSerializationErrorDomain;

using VVSocialPartHeaders = HCPartHeaders;
using VVSocialMultipartFormData = HCMultipartFormData;
using VVSocialHTTPBodyPart = HCHTTPBodyPart;
// Its className() is "VVSocialMultipartBodyStream".
using VVSocialMultipartBodyStream = HCMultipartBodyStream;

// The two Content-Disposition values, with the name and file name as given. A part whose
// header names or values hold CR or LF is refused (ns::Exception), so no text can end its
// header line and add lines of its own.
std::string VVSocialMultipartFieldDisposition(const std::string& name);
std::string VVSocialMultipartFileDisposition(const std::string& name, const std::string& fileName);
// The MIME type for a file name extension; "application/octet-stream" when none is known.
std::string VVSocialContentTypeForPathExtension(const std::string& extension);

class VVSocialStreamingMultipartFormData : public HCStreamingMultipartFormData {
public:
  // Keeps a copy of the request; makes the boundary ("Boundary+" and 16 random hex digits).
  VVSocialStreamingMultipartFormData(const ns::URLRequest& request, std::uint64_t stringEncoding)
      : HCStreamingMultipartFormData(request, stringEncoding, HCPartHeaderLineBreaks::Refuse,
                                     "VVSocialMultipartBodyStream") {}
};
