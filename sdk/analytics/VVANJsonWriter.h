#pragma once

#include "analytics/VVANJsonBase.h"
#include "share/core/VVSocialJsonWriter.h"

using VVANJsonWriter = VVSocialJsonWriter;
using VVANJsonProxy = VVSocialJsonProxy;
