#pragma once

// The window-free part of the owner-data grid: the node lists and their states, the columns and
// options, sorting, filtering, the focused cell and the layout arithmetic. The widget wraps it
// and overrides the repaint and scroll hooks; tests drive it without a window.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using TYBNode = void*;

enum TAlignment { taLeftJustify, taRightJustify, taCenter };
enum TVerticalAlignment { taAlignTop, taAlignBottom, taVerticalCenter };
enum TSortDirection { sdAscending, sdDescending };
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

// Bit sets as the grid stores them: one bit per enumeration value, the first value bit 0.
template <typename E, typename Bits>
class TYBSet {
 public:
  constexpr TYBSet() = default;
  constexpr TYBSet(std::initializer_list<E> values) {
    for (E v : values)
      bits_ |= Bit(v);
  }
  constexpr bool Contains(E v) const { return (bits_ & Bit(v)) != 0; }
  constexpr void Include(E v) { bits_ |= Bit(v); }
  constexpr void Exclude(E v) { bits_ &= static_cast<Bits>(~Bit(v)); }
  constexpr Bits Value() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  friend constexpr bool operator==(TYBSet a, TYBSet b) { return a.bits_ == b.bits_; }

 private:
  static constexpr Bits Bit(E v) { return static_cast<Bits>(Bits{1} << static_cast<int>(v)); }
  Bits bits_ = 0;
};

enum TNodeState { nsFiltered };
using TNodeStates = TYBSet<TNodeState, uint8_t>;
enum TYBInitNodeState { insFiltered };
using TYBInitNodeStates = TYBSet<TYBInitNodeState, uint8_t>;

enum TYBGridOption {
  goEditable,
  goReadOnly,
  goFullRowSelect,
  goHeaderClickAutoSort,
  goShowHorzGridLines,
  goShowVertGridLines,
  goFullVertGridLines,
  goShowFocusRect,
  goShowSelection,
  goColSizing,
  goEditOnDblClick,
  goShowFilteredNodes,
  goShowFooter,
  goHideHeader,
  goShowBottomRow
};
using TYBGridOptions = TYBSet<TYBGridOption, uint16_t>;

struct TCell {
  int32_t Col = -1;
  int32_t Row = -1;
  static TCell Create(int32_t col, int32_t row) { return TCell{col, row}; }
  void Invalidate() { Col = Row = -1; }
  bool IsValid() const { return Col >= 0 && Row >= 0; }
  friend bool operator==(const TCell&, const TCell&) = default;
};

// Right and bottom lie outside, as window rectangles do.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  static TRect Bounds(int left, int top, int width, int height) {
    return TRect{left, top, left + width, top + height};
  }
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  friend bool operator==(const TRect&, const TRect&) = default;
};

// A scroll bar with the system's meaning of range and page: positions run from Min to
// Max - Page + 1 (page 0 counts as 1), the page is clamped to the range's extent, and a bar
// whose page exceeds Max - Min cannot scroll.
struct TYBScrollBar {
  int Min = 0;
  int Max = 0;
  int Page = 0;
  int Pos = 0;
  bool Shown = false;

  void SetRange(int min, int max, int page);
  // Sets the position as the system clamps it and gives the position that took effect.
  int SetPos(int pos);
  int MaxPos() const;
  bool CanScroll() const { return Page <= Max - Min; }
};

struct TYBScrollBarOptions {
  bool AlwaysVisible = false;
  TScrollStyle ScrollBars = ssBoth;
};

// The requests of a scroll bar.
enum TYBScrollCode {
  scLineUp,
  scLineDown,
  scPageUp,
  scPageDown,
  scThumbTrack,
  scTop,
  scBottom,
  scOther
};

// The keys that move the focused cell.
enum TYBGridKey { gkTab, gkPageUp, gkPageDown, gkEnd, gkHome, gkLeft, gkUp, gkRight, gkDown };

// One footer cell as the owner described it, with the rectangles it is painted in.
struct TYBFooterCell {
  int Column = 0;
  int Span = 1;
  TRect Background;  // framed; neighbours share their border pixel
  TRect TextRect;    // inset by the padding
  std::string Text;
  TAlignment Alignment = taCenter;
};

