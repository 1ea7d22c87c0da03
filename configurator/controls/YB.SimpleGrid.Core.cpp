/*
 * Keeps a grid's rows, columns, focus, sorting, filtering, scroll positions and cell editing as
 * plain state, and hands rendering and data to callbacks reached through the Do* dispatchers. Rows
 * are positions in nodes_, the shown list; filtered nodes are parked in nodesFiltered_ unless
 * goShowFilteredNodes is set, with their flags in nodeStates_, so sorting and filtering change
 * which node a row index means. Changes funnel through Changed, which repaints unless an update is
 * open, and size changes also go through RefreshScrollBars, which sets the two scroll bar models
 * and may widen the auto-size column. Focus is a column/row cell that is invalidated whenever the
 * row list is rebuilt or shrinks below it.
 */
#include "configurator/controls/YB.SimpleGrid.Core.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <utility>

#include "platform/Exception.h"
#include "platform/NaturalCompare.h"

namespace {

// The rounding of the visible-row formulas: nearest integer, ties to the even neighbour.
int RoundHalfEven(double value) {
  // Works from the floor so negative values round the same way: 2.5 gives 2, 3.5 gives 4, and -2.5
  // has floor -3 and diff 0.5, -3 is odd, so the answer is -2.
  double lower = std::floor(value);
  double diff = value - lower;
  if (diff > 0.5) return static_cast<int>(lower) + 1;
  if (diff < 0.5) return static_cast<int>(lower);
  auto low = static_cast<int>(lower);
  return low % 2 == 0 ? low : low + 1;
}

// Erases only the first match and reports whether the node was there, so callers may remove
// without checking first.
bool Remove(std::vector<TYBNode>& list, TYBNode node) {
  auto it = std::find(list.begin(), list.end(), node);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

bool Contains(const std::vector<TYBNode>& list, TYBNode node) {
  return std::find(list.begin(), list.end(), node) != list.end();
}

}  // namespace

// ---- TYBScrollBar

void TYBScrollBar::SetRange(int min, int max, int page) {
  // Max is kept at or above Min and the page never exceeds the range size; re-applying the old
  // position clamps it into the new range.
  Min = min;
  Max = std::max(min, max);
  Page = std::clamp(page, 0, Max - Min + 1);
  SetPos(Pos);
}

// The last position at which a full page still fits: Min 0, Max 100, Page 30 gives 71, and a page
// of 0 or 1 gives Max itself.
int TYBScrollBar::MaxPos() const {
  return std::max(Min, Max - std::max(Page - 1, 0));
}

// Answers the clamped position so scroll requests can compare it with the old one.
int TYBScrollBar::SetPos(int pos) {
  Pos = std::clamp(pos, Min, MaxPos());
  return Pos;
}

// ---- TYBColumn

TYBColumn::TYBColumn(TYBSimpleGridCore& grid, int index)
    : grid_(grid), caption_("YBColumn" + std::to_string(index)) {}

// Found by address in the owning grid, so a column not held by that grid answers -1.
int TYBColumn::Index() const {
  return grid_.IndexOfColumn(*this);
}

// Alignment, caption and head changes only repaint; width and visibility below also refresh the
// scroll bars, and skip everything when the value is unchanged.
void TYBColumn::SetAlignment(TAlignment value) {
  alignment_ = value;
  Changed(false);
}

void TYBColumn::SetCaption(const std::string& value) {
  caption_ = value;
  Changed(false);
}

void TYBColumn::SetHead(const TYBColumnHead& value) {
  head_ = value;
  Changed(false);
}

void TYBColumn::SetVisible(bool value) {
  if (visible_ == value) return;
  visible_ = value;
  Changed(true);
}

void TYBColumn::SetWidth(int value) {
  if (width_ == value) return;
  width_ = value;
  Changed(true);
}

// Trims spaces, tabs and line breaks at both ends; an all-blank caption falls back to the class
// name.
std::string TYBColumn::DisplayName() const {
  auto first = caption_.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "TYBColumn";
  auto last = caption_.find_last_not_of(" \t\r\n");
  return caption_.substr(first, last - first + 1);
}

void TYBColumn::Changed(bool sizeChanged) {
  grid_.ColumnChanged(sizeChanged);
}

// ---- TYBSimpleGridCore

TYBSimpleGridCore::TYBSimpleGridCore() = default;

// Columns go first, then the filtered nodes are merged back so OnFreeNode sees each node exactly
// once, whether it was shown or parked.
TYBSimpleGridCore::~TYBSimpleGridCore() {
  columns_.clear();
  // The owner frees its nodes; the dispatcher is not virtual any more here.
  if (!nodesFiltered_.empty()) {
    for (TYBNode n : nodesFiltered_)
      if (!Contains(nodes_, n)) nodes_.push_back(n);
    nodesFiltered_.clear();
  }
  if (OnFreeNode)
    for (TYBNode n : nodes_)
      OnFreeNode(*this, n);
}

// The caption number is the count before the push, so the first column is "YBColumn0"; the size
// refresh covers the wider total width.
TYBColumn& TYBSimpleGridCore::AddColumn() {
  columns_.push_back(std::make_unique<TYBColumn>(*this, ColumnCount()));
  ColumnChanged(true);
  return *columns_.back();
}

int TYBSimpleGridCore::IndexOfColumn(const TYBColumn& column) const {
  for (int i = 0; i < ColumnCount(); ++i)
    if (columns_[static_cast<size_t>(i)].get() == &column) return i;
  return -1;
}

int TYBSimpleGridCore::VisibleColumnCount() const {
  return static_cast<int>(
      std::count_if(columns_.begin(), columns_.end(), [](const auto& c) { return c->Visible(); }));
}

std::vector<int> TYBSimpleGridCore::VisibleColumns() const {
  std::vector<int> result;
  for (int i = 0; i < ColumnCount(); ++i)
    if (Column(i).Visible()) result.push_back(i);
  return result;
}

// Size changes rebuild the scroll bars before the repaint so the paint sees the new ranges.
void TYBSimpleGridCore::ColumnChanged(bool sizeChanged) {
  if (sizeChanged) RefreshScrollBars();
  Changed();
}

// Inside BeginUpdate/EndUpdate nothing repaints; the outermost EndUpdate repaints once.
void TYBSimpleGridCore::Changed() {
  if (!InUpdate()) Repaint();
}

// ---- properties

void TYBSimpleGridCore::SetAutoSizeColIndex(int value) {
  // A negative index is stored without resizing or repainting, which turns auto-sizing off.
  if (autoSizeColIndex_ == value) return;
  autoSizeColIndex_ = value;
  if (value >= 0) {
    AutoSizeColumn();
    Changed();
  }
}

void TYBSimpleGridCore::SetDefaultRowHeight(int value) {
  defaultRowHeight_ = value;
  Changed();
}

void TYBSimpleGridCore::SetFooterHeight(int value) {
  // Negative heights become 0, and the repaint is only needed when the footer is on screen.
  footerHeight_ = std::max(value, 0);
  if (gridOptions_.Contains(goShowFooter)) Changed();
}

void TYBSimpleGridCore::SetHeaderHeight(int value) {
  headerHeight_ = value;
  Changed();
}

void TYBSimpleGridCore::SetGridOptions(TYBGridOptions value) {
  if (gridOptions_ == value) return;
  gridOptions_ = value;
  // Run on every option change, not only when goShowFilteredNodes flips, so the two node lists
  // always match the flag.
  SetFilteredNodesVisible(value.Contains(goShowFilteredNodes));
  Changed();
}

// A negative column keeps the current order; a valid one reorders at once.
void TYBSimpleGridCore::SetSortColumn(int value) {
  if (sortColumn_ == value) return;
  sortColumn_ = value;
  if (value >= 0) DoOnCompareNode(sortColumn_, sortDirection_);
  Changed();
}

void TYBSimpleGridCore::SetSortDirection(TSortDirection value) {
  if (sortDirection_ == value) return;
  sortDirection_ = value;
  if (sortColumn_ >= 0) DoOnCompareNode(sortColumn_, sortDirection_);
  Changed();
}

void TYBSimpleGridCore::SetClientSize(int width, int height) {
  clientWidth_ = std::max(width, 0);
  clientHeight_ = std::max(height, 0);
  RefreshScrollBars();
}

// Rebuilds all rows through OnInitNode: the old nodes are freed and focus dropped first, and
// without a handler each row holds a null node. A node marked insFiltered is filtered right after
// its push, so totalRowCount_ can exceed RowCount.
void TYBSimpleGridCore::SetRowCount(int value) {
  if (value == totalRowCount_) return;
  focused_.Invalidate();
  FreeAllNodes();
  totalRowCount_ = value;
  nodes_.reserve(static_cast<size_t>(std::max(value, 0)));
  for (int i = 0; i < value; ++i) {
    TYBNode node = nullptr;
    TYBInitNodeStates states;
    DoOnInitNode(i, node, states);
    nodes_.push_back(node);
    if (states.Contains(insFiltered)) FilterNode(node, true);
  }
  Sort();
  // A fresh row set starts scrolled to the top left.
  offsetX_ = offsetY_ = 0;
  Changed();
  RefreshScrollBars();
}

void TYBSimpleGridCore::SetFocusedColumn(int value) {
  if (focused_.Col == value) return;
  // An out-of-range column drops the whole focus, row included.
  if (value < 0 || value >= ColumnCount())
    focused_.Invalidate();
  else
    focused_.Col = value;
  Changed();
}

TYBNode TYBSimpleGridCore::FocusedNode() const {
  return focused_.IsValid() ? NodeAt(focused_.Row) : nullptr;
}

// Unknown or filtered-away nodes are ignored; a new focus with no column yet lands in column 0,
// and no focus event is raised here.
void TYBSimpleGridCore::SetFocusedNode(TYBNode node) {
  int row = RowOf(node);
  if (row < 0 || row == focused_.Row) return;
  focused_.Row = row;
  if (focused_.Col < 0) focused_.Col = 0;
  Changed();
}

// Out-of-range rows answer null instead of throwing, which the navigation helpers rely on at both
// ends.
TYBNode TYBSimpleGridCore::NodeAt(int row) const {
  if (row < 0 || row >= RowCount()) return nullptr;
  return nodes_[static_cast<size_t>(row)];
}

// Linear search; a node parked in nodesFiltered_ has no row and answers -1.
int TYBSimpleGridCore::RowOf(TYBNode node) const {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  return it == nodes_.end() ? -1 : static_cast<int>(it - nodes_.begin());
}

// ---- rows

int TYBSimpleGridCore::AddNode(TYBNode node, TYBInitNodeStates initialStates) {
  // The returned index is the push position, taken before filtering and sorting, so it need not be
  // the node's row afterwards.
  nodes_.push_back(node);
  int index = RowCount() - 1;
  if (initialStates.Contains(insFiltered)) FilterNode(node, true);
  Sort();
  if (!InUpdate()) {
    Repaint();
    RefreshScrollBars();
  }
  return index;
}

void TYBSimpleGridCore::DeleteNode(TYBNode node) {
  // Removes the node from both lists and its flags; OnFreeNode is not called for it.
  Remove(nodes_, node);
  Remove(nodesFiltered_, node);
  nodeStates_.erase(node);
  if (!InUpdate()) {
    Repaint();
    RefreshScrollBars();
  }
}

// The new list replaces the old one wholesale and nodeStates_ is emptied, so no assigned node
// starts filtered.
void TYBSimpleGridCore::AssignNodes(const std::vector<TYBNode>& nodes) {
  focused_.Invalidate();
  FreeAllNodes();
  totalRowCount_ = static_cast<int>(nodes.size());
  nodes_ = nodes;
  Sort();
  offsetX_ = offsetY_ = 0;
  Changed();
  RefreshScrollBars();
}

void TYBSimpleGridCore::Clear() {
  totalRowCount_ = 0;
  focused_.Invalidate();
  FreeAllNodes();
  offsetX_ = offsetY_ = 0;
  RefreshScrollBars();
  Changed();
}

void TYBSimpleGridCore::EndUpdate() {
  // An unmatched EndUpdate is ignored; only the call that closes the outermost update repaints and
  // refreshes.
  if (inUpdate_ == 0) return;
  if (--inUpdate_ == 0) {
    Repaint();
    RefreshScrollBars();
  }
}

void TYBSimpleGridCore::FreeAllNodes() {
  // Parked nodes are merged back first so each node is freed once and nothing survives in
  // nodesFiltered_.
  for (TYBNode n : nodesFiltered_)
    if (!Contains(nodes_, n)) nodes_.push_back(n);
  nodesFiltered_.clear();
  if (OnFreeNode)
    for (TYBNode n : nodes_)
      DoOnFreeNode(n);
  nodes_.clear();
  nodeStates_.clear();
}

TYBNode TYBSimpleGridCore::GetNextNode(TYBNode node) const {
  // A null node starts the walk at the first row; the last row, or a node without a row, ends it
  // with null.
  if (node == nullptr) return NodeAt(0);
  int row = RowOf(node);
  return row < 0 ? nullptr : NodeAt(row + 1);
}

TYBNode TYBSimpleGridCore::GetPreviousNode(TYBNode node) const {
  // A null node starts at the last row; row 0 or an unknown node answers null.
  if (node == nullptr) return NodeAt(RowCount() - 1);
  int row = RowOf(node);
  return row < 1 ? nullptr : NodeAt(row - 1);
}

TYBNode TYBSimpleGridCore::ForEach(const TNodeProc& callback) {
  // Copies: the callback may filter or delete nodes.
  std::vector<TYBNode> shown = nodes_;
  for (TYBNode n : shown) {
    bool stop = false;
    callback(*this, n, stop);
    if (stop) return n;
  }
  // Nodes the callback moved from the shown list into nodesFiltered_ during the first pass are
  // skipped, so no node is visited twice.
  std::unordered_set<TYBNode> walked(shown.begin(), shown.end());
  std::vector<TYBNode> filtered = nodesFiltered_;
  for (TYBNode n : filtered) {
    if (walked.count(n) != 0) continue;
    bool stop = false;
    callback(*this, n, stop);
    if (stop) return n;
  }
  return nullptr;
}

// ---- focus

void TYBSimpleGridCore::FocusCell(int column, int row) {
  // No range check here: callers pass cells from key navigation or a node lookup.
  focused_ = TCell::Create(column, row);
  Changed();
}

void TYBSimpleGridCore::FocusCellOfNode(int column, TYBNode node) {
  if (column < 0 || column >= ColumnCount()) return;
  int row = RowOf(node);
  if (row >= 0) FocusCell(column, row);
}

// Called after rows leave the shown list so focus never points past the last row.
void TYBSimpleGridCore::InvalidateFocusBeyondRows() {
  if (focused_.IsValid() && focused_.Row >= RowCount()) focused_.Invalidate();
}

// ---- sorting and filtering

void TYBSimpleGridCore::Sort() {
  if (sortColumn_ >= 0) DoOnCompareNode(sortColumn_, sortDirection_);
}

// Stores the sort even for a negative column; the repaint follows only when DoOnCompareNode
// answers true, which happens on the OnCompareNode path.
void TYBSimpleGridCore::SortGrid(int column, TSortDirection direction) {
  sortColumn_ = column;
  sortDirection_ = direction;
  if (column >= 0 && DoOnCompareNode(column, direction)) Changed();
}

bool TYBSimpleGridCore::GetIsFiltered(TYBNode node) const {
  auto it = nodeStates_.find(node);
  return it != nodeStates_.end() && it->second.Contains(nsFiltered);
}

void TYBSimpleGridCore::SetIsFiltered(TYBNode node, bool value) {
  // Repaint and scroll refresh are needed only when the flag changed and filtered nodes really
  // left the shown list.
  if (FilterNode(node, value) && !gridOptions_.Contains(goShowFilteredNodes)) {
    RefreshScrollBars();
    Changed();
  }
}

// Answers false when the node already has that state, so repeated calls do no work.
bool TYBSimpleGridCore::FilterNode(TYBNode node, bool filtered) {
  TNodeStates state;
  if (auto it = nodeStates_.find(node); it != nodeStates_.end()) state = it->second;
  if (filtered == state.Contains(nsFiltered)) return false;
  if (filtered) {
    state.Include(nsFiltered);
    // With goShowFilteredNodes the node only gets its flag and keeps its row.
    if (!gridOptions_.Contains(goShowFilteredNodes)) {
      Remove(nodes_, node);
      if (!Contains(nodesFiltered_, node)) nodesFiltered_.push_back(node);
      InvalidateFocusBeyondRows();
    }
  } else {
    state.Exclude(nsFiltered);
    Remove(nodesFiltered_, node);
    // An unfiltered node is appended at the end; no re-sort happens here.
    if (!Contains(nodes_, node)) nodes_.push_back(node);
  }
  nodeStates_[node] = state;
  return true;
}

void TYBSimpleGridCore::SetFilteredNodesVisible(bool visible) {
  // Showing brings every parked node back and re-sorts; hiding walks all nodes and parks the
  // flagged ones, which ForEach allows because it walks copies.
  if (visible) {
    if (nodesFiltered_.empty()) return;
    for (TYBNode n : nodesFiltered_)
      if (!Contains(nodes_, n)) nodes_.push_back(n);
    nodesFiltered_.clear();
    SortGrid(sortColumn_, sortDirection_);
  } else {
    ForEach([this](TYBSimpleGridCore&, TYBNode n, bool&) {
      if (!GetIsFiltered(n)) return;
      if (!Contains(nodesFiltered_, n)) nodesFiltered_.push_back(n);
      Remove(nodes_, n);
      InvalidateFocusBeyondRows();
    });
  }
  RefreshScrollBars();
}

// ---- layout

int TYBSimpleGridCore::ColumnWidthInUse(int column) const {
  // Hidden columns count as zero width in all layout sums.
  const TYBColumn& c = Column(column);
  return c.Visible() ? c.Width() : 0;
}

// Sums the widths left of the column: widths 50, hidden, 80 give ColumnLeft(2) = 50; an index past
// the end sums every column.
int TYBSimpleGridCore::ColumnLeft(int column) const {
  int left = 0;
  for (int i = 0; i < column && i < ColumnCount(); ++i)
    left += ColumnWidthInUse(i);
  return left;
}

int TYBSimpleGridCore::TotalWidth() const {
  return ColumnLeft(ColumnCount());
}

int TYBSimpleGridCore::HeaderHeightInUse() const {
  if (gridOptions_.Contains(goHideHeader) || VisibleColumnCount() == 0) return 0;
  return headerHeight_;
}

int TYBSimpleGridCore::FooterHeightInUse() const {
  return gridOptions_.Contains(goShowFooter) ? footerHeight_ - 1 : 0;
}

int TYBSimpleGridCore::BottomRowHeight() const {
  return gridOptions_.Contains(goShowBottomRow) && ColumnCount() > 0 ? 2 * defaultRowHeight_ : 0;
}

// Takes content coordinates and answers the first column whose right edge is at or beyond x: with
// widths 50 and 80, x = 50 is column 0 and x = 51 is column 1.
int TYBSimpleGridCore::ColumnAtX(int x) const {
  int left = 0;
  for (int i = 0; i < ColumnCount(); ++i) {
    left += ColumnWidthInUse(i);
    if (left >= x) return i;
  }
  return -1;
}

// Takes a client x, so the scroll offset is added; a right edge within 3 pixels counts, and when
// edges coincide the earlier column wins.
int TYBSimpleGridCore::ColumnBorderAtX(int x) const {
  int right = 0;
  for (int i = 0; i < ColumnCount(); ++i) {
    right += ColumnWidthInUse(i);
    if (std::abs(right - (x + offsetX_)) <= 3) return i;
  }
  return -1;
}

// False only in the header or footer band or with a zero row height; past the last column or row
// the cell holds -1. Header 20, rows 18, no scroll, y = 58 gives row (58 - 20) / 18 = 2.
bool TYBSimpleGridCore::TryCellAt(int x, int y, TCell& cell) const {
  int header = HeaderHeightInUse();
  if (y < header || y > clientHeight_ - FooterHeightInUse() || defaultRowHeight_ <= 0) return false;
  cell.Col = ColumnAtX(x + offsetX_);
  cell.Row = (y + offsetY_ - header) / defaultRowHeight_;
  if (cell.Row >= RowCount()) cell.Row = -1;
  return true;
}

TRect TYBSimpleGridCore::GetDisplayRect(TYBNode node, int column) const {
  int row = RowOf(node);
  if (row < 0) return TRect{};
  return GetRowRect(row, column);
}

// A negative column gives the whole row; a single cell is one pixel narrower than its column,
// leaving room for the grid line.
TRect TYBSimpleGridCore::GetRowRect(int row, int column) const {
  int top = HeaderHeightInUse() + row * defaultRowHeight_ - offsetY_;
  if (column < 0) return TRect::Bounds(-offsetX_, top, TotalWidth(), defaultRowHeight_);
  return TRect::Bounds(ColumnLeft(column) - offsetX_, top, ColumnWidthInUse(column) - 1,
                       defaultRowHeight_);
}

// Every header after the first reaches one pixel left so neighbouring headers share their border.
TRect TYBSimpleGridCore::GetHeaderDisplayRect(int column) const {
  int left = std::max(ColumnLeft(column) - 1, 0) - offsetX_;
  int width = ColumnWidthInUse(column) + (column > 0 ? 1 : 0);
  return TRect::Bounds(left, 0, width, HeaderHeightInUse());
}

// Offset 45 with rows of 20 gives row 2, the partly shown row at the top.
int TYBSimpleGridCore::FirstVisibleRow() const {
  return std::abs(offsetY_) / defaultRowHeight_;
}

// Offset 45 with rows of 20 gives 2.25 + 0.5 = 2.75, rounded to 3; offset 0 gives 0.5, rounded to
// 0. Capped at the last row.
int TYBSimpleGridCore::FirstFullVisibleRow() const {
  double rows = static_cast<double>(std::abs(offsetY_)) / defaultRowHeight_;
  return std::min(RowCount() - 1, RoundHalfEven(rows + 0.5));
}

int TYBSimpleGridCore::LastVisibleRow() const {
  // Client 200, header 20, no footer, rows of 20, no scroll gives (200 - 20) / 20 = 9.
  return (clientHeight_ + offsetY_ - HeaderHeightInUse() - FooterHeightInUse()) / defaultRowHeight_;
}

int TYBSimpleGridCore::LastFullVisibleRow() const {
  int h = defaultRowHeight_;
  // The client height is first cut to whole rows: client 205, rows of 20 gives 200, minus header
  // 20 gives 180, and 180 / 20 - 0.99999 rounds to row 8, whose bottom at 200 still fits.
  double span = (clientHeight_ / h) * h + offsetY_ - HeaderHeightInUse() - FooterHeightInUse();
  return RoundHalfEven(span / h - 0.99999);
}

// Ignores the footer; key paging uses it.
int TYBSimpleGridCore::RowsPerPage() const {
  return (clientHeight_ - HeaderHeightInUse()) / defaultRowHeight_;
}

bool TYBSimpleGridCore::IsFullyVisible(TYBNode node) const {
  int row = RowOf(node);
  return row >= 0 && row >= FirstFullVisibleRow() && row <= LastFullVisibleRow();
}

// A row above the view is scrolled to the top, one below is scrolled to the bottom edge: row 12,
// rows of 20, header 20, client 200 gives 260 + 20 - 200 = 80. True only when it scrolled.
bool TYBSimpleGridCore::ScrollIntoView(TYBNode node) {
  int row = RowOf(node);
  if (row < 0) return false;
  if (row < FirstFullVisibleRow()) {
    ScrollVertTo(row * defaultRowHeight_);
    return true;
  }
  if (row <= LastFullVisibleRow()) return false;
  ScrollVertTo((row + 1) * defaultRowHeight_ + HeaderHeightInUse() + FooterHeightInUse() -
               clientHeight_);
  return true;
}

void TYBSimpleGridCore::ScrollVertTo(int offset) {
  vert_.SetPos(offset);
  offsetY_ = offset;
}

void TYBSimpleGridCore::RefreshScrollBars() {
  bool vertWanted =
      scrollBarOptions_.ScrollBars == ssVertical || scrollBarOptions_.ScrollBars == ssBoth;
  bool horzWanted =
      scrollBarOptions_.ScrollBars == ssHorizontal || scrollBarOptions_.ScrollBars == ssBoth;

  // Ten rows of 20, header 20, no bottom row and a footer of 24 give 244.
  int vRange = RowCount() * defaultRowHeight_ + HeaderHeightInUse() + BottomRowHeight() +
               FooterHeightInUse();
  int vPage = clientHeight_ + 1;
  // The reset and auto-size use the bar state from the previous refresh; Shown is only recomputed
  // after the new range is set.
  if (vert_.Shown) {
    if (vPage >= vRange) offsetY_ = 0;
    if (autoSizeColIndex_ >= 0 && autoSizeColIndex_ < ColumnCount() &&
        Column(autoSizeColIndex_).Visible() && clientHeight_ < vRange)
      AutoSizeColumn();
  }
  vert_.SetRange(0, vRange, vPage);
  vert_.Shown = vertWanted && (vert_.CanScroll() || scrollBarOptions_.AlwaysVisible);

  int hRange = TotalWidth();
  int hPage = clientWidth_ + 1;
  // When all columns fit, the auto-size column absorbs the spare width: client 500 with columns
  // summing to 420 grows it by 80.
  if (hPage >= hRange && horz_.Shown) {
    offsetX_ = 0;
    if (autoSizeColIndex_ >= 0 && autoSizeColIndex_ < ColumnCount() &&
        Column(autoSizeColIndex_).Visible() && hRange < clientWidth_) {
      TYBColumn& c = Column(autoSizeColIndex_);
      c.width_ += clientWidth_ - hRange;
      hRange = TotalWidth();
    }
  }
  horz_.SetRange(0, hRange, hPage);
  horz_.Shown = horzWanted && (horz_.CanScroll() || scrollBarOptions_.AlwaysVisible);
}

// Gives the column the client width minus the other columns' stored widths, never below 30: client
// 600 with others at 450 gives 150, others at 590 give 30.
void TYBSimpleGridCore::AutoSizeColumn() {
  if (autoSizeColIndex_ < 0 || autoSizeColIndex_ >= ColumnCount()) return;
  TYBColumn& target = Column(autoSizeColIndex_);
  if (!target.Visible()) return;
  int others = 0;
  for (int i = 0; i < ColumnCount(); ++i)
    if (i != autoSizeColIndex_) others += Column(i).Width();
  target.width_ = std::max(clientWidth_ - others, 30);
}

void TYBSimpleGridCore::CheckColumn(int column) const {
  if (column < 0 || column >= ColumnCount())
    throw EArgumentOutOfRangeException("AColumn = " + std::to_string(column) + " is invalid");
}

// ---- dispatchers

bool TYBSimpleGridCore::DoOnAfterColumnResize(int column, int colWidth) {
  // Each dispatcher answers whether a handler was set, so callers can fall back to built-in
  // behaviour.
  if (!OnAfterColumnResize) return false;
  OnAfterColumnResize(*this, column, colWidth);
  return true;
}

bool TYBSimpleGridCore::DoOnCompareNode(int column, TSortDirection direction) {
  // Descending flips the handler's sign: a result of -1 becomes 1, so b goes first. stable_sort
  // keeps equal nodes in their present order.
  int multiplier = direction == sdDescending ? -1 : 1;
  if (OnCompareNode) {
    std::stable_sort(nodes_.begin(), nodes_.end(), [&](TYBNode a, TYBNode b) {
      int result = 0;
      OnCompareNode(*this, a, b, column, result);
      return result * multiplier < 0;
    });
    return true;
  }
  if (OnGetText) {
    // Each text is asked for once; the order is the same as comparing texts pair by pair.
    std::vector<std::pair<std::string, TYBNode>> keyed;
    keyed.reserve(nodes_.size());
    for (TYBNode n : nodes_) {
      std::string text;
      DoOnGetText(n, column, text);
      keyed.emplace_back(std::move(text), n);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      return platform::NaturalCompare(a.first, b.first) * multiplier < 0;
    });
    // Writes the sorted nodes back in place; the text path answers false.
    for (size_t i = 0; i < keyed.size(); ++i)
      nodes_[i] = keyed[i].second;
  }
  return false;
}

