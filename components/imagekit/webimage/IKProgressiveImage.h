#pragma once

// The partial images of one download: after every chunk, decides whether a new partial
// image is worth making and makes it with an incremental decoder, plain or, in the blurred
// variant, only for progressive JPEG and interlaced PNG and hidden under a blur that thins
// out as data arrives. Throttled: chunks over 16 bytes and under 99 % of the announced
// length, at most one image per 0.2 s (0.4 s blurred); types whose partial decoding is
// useless are given up for the whole download. The data is untrusted.
//
// One thread at a time (the operation's network thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "ns/Data.h"
#include "ui/Image.h"

class IKImageDecoder;

class IKProgressiveImage {
public:
  explicit IKProgressiveImage(bool blurred) : blurred_(blurred) {}
  ~IKProgressiveImage();

  // `bytes` is every byte so far (copied only when a pass gets past the throttle), `chunkLength` the length of the
  // chunk just added, `expected` the announced length (-1 or 0 when none), `now` the media clock. The partial image to
  // deliver, or none; `cancelled` is asked between the costly steps. After delivering the
  // image the caller reports it with delivered(now).
  ui::ImagePtr pass(std::span<const std::uint8_t> bytes, std::size_t chunkLength, std::int64_t expected, double now,
                    const std::function<bool()>& cancelled);
  void delivered(double now) { lastTimestamp_ = now; }
  bool isIgnored() const { return ignored_; }

private:
  void giveUp();

  const bool blurred_;
  double lastTimestamp_ = 0;
  std::shared_ptr<IKImageDecoder> decoder_;
  bool ignored_ = false;
  bool detected_ = false;
  std::uint64_t scannedLength_ = 0;
  std::uint64_t displayCount_ = 0;
};

// Whether 0xFF 0xDA lies wholly inside data[from, length - 4); false for a window shorter
// than 3 bytes.
bool IKJPEGFindStartOfScan(const ns::Data& data, std::size_t from);
// The blur radius of a partial image: (1 / (3 x received / expected + 0.6) - 0.25) x 32
// with an announced length, else 32 / displayCount.
double IKWebImageProgressiveBlurRadius(std::int64_t received, std::int64_t expected, std::uint64_t displayCount);
