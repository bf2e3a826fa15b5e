/*
 * Puts the prefix on a message VVStatLog has already formatted.
 */
#include "analytics/VVStatLog.h"

#include "ns/ConsoleLog.h"

void VVStatLogLine(std::string_view message) { ns::log("VVLOG: %@", message); }
