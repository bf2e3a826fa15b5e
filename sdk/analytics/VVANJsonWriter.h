#pragma once

#include "analytics/VVANJsonBase.h"
#include "common/VVSocialJsonWriter.h"

using VVANJsonWriter = VVSocialJsonWriter;
using VVANJsonProxy = VVSocialJsonProxy;
