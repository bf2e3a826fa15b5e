#pragma once

// A table view: a scroll view of rows in sections, asked of its data source. Only the rows
// in sight have cells: scrolling hands the cells of rows that leave to a reuse pool by their
// reuse identifier, from which dequeueReusableCell gives them back (prepareForReuse first).
// Section headers and footers show the data source's titles or the delegate's views; a
// section index (the data source's index titles) is drawn along the right edge and scrolls
// to its section when tapped. A tap on a row (a touch that ends on it without the view
// panning) asks the delegate (willSelect), selects it and tells the delegate (didSelect);
// the previous selection is deselected unless multiple selection is allowed.
// Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/Label.h"
#include "ui/ScrollView.h"

namespace ui {

struct IndexPath {
  long section = 0;
  long row = 0;
  friend auto operator<=>(const IndexPath&, const IndexPath&) = default;
};

enum class TableViewStyle { Plain = 0, Grouped = 1 };
enum class TableViewCellStyle { Default = 0, Value1 = 1, Value2 = 2, Subtitle = 3 };
enum class TableViewCellAccessoryType { None = 0, DisclosureIndicator = 1, DetailDisclosureButton = 2, Checkmark = 3 };
enum class TableViewCellSelectionStyle { None = 0, Blue = 1, Gray = 2, Default = 3 };
enum class TableViewCellSeparatorStyle { None = 0, SingleLine = 1 };
enum class TableViewScrollPosition { None = 0, Top = 1, Middle = 2, Bottom = 3 };

class TableViewCell : public View {
public:
  TableViewCell(TableViewCellStyle style, std::string reuseIdentifier);

  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  TableViewCellStyle style() const { return style_; }
  // Made on first use (views cannot take subviews while they are being made).
  const ViewPtr& contentView();
  // Made on first use.
  const std::shared_ptr<Label>& textLabel();
  // Null for the default style.
  std::shared_ptr<Label> detailTextLabel();
  const std::shared_ptr<ImageView>& imageView();
  TableViewCellAccessoryType accessoryType() const { return accessoryType_; }
  void setAccessoryType(TableViewCellAccessoryType type);
  const ViewPtr& accessoryView() const { return accessoryView_; }
  void setAccessoryView(ViewPtr view);
  TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(TableViewCellSelectionStyle style) { selectionStyle_ = style; }
  const ViewPtr& backgroundView() const { return backgroundView_; }
  void setBackgroundView(ViewPtr view);
  const ViewPtr& selectedBackgroundView() const { return selectedBackgroundView_; }
  void setSelectedBackgroundView(ViewPtr view);
  bool isSelected() const { return selected_; }
  virtual void setSelected(bool selected, bool animated = false);
  bool isHighlighted() const { return highlighted_; }
  virtual void setHighlighted(bool highlighted, bool animated = false);
  EdgeInsets separatorInset() const { return separatorInset_; }
  void setSeparatorInset(const EdgeInsets& inset) { separatorInset_ = inset; }
  // Called before the table hands the cell out again; the default clears the selection.
  virtual void prepareForReuse();

