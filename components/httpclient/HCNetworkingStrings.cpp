/*
 * Translates through the main bundle; without one, the text returns unchanged.
 */
#include "httpclient/HCNetworkingStrings.h"

#include "ns/Bundle.h"

std::string HCLocalizedString(const std::string& text) {
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->localizedString(text, text, "HCNetworking") : text;
}
