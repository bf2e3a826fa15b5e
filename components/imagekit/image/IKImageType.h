#pragma once

// The kinds of encoded image the kit knows, recognised from their first bytes, and their
// type identifiers for the platform's image sources and destinations.

#include <cstdint>
#include <optional>
#include <string>

#include "ns/Data.h"

enum IKImageType : std::uint32_t {
  IKImageTypeNone = 0,
  IKImageTypeJPEG = 1,
  IKImageTypeJPEG2000 = 2,  // JP2 file or raw codestream
  IKImageTypeTIFF = 3,
  IKImageTypeBMP = 4,  // Windows or OS/2 bitmap
  IKImageTypeICO = 5,  // Windows icon or cursor
  IKImageTypeICNS = 6,
  IKImageTypeGIF = 7,
  IKImageTypePNG = 8,  // also animated PNG
  IKImageTypeWebP = 9,
  IKImageTypeOther = 10,  // never sniffed
};

// WebP is decoded and encoded by the kit itself, so it is always there.
bool IKImageWebPAvailable();

// None for fewer than 16 bytes or an unknown signature.
IKImageType IKImageSniffType(const ns::Data& data);
IKImageType IKImageSniffType(const std::uint8_t* bytes, std::size_t length);

// JPEG to PNG only: WebP and the others have no platform identifier.
std::optional<std::string> IKImageTypeToUTI(IKImageType type);
