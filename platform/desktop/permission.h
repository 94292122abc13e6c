#pragma once

// Screen-capture permission. It lives in the desktop file, so `platctl
// permission on|off` changes it for every process at once.
//
// Knob: desk.permission.requestGrants  requestCapturePermission grants it.

namespace plat::desk {

// Whether screen capture is permitted; never prompts. False, with one line
// on stderr per process, when the desktop file cannot be opened.
bool capturePermitted();

// Asks for the permission: gives the state afterwards. Without the knob the
// request grants nothing (there is nobody to click "Allow").
bool requestCapturePermission();

// Tools and tests.
void setCapturePermitted(bool permitted);

}  // namespace plat::desk
