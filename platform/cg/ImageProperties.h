#pragma once

// Keys and values of the dictionaries that image sources answer and image destinations
// take: type identifiers, source options, container and frame properties, and
// destination properties. Dictionaries are ns::Value dictionaries; format-specific
// entries sit in a sub-dictionary ("{GIF}", "{PNG}", "{JFIF}", "{TIFF}", "{Exif}").

namespace cg {

// Type identifiers of the formats sources read and destinations write.
inline constexpr const char* UTTypeJPEG = "public.jpeg";
inline constexpr const char* UTTypePNG = "public.png";
inline constexpr const char* UTTypeGIF = "com.compuserve.gif";
inline constexpr const char* UTTypeTIFF = "public.tiff";
inline constexpr const char* UTTypeJPEG2000 = "public.jpeg-2000";
inline constexpr const char* UTTypeBMP = "com.microsoft.bmp";
inline constexpr const char* UTTypeICO = "com.microsoft.ico";
inline constexpr const char* UTTypeAppleICNS = "com.apple.icns";

// Source options (a dictionary given at creation or per image).
inline constexpr const char* ImageSourceTypeIdentifierHint = "kCGImageSourceTypeIdentifierHint";
// Keep decoded images for later requests of the same index (default true).
inline constexpr const char* ImageSourceShouldCache = "kCGImageSourceShouldCache";
// Decode when the image is made rather than on first pixel access (default false).
inline constexpr const char* ImageSourceShouldCacheImmediately = "kCGImageSourceShouldCacheImmediately";
inline constexpr const char* ImageSourceCreateThumbnailFromImageIfAbsent =
    "kCGImageSourceCreateThumbnailFromImageIfAbsent";
inline constexpr const char* ImageSourceCreateThumbnailFromImageAlways = "kCGImageSourceCreateThumbnailFromImageAlways";
inline constexpr const char* ImageSourceThumbnailMaxPixelSize = "kCGImageSourceThumbnailMaxPixelSize";
// Turn the thumbnail upright by the image's orientation.
inline constexpr const char* ImageSourceCreateThumbnailWithTransform = "kCGImageSourceCreateThumbnailWithTransform";

// Destination properties.
inline constexpr const char* ImageDestinationLossyCompressionQuality = "kCGImageDestinationLossyCompressionQuality";

// Frame properties.
inline constexpr const char* ImagePropertyPixelWidth = "PixelWidth";
inline constexpr const char* ImagePropertyPixelHeight = "PixelHeight";
inline constexpr const char* ImagePropertyDepth = "Depth";
inline constexpr const char* ImagePropertyHasAlpha = "HasAlpha";
inline constexpr const char* ImagePropertyColorModel = "ColorModel";
inline constexpr const char* ImagePropertyColorModelRGB = "RGB";
inline constexpr const char* ImagePropertyColorModelGray = "Gray";
inline constexpr const char* ImagePropertyColorModelCMYK = "CMYK";
// EXIF orientation, 1 to 8; present only when the file gives one.
inline constexpr const char* ImagePropertyOrientation = "Orientation";
inline constexpr const char* ImagePropertyDPIWidth = "DPIWidth";
inline constexpr const char* ImagePropertyDPIHeight = "DPIHeight";
// Container properties.
inline constexpr const char* ImagePropertyFileSize = "FileSize";

inline constexpr const char* ImagePropertyGIFDictionary = "{GIF}";
inline constexpr const char* ImagePropertyGIFLoopCount = "LoopCount";
// Seconds; delays under 0.011 s read as 0.1 s here, as they play.
inline constexpr const char* ImagePropertyGIFDelayTime = "DelayTime";
// Seconds, as the file says.
inline constexpr const char* ImagePropertyGIFUnclampedDelayTime = "UnclampedDelayTime";
inline constexpr const char* ImagePropertyGIFHasGlobalColorMap = "HasGlobalColorMap";

inline constexpr const char* ImagePropertyPNGDictionary = "{PNG}";
// 1 for Adam7 interlacing, 0 otherwise.
inline constexpr const char* ImagePropertyPNGInterlaceType = "InterlaceType";
// Destination only: 1 writes 8-bit RGBA whatever the pixels (no grey, RGB or 16-bit
// variant), so that PNGs made as parts of one animation share their header.
inline constexpr const char* ImagePropertyPNGAlwaysRGBA = "AlwaysRGBA";

inline constexpr const char* ImagePropertyJFIFDictionary = "{JFIF}";
inline constexpr const char* ImagePropertyJFIFIsProgressive = "IsProgressive";
inline constexpr const char* ImagePropertyJFIFXDensity = "XDensity";
inline constexpr const char* ImagePropertyJFIFYDensity = "YDensity";
inline constexpr const char* ImagePropertyJFIFDensityUnit = "DensityUnit";

inline constexpr const char* ImagePropertyTIFFDictionary = "{TIFF}";
inline constexpr const char* ImagePropertyTIFFOrientation = "Orientation";
inline constexpr const char* ImagePropertyExifDictionary = "{Exif}";
inline constexpr const char* ImagePropertyExifPixelXDimension = "PixelXDimension";
inline constexpr const char* ImagePropertyExifPixelYDimension = "PixelYDimension";

}  // namespace cg
