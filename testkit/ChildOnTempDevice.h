#pragma once

// The child side of a test run by ChildTest (ChildTest.h) from a test that holds a
// TempDevice (TempDevice.h): the child joins the parent's device as the same application.

namespace testkit {

// Runs this process as the application of $APP_BUNDLE on the device of $DEVICE_ROOT, which
// TempDevice sets for child processes. False when they are not set or the device cannot be
// opened.
bool joinParentsTempDevice();

}  // namespace testkit
