#pragma once

// The few texts the platform's own screens show (the photo picker's bar, the search bar's
// and the navigation bar's buttons), in the application's language: the main bundle's
// preferred localisation, so an application written in Chinese gets Chinese bars on a
// device set to English, as it gets its own texts. English for languages without a table.

#include <string>

namespace ui {

enum class SystemText { Photos, NoPhotos, Cancel, Back };

std::string localizedSystemText(SystemText text);

}  // namespace ui