// What an in-place editor is opened with.
struct TYBEditStart {
  TYBNode Node = nullptr;
  int Column = -1;
  std::string Text;
  // Started by F2, Enter, a double click or EditNode: all selected; by typing: caret at the end.
  bool SelectAll = true;
  TRect Bounds;
};

class TYBSimpleGridCore;

struct TYBColumnHead {
  TAlignment Alignment = taLeftJustify;
  TVerticalAlignment VAlignment = taVerticalCenter;
};

class TYBColumn {
 public:
  TYBColumn(TYBSimpleGridCore& grid, int index);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& value);
  const TYBColumnHead& Head() const { return head_; }
  void SetHead(const TYBColumnHead& value);
  bool Visible() const { return visible_; }
  void SetVisible(bool value);
  int Width() const { return width_; }
  void SetWidth(int value);
  int Index() const;
  // The trimmed caption, or the class name when that is empty.
  std::string DisplayName() const;

 private:
  friend class TYBSimpleGridCore;  // sizes columns without another scroll-bar refresh
  void Changed(bool sizeChanged);

  TYBSimpleGridCore& grid_;
  TAlignment alignment_ = taLeftJustify;
  std::string caption_;
  TYBColumnHead head_;
  bool visible_ = true;
  int width_ = 120;
};

class TYBSimpleGridCore {
 public:
  using TNodeProc = std::function<void(TYBSimpleGridCore& sender, TYBNode node, bool& stop)>;

