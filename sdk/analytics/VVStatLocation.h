#pragma once

// The last location fix the application gave; the record store puts it into the next
// session end and clears it. Written from the caller's thread, read on the main thread:
// every field is under one lock.

#include "dispatch/Mutex.h"

class VVStatLocation {
public:
  struct Fix {
    double latitude = 0;
    double longitude = 0;
    double gps_time = 0;  // seconds since 1970, when the fix was given
  };

  static VVStatLocation& sharedInstance();

  // Either coordinate exactly 0 is taken for a wrong fix and ignored (with a console line).
  static void setLatitude(double latitude, double longitude);
  // A platform location object: its coordinate.
  static void setLocation(double latitude, double longitude) { setLatitude(latitude, longitude); }

  double latitude() const;
  double longitude() const;
  double gps_time() const;
  Fix fix() const;
  // The fix, then all three fields set to 0, in one step.
  Fix takeFix();

private:
  VVStatLocation() = default;

  mutable dispatch::Mutex mutex_;
  Fix fix_ GUARDED_BY(mutex_);
};
