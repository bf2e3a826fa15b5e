#pragma once

// The analytics SDK's JSON classes are the share SDK's: one parser and writer with the
// same rules, error domain, codes and texts, under the analytics SDK's names.

#include "common/VVSocialJsonBase.h"

using VVANJsonBase = VVSocialJsonBase;