  // Events; the sender is the grid.
  std::function<void(TYBSimpleGridCore&, int column, int colWidth)> OnAfterColumnResize;
  std::function<void(TYBSimpleGridCore&, TYBNode node1, TYBNode node2, int column, int& result)>
      OnCompareNode;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column, bool& allowed,
                     std::string& text)>
      OnEditing;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column)> OnFocusChange;
  std::function<void(TYBSimpleGridCore&, TYBNode node)> OnFreeNode;
  std::function<void(TYBSimpleGridCore&, int column, std::string& text, TAlignment& alignment,
                     int& hPadding, int& cellSpan)>
      OnGetFooterCell;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column, std::string& text)> OnGetText;
  std::function<void(TYBSimpleGridCore&, int index, TYBNode& node,
                     TYBInitNodeStates& initialStates)>
      OnInitNode;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column, const std::string& newText)>
      OnNewText;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column)> OnNodeClick;
  std::function<void(TYBSimpleGridCore&, TYBNode node, int column)> OnNodeDblClick;
  std::function<void(TYBSimpleGridCore&, int column, bool& allowAutoSort)> OnHeaderClick;

  TYBSimpleGridCore();
  virtual ~TYBSimpleGridCore();
  TYBSimpleGridCore(const TYBSimpleGridCore&) = delete;
  TYBSimpleGridCore& operator=(const TYBSimpleGridCore&) = delete;

  // Columns.
  TYBColumn& AddColumn();
  TYBColumn& Column(int index) { return *columns_.at(static_cast<size_t>(index)); }
  const TYBColumn& Column(int index) const { return *columns_.at(static_cast<size_t>(index)); }
  int ColumnCount() const { return static_cast<int>(columns_.size()); }
  int VisibleColumnCount() const;
  std::vector<int> VisibleColumns() const;
  int IndexOfColumn(const TYBColumn& column) const;

  // Properties.
  int AutoSizeColIndex() const { return autoSizeColIndex_; }
  void SetAutoSizeColIndex(int value);
  int DefaultRowHeight() const { return defaultRowHeight_; }
  void SetDefaultRowHeight(int value);
  int FooterHeight() const { return footerHeight_; }
  void SetFooterHeight(int value);
  int HeaderHeight() const { return headerHeight_; }
  void SetHeaderHeight(int value);
  TYBGridOptions GridOptions() const { return gridOptions_; }
  void SetGridOptions(TYBGridOptions value);
  int SortColumn() const { return sortColumn_; }
  void SetSortColumn(int value);
  TSortDirection SortDirection() const { return sortDirection_; }
  void SetSortDirection(TSortDirection value);
  TYBScrollBarOptions ScrollBarOptions() const { return scrollBarOptions_; }
  void SetScrollBarOptions(TYBScrollBarOptions value) { scrollBarOptions_ = value; }
  int OffsetX() const { return offsetX_; }
  int OffsetY() const { return offsetY_; }
  int ClientWidth() const { return clientWidth_; }
  int ClientHeight() const { return clientHeight_; }
  // The widget reports its client area; the scroll bars follow.
  void SetClientSize(int width, int height);
  const TYBScrollBar& VertScrollBar() const { return vert_; }
  const TYBScrollBar& HorzScrollBar() const { return horz_; }

  int RowCount() const { return static_cast<int>(nodes_.size()); }
  void SetRowCount(int value);
  int TotalRowCount() const { return totalRowCount_; }
  int FocusedColumn() const { return focused_.Col; }
  void SetFocusedColumn(int value);
  TYBNode FocusedNode() const;
  void SetFocusedNode(TYBNode node);
  TCell Focused() const { return focused_; }
  TYBNode NodeAt(int row) const;
  // The row of a shown node, -1 for any other.
  int RowOf(TYBNode node) const;

  // Rows.
  int AddNode(TYBNode node, TYBInitNodeStates initialStates = {});
  void DeleteNode(TYBNode node);
  void AssignNodes(const std::vector<TYBNode>& nodes);
  void Clear();
  void BeginUpdate() { ++inUpdate_; }
  void EndUpdate();
  bool InUpdate() const { return inUpdate_ > 0; }
  bool IsEmpty() const { return nodes_.empty(); }
  TYBNode GetNextNode(TYBNode node) const;
  TYBNode GetPreviousNode(TYBNode node) const;
  TYBNode ForEach(const TNodeProc& callback);

  // Focus.
  void FocusCell(int column, int row);
  void FocusCellOfNode(int column, TYBNode node);
  // The cell a key moves the focus to; false when the key's condition fails. Tab wraps at the
  // row ends and at the first and last row; hidden columns count for Tab only.
  bool TryKeyTarget(TYBGridKey key, bool shift, TCell& target) const;
  // Moves the focus by a key, repaints and raises the focus change; false when nothing moved.
  bool MoveFocus(TYBGridKey key, bool shift);
  // A click into the header at x with auto-sort: the same column turns the direction, another
  // becomes the sort column; the owner may refuse. False when nothing was sorted.
  bool HeaderClickSort(int x);

  // Sorting and filtering.
  void SortGrid(int column, TSortDirection direction);
  bool GetIsFiltered(TYBNode node) const;
  void SetIsFiltered(TYBNode node, bool value);

  // Layout.
  int ColumnLeft(int column) const;
  int ColumnWidthInUse(int column) const;
  int TotalWidth() const;
  int HeaderHeightInUse() const;
  int FooterHeightInUse() const;
  int BottomRowHeight() const;
  int ColumnAtX(int x) const;
  int ColumnBorderAtX(int x) const;
  // False when the point lies in the header, the footer or outside every column and row.
  bool TryCellAt(int x, int y, TCell& cell) const;
  TRect GetDisplayRect(TYBNode node, int column) const;
  // As GetDisplayRect, by row; painting walks rows without looking nodes up.
  TRect GetRowRect(int row, int column) const;
  TRect GetHeaderDisplayRect(int column) const;
  // Top of the footer band, which is FooterHeight high.
  int FooterTop() const { return clientHeight_ - footerHeight_; }
  // The footer background of columns first to first + count - 1.
  TRect FooterBackground(int first, int count) const;
  // Asks the owner for every visible column's footer cell; spanned columns are skipped. Empty
  // without a handler. The callback sees each cell before the next one is asked for.
  std::vector<TYBFooterCell> FooterCells(
      const std::function<void(const TYBFooterCell&)>& each = nullptr);
  int FirstVisibleRow() const;
  int FirstFullVisibleRow() const;
  int LastVisibleRow() const;
  int LastFullVisibleRow() const;
  int RowsPerPage() const;
  bool IsFullyVisible(TYBNode node) const;
  bool ScrollIntoView(TYBNode node);
  // The widget follows with its scroll bars.
  virtual void RefreshScrollBars();
  // A scroll bar request: a line is a row vertically and 64 pixels horizontally. The position
  // is clamped by the bar and becomes the offset; gives old minus new offset, the distance the
  // widget moves its pixels.
  int ScrollVert(TYBScrollCode code, int trackPos = 0);
  int ScrollHorz(TYBScrollCode code, int trackPos = 0);
  void AutoSizeColumn();

  // Editing. The widget opens its editor in OpenEditor and ends it through CommitEdit or
  // CancelEdit; a session passes its text to OnNewText at most once, whichever of focus loss,
  // Enter, Tab or EndEditNode comes first.
  bool IsEditable() const {
    return gridOptions_.Contains(goEditable) && !gridOptions_.Contains(goReadOnly);
  }
  bool EditSessionOpen() const { return editOpen_; }
  // Opens a session on a cell with the typed text, or the cell's text when none is given;
  // false for an invalid cell or when the owner refuses.
  bool StartEdit(const TCell& cell, const std::string* typed = nullptr);
  bool EditNode(TYBNode node, int column);
  // False when no session was open (nothing raised).
  bool CommitEdit(const std::string& text);
  void CancelEdit() { editOpen_ = false; }

  // Column sizing by the mouse. A double click on a border fits the column to its widest
  // content as measured by the widget's font (32 when that is below 16, else content + 16); a
  // drag sets the width to the pointer, at least 32.
  using TTextWidth = std::function<int(const std::string& text)>;
  int FitColumnWidth(int column, const TTextWidth& textWidth);
  void DragColumnWidth(int column, int x);

  // Raises "AColumn = %d is invalid" for a column outside the grid.
  void CheckColumn(int column) const;

  // Used by the columns.
  void ColumnChanged(bool sizeChanged);

 protected:
  // Hooks for the widget.
  virtual void Repaint() {}
  // Moves the rows between header and footer to a new vertical offset.
  virtual void ScrollVertTo(int offset);
  virtual void OpenEditor(const TYBEditStart& start) { (void)start; }
  // Width of the image a cell shows, 0 for none; the widget answers from its image list.
  virtual int CellImageWidth(TYBNode node, int column) {
    (void)node;
    (void)column;
    return 0;
  }

  // Dispatchers; each answers whether a handler is assigned unless said otherwise.
  virtual bool DoOnAfterColumnResize(int column, int colWidth);
  virtual bool DoOnCompareNode(int column, TSortDirection direction);
  virtual bool DoOnEditing(TYBNode node, int column, std::string& text, bool& allowed);
  virtual bool DoOnFreeNode(TYBNode node);
  virtual bool DoOnGetFooterCell(int column, std::string& text, int& cellSpan, int& hPadding,
                                 TAlignment& alignment);
  virtual bool DoOnGetText(TYBNode node, int column, std::string& text);
  virtual bool DoOnInitNode(int index, TYBNode& node, TYBInitNodeStates& initialStates);
  virtual bool DoOnNewText(TYBNode node, int column, const std::string& newText);
  virtual bool DoOnNodeDblClick(TYBNode node, int column);
  virtual bool DoOnNodeClick(TYBNode node, int column);
  virtual bool DoOnHeaderClick(int column, bool& allowAutoSort);
  void DoOnFocusChanged(TYBNode node, int column);
  void DoOnFocusChangedScroll();

  void SetOffsetX(int value) { offsetX_ = value; }
  void SetOffsetY(int value) { offsetY_ = value; }

 private:
  void FreeAllNodes();
  // Answers whether the state changed.
  bool FilterNode(TYBNode node, bool filtered);
  void SetFilteredNodesVisible(bool visible);
  void InvalidateFocusBeyondRows();
  void Sort();
  void Changed();

  std::vector<std::unique_ptr<TYBColumn>> columns_;
  std::vector<TYBNode> nodes_;
  std::vector<TYBNode> nodesFiltered_;
  std::unordered_map<TYBNode, TNodeStates> nodeStates_;
  TYBGridOptions gridOptions_{goEditable,          goShowHorzGridLines, goShowVertGridLines,
                              goFullVertGridLines, goShowFocusRect,     goColSizing};
  TYBScrollBarOptions scrollBarOptions_;
  int sortColumn_ = -1;
  TSortDirection sortDirection_ = sdAscending;
  int totalRowCount_ = 0;
  int defaultRowHeight_ = 18;
  int headerHeight_ = 18;
  int footerHeight_ = 18;
  TCell focused_;
  int inUpdate_ = 0;
  int autoSizeColIndex_ = -1;
  int offsetX_ = 0;
  int offsetY_ = 0;
  int clientWidth_ = 238;
  int clientHeight_ = 133;
  TYBScrollBar vert_;
  TYBScrollBar horz_;
  bool editOpen_ = false;
};
