/*
 * Turns a data source's sections and rows into a measured, scrollable table that holds cells just
 * for the rows in sight. A reload asks for counts, titles and heights and stores them as absolute
 * content coordinates; a layout pass then compares those with the bounds, pools the cells that
 * left, asks for the missing ones and places headers, footers and the index. The loaded_ flag
 * links the two: setters that affect measuring clear it, and the next layout or geometry query
 * reloads. Selection is a list of index paths kept apart from the cells, so it outlives their
 * reuse.
 */
#include "ui/TableView.h"

#include <algorithm>
#include <cmath>

#include "cg/Context.h"
#include "dispatch/MainThreadChecker.h"

namespace ui {

namespace {

// Marks the separator inside a cell, so that layoutRows finds the one a reused cell already has
// instead of adding another. No other view in a cell may carry this tag.
constexpr long kSeparatorTag = -7301;
// Both the width of the index and the width layoutRows takes off the cells to make room for it.
constexpr double kIndexWidth = 15;

// A chevron or a check mark, drawn in gray or the tint.
class AccessoryView : public View {
public:
  AccessoryView(TableViewCellAccessoryType type) : View(Rect(0, 0, 15, 15)), type_(type) {
    setUserInteractionEnabled(false);
    setNeedsDisplay();
  }
  bool drawsContent() const override { return true; }
  void drawRect(cg::Context& context, const Rect&) override {
    const Rect b = bounds();
    context.setLineWidth(2);
    context.beginPath();
    // In the 15 by 15 bounds the check mark runs (2, 7.5), (6, 12), (13, 3).
    if (type_ == TableViewCellAccessoryType::Checkmark) {
      context.setStrokeColor(tintColor()->cgColor());
      context.moveToPoint(b.minX() + 2, b.midY());
      context.addLineToPoint(b.minX() + 6, b.maxY() - 3);
      context.addLineToPoint(b.maxX() - 2, b.minY() + 3);
    } else {
      // Every type other than Checkmark ends up as this chevron, DetailDisclosureButton included.
      // None does not get here, since the cell makes no view for it.
      context.setStrokeColor(cg::Color::rgb(0.78, 0.78, 0.8, 1));
      context.moveToPoint(b.midX() - 3, b.minY() + 2);
      context.addLineToPoint(b.midX() + 3, b.midY());
      context.addLineToPoint(b.midX() - 3, b.maxY() - 2);
    }
    context.strokePath();
  }

private:
  TableViewCellAccessoryType type_;
};

// The index along the right edge; a touch picks the title under it.
class SectionIndexView : public View {
public:
  std::function<void(const std::string&)> onPick;
  std::vector<std::shared_ptr<Label>> labels;
  // The labels are direct subviews, so their frames and the touch share one coordinate space. The
  // test is half-open: with labels at 0..14 and 14..28, a touch at 14 picks the second. A touch
  // above or below the labels picks nothing.
  void touchesEnded(const TouchSet& touches, const Event*) override {
    if (touches.empty() || labels.empty()) return;
    const Point p = touches.front()->locationInView(this);
    for (const auto& l : labels)
      if (p.y >= l->frame().minY() && p.y < l->frame().maxY()) {
        if (onPick) onPick(l->text());
        return;
      }
  }
};

}  // namespace

// --- Cell ---

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, 44)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
  // The 320 by 44 frame is provisional; the table sets the real one when it lays out the row.
  setBackgroundColor(Color::whiteColor());
}

const ViewPtr& TableViewCell::contentView() {
  if (!contentView_) {
    contentView_ = std::make_shared<View>(bounds());
    addSubview(contentView_);
  }
  return contentView_;
}

// A new label has no useful frame until layoutSubviews places it, hence the layout request. Code
// that merely wants to know whether a label exists must read the field, as this call creates it.
const std::shared_ptr<Label>& TableViewCell::textLabel() {
  if (!textLabel_) {
    textLabel_ = std::make_shared<Label>();
    contentView()->addSubview(textLabel_);
    setNeedsLayout();
  }
  return textLabel_;
}

std::shared_ptr<Label> TableViewCell::detailTextLabel() {
  if (style_ == TableViewCellStyle::Default) return nullptr;
  if (!detailTextLabel_) {
    detailTextLabel_ = std::make_shared<Label>();
    // Subtitle gets the small font; Value1 and Value2 share the larger one and differ in color.
    detailTextLabel_->setFont(Font::systemFontOfSize(style_ == TableViewCellStyle::Subtitle ? 12 : 17));
    detailTextLabel_->setTextColor(style_ == TableViewCellStyle::Value1 ? Color::colorWithWhite(0.56, 1)
                                                                        : Color::blackColor());
    contentView()->addSubview(detailTextLabel_);
    setNeedsLayout();
  }
  return detailTextLabel_;
}

const std::shared_ptr<ImageView>& TableViewCell::imageView() {
  if (!imageView_) {
    imageView_ = std::make_shared<ImageView>();
    contentView()->addSubview(imageView_);
    setNeedsLayout();
  }
  return imageView_;
}