bool TYBSimpleGridCore::DoOnEditing(TYBNode node, int column, std::string& text, bool& allowed) {
  // Editing is allowed by default, so without a handler every cell can be edited.
  allowed = true;
  if (!OnEditing) return false;
  OnEditing(*this, node, column, allowed, text);
  return true;
}

bool TYBSimpleGridCore::DoOnFreeNode(TYBNode node) {
  if (!OnFreeNode) return false;
  OnFreeNode(*this, node);
  return true;
}

bool TYBSimpleGridCore::DoOnGetFooterCell(int column, std::string& text, int& cellSpan,
                                          int& hPadding, TAlignment& alignment) {
  if (!OnGetFooterCell) return false;
  OnGetFooterCell(*this, column, text, alignment, hPadding, cellSpan);
  return true;
}

bool TYBSimpleGridCore::DoOnGetText(TYBNode node, int column, std::string& text) {
  if (!OnGetText) return false;
  OnGetText(*this, node, column, text);
  return true;
}

bool TYBSimpleGridCore::DoOnInitNode(int index, TYBNode& node, TYBInitNodeStates& initialStates) {
  if (!OnInitNode) return false;
  OnInitNode(*this, index, node, initialStates);
  return true;
}

bool TYBSimpleGridCore::DoOnNewText(TYBNode node, int column, const std::string& newText) {
  if (!OnNewText) return false;
  OnNewText(*this, node, column, newText);
  return true;
}

