#pragma once

// The closures that style the SDK's screens (the application sets them through VVSocialConfig;
// the screens read them through VVSocialScreenSettings).

#include <functional>
#include <memory>

#include "cg/Context.h"
#include "ui/Bars.h"
#include "ui/Button.h"
#include "ui/TableView.h"

// Styles a screen's navigation bar after the SDK's own styling; each argument may be null:
// the bar, the close, back, post and refresh buttons, and the navigation item.
using VVSocialNavigationBarConfig = std::function<void(
    const std::shared_ptr<ui::NavigationBar>& bar, const std::shared_ptr<ui::Button>& closeButton,
    const std::shared_ptr<ui::Button>& backButton, const std::shared_ptr<ui::Button>& postButton,
    const std::shared_ptr<ui::Button>& refreshButton, const std::shared_ptr<ui::NavigationItem>& navigationItem)>;
// Styles the icon sheet's grid: its drawing context and view.
using VVSocialGridViewConfig = std::function<void(cg::Context& context, const ui::ViewPtr& view)>;
// Styles a cell of the share list.
using VVSocialTableViewCellConfig = std::function<void(const std::shared_ptr<ui::TableViewCell>& cell)>;
