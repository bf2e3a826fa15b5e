#pragma once

// Where the Pal SDK finds the services of the Pal open platform. Each address comes from
// its environment variable when set, else it is the loopback stand-in that scripts/run.sh
// starts. Read once per process.

#include <string>

// The presence (online status) service: $APP_PAL_PRESENCE, else http://127.0.0.1:8740.
const std::string& PalPresenceServiceAddress();
