#pragma once

#include "platform/core/value.h"

namespace pelio {

// The running program's code signature as the start line and the status
// command report it: "identifier" and "teamID" (string or null), "cdhash"
// (lower-case hex), "leaf" (the leaf certificate's subject summary, "?"
// without one), "leafSHA1" (upper-case hex of its DER), and
// "designatedRequirement" (its text, "?" without one); each present only
// when its source is. {"error": "SecCodeCopySelf"} or {"error":
// "SecCodeCopyStaticCode"} when the code itself cannot be had.
plat::Dict signingInfo();

// The dictionary built from the platform's signing information (step 4 of
// signingInfo), for tests.
plat::Dict signingKeys(const plat::Value& information);

}  // namespace pelio
