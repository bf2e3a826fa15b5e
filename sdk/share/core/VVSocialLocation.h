#pragma once

// Where the user is, in degrees, as the SDK sends it with comments and shares.

struct VVSocialLocation {
  double latitude = 0;
  double longitude = 0;
};