bool TYBSimpleGridCore::DoOnNodeDblClick(TYBNode node, int column) {
  if (!OnNodeDblClick) return false;
  OnNodeDblClick(*this, node, column);
  return true;
}

bool TYBSimpleGridCore::DoOnNodeClick(TYBNode node, int column) {
  if (!OnNodeClick) return false;
  OnNodeClick(*this, node, column);
  return true;
}

bool TYBSimpleGridCore::DoOnHeaderClick(int column, bool& allowAutoSort) {
  // Auto-sort is allowed by default, so without a handler header clicks sort.
  allowAutoSort = true;
  if (!OnHeaderClick) return false;
  OnHeaderClick(*this, column, allowAutoSort);
  return true;
}

void TYBSimpleGridCore::DoOnFocusChanged(TYBNode node, int column) {
  if (OnFocusChange) OnFocusChange(*this, node, column);
}

void TYBSimpleGridCore::DoOnFocusChangedScroll() {
  // With no valid focus the event carries a null node and column 0.
  if (focused_.IsValid() && focused_.Row < RowCount()) {
    TYBNode node = NodeAt(focused_.Row);
    ScrollIntoView(node);
    DoOnFocusChanged(node, focused_.Col);
  } else {
    DoOnFocusChanged(nullptr, 0);
  }
}

