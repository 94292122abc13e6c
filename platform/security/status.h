#pragma once

// Code-signing statuses, numbered as the original platform numbers them,
// because the system prints them in its results ("... requirement: -67050").

#include <cstdint>

#include "platform/core/error.h"

namespace plat::sec {

constexpr Status kStatusStaticCodeNotFound = -67068;  // no code at the path
constexpr Status kStatusUnsigned = -67062;            // no signature at all
constexpr Status kStatusBadSignature = -67061;        // signature or certificates do not verify
constexpr Status kStatusSealBroken = -67054;          // sealed file missing, changed or extra; nested code invalid
constexpr Status kStatusRequirementFailed = -67050;   // valid, but not what the requirement asks for
constexpr Status kStatusInternal = -67048;            // could not read what was there (I/O, memory)

// Flags, with the original platform's raw values so callers may pass 0x19.
using Flags = uint32_t;
constexpr Flags kFlagsDefault = 0;
constexpr Flags kCheckAllArchitectures = 1;  // one architecture here: no effect
constexpr Flags kSigningInformation = 2;     // signingInformation(): identifier, team, certificates
constexpr Flags kCheckNestedCode = 8;        // checkValidity(): verify nested bundles' own signatures
constexpr Flags kStrictValidate = 16;        // checkValidity(): no unsealed files, no symlink leaving the bundle

}  // namespace plat::sec
