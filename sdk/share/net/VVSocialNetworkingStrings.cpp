#include "share/net/VVSocialNetworkingStrings.h"

#include "httpclient/HCNetworkingStrings.h"

// Both clients share one strings table.
std::string VVSocialLocalizedString(const std::string& text) { return HCLocalizedString(text); }
