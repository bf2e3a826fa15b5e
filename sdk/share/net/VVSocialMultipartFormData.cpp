/*
 * Forwards to the HTTP client's multipart helpers; a plain field passes a null file name, while a
 * file part passes the address of its name.
 */
#include "share/net/VVSocialMultipartFormData.h"

std::string VVSocialMultipartFieldDisposition(const std::string& name) {
  return HCMultipartDisposition(name, nullptr, HCPartHeaderLineBreaks::Refuse);
}

std::string VVSocialMultipartFileDisposition(const std::string& name, const std::string& fileName) {
  return HCMultipartDisposition(name, &fileName, HCPartHeaderLineBreaks::Refuse);
}

std::string VVSocialContentTypeForPathExtension(const std::string& extension) {
  return HCContentTypeForPathExtension(extension);
}