// ---- keys, header clicks and footer

bool TYBSimpleGridCore::TryKeyTarget(TYBGridKey key, bool shift, TCell& target) const {
  TCell f = focused_;
  int count = RowCount();
  int last = count - 1;
  // Pages move 80 percent of a page: 9 rows per page give 7.2, rounded to 7, and 10 give 8.
  int page = RoundHalfEven(RowsPerPage() * 0.8);
  target = f;
  switch (key) {
    case gkTab:
      // Tab wraps across row ends and the grid's ends: Shift+Tab in column 0 of row 0 goes to the
      // last column of the last row, Tab from the last cell goes to 0, 0. Tab does not skip hidden
      // columns.
      if (shift) {
        if (f.Col <= 0) {
          target.Col = ColumnCount() - 1;
          target.Row = f.Row <= 0 ? last : f.Row - 1;
        } else {
          target.Col = f.Col - 1;
        }
      } else if (f.Col + 1 >= ColumnCount()) {
        target.Col = 0;
        target.Row = f.Row >= last ? 0 : f.Row + 1;
      } else {
        target.Col = f.Col + 1;
      }
      return true;
    case gkPageUp:
      // Keys that cannot move answer false and leave the focus alone.
      if (f.Row < 1) return false;
      target.Row = std::max(f.Row - page, 0);
      return true;
    case gkPageDown:
      if (f.Row + 1 >= count) return false;
      target.Row = std::min(f.Row + page, last);
      return true;
    case gkEnd:
      if (f.Row + 1 >= count) return false;
      target.Row = last;
      return true;
    case gkHome:
      if (f.Row < 1) return false;
      target.Row = 0;
      return true;
    case gkUp:
      if (f.Row < 1) return false;
      target.Row = f.Row - 1;
      return true;
    case gkDown:
      if (f.Row + 1 >= count) return false;
      target.Row = f.Row + 1;
      return true;
    case gkLeft:
      if (f.Col < 1) return false;
      // Left and Right skip hidden columns and fail when only hidden columns lie that way.
      for (int c = f.Col - 1; c >= 0; --c)
        if (Column(c).Visible()) {
          target.Col = c;
          return true;
        }
      return false;
    case gkRight:
      if (f.Col + 1 >= ColumnCount()) return false;
      for (int c = std::max(f.Col + 1, 0); c < ColumnCount(); ++c)
        if (Column(c).Visible()) {
          target.Col = c;
          return true;
        }
      return false;
  }
  return false;
}

