#pragma once

#include "analytics/VVANJsonBase.h"
#include "common/VVSocialJsonParser.h"

using VVANJsonParser = VVSocialJsonParser;
