#pragma once

// The analytics SDK reads the device identifier through the one SharedUDID store of the
// process, so it reports the same identifier as the share SDK.

#include "udid/SharedUDID.h"

using VVANSharedUDID = SharedUDID;