bool TYBSimpleGridCore::MoveFocus(TYBGridKey key, bool shift) {
  // Focus moves first so the scroll and the focus event see the new cell.
  TCell target;
  if (!TryKeyTarget(key, shift, target)) return false;
  FocusCell(target.Col, target.Row);
  DoOnFocusChangedScroll();
  return true;
}

bool TYBSimpleGridCore::HeaderClickSort(int x) {
  // Takes a client x; the handler can veto the sort. The sorted column toggles its direction, and
  // another column keeps the current direction.
  if (!gridOptions_.Contains(goHeaderClickAutoSort)) return false;
  int column = ColumnAtX(x + offsetX_);
  if (column < 0) return false;
  bool allow = true;
  DoOnHeaderClick(column, allow);
  if (!allow) return false;
  if (column == sortColumn_)
    sortDirection_ = sortDirection_ == sdAscending ? sdDescending : sdAscending;
  else
    sortColumn_ = column;
  DoOnCompareNode(sortColumn_, sortDirection_);
  Changed();
  return true;
}

TRect TYBSimpleGridCore::FooterBackground(int first, int count) const {
  int left = ColumnLeft(first) - offsetX_;
  int width = 0;
  for (int i = first; i < first + count && i < ColumnCount(); ++i)
    width += ColumnWidthInUse(i);
  // Built from edges rather than a size, starting one pixel left of the first column.
  return TRect{left - 1, FooterTop(), left + width, FooterTop() + footerHeight_};
}