void TableViewCell::setAccessoryType(TableViewCellAccessoryType type) {
  accessoryType_ = type;
  setNeedsLayout();
}

// The old view stays on screen until the next layout, where layoutSubviews still holds it as
// accessoryShown_ and removes it.
void TableViewCell::setAccessoryView(ViewPtr view) {
  accessoryView_ = std::move(view);
  setNeedsLayout();
}

void TableViewCell::setBackgroundView(ViewPtr view) {
  if (backgroundView_) backgroundView_->removeFromSuperview();
  backgroundView_ = std::move(view);
  // Slot 0 keeps it beneath the selection background, which refreshSelection then puts in slot 1.
  if (backgroundView_) insertSubview(backgroundView_, 0);
  setNeedsLayout();
}

void TableViewCell::setSelectedBackgroundView(ViewPtr view) {
  if (selectedBackgroundView_) selectedBackgroundView_->removeFromSuperview();
  selectedBackgroundView_ = std::move(view);
  refreshSelection();
}

// The animated flag is ignored: the look changes at once. An override must call this one, or the
// background and labels keep their old state.
void TableViewCell::setSelected(bool selected, bool) {
  selected_ = selected;
  refreshSelection();
}

void TableViewCell::setHighlighted(bool highlighted, bool) {
  highlighted_ = highlighted;
  refreshSelection();
}

// Brings the look in line with the two flags. Selected and highlighted look the same, and so do
// the Blue, Gray and Default selection styles; None suppresses the effect while the flags are
// still kept.
void TableViewCell::refreshSelection() {
  const bool on = (selected_ || highlighted_) && selectionStyle_ != TableViewCellSelectionStyle::None;
  ViewPtr bg = selectedBackgroundView_;
  if (!bg) {
    if (!defaultSelectedBackground_) {
      defaultSelectedBackground_ = std::make_shared<View>();
      defaultSelectedBackground_->setBackgroundColor(Color::colorWithWhite(0.85, 1));
    }
    bg = defaultSelectedBackground_;
  }
  if (on) {
    bg->setFrame(bounds());
    // Slot 1 is just above the custom background and slot 0 is the very bottom, so in both cases
    // the color lies under the content.
    insertSubview(bg, backgroundView_ ? 1 : 0);
  } else {
    bg->removeFromSuperview();
  }
  // Reads the fields rather than the accessors, which would create labels the cell does not use.
  for (const auto& label : {textLabel_, detailTextLabel_})
    if (label) label->setHighlighted(on);
  if (imageView_) imageView_->setHighlighted(on);
}

// Text, image and accessory are left as they were, so the data source has to set them again on a
// reused cell, including the ones that should now be empty.
void TableViewCell::prepareForReuse() {
  setSelected(false);
  setHighlighted(false);
}

void TableViewCell::layoutSubviews() {
  const Rect b = bounds();
  if (backgroundView_) backgroundView_->setFrame(b);
  // The shown accessory is taken out and chosen afresh on every pass, because the type or the view
  // may have changed since the last one. A custom view wins over the type.
  if (accessoryShown_) accessoryShown_->removeFromSuperview();
  accessoryShown_ = accessoryView_;
  if (!accessoryShown_ && accessoryType_ != TableViewCellAccessoryType::None)
    accessoryShown_ = std::make_shared<AccessoryView>(accessoryType_);
  double contentWidth = b.width();
  if (accessoryShown_) {
    const Size s = accessoryShown_->frame().size;
    // In a 320 by 44 cell a 15 by 15 mark lands at x = 320 - 15 - 15 = 290, y = 14.5, and the
    // content then ends at 285.
    accessoryShown_->setFrame(Rect(b.width() - 15 - s.width, (b.height() - s.height) / 2, s.width, s.height));
    addSubview(accessoryShown_);
    contentWidth = accessoryShown_->frame().minX() - 5;
  }
  // Goes through the accessor, so a cell has a content view after its first layout even if nobody
  // asked for one.
  contentView()->setFrame(Rect(0, 0, contentWidth, b.height()));
  double x = 15;
  if (imageView_ && imageView_->image()) {
    // Images are scaled down to the row height but not up. A 60 by 88 image in a 44 high row
    // becomes 30 by 44, and the text then starts at 15 + 30 + 15 = 60. A height of 0 gives width 0
    // instead of a division by zero.
    const Size s = imageView_->image()->size();
    const double h = std::min(s.height, b.height());
    const double w = s.height > 0 ? s.width * h / s.height : 0;
    imageView_->setFrame(Rect(x, (b.height() - h) / 2, w, h));
    x += w + 15;
  }
  // The text width left between the margins: 290 in a 320 wide cell without image or accessory. It
  // is held at 0 when the image takes up everything.
  const double room = std::max(0.0, contentWidth - x - 15);
  // An empty detail text counts as no detail, so the main label gets the whole row.
  auto detail = detailTextLabel_ && !detailTextLabel_->text().empty() ? detailTextLabel_ : nullptr;
  if (textLabel_) {
    const Size t = textLabel_->sizeThatFits(Size{room, 0});
    if (style_ == TableViewCellStyle::Subtitle && detail) {
      const Size d = detail->sizeThatFits(Size{room, 0});
      // The two lines are centered as a pair: heights 20 and 15 in a 44 high row start at 4.5 and
      // 24.5.
      const double top = (b.height() - t.height - d.height) / 2;
      textLabel_->setFrame(Rect(x, top, room, t.height));
      detail->setFrame(Rect(x, top + t.height, room, d.height));
    } else if (style_ == TableViewCellStyle::Value1 && detail) {
      const Size d = detail->sizeThatFits(Size{0, 0});
      // The detail is right-aligned and gets at most half the room. With room 290 and a detail
      // that wants 200, it gets 145 at x = 160, and the text keeps 290 - 145 - 8 = 137.
      const double dw = std::min(d.width, room / 2);
      detail->setFrame(Rect(x + room - dw, 0, dw, b.height()));
      textLabel_->setFrame(Rect(x, 0, room - dw - 8, b.height()));
    } else {
      textLabel_->setFrame(Rect(x, 0, room, b.height()));
      if (detail) detail->setFrame(Rect(x + room / 3, 0, room * 2 / 3, b.height()));
    }
  }
}

