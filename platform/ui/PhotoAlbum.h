#pragma once

// The device's saved-photos album. This device has no photo library: the album is the
// folder "DCIM" under the device's root, and a saved photo is a new file there (named
// IMG_0001.JPG, IMG_0002.PNG, ...), whose file URL stands for the asset's URL.
// Thread-safe: any thread may save; two saves never share a file.

#include <optional>
#include <string>

#include "ns/Data.h"
#include "ns/Error.h"
#include "ns/URL.h"

namespace ui {

inline constexpr const char* AssetsLibraryErrorDomain = "ALAssetsLibraryErrorDomain";
inline constexpr long AssetsLibraryWriteFailedError = -3300;
inline constexpr long AssetsLibraryWriteInvalidDataError = -3302;

class PhotoAlbum {
public:
  // The album's folder on the current device.
  static std::string albumPath();
  // Saves encoded image data (any type the drawing layer reads) as a new photo, whole or not
  // at all; its file URL, or none with the error: invalid data for bytes that are no
  // picture, write failed when the folder or file cannot be written (with the system's
  // reason, in POSIXErrorDomain, under UnderlyingErrorKey when there is one).
  [[nodiscard]] static std::optional<ns::URL> writeImageData(const ns::Data& data, ns::Error* error = nullptr);
};

}  // namespace ui