std::vector<TYBFooterCell> TYBSimpleGridCore::FooterCells(
    const std::function<void(const TYBFooterCell&)>& each) {
  // Empty without a handler. Hidden columns are skipped, and a cell spanning several columns makes
  // the loop step past them, so they get no cell of their own.
  std::vector<TYBFooterCell> cells;
  if (!OnGetFooterCell) return cells;
  for (int c = 0; c < ColumnCount();) {
    if (!Column(c).Visible()) {
      ++c;
      continue;
    }
    TYBFooterCell cell;
    cell.Column = c;
    TRect t = TRect::Bounds(ColumnLeft(c) - offsetX_, FooterTop(), ColumnWidthInUse(c) + 1,
                            footerHeight_);
    int hPadding = 8;
    int span = 1;
    DoOnGetFooterCell(c, cell.Text, span, hPadding, cell.Alignment);
    // The span is cut to the columns left: span 3 at column 4 of 6 gives 2.
    cell.Span = span > 1 ? std::min(span, ColumnCount() - c) : 1;
    if (cell.Span > 1) t.Right = GetHeaderDisplayRect(c + cell.Span - 1).Right;
    cell.Background = FooterBackground(c, cell.Span);
    // The default 8-pixel padding is taken off both sides of the text rectangle.
    cell.TextRect = TRect{t.Left + hPadding, t.Top + 1, t.Right - hPadding, t.Bottom - 1};
    cells.push_back(std::move(cell));
    if (each) each(cells.back());
    c += cells.back().Span;
  }
  return cells;
}

