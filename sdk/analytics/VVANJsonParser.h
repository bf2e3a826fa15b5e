#pragma once

#include "analytics/VVANJsonBase.h"
#include "share/core/VVSocialJsonParser.h"

using VVANJsonParser = VVSocialJsonParser;