  void layoutSubviews() override;
  std::string className() const override { return "UITableViewCell"; }

private:
  void refreshSelection();
  TableViewCellStyle style_;
  std::string reuseIdentifier_;
  ViewPtr contentView_;
  std::shared_ptr<Label> textLabel_;
  std::shared_ptr<Label> detailTextLabel_;
  std::shared_ptr<ImageView> imageView_;
  TableViewCellAccessoryType accessoryType_ = TableViewCellAccessoryType::None;
  ViewPtr accessoryView_;
  ViewPtr accessoryShown_;
  TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Default;
  ViewPtr backgroundView_;
  ViewPtr selectedBackgroundView_;
  ViewPtr defaultSelectedBackground_;
  bool selected_ = false;
  bool highlighted_ = false;
  EdgeInsets separatorInset_{0, 15, 0, 0};
};
using TableViewCellPtr = std::shared_ptr<TableViewCell>;

class TableView;

class TableViewDataSource {
public:
  virtual ~TableViewDataSource() = default;
  virtual long numberOfSectionsInTableView(TableView&) { return 1; }
  virtual long numberOfRowsInSection(TableView&, long section) = 0;
  virtual TableViewCellPtr cellForRowAtIndexPath(TableView&, const IndexPath& indexPath) = 0;
  virtual std::string titleForHeaderInSection(TableView&, long section) { return {}; }
  virtual std::string titleForFooterInSection(TableView&, long section) { return {}; }
  virtual std::vector<std::string> sectionIndexTitlesForTableView(TableView&) { return {}; }
  virtual long sectionForSectionIndexTitle(TableView&, const std::string& title, long index) { return index; }
};

// Heights below 0 mean "the table's own".
class TableViewDelegate : public ScrollViewDelegate {
public:
  virtual double heightForRowAtIndexPath(TableView&, const IndexPath&) { return -1; }
  virtual double heightForHeaderInSection(TableView&, long section) { return -1; }
  virtual double heightForFooterInSection(TableView&, long section) { return -1; }
  virtual ViewPtr viewForHeaderInSection(TableView&, long section) { return nullptr; }
  virtual ViewPtr viewForFooterInSection(TableView&, long section) { return nullptr; }
  virtual void willDisplayCell(TableView&, const TableViewCellPtr&, const IndexPath&) {}
  // The row to select instead, or none to select nothing.
  virtual std::optional<IndexPath> willSelectRowAtIndexPath(TableView&, const IndexPath& indexPath) {
    return indexPath;
  }
  virtual void didSelectRowAtIndexPath(TableView&, const IndexPath&) {}
  virtual void didDeselectRowAtIndexPath(TableView&, const IndexPath&) {}
};

class TableView : public ScrollView {
public:
  using CellFactory = std::function<TableViewCellPtr(const std::string& reuseIdentifier)>;

  explicit TableView(const Rect& frame = Rect(), TableViewStyle style = TableViewStyle::Plain);

  TableViewStyle style() const { return style_; }
  // Both held weakly; the delegate is also the scroll view's delegate.
  void setDataSource(std::weak_ptr<TableViewDataSource> dataSource);
  std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
  void setTableDelegate(std::weak_ptr<TableViewDelegate> delegate);
  std::shared_ptr<TableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }

  double rowHeight() const { return rowHeight_; }
  void setRowHeight(double height);
  double sectionHeaderHeight() const { return headerHeight_; }
  void setSectionHeaderHeight(double height);
  double sectionFooterHeight() const { return footerHeight_; }
  void setSectionFooterHeight(double height);
  const ViewPtr& tableHeaderView() const { return tableHeaderView_; }
  void setTableHeaderView(ViewPtr view);
  const ViewPtr& tableFooterView() const { return tableFooterView_; }
  void setTableFooterView(ViewPtr view);
  TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
  void setSeparatorStyle(TableViewCellSeparatorStyle style);
  const ColorPtr& separatorColor() const { return separatorColor_; }
  void setSeparatorColor(ColorPtr color);
  const ColorPtr& sectionIndexColor() const { return indexColor_; }
  void setSectionIndexColor(ColorPtr color);
  const ColorPtr& sectionIndexBackgroundColor() const { return indexBackground_; }
  void setSectionIndexBackgroundColor(ColorPtr color);
  bool allowsSelection() const { return allowsSelection_; }
  void setAllowsSelection(bool allows) { allowsSelection_ = allows; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
  void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }

