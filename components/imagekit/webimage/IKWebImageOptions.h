#pragma once

// What every web-image call shares: option bits, the "from" and "stage" values handed to
// completions, and the closure types. Bits without a meaning are carried along unchanged.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ns/Error.h"
#include "ns/URL.h"
#include "ns/url/HTTPHeaderFields.h"
#include "ui/Image.h"

using IKWebImageOptions = std::uint64_t;
inline constexpr IKWebImageOptions IKWebImageOptionNetworkIndicator = 1u << 0;
inline constexpr IKWebImageOptions IKWebImageOptionProgressiveDisplay = 1u << 1;
inline constexpr IKWebImageOptions IKWebImageOptionProgressiveBlurDisplay = 1u << 2;
inline constexpr IKWebImageOptions IKWebImageOptionURLCache = 1u << 3;
inline constexpr IKWebImageOptions IKWebImageOptionTrustAnyServer = 1u << 4;
// The operation holds an application background task while it runs and is cancelled when
// the task expires.
inline constexpr IKWebImageOptions IKWebImageOptionBackgroundTask = 1u << 5;
inline constexpr IKWebImageOptions IKWebImageOptionSendCookies = 1u << 6;
inline constexpr IKWebImageOptions IKWebImageOptionReload = 1u << 7;
inline constexpr IKWebImageOptions IKWebImageOptionSkipDiskCache = 1u << 8;
inline constexpr IKWebImageOptions IKWebImageOptionKeepCurrentImage = 1u << 9;
inline constexpr IKWebImageOptions IKWebImageOptionSkipDecoding = 1u << 10;
inline constexpr IKWebImageOptions IKWebImageOptionFirstFrameOnly = 1u << 11;
inline constexpr IKWebImageOptions IKWebImageOptionFadeIn = 1u << 12;
inline constexpr IKWebImageOptions IKWebImageOptionManualSet = 1u << 13;
inline constexpr IKWebImageOptions IKWebImageOptionFailedURLBlacklist = 1u << 14;

// Where an image came from.
enum IKWebImageFromType : long {
  IKWebImageFromNone = 0,          // no image: failure, cancellation or a stale result
  IKWebImageFromMemoryDirect = 1,  // a view extension's own memory look-up on the main thread
  IKWebImageFromMemoryCache = 2,
  IKWebImageFromDiskCache = 3,
  IKWebImageFromRemote = 4,
};

enum IKWebImageStage : long {
  IKWebImageStageProgress = -1,  // a partial image; more calls follow
  IKWebImageStageCancelled = 0,  // the last call
  IKWebImageStageFinished = 1,   // the last call
};

// expected is -1 or 0 when the length was not announced.
using IKWebImageProgressBlock = std::function<void(std::int64_t received, std::int64_t expected)>;
using IKWebImageTransformBlock =
    std::function<ui::ImagePtr(const ui::ImagePtr& image, const std::optional<ns::URL>& url)>;
// An empty error means none.
using IKWebImageCompletionBlock =
    std::function<void(const ui::ImagePtr& image, const std::optional<ns::URL>& url, IKWebImageFromType from,
                       IKWebImageStage stage, const ns::Error& error)>;
using IKWebImageHeadersFilter =
    std::function<ns::HTTPHeaderFields(const std::optional<ns::URL>& url, const ns::HTTPHeaderFields& headers)>;
using IKWebImageCacheKeyFilter = std::function<std::string(const std::optional<ns::URL>& url)>;
