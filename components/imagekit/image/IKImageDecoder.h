#pragma once

// Turns encoded image data into frames: a still image, the frames of an animated GIF,
// APNG or WebP, or the first frame of a download still in progress.
//
// The decoder is given all the data so far, again and again (updateData), and recognises
// the type once more than 16 bytes are there; it keeps the type for good and refuses data
// of another type, shorter data, and anything after final data. GIF, PNG and the other
// still formats go through the platform's incremental image source; a complete animated
// PNG is read through the kit's own chunk table and WebP through libwebp's demuxer (only
// once complete).
//
// Frames of APNG and WebP may cover part of the canvas and depend on the frames before
// them; the decoder composes them on a persistent canvas by their dispose and blend
// operations, so every frame decoded for display comes out as the whole picture.
// Sequential playback costs one composition per frame; a jump rebuilds the canvas from the
// earliest frame the target depends on.
//
// Thread-safe: updates and frame production are serialised by one lock; durations are
// answered under a second lock, so a player can read them while a frame is being made.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cg/Context.h"
#include "cg/ImageSource.h"
#include "dispatch/Mutex.h"
#include "imagekit/image/IKImageType.h"
#include "imagekit/image/IKPNGInfo.h"
#include "ns/Data.h"
#include "ns/Value.h"
#include "ui/Image.h"

struct WebPDemuxer;

enum IKImageDisposeMethod : std::uint32_t {
  IKImageDisposeNone = 0,        // leave the canvas as it is
  IKImageDisposeBackground = 1,  // clear the frame's rectangle after showing it
  IKImageDisposePrevious = 2,    // restore the canvas as it was before the frame
};

enum IKImageBlendOperation : std::uint32_t {
  IKImageBlendNone = 0,  // the frame's pixels replace its rectangle
  IKImageBlendOver = 1,  // the frame is drawn over the canvas
};

// One frame: its geometry on the canvas (pixels, origin at the bottom left), how long it
// shows, how it is disposed of and blended, and its picture when produced.
struct IKImageFrame {
  std::size_t index = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t offsetX = 0;
  // Canvas height - the file's top offset - frame height: below 0 for an animated PNG frame
  // that reaches past the canvas's bottom (what lies outside the canvas is never drawn).
  std::int64_t offsetY = 0;
  double duration = 0;  // seconds
  IKImageDisposeMethod dispose = IKImageDisposeNone;
  IKImageBlendOperation blend = IKImageBlendNone;
  ui::ImagePtr image;

  static IKImageFrame frameWithImage(ui::ImagePtr image);
};

class IKImageDecoder {
public:
  // None when the data yields no frame.
  static std::shared_ptr<IKImageDecoder> decoderWithData(const ns::Data& data, double scale);

  // The main screen's scale.
  IKImageDecoder();
  // A scale of 0 or less becomes 1.
  explicit IKImageDecoder(double scale);
  ~IKImageDecoder();
  IKImageDecoder(const IKImageDecoder&) = delete;
  IKImageDecoder& operator=(const IKImageDecoder&) = delete;

  // `data` is everything received so far. False when refused.
  [[nodiscard]] bool updateData(const ns::Data& data, bool final);

  // The frame with its picture, or none. Decoding for display gives a whole-canvas picture
  // in the display layout (an icon keeps its own size).
  std::optional<IKImageFrame> frameAtIndex(std::size_t index, bool decodeForDisplay);
  // Seconds; 0 out of range.
  double frameDurationAtIndex(std::size_t index) const;
  // The platform source's properties of a frame or of the container; null without such a
  // source (WebP, a parsed APNG) or out of range.
  ns::Value framePropertiesAtIndex(std::size_t index) const;
  ns::Value imageProperties() const;

  ns::Data data() const;
  IKImageType type() const { return type_.load(); }
  double scale() const { return scale_; }
  std::size_t frameCount() const { return frameCount_.load(); }
  std::size_t loopCount() const { return loopCount_.load(); }  // 0: forever
  std::size_t width() const { return width_.load(); }          // canvas, pixels
  std::size_t height() const { return height_.load(); }
  bool isFinalized() const { return finalized_.load(); }

private:
  struct Frame : IKImageFrame {
    bool hasAlpha = false;
    bool isFullSize = false;         // covers the canvas at offset 0, 0
    std::size_t blendFromIndex = 0;  // the earliest frame the canvas is rebuilt from
  };
  struct WebPDemuxerDelete {
    void operator()(WebPDemuxer* demuxer) const;
  };

  void updateSourceLocked() REQUIRES(lock_);
  void updateImageIOLocked() REQUIRES(lock_);
  void updateAPNGLocked() REQUIRES(lock_);
  void updateWebPLocked() REQUIRES(lock_);
  void publishFrames(std::vector<Frame> frames) REQUIRES(lock_);

  // The frame's own picture; with `extend`, placed on a canvas-sized bitmap. `decoded` says
  // whether it is in the display layout already.
  cg::ImageRef unblendedImageLocked(std::size_t index, bool extend, bool* decoded) REQUIRES(lock_);
  bool makeCanvasLocked() REQUIRES(lock_);
  cg::Rect rectOf(const Frame& frame) const;
  void drawPicture(cg::Context& context, const Frame& frame, const cg::ImageRef& picture) const;
  void drawFrameLocked(const Frame& frame) REQUIRES(lock_);
  void advancePastLocked(const Frame& frame) REQUIRES(lock_);
  cg::ImageRef composeLocked(const Frame& frame) REQUIRES(lock_);

  mutable dispatch::Mutex lock_ ACQUIRED_BEFORE(framesLock_);
  mutable dispatch::Mutex framesLock_;
  // Written under both locks, read under either; the analysis has no word for "either".
  std::vector<Frame> frames_;

  ns::Data data_ GUARDED_BY(lock_);
  bool typeDetected_ GUARDED_BY(lock_) = false;
  cg::ImageSourceRef source_ GUARDED_BY(lock_);
  std::unique_ptr<IKPNGInfo> apng_ GUARDED_BY(lock_);
  std::unique_ptr<WebPDemuxer, WebPDemuxerDelete> webp_ GUARDED_BY(lock_);
  ns::Data parsed_ GUARDED_BY(lock_);  // the bytes apng_ and webp_ describe
  ui::ImageOrientation orientation_ GUARDED_BY(lock_) = ui::ImageOrientation::Up;
  bool needBlend_ GUARDED_BY(lock_) = false;
  std::optional<std::size_t> blendFrameIndex_ GUARDED_BY(lock_);  // the frame the canvas shows
  cg::ContextRef canvas_ GUARDED_BY(lock_);
  std::vector<std::uint8_t> saved_ GUARDED_BY(lock_);  // the canvas before a frame disposed to previous

  const double scale_;
  std::atomic<IKImageType> type_{IKImageTypeNone};
  std::atomic<bool> finalized_{false};
  std::atomic<std::size_t> frameCount_{0};
  std::atomic<std::size_t> loopCount_{0};
  std::atomic<std::size_t> width_{0};
  std::atomic<std::size_t> height_{0};
};