// --- Table ---

TableView::TableView(const Rect& frame, TableViewStyle style)
    : ScrollView(frame),
      style_(style),
      headerHeight_(style == TableViewStyle::Plain ? 22 : 28),
      footerHeight_(style == TableViewStyle::Plain ? 22 : 28) {
  setBackgroundColor(style == TableViewStyle::Plain ? Color::whiteColor() : Color::colorWithRed(0.94, 0.94, 0.96, 1));
  setAlwaysBounceVertical(true);
}

// Nothing is asked of the source here; that waits for the next layout or geometry query. Once the
// source has expired, a reload measures no sections.
void TableView::setDataSource(std::weak_ptr<TableViewDataSource> dataSource) {
  dataSource_ = std::move(dataSource);
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setTableDelegate(std::weak_ptr<TableViewDelegate> delegate) {
  tableDelegate_ = delegate;
  // The lock is needed to convert to the base type; the resulting weak pointer still follows the
  // same owner. An expired delegate clears the scroll view's delegate too.
  if (auto d = delegate.lock())
    setDelegate(std::weak_ptr<ScrollViewDelegate>(std::static_pointer_cast<ScrollViewDelegate>(d)));
  else
    setDelegate({});
  loaded_ = false;
  setNeedsLayout();
}

// Applies to rows for which the delegate gives no height of its own.
void TableView::setRowHeight(double height) {
  rowHeight_ = height;
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setSectionHeaderHeight(double height) {
  headerHeight_ = height;
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setSectionFooterHeight(double height) {
  footerHeight_ = height;
  loaded_ = false;
  setNeedsLayout();
}

// The view's current height is read in measure(), so a later change of that height takes effect
// only after a reload. Its width is overwritten with the table's.
void TableView::setTableHeaderView(ViewPtr view) {
  if (tableHeaderView_) tableHeaderView_->removeFromSuperview();
  tableHeaderView_ = std::move(view);
  if (tableHeaderView_) addSubview(tableHeaderView_);
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setTableFooterView(ViewPtr view) {
  if (tableFooterView_) tableFooterView_->removeFromSuperview();
  tableFooterView_ = std::move(view);
  if (tableFooterView_) addSubview(tableFooterView_);
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setSeparatorStyle(TableViewCellSeparatorStyle style) {
  // No reload is needed: layoutRows goes over the separators of the cells in sight on every pass.
  separatorStyle_ = style;
  setNeedsLayout();
}

void TableView::setSeparatorColor(ColorPtr color) {
  separatorColor_ = std::move(color);
  setNeedsLayout();
}

void TableView::setSectionIndexColor(ColorPtr color) {
  indexColor_ = std::move(color);
  // The index labels get their color when measure() builds them, so a new color means measuring
  // again.
  loaded_ = false;
  setNeedsLayout();
}

void TableView::setSectionIndexBackgroundColor(ColorPtr color) {
  indexBackground_ = std::move(color);
  loaded_ = false;
  setNeedsLayout();
}

void TableView::registerCellFactory(const std::string& identifier, CellFactory factory) {
  factories_[identifier] = std::move(factory);
}

// Hands out the cell pooled last. Taking it off the list matters: a cell must not serve two rows
// at once.
TableViewCellPtr TableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
  auto it = pool_.find(identifier);
  if (it == pool_.end() || it->second.empty()) return nullptr;
  auto cell = it->second.back();
  it->second.pop_back();
  cell->prepareForReuse();
  return cell;
}

// A cell fresh from the factory does not go through prepareForReuse. It returns to the pool under
// its own reuse identifier, so the factory should build it with the one it is given.
TableViewCellPtr TableView::dequeueReusableCellWithIdentifier(const std::string& identifier, const IndexPath&) {
  if (auto cell = dequeueReusableCellWithIdentifier(identifier)) return cell;
  auto it = factories_.find(identifier);
  return it == factories_.end() ? nullptr : it->second(identifier);
}

// Cells with an empty identifier are let go instead of pooled. The caller has to drop its entry in
// visible_ before asking the data source for cells, or a pooled cell could be handed out while
// still mapped to its old row.
void TableView::enqueue(const TableViewCellPtr& cell) {
  cell->removeFromSuperview();
  if (!cell->reuseIdentifier().empty()) pool_[cell->reuseIdentifier()].push_back(cell);
}

// Lets const geometry queries load on demand, which means that even a const call can run data
// source and delegate callbacks.
void TableView::ensureLoaded() const {
  if (!loaded_) const_cast<TableView*>(this)->reloadData();
}

ViewPtr TableView::makeTitleView(const std::string& title, bool header) const {
  auto label = std::make_shared<Label>();
  label->setText(title);
  label->setFont(style_ == TableViewStyle::Plain ? Font::boldSystemFontOfSize(14) : Font::systemFontOfSize(13));
  label->setTextColor(style_ == TableViewStyle::Plain ? Color::blackColor() : Color::colorWithWhite(0.43, 1));
  auto box = std::make_shared<View>();
  // A plain header floats over the rows that scroll under it, so it needs an opaque background.
  if (style_ == TableViewStyle::Plain) box->setBackgroundColor(Color::colorWithRed(0.97, 0.97, 0.97, 1));
  box->addSubview(label);
  box->setAutoresizesSubviews(true);
  label->setAutoresizingMask(ViewAutoresizingFlexibleWidth | ViewAutoresizingFlexibleHeight);
  return box;
}

void TableView::reloadData() {
  DCHECK_CALLED_ON_MAIN_THREAD();
  // Set before any work: the calls below and the callbacks they make reach ensureLoaded(), which
  // would otherwise start another reload without end.
  loaded_ = true;
  // Pooling the cells first lets the data source get the same ones back in the layout below.
  for (auto& [path, cell] : visible_) enqueue(cell);
  visible_.clear();
  // Has to come before measure(), which clears sections_ and with it the table's own references to
  // these views; they would stay on screen.
  for (auto& s : sections_) {
    if (s.header) s.header->removeFromSuperview();
    if (s.footer) s.footer->removeFromSuperview();
  }
  measure();
  // Must follow measure(), since valid() tests against the new counts. Selection goes by position:
  // after a row is inserted above, the same index path stays selected though it now shows other
  // content.
  std::erase_if(selected_, [&](const IndexPath& p) { return !valid(p); });
  setNeedsLayout();
  // Laid out at once, so the cells in sight are available when the call returns.
  layoutRows();
}

// Walks the table from top to bottom with y as the running content coordinate. Every row's height
// is asked for here, in sight or not, so the cost of a reload grows with the total number of rows.
// Sections are appended one by one, and a callback that asks for numberOfSections() sees those
// finished so far.
void TableView::measure() {
  sections_.clear();
  indexTitles_.clear();
  auto source = dataSource();
  auto delegate = tableDelegate();
  double y = tableHeaderView_ ? tableHeaderView_->frame().height() : 0;
  if (source) {
    // A negative count is taken as none, here and for the rows.
    const long count = std::max(0L, source->numberOfSectionsInTableView(*this));
    for (long s = 0; s < count; ++s) {
      Section section;
      section.top = y;
      section.headerTitle = source->titleForHeaderInSection(*this, s);
      section.footerTitle = source->titleForFooterInSection(*this, s);
      // The delegate's view wins; a title box is made only where there is none and the title is
      // not empty.
      section.header = delegate ? delegate->viewForHeaderInSection(*this, s) : nullptr;
      section.footer = delegate ? delegate->viewForFooterInSection(*this, s) : nullptr;
      if (!section.header && !section.headerTitle.empty()) section.header = makeTitleView(section.headerTitle, true);
      if (!section.footer && !section.footerTitle.empty()) section.footer = makeTitleView(section.footerTitle, false);
      double h = delegate ? delegate->heightForHeaderInSection(*this, s) : -1;
      // A delegate height of 0 is honored; below 0 the table decides. A plain section without a
      // header then takes no space, while a grouped one still gets the default gap.
      section.headerHeight = h >= 0 ? h : (section.header || style_ == TableViewStyle::Grouped ? headerHeight_ : 0);
      h = delegate ? delegate->heightForFooterInSection(*this, s) : -1;
      section.footerHeight = h >= 0 ? h : (section.footer || style_ == TableViewStyle::Grouped ? footerHeight_ : 0);
      // For a plain section at 0 with a 22 high header, three rows of 44 and no footer, the row
      // tops are 22, 66 and 110, and rowsEnd is 154, where the next section starts.
      y += section.headerHeight;
      const long rows = std::max(0L, source->numberOfRowsInSection(*this, s));
      for (long r = 0; r < rows; ++r) {
        double rh = delegate ? delegate->heightForRowAtIndexPath(*this, IndexPath{s, r}) : -1;
        if (rh < 0) rh = rowHeight_;
        section.rowHeights.push_back(rh);
        section.rowTops.push_back(y);
        y += rh;
      }
      section.rowsEnd = y;
      y += section.footerHeight;
      sections_.push_back(std::move(section));
    }
    indexTitles_ = source->sectionIndexTitlesForTableView(*this);
  }
  // The table's own header and footer are placed even without a data source. The footer keeps its
  // height and follows the last section.
  if (tableFooterView_) {
    const Rect f = tableFooterView_->frame();
    tableFooterView_->setFrame(Rect(0, y, bounds().width(), f.height()));
    y += f.height();
  }
  if (tableHeaderView_) {
    tableHeaderView_->setFrame(Rect(0, 0, bounds().width(), tableHeaderView_->frame().height()));
  }
  setContentSize(Size{bounds().width(), y});
  // The index along the right edge.
  if (indexView_) indexView_->removeFromSuperview();
  // The index is rebuilt on every measure, as titles and colors may both have changed.
  indexView_.reset();
  if (!indexTitles_.empty()) {
    auto index = std::make_shared<SectionIndexView>();
    if (indexBackground_) index->setBackgroundColor(indexBackground_);
    for (const auto& t : indexTitles_) {
      auto l = std::make_shared<Label>();
      l->setText(t);
      l->setFont(Font::boldSystemFontOfSize(11));
      l->setTextColor(indexColor_ ? indexColor_ : tintColor());
      l->setTextAlignment(TextAlignment::Center);
      index->addSubview(l);
      index->labels.push_back(l);
    }
    // The table owns the index and the index owns this callback, so a strong reference would keep
    // the table alive forever. shared_from_this() also requires that a table with an index is held
    // by a shared_ptr.
    std::weak_ptr<View> weak = std::static_pointer_cast<View>(shared_from_this());
    index->onPick = [weak](const std::string& title) {
      // A title the index shows, so one the table has.
      if (auto me = std::static_pointer_cast<TableView>(weak.lock())) (void)me->tapSectionIndexTitle(title);
    };
    indexView_ = index;
    addSubview(indexView_);
  }
}

// Does not load by itself: callers call ensureLoaded() first or have just measured. The section is
// checked before it is used as a subscript.
bool TableView::valid(const IndexPath& p) const {
  return p.section >= 0 && p.section < numberOfSections() && p.row >= 0 &&
         p.row < static_cast<long>(sections_[static_cast<std::size_t>(p.section)].rowHeights.size());
}

long TableView::numberOfRowsInSection(long section) const {
  ensureLoaded();
  if (section < 0 || section >= numberOfSections()) return 0;
  return static_cast<long>(sections_[static_cast<std::size_t>(section)].rowHeights.size());
}

// Unchecked; the path must have passed valid().
double TableView::rowTop(const IndexPath& p) const {
  return sections_[static_cast<std::size_t>(p.section)].rowTops[static_cast<std::size_t>(p.row)];
}

// Finds the range by binary search, which relies on rowTops being in ascending order. With tops
// 22, 66, 110 and heights of 44, the span 70 to 120 gives {1, 3}: the first top past 70 is 110,
// one step back is the row at 66, and it reaches down to 110.
std::pair<std::size_t, std::size_t> TableView::rowsBetween(const Section& section, double minY, double maxY) const {
  const auto& tops = section.rowTops;
  // The first row whose bottom is below minY: the one before the first top past minY.
  auto first = std::upper_bound(tops.begin(), tops.end(), minY);
  if (first != tops.begin()) --first;
  // The loop passes over rows that end at or above minY, such as those of zero height. For minY =
  // 154 in the example it moves past the last row and the range is empty.
  std::size_t i = static_cast<std::size_t>(first - tops.begin());
  while (i < tops.size() && tops[i] + section.rowHeights[i] <= minY) ++i;
  // Starting at i keeps the end from falling before the start. A row whose top equals maxY is left
  // out.
  const auto last = std::lower_bound(tops.begin() + static_cast<std::ptrdiff_t>(i), tops.end(), maxY);
  return {i, static_cast<std::size_t>(last - tops.begin())};
}

// Spans the full table width, while the cell itself is narrower when there is an index. An invalid
// path gives an empty rect.
Rect TableView::rectForRowAtIndexPath(const IndexPath& p) const {
  ensureLoaded();
  if (!valid(p)) return Rect();
  return Rect(0, rowTop(p), bounds().width(),
              sections_[static_cast<std::size_t>(p.section)].rowHeights[static_cast<std::size_t>(p.row)]);
}

// The header's resting place, not where it currently sticks.
Rect TableView::rectForHeaderInSection(long section) const {
  ensureLoaded();
  if (section < 0 || section >= numberOfSections()) return Rect();
  const auto& s = sections_[static_cast<std::size_t>(section)];
  return Rect(0, s.top, bounds().width(), s.headerHeight);
}

Rect TableView::rectForSection(long section) const {
  ensureLoaded();
  if (section < 0 || section >= numberOfSections()) return Rect();
  const auto& s = sections_[static_cast<std::size_t>(section)];
  return Rect(0, s.top, bounds().width(), s.rowsEnd + s.footerHeight - s.top);
}

// Looks at y alone. A point on a header passes the section test but matches no row, so the result
// is none.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point point) const {
  ensureLoaded();
  for (long s = 0; s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    if (point.y < sec.top || point.y >= sec.rowsEnd) continue;
    // The smallest span that contains the point. Using point.y for both ends would miss a row that
    // starts exactly there: for 66, rowsBetween would give {1, 1} instead of {1, 2}.
    const auto [first, last] = rowsBetween(sec, point.y, std::nextafter(point.y, HUGE_VAL));
    if (first < last) return IndexPath{s, static_cast<long>(first)};
  }
  return std::nullopt;
}

// Looks among the cells already laid out and never asks the data source for one.
TableViewCellPtr TableView::cellForRowAtIndexPath(const IndexPath& p) const {
  auto it = visible_.find(p);
  return it == visible_.end() ? nullptr : it->second;
}

// The map is ordered by index path, so the cells come out from top to bottom.
std::vector<TableViewCellPtr> TableView::visibleCells() const {
  std::vector<TableViewCellPtr> out;
  for (const auto& [p, c] : visible_) out.push_back(c);
  return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
  std::vector<IndexPath> out;
  for (const auto& [p, c] : visible_) out.push_back(p);
  return out;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const {
  for (const auto& [p, c] : visible_)
    if (c.get() == &cell) return p;
  return std::nullopt;
}

void TableView::setBounds(const Rect& bounds) {
  const double oldWidth = this->bounds().width();
  ScrollView::setBounds(bounds);
  // Scrolling moves the origin of the bounds, so a reload on every change would measure the table
  // at each step. Only a new width makes the measured sizes stale.
  if (bounds.width() != oldWidth) loaded_ = false;
}

void TableView::layoutSubviews() {
  if (!loaded_)
    reloadData();
  else
    layoutRows();
}

// Works out which rows are wanted, recycles the cells that left, fills the gaps, then places
// headers, footers and the index. It relies on sections_ being measured.
void TableView::layoutRows() {
  auto source = dataSource();
  auto delegate = tableDelegate();
  const Rect b = bounds();
  const double width = b.width();
  // Rows in sight.
  std::map<IndexPath, TableViewCellPtr> keep;
  std::vector<IndexPath> wanted;
  for (long s = 0; s < numberOfSections(); ++s) {
    const auto& sec = sections_[static_cast<std::size_t>(s)];
    if (sec.rowsEnd <= b.minY() || sec.top >= b.maxY()) continue;
    const auto [first, last] = rowsBetween(sec, b.minY(), b.maxY());
    for (std::size_t r = first; r < last; ++r) wanted.push_back(IndexPath{s, static_cast<long>(r)});
  }
  // Leaving cells are pooled before the data source is asked for new ones, so a row scrolling in
  // can take over a cell scrolling out in the same pass.
  for (auto& [p, c] : visible_) {
    if (std::find(wanted.begin(), wanted.end(), p) != wanted.end())
      keep[p] = c;
    else
      enqueue(c);
  }
  visible_ = std::move(keep);
  for (const auto& p : wanted) {
    TableViewCellPtr cell;
    if (auto it = visible_.find(p); it != visible_.end()) {
      cell = it->second;
    } else {
      if (!source) break;
      cell = source->cellForRowAtIndexPath(*this, p);
      if (!cell) continue;  // a data source that gives no cell leaves the row empty
      // The cell may come from another row and prepareForReuse cleared its state, so selection is
      // restored from the list.
      cell->setSelected(std::find(selected_.begin(), selected_.end(), p) != selected_.end());
      // The cell is not in visible_ yet and has no frame for this row, so cellForRowAtIndexPath
      // for it still gives null inside this callback.
      if (delegate) delegate->willDisplayCell(*this, cell, p);
      visible_[p] = cell;
    }
    const Rect r = rectForRowAtIndexPath(p);
    const double indexRoom = indexView_ ? kIndexWidth : 0;
    // Kept cells get their frame again as well, since an index may have come or gone.
    cell->setFrame(Rect(0, r.minY(), width - indexRoom, r.height()));
    // New cells go to the bottom of the stack, under the headers, footers and index.
    if (cell->superview().get() != this) insertSubview(cell, 0);
    auto sep = cell->viewWithTag(kSeparatorTag);
    if (separatorStyle_ == TableViewCellSeparatorStyle::SingleLine) {
      if (!sep) {
        sep = std::make_shared<View>();
        sep->setTag(kSeparatorTag);
        cell->addSubview(sep);
      }
      sep->setBackgroundColor(separatorColor_ ? separatorColor_ : Color::colorWithRed(0.78, 0.78, 0.8, 1));
      const double left = cell->separatorInset().left;
      // With the default inset a 44 high row gets its line at x = 15, y = 43.5.
      sep->setFrame(Rect(left, r.height() - 0.5, std::max(0.0, cell->bounds().width() - left), 0.5));
      // Content and accessory views added to the cell later would otherwise cover the line.
      cell->bringSubviewToFront(sep);
    } else if (sep) {
      // A cell pooled while separators were on still carries its line.
      sep->removeFromSuperview();
    }
  }
  // Headers and footers: plain headers stick to the top while their section is in sight.
  for (long s = 0; s < numberOfSections(); ++s) {
    auto& sec = sections_[static_cast<std::size_t>(s)];
    const Rect section = rectForSection(s);
    if (sec.header) {
      // A plain header follows the top of the view but stays inside its section. With top 0,
      // height 22 and rows ending at 154, it sits at 50 when scrolled to 50, but at 132 when
      // scrolled to 140, pushed out by the next section. std::clamp needs the upper limit to be no
      // less than the top, so row heights must not be negative.
      double y = sec.top;
      if (style_ == TableViewStyle::Plain)
        y = std::clamp(b.minY() + contentInset().top, sec.top, section.maxY() - sec.footerHeight - sec.headerHeight);
      const double x = style_ == TableViewStyle::Grouped ? 15 : 0;
      sec.header->setFrame(Rect(x, y, width - x, sec.headerHeight));
      if (auto label = sec.header->subviews().empty() ? nullptr : sec.header->subviews().front();
          label && !sec.headerTitle.empty())
        label->setFrame(Rect(style_ == TableViewStyle::Plain ? 15 : 0, 0, width - 30, sec.headerHeight));
      // Added on top, so that a stuck header covers the rows. Headers of all sections are added,
      // not just of those in sight.
      if (sec.header->superview().get() != this) addSubview(sec.header);
    }
    if (sec.footer) {
      const double x = style_ == TableViewStyle::Grouped ? 15 : 0;
      // Footers do not stick; they stay right below the last row.
      sec.footer->setFrame(Rect(x, section.maxY() - sec.footerHeight, width - x, sec.footerHeight));
      if (auto label = sec.footer->subviews().empty() ? nullptr : sec.footer->subviews().front();
          label && !sec.footerTitle.empty())
        label->setFrame(Rect(0, 0, width - 30, sec.footerHeight));
      if (sec.footer->superview().get() != this) addSubview(sec.footer);
    }
  }
  // Last, because the headers and footers just added may lie above the index.
  layoutIndex();
}

void TableView::layoutIndex() {
  if (!indexView_) return;
  const Rect b = bounds();
  // Holds because measure() puts nothing but a SectionIndexView in indexView_.
  auto* index = static_cast<SectionIndexView*>(indexView_.get());
  const double each = 14;
  const double h = each * index->labels.size();
  // Starts at the top of the bounds, so it moves along with scrolling and appears to stand still.
  indexView_->setFrame(Rect(b.width() - kIndexWidth, b.minY(), kIndexWidth, b.height()));
  // Centers the titles: 26 of them take 364, so in a 480 high view they start at 58. A list taller
  // than the view starts at the top.
  double y = std::max(0.0, (b.height() - h) / 2);
  for (const auto& l : index->labels) {
    l->setFrame(Rect(0, y, kIndexWidth, each));
    y += each;
  }
  // Reordering lays the table out again: only when a row cell has come above the index.
  if (subviews().back() != indexView_) bringSubviewToFront(indexView_);
}

bool TableView::tapSectionIndexTitle(const std::string& title) {
  ensureLoaded();
  // If a title occurs twice, the first one is used, along with its position.
  auto it = std::find(indexTitles_.begin(), indexTitles_.end(), title);
  auto source = dataSource();
  if (it == indexTitles_.end() || !source) return false;
  const long section = source->sectionForSectionIndexTitle(*this, title, static_cast<long>(it - indexTitles_.begin()));
  if (section < 0 || section >= numberOfSections()) return false;
  // Keeps a short last section from scrolling past the end of the content; it then shows lower
  // down than the top.
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  setContentOffset(Point{contentOffset().x, std::clamp(sections_[static_cast<std::size_t>(section)].top, lo.y, hi.y)});
  return true;
}

std::optional<IndexPath> TableView::indexPathForSelectedRow() const {
  if (selected_.empty()) return std::nullopt;
  // The topmost selected row, not the latest: selected_ is in the order of selection.
  return *std::min_element(selected_.begin(), selected_.end());
}

// Does not look at allowsSelection_, which holds back taps only. Rows out of sight have no cell to
// update; they pick up their state from selected_ when laid out.
void TableView::selectRowAtIndexPath(const IndexPath& p, bool animated, TableViewScrollPosition position) {
  ensureLoaded();
  if (!valid(p)) return;
  if (!allowsMultipleSelection_) {
    for (const auto& old : selected_)
      if (auto c = cellForRowAtIndexPath(old)) c->setSelected(false, animated);
    selected_.clear();
  }
  // Kept free of duplicates, so selecting a row twice does not list it twice.
  if (std::find(selected_.begin(), selected_.end(), p) == selected_.end()) selected_.push_back(p);
  if (auto c = cellForRowAtIndexPath(p)) c->setSelected(true, animated);
  if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(p, position, animated);
}

void TableView::deselectRowAtIndexPath(const IndexPath& p, bool animated) {
  std::erase(selected_, p);
  if (auto c = cellForRowAtIndexPath(p)) c->setSelected(false, animated);
}

void TableView::scrollToRowAtIndexPath(const IndexPath& p, TableViewScrollPosition position, bool animated) {
  ensureLoaded();
  if (!valid(p)) return;
  const Rect r = rectForRowAtIndexPath(p);
  const Rect b = bounds();
  double y = contentOffset().y;
  switch (position) {
    case TableViewScrollPosition::Top:
      y = r.minY();
      break;
    case TableViewScrollPosition::Middle:
      // A row from 440 to 484 in a 400 high view gives 462 - 200 = 262.
      y = r.midY() - b.height() / 2;
      break;
    case TableViewScrollPosition::Bottom:
      y = r.maxY() - b.height();
      break;
    case TableViewScrollPosition::None:
      // None moves just as far as needed to show the row. selectRowAtIndexPath treats None
      // differently and does not scroll at all.
      scrollRectToVisible(r, animated);
      return;
  }
  const Point lo = minimumContentOffset(), hi = maximumContentOffset();
  setContentOffset(Point{contentOffset().x, std::clamp(y, lo.y, hi.y)}, animated);
}

void TableView::tapRowAtIndexPath(const IndexPath& indexPath) {
  ensureLoaded();
  if (!allowsSelection_ || !valid(indexPath)) return;
  // A delegate callback may release the last outside reference to the table; this one keeps it
  // alive until the end.
  auto keep = shared_from_this();
  auto delegate = tableDelegate();
  std::optional<IndexPath> target = indexPath;
  if (delegate) target = delegate->willSelectRowAtIndexPath(*this, indexPath);
  // Checked again, because the delegate may return any path, or may have reloaded the table.
  if (!target || !valid(*target)) return;
  // With multiple selection, a tap on a selected row turns it off. The delegate has been asked
  // through willSelect even then.
  if (allowsMultipleSelection_ && std::find(selected_.begin(), selected_.end(), *target) != selected_.end()) {
    deselectRowAtIndexPath(*target, false);
    if (delegate) delegate->didDeselectRowAtIndexPath(*this, *target);
    return;
  }
  // Copied before selectRowAtIndexPath clears the list. The delegate hears about the old rows
  // first and the new one last, when the selection is already up to date. Tapping the selected row
  // again sends didSelect but no didDeselect.
  std::vector<IndexPath> old;
  if (!allowsMultipleSelection_) old = selected_;
  selectRowAtIndexPath(*target, false, TableViewScrollPosition::None);
  if (delegate)
    for (const auto& o : old)
      if (o != *target) delegate->didDeselectRowAtIndexPath(*this, o);
  if (delegate) delegate->didSelectRowAtIndexPath(*this, *target);
}

void TableView::touchesBegan(const TouchSet& touches, const Event*) {
  if (touches.empty()) return;
  // Remembered even when selection is off; tapRowAtIndexPath is what turns the tap down then.
  touchedRow_ = indexPathForRowAtPoint(touches.front()->locationInView(this));
  if (touchedRow_ && allowsSelection_)
    if (auto c = cellForRowAtIndexPath(*touchedRow_)) c->setHighlighted(true);
}

void TableView::touchesEnded(const TouchSet& touches, const Event*) {
  // Cleared before any callback runs, so a delegate that reacts to the tap finds no touch still
  // pending.
  auto row = std::exchange(touchedRow_, std::nullopt);
  if (!row || touches.empty()) return;
  if (auto c = cellForRowAtIndexPath(*row)) c->setHighlighted(false);
  // A touch that ends on another row, or on none, is not a tap.
  if (indexPathForRowAtPoint(touches.front()->locationInView(this)) == row) tapRowAtIndexPath(*row);
}

// Takes back the highlight and selects nothing.
void TableView::touchesCancelled(const TouchSet&, const Event*) {
  auto row = std::exchange(touchedRow_, std::nullopt);
  if (row)
    if (auto c = cellForRowAtIndexPath(*row)) c->setHighlighted(false);
}

}  // namespace ui