  // Cells made by `factory` when the pool of `identifier` is empty.
  void registerCellFactory(const std::string& identifier, CellFactory factory);
  // A cell from the pool, or null.
  TableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& identifier);
  // A cell from the pool, else a new one from the registered factory (null without one).
  TableViewCellPtr dequeueReusableCellWithIdentifier(const std::string& identifier, const IndexPath& indexPath);

  // Asks the data source again (sizes, rows in sight); keeps selected rows that still exist.
  void reloadData();
  void reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths) { reloadData(); }
  void reloadSections(const std::vector<long>& sections) { reloadData(); }
  long numberOfSections() const { return static_cast<long>(sections_.size()); }
  long numberOfRowsInSection(long section) const;
  // The cell of a row in sight, else null.
  TableViewCellPtr cellForRowAtIndexPath(const IndexPath& indexPath) const;
  std::vector<TableViewCellPtr> visibleCells() const;
  std::vector<IndexPath> indexPathsForVisibleRows() const;
  std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
  std::optional<IndexPath> indexPathForRowAtPoint(Point point) const;
  Rect rectForRowAtIndexPath(const IndexPath& indexPath) const;
  Rect rectForSection(long section) const;
  Rect rectForHeaderInSection(long section) const;

  std::optional<IndexPath> indexPathForSelectedRow() const;
  std::vector<IndexPath> indexPathsForSelectedRows() const { return selected_; }
  // By code: no delegate calls, as on the platform.
  void selectRowAtIndexPath(const IndexPath& indexPath, bool animated, TableViewScrollPosition position);
  void deselectRowAtIndexPath(const IndexPath& indexPath, bool animated);
  void scrollToRowAtIndexPath(const IndexPath& indexPath, TableViewScrollPosition position, bool animated);

  // The index titles shown, and a tap on one of them.
  const std::vector<std::string>& sectionIndexTitles() const { return indexTitles_; }
  [[nodiscard]] bool tapSectionIndexTitle(const std::string& title);
  // A tap on a row, as a person makes it (through willSelect / didSelect).
  void tapRowAtIndexPath(const IndexPath& indexPath);

  void layoutSubviews() override;
  void setBounds(const Rect& bounds) override;
  void touchesBegan(const TouchSet& touches, const Event* event) override;
  void touchesEnded(const TouchSet& touches, const Event* event) override;
  void touchesCancelled(const TouchSet& touches, const Event* event) override;
  std::string className() const override { return "UITableView"; }

private:
  struct Section {
    double headerHeight = 0;
    double footerHeight = 0;
    std::vector<double> rowHeights;
    std::vector<double> rowTops;  // each row's top in content coordinates
    double top = 0;               // the header's top in content coordinates
    double rowsEnd = 0;           // below the last row (the footer's top)
    ViewPtr header;
    ViewPtr footer;
    std::string headerTitle;
    std::string footerTitle;
  };
  void ensureLoaded() const;
  void measure();
  void layoutRows();
  void enqueue(const TableViewCellPtr& cell);
  double rowTop(const IndexPath& p) const;
  // The rows of `section` that reach into [minY, maxY), as a half-open range of indexes.
  std::pair<std::size_t, std::size_t> rowsBetween(const Section& section, double minY, double maxY) const;
  bool valid(const IndexPath& p) const;
  ViewPtr makeTitleView(const std::string& title, bool header) const;
  void layoutIndex();

  TableViewStyle style_;
  std::weak_ptr<TableViewDataSource> dataSource_;
  std::weak_ptr<TableViewDelegate> tableDelegate_;
  double rowHeight_ = 44;
  double headerHeight_;
  double footerHeight_;
  ViewPtr tableHeaderView_;
  ViewPtr tableFooterView_;
  TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
  ColorPtr separatorColor_;
  ColorPtr indexColor_;
  ColorPtr indexBackground_;
  bool allowsSelection_ = true;
  bool allowsMultipleSelection_ = false;
  std::map<std::string, CellFactory> factories_;
  std::map<std::string, std::vector<TableViewCellPtr>> pool_;
  std::map<IndexPath, TableViewCellPtr> visible_;
  std::vector<ViewPtr> separators_;
  mutable bool loaded_ = false;
  std::vector<Section> sections_;
  std::vector<IndexPath> selected_;
  std::vector<std::string> indexTitles_;
  std::shared_ptr<View> indexView_;
  std::optional<IndexPath> touchedRow_;
};

}  // namespace ui
