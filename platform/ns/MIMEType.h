#pragma once

// The MIME type of a file name extension ("png" -> "image/png"), case-insensitive: what the
// system's type database (shared-mime-info, through GIO) names for it, or, for the types
// it only guesses at from a name (it would look at the content too), what the platform
// names. nullopt for an extension neither knows. Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace ns {

std::optional<std::string> MIMETypeForFilenameExtension(std::string_view extension);

}  // namespace ns
