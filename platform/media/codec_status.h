#pragma once

// Status codes of the format descriptions and the compression and
// decompression sessions, numbered as the original platform numbers them,
// because callers print them and compare a few of them (-12903 above all).

#include "platform/core/error.h"

namespace plat::media {

// Format descriptions.
constexpr Status kErrFormatInvalidParameter = -12710;
constexpr Status kErrFormatAllocationFailed = -12711;
constexpr Status kErrFormatValueNotAvailable = -12718;

// Sessions.
constexpr Status kErrPropertyNotSupported = -12900;  // unknown property key
constexpr Status kErrPropertyReadOnly = -12901;
constexpr Status kErrParameter = -12902;             // bad value or argument
constexpr Status kErrInvalidSession = -12903;        // used after invalidate()
constexpr Status kErrSessionAllocationFailed = -12904;
constexpr Status kErrPixelTransferNotSupported = -12905;
constexpr Status kErrCouldNotFindVideoDecoder = -12906;
constexpr Status kErrCouldNotCreateInstance = -12907;
constexpr Status kErrCouldNotFindVideoEncoder = -12908;
constexpr Status kErrVideoDecoderBadData = -12909;
constexpr Status kErrVideoDecoderUnsupportedDataFormat = -12910;
constexpr Status kErrVideoDecoderMalfunction = -12911;
constexpr Status kErrVideoEncoderMalfunction = -12912;
constexpr Status kErrFormatDescriptionChangeNotSupported = -12916;

}  // namespace plat::media
