/*
 * Gives each share platform one fixed spelling as a compile-time string. Being inline constexpr,
 * the names can be included by any number of source files and still have one definition each.
 */
#pragma once

// The share platforms' names: the registry's keys, the content records' keys and what
// the application passes to name a platform.

inline constexpr const char* VVShareToSina = "sina";
inline constexpr const char* VVShareToOrbis = "orbis";
inline constexpr const char* VVShareToRenren = "renren";
inline constexpr const char* VVShareToDouban = "douban";
inline constexpr const char* VVShareToPalSpace = "palspace";
inline constexpr const char* VVShareToEmail = "email";
inline constexpr const char* VVShareToSms = "sms";
inline constexpr const char* VVShareToAlipaySession = "alipaysession";
inline constexpr const char* VVShareToFacebook = "facebook";
inline constexpr const char* VVShareToTwitter = "twitter";
inline constexpr const char* VVShareToKiteSession = "ktsession";
inline constexpr const char* VVShareToKiteTimeline = "kttimeline";
inline constexpr const char* VVShareToKiteFavorite = "ktfavorite";
// This key is the beginning of "palspace", so names have to be compared whole; a prefix match
// would confuse the two.
inline constexpr const char* VVShareToPal = "pal";
// The string does not follow from the constant's name: the session key is plain "yixin" and the
// timeline key is "yixin_circle".
inline constexpr const char* VVShareToYXSession = "yixin";
inline constexpr const char* VVShareToYXTimeline = "yixin_circle";
inline constexpr const char* VVShareToLWSession = "laiwang";
inline constexpr const char* VVShareToLWTimeline = "laiwang_dynamic";
inline constexpr const char* VVShareToInstagram = "instagram";
inline constexpr const char* VVShareToTumblr = "tumblr";
inline constexpr const char* VVShareToWhatsapp = "whatsapp";
inline constexpr const char* VVShareToLine = "line";
