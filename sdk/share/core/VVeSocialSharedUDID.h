#pragma once

// The share SDK reads the device identifier through the one SharedUDID store of the process,
// which the Kite statistics and the analytics SDK read too.

#include "udid/SharedUDID.h"

using VVeSocialSharedUDID = SharedUDID;
