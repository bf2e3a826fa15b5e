#include "share/net/VVSocialNetworkingStrings.h"

#include "ns/Bundle.h"

std::string VVSocialLocalizedString(const std::string& text) {
  auto bundle = ns::Bundle::mainBundle();
  return bundle ? bundle->localizedString(text, text, "HCNetworking") : text;
}
