/*
 * Puts a fixed PNG or JPG data URI header before the given text.
 */
#include "shell/NSStringDataURI.h"

std::string pngDataURIWithContent(std::string_view base64) { return "data:image/png;base64," + std::string(base64); }

std::string jpgDataURIWithContent(std::string_view base64) { return "data:image/jpg;base64," + std::string(base64); }
