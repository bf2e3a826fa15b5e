#include "analytics/VVStatCrash.h"

void VVStatCrash::install() {}
