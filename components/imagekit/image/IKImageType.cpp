/*
 * Names the format of encoded image data from its leading bytes and maps a format to the
 * identifier the platform knows it by. The data overload only forwards to the pointer overload,
 * where the tests run in order and the first match wins. Nothing past the signature is checked, so
 * a recognised type does not mean that the image can be decoded.
 */
#include "imagekit/image/IKImageType.h"

#include <cstring>

#include "cg/ImageProperties.h"

namespace {

// Compares by count and not as a C string, because several signatures contain zero bytes. The
// caller must have n readable bytes at p.
bool starts(const std::uint8_t* p, const char* sig, std::size_t n) { return std::memcmp(p, sig, n) == 0; }

}  // namespace

bool IKImageWebPAvailable() { return true; }

IKImageType IKImageSniffType(const ns::Data& data) { return IKImageSniffType(data.bytes(), data.length()); }

IKImageType IKImageSniffType(const std::uint8_t* p, std::size_t length) {
  // The 16-byte minimum covers the furthest read below, bytes 8 to 11 of a RIFF header, so no
  // later test needs its own length check.
  if (!p || length < 16) return IKImageTypeNone;
  if (starts(p, "GIF8", 4)) return IKImageTypeGIF;
  // A PNG signature cut short, or a RIFF of another form, is tested only as JPEG and JP2.
  const bool pngStart = starts(p, "\x89PNG", 4);
  const bool riff = starts(p, "RIFF", 4);
  if (pngStart) {
    if (starts(p + 4, "\r\n\x1a\n", 4)) return IKImageTypePNG;
  } else if (riff) {
    // The form type of a RIFF file follows the four-byte tag and a four-byte size, hence offset 8.
    if (starts(p + 8, "WEBP", 4)) return IKImageTypeWebP;
  } else {
    if (starts(p, "icns", 4)) return IKImageTypeICNS;
    if (starts(p, "II*\0", 4) || starts(p, "MM\0*", 4)) return IKImageTypeTIFF;
    if (starts(p, "\0\0\1\0", 4) || starts(p, "\0\0\2\0", 4)) return IKImageTypeICO;
    for (const char* bmp : {"BA", "BM", "IC", "PI", "CI", "CP"}) {
      if (starts(p, bmp, 2)) return IKImageTypeBMP;
    }
    if (starts(p, "\xff\x4f", 2)) return IKImageTypeJPEG2000;
  }
  if (starts(p, "\xff\xd8\xff", 3)) return IKImageTypeJPEG;
  // The box type of a JP2 file comes after a four-byte box length, so the match starts at byte 4.
  if (starts(p + 4, "jP  \r", 5)) return IKImageTypeJPEG2000;
  return IKImageTypeNone;
}

std::optional<std::string> IKImageTypeToUTI(IKImageType type) {
  switch (type) {
    case IKImageTypeJPEG:
      return cg::UTTypeJPEG;
    case IKImageTypeJPEG2000:
      return cg::UTTypeJPEG2000;
    case IKImageTypeTIFF:
      return cg::UTTypeTIFF;
    case IKImageTypeBMP:
      return cg::UTTypeBMP;
    case IKImageTypeICO:
      return cg::UTTypeICO;
    case IKImageTypeICNS:
      return cg::UTTypeAppleICNS;
    case IKImageTypeGIF:
      return cg::UTTypeGIF;
    case IKImageTypePNG:
      return cg::UTTypePNG;
    // A type added to the enum ends up here and has no identifier until it gets its own case.
    default:
      return std::nullopt;
  }
}