// ---- editing

bool TYBSimpleGridCore::StartEdit(const TCell& cell, const std::string* typed) {
  // Cleared first so a refused or invalid start leaves no editor marked open.
  editOpen_ = false;
  if (!cell.IsValid()) return false;
  TYBNode node = NodeAt(cell.Row);
  TYBEditStart start;
  start.Node = node;
  start.Column = cell.Col;
  // Typed text replaces the cell text and turns off select-all, so the editor continues what was
  // typed.
  if (typed != nullptr)
    start.Text = *typed;
  else
    DoOnGetText(node, cell.Col, start.Text);
  bool allowed = true;
  DoOnEditing(node, cell.Col, start.Text, allowed);
  if (!allowed) return false;
  start.SelectAll = typed == nullptr;
  // One pixel larger each way than the cell so the editor covers the grid lines.
  start.Bounds = TRect::Bounds(ColumnLeft(cell.Col) - offsetX_,
                               HeaderHeightInUse() + cell.Row * defaultRowHeight_ - offsetY_,
                               ColumnWidthInUse(cell.Col) + 1, defaultRowHeight_ + 1);
  editOpen_ = true;
  OpenEditor(start);
  return true;
}

bool TYBSimpleGridCore::EditNode(TYBNode node, int column) {
  // Throws for a bad column even while an editor is open; an open editor answers true at once.
  CheckColumn(column);
  if (editOpen_) return true;
  if (!IsEditable()) return false;
  FocusCellOfNode(column, node);
  ScrollIntoView(node);
  StartEdit(focused_);
  return true;
}

