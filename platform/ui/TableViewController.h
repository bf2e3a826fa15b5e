#pragma once

// A controller whose view is a table view, answering for it as data source and delegate
// (subclasses override the calls they need; by default the table is empty). The selection
// is cleared each time the view is about to appear, unless switched off. Main thread only.

#include <memory>

#include "ui/Indicators.h"
#include "ui/TableView.h"
#include "ui/ViewController.h"

namespace ui {

class TableViewController : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
  explicit TableViewController(TableViewStyle style = TableViewStyle::Plain) : style_(style) {}

  // The view, as a table (loads it).
  std::shared_ptr<TableView> tableView();
  bool clearsSelectionOnViewWillAppear() const { return clearsSelection_; }
  void setClearsSelectionOnViewWillAppear(bool clears) { clearsSelection_ = clears; }
  // Added to the table, above its rows.
  const std::shared_ptr<RefreshControl>& refreshControl() const { return refreshControl_; }
  void setRefreshControl(std::shared_ptr<RefreshControl> control);

  long numberOfRowsInSection(TableView&, long) override { return 0; }
  TableViewCellPtr cellForRowAtIndexPath(TableView&, const IndexPath&) override { return nullptr; }

  void loadView() override;
  void viewWillAppear(bool animated) override;
  std::string className() const override { return "UITableViewController"; }

private:
  TableViewStyle style_;
  bool clearsSelection_ = true;
  std::shared_ptr<RefreshControl> refreshControl_;
};

}  // namespace ui
