/*
 * Creates the controller's table, makes the controller its data source and delegate, deselects
 * rows before an appearance, and attaches the refresh control whichever comes first, the control
 * or the loaded view.
 */
#include "ui/TableViewController.h"

#include "ui/Screen.h"

namespace ui {

// Null if a subclass's loadView sets a view of another kind.
std::shared_ptr<TableView> TableViewController::tableView() { return std::dynamic_pointer_cast<TableView>(view()); }

void TableViewController::loadView() {
  auto table = std::make_shared<TableView>(Screen::mainScreen()->bounds(), style_);
  table->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  auto me = std::static_pointer_cast<TableViewController>(self());
  table->setDataSource(std::static_pointer_cast<TableViewDataSource>(me));
  table->setTableDelegate(std::static_pointer_cast<TableViewDelegate>(me));
  setView(table);
  if (refreshControl_) table->addSubview(refreshControl_);
}

void TableViewController::setRefreshControl(std::shared_ptr<RefreshControl> control) {
  if (refreshControl_) refreshControl_->removeFromSuperview();
  refreshControl_ = std::move(control);
  // Before the view is loaded the control is only stored; loadView adds it once the table exists.
  if (refreshControl_ && isViewLoaded()) view()->addSubview(refreshControl_);
}

void TableViewController::viewWillAppear(bool) {
  if (!clearsSelection_) return;
  auto table = tableView();
  for (const auto& p : table->indexPathsForSelectedRows()) table->deselectRowAtIndexPath(p, false);
}

}  // namespace ui