// Closes before calling OnNewText and sends the text to the focused cell; false when no editor was
// open.
bool TYBSimpleGridCore::CommitEdit(const std::string& text) {
  if (!editOpen_) return false;
  editOpen_ = false;
  DoOnNewText(FocusedNode(), FocusedColumn(), text);
  return true;
}

// ---- column sizing

int TYBSimpleGridCore::FitColumnWidth(int column, const TTextWidth& textWidth) {
  // Measures only shown rows: text plus image plus an 8-pixel gap, then a 16-pixel margin. Text of
  // 100 and an image of 16 give 140; under 16 gives 32.
  int widest = 0;
  if (OnGetText) {
    for (TYBNode node : nodes_) {
      std::string text;
      DoOnGetText(node, column, text);
      int width = textWidth(text);
      if (int image = CellImageWidth(node, column); image > 0) width += image + 8;
      widest = std::max(widest, width);
    }
  }
  TYBColumn& c = Column(column);
  c.width_ = widest < 16 ? 32 : widest + 16;
  RefreshScrollBars();
  Changed();
  DoOnAfterColumnResize(column, c.width_);
  return c.width_;
}

void TYBSimpleGridCore::DragColumnWidth(int column, int x) {
  // The drag x is in client coordinates: x = 250, no scroll, column left 100 gives 150, never
  // below 32.
  Column(column).SetWidth(std::max(x + offsetX_ - ColumnLeft(column), 32));
}

// ---- scroll requests

namespace {

// The raw target; the scroll bar's SetPos clamps it, so scBottom stops at the last full page.
int ScrollTarget(const TYBScrollBar& bar, TYBScrollCode code, int line, int trackPos) {
  switch (code) {
    case scLineUp:
      return bar.Pos - line;
    case scLineDown:
      return bar.Pos + line;
    case scPageUp:
      return bar.Pos - bar.Page;
    case scPageDown:
      return bar.Pos + bar.Page;
    case scThumbTrack:
      return trackPos;
    case scTop:
      return bar.Min;
    case scBottom:
      return bar.Max;
    case scOther:
      break;
  }
  return bar.Pos;
}

}  // namespace

// Lines are one row; the answer is the pixel delta old minus new: position 40 scrolled a line up
// with rows of 20 answers 20, and 0 when clamped in place.
int TYBSimpleGridCore::ScrollVert(TYBScrollCode code, int trackPos) {
  int old = vert_.Pos;
  int now = vert_.SetPos(ScrollTarget(vert_, code, defaultRowHeight_, trackPos));
  if (now == old) return 0;
  offsetY_ = now;
  return old - now;
}

int TYBSimpleGridCore::ScrollHorz(TYBScrollCode code, int trackPos) {
  int old = horz_.Pos;
  // Horizontal lines step 64 pixels.
  int now = horz_.SetPos(ScrollTarget(horz_, code, 64, trackPos));
  if (now == old) return 0;
  offsetX_ = now;
  return old - now;
}
