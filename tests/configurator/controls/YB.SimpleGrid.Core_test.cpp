/*
 * Tests TYBSimpleGridCore without a widget. Nodes are pointers into a vector of rows that the
 * fixture owns, and the grid reads each cell's text through OnGetText and returns nodes through
 * OnFreeNode. TestGrid counts Repaint calls and records editor openings in place of painting or
 * creating an editor. It also exposes SetOffsetY and DoOnFocusChangedScroll so scrolling and focus
 * reports can be driven directly. The tests cover filtering, sorting, focus, update nesting,
 * layout rectangles, hit testing, scroll bars, keyboard moves, header clicks, footers, edit
 * sessions, column fitting and node lifetime.
 */
#include "configurator/controls/YB.SimpleGrid.Core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Exception.h"

namespace {

// Nodes point at rows of texts, one text per column.
struct Row {
  std::vector<std::string> cells;
};

class TestGrid : public TYBSimpleGridCore {
 public:
  using TYBSimpleGridCore::DoOnFocusChangedScroll;
  using TYBSimpleGridCore::SetOffsetY;
  int repaints = 0;
  std::vector<TYBEditStart> opened;

 protected:
  // Counts repaints so a test can tell when the grid asked to be redrawn.
  void Repaint() override { ++repaints; }
  // Records each editor request instead of opening one, so its text, selection and bounds can be
  // checked.
  void OpenEditor(const TYBEditStart& start) override { opened.push_back(start); }
};

class GridCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grid.AddColumn().SetWidth(100);
    grid.AddColumn().SetWidth(50);
    grid.OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
      // at() throws for a column the row has no text for, so a bad column index fails loudly.
      text = static_cast<Row*>(node)->cells.at(static_cast<size_t>(column));
    };
    grid.OnFreeNode = [this](TYBSimpleGridCore&, TYBNode node) { freed.push_back(node); };
  }

  // Rows with the given texts in column 0 and their index in column 1.
  void Fill(const std::vector<std::string>& texts) {
    rows.clear();
    // Reserving the exact size means push_back never reallocates, so the &rows[i] pointers handed
    // to the grid stay valid.
    rows.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
      rows.push_back(Row{{texts[i], std::to_string(i)}});
    grid.OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
      node = &rows[static_cast<size_t>(index)];
    };
    // Setting the count makes the grid call OnInitNode once per index to obtain each node.
    grid.SetRowCount(static_cast<int>(texts.size()));
  }

  std::vector<std::string> Shown(int column = 0) {
    std::vector<std::string> out;
    for (int r = 0; r < grid.RowCount(); ++r)
      out.push_back(static_cast<Row*>(grid.NodeAt(r))->cells[static_cast<size_t>(column)]);
    return out;
  }

  // The grid frees its nodes into these when it goes, so they outlive it.
  std::vector<Row> rows;
  // Declared before grid, like rows, so OnFreeNode still has a live vector while the grid is
  // destroyed.
  std::vector<TYBNode> freed;
  TestGrid grid;
};

using Texts = std::vector<std::string>;

TEST_F(GridCoreTest, DefaultsOfANewGrid) {
  TestGrid g;
  EXPECT_EQ(g.DefaultRowHeight(), 18);
  EXPECT_EQ(g.HeaderHeight(), 18);
  EXPECT_EQ(g.FooterHeight(), 18);
  EXPECT_EQ(g.SortColumn(), -1);
  EXPECT_EQ(g.AutoSizeColIndex(), -1);
  EXPECT_FALSE(g.Focused().IsValid());
  EXPECT_EQ(g.GridOptions().Value(), 0b0000'0010'1111'0001);
  EXPECT_EQ(g.AddColumn().Caption(), "YBColumn0");
  EXPECT_EQ(g.AddColumn().Caption(), "YBColumn1");
  // A column added to a fresh grid is 120 pixels wide.
  EXPECT_EQ(g.Column(1).Width(), 120);
  g.Column(1).SetCaption("  Name ");
  // DisplayName trims the caption. An all-blank caption falls back to "TYBColumn".
  EXPECT_EQ(g.Column(1).DisplayName(), "Name");
  g.Column(1).SetCaption(" ");
  EXPECT_EQ(g.Column(1).DisplayName(), "TYBColumn");
}

TEST_F(GridCoreTest, RowCountRaisesInitNodeOnlyWhenItChanges) {
  Fill({"a", "b", "c"});
  int inits = 0;
  grid.OnInitNode = [&](TYBSimpleGridCore&, int, TYBNode& node, TYBInitNodeStates&) {
    node = &rows[0];
    ++inits;
  };
  grid.SetRowCount(3);
  EXPECT_EQ(inits, 0);
  EXPECT_TRUE(freed.empty());
  // Reassigning the same count does nothing. Changing it frees all three old nodes and initialises
  // two new ones.
  grid.SetRowCount(2);
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(freed.size(), 3u);  // the old nodes go back to the owner
}

TEST_F(GridCoreTest, FilteredNodeOnInitIsHiddenAndShownOnDemand) {
  rows = {Row{{"c", "0"}}, Row{{"a", "1"}}, Row{{"b", "2"}}};
  grid.OnInitNode = [this](TYBSimpleGridCore&, int i, TYBNode& node, TYBInitNodeStates& st) {
    node = &rows[static_cast<size_t>(i)];
    if (i == 1) st.Include(insFiltered);
  };
  grid.SetRowCount(3);
  // RowCount counts only shown rows. TotalRowCount also counts the filtered one.
  EXPECT_EQ(grid.RowCount(), 2);
  EXPECT_EQ(grid.TotalRowCount(), 3);
  EXPECT_TRUE(grid.GetIsFiltered(&rows[1]));
  EXPECT_FALSE(grid.GetIsFiltered(&rows[0]));

  TYBGridOptions options = grid.GridOptions();
  options.Include(goShowFilteredNodes);
  grid.SetGridOptions(options);
  EXPECT_EQ(Shown(), (Texts{"c", "b", "a"}));  // appended last, no sort column
  EXPECT_TRUE(grid.GetIsFiltered(&rows[1]));

  options.Exclude(goShowFilteredNodes);
  grid.SetGridOptions(options);
  EXPECT_EQ(Shown(), (Texts{"c", "b"}));

  grid.SetSortColumn(0);
  options.Include(goShowFilteredNodes);
  grid.SetGridOptions(options);
  // With a sort column set, showing the filtered nodes re-sorts the whole list instead of only
  // appending them.
  EXPECT_EQ(Shown(), (Texts{"a", "b", "c"}));  // shown, then sorted
}

TEST_F(GridCoreTest, FilterAndUnfilterKeepListsApart) {
  Fill({"a", "b", "c", "d"});
  // FocusCell takes the column first and the row second, so this focuses row 3.
  grid.FocusCell(1, 3);
  grid.SetIsFiltered(&rows[1], true);
  EXPECT_EQ(Shown(), (Texts{"a", "c", "d"}));
  // Only three rows remain, so row index 3 is out of range and the focus is dropped.
  EXPECT_FALSE(grid.Focused().IsValid());  // row 3 no longer exists
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], 0), TRect{});
  // A filtered node has an empty rectangle, both for one cell and for the whole row.
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], -1), TRect{});

  grid.SetIsFiltered(&rows[1], true);  // no change
  EXPECT_EQ(grid.RowCount(), 3);
  grid.SetIsFiltered(&rows[1], false);
  EXPECT_EQ(Shown(), (Texts{"a", "c", "d", "b"}));  // back at the end, no re-sort

  std::vector<TYBNode> walked;
  grid.SetIsFiltered(&rows[2], true);
  TYBNode stopped =
      grid.ForEach([&](TYBSimpleGridCore&, TYBNode n, bool&) { walked.push_back(n); });
  EXPECT_EQ(stopped, nullptr);
  // ForEach walks the shown rows in order and then the filtered nodes.
  EXPECT_EQ(walked, (std::vector<TYBNode>{&rows[0], &rows[3], &rows[1], &rows[2]}));
  // Setting stop ends the walk, and ForEach returns the node it stopped on. A full walk returns
  // nullptr.
  stopped = grid.ForEach([&](TYBSimpleGridCore&, TYBNode n, bool& stop) { stop = n == &rows[2]; });
  EXPECT_EQ(stopped, &rows[2]);

  grid.Clear();  // filtered nodes are freed too
  EXPECT_EQ(freed.size(), 4u);
  EXPECT_EQ(grid.RowCount(), 0);
  EXPECT_EQ(grid.TotalRowCount(), 0);
}

TEST_F(GridCoreTest, NaturalDefaultSortBothDirections) {
  Fill({"item10", "Item2", "item1", "b"});
  grid.SetSortColumn(0);
  EXPECT_EQ(Shown(), (Texts{"b", "item1", "Item2", "item10"}));
  grid.SetSortDirection(sdDescending);
  EXPECT_EQ(Shown(), (Texts{"item10", "Item2", "item1", "b"}));
}

TEST_F(GridCoreTest, DirectionWithoutSortColumnSortsNothing) {
  Fill({"b", "a", "c"});
  grid.SetSortDirection(sdDescending);
  EXPECT_EQ(Shown(), (Texts{"b", "a", "c"}));
}

TEST_F(GridCoreTest, CompareHandlerWinsAndSortGridRepaintsOnlyThen) {
  Fill({"b", "a", "c"});
  int before = grid.repaints;
  // Without a compare handler the rows are sorted by text, but Repaint is not called.
  grid.SortGrid(0, sdAscending);
  EXPECT_EQ(Shown(), (Texts{"a", "b", "c"}));
  EXPECT_EQ(grid.repaints, before);  // no compare handler: sorted but not repainted

  // By column 1, the original index, descending.
  grid.OnCompareNode = [](TYBSimpleGridCore&, TYBNode a, TYBNode b, int column, int& result) {
    // A negative result puts a first. Descending reverses this, so indices 2, 1, 0 give c, a, b.
    result = std::stoi(static_cast<Row*>(a)->cells[1]) - std::stoi(static_cast<Row*>(b)->cells[1]);
    EXPECT_EQ(column, 1);
  };
  grid.SortGrid(1, sdDescending);
  EXPECT_EQ(Shown(), (Texts{"c", "a", "b"}));
  EXPECT_EQ(grid.repaints, before + 1);
  EXPECT_EQ(grid.SortColumn(), 1);
  EXPECT_EQ(grid.SortDirection(), sdDescending);
}

TEST_F(GridCoreTest, AddNodeGivesTheIndexBeforeSorting) {
  Fill({"b", "c"});
  grid.SetSortColumn(0);
  Row added{{"a", "x"}};
  // AddNode returns the position the node was appended at, 2, even though the sort then moves "a"
  // to row 0.
  EXPECT_EQ(grid.AddNode(&added), 2);
  EXPECT_EQ(grid.RowOf(&added), 0);
  EXPECT_EQ(grid.TotalRowCount(), 2);

  Row hidden{{"0", "y"}};
  // A filtered node still takes the next index, 3, but has no visible row.
  EXPECT_EQ(grid.AddNode(&hidden, {insFiltered}), 3);
  EXPECT_EQ(grid.RowOf(&hidden), -1);
  EXPECT_TRUE(grid.GetIsFiltered(&hidden));
}

TEST_F(GridCoreTest, DeleteNodeKeepsTheFocusIndexAndFreesNothing) {
  Fill({"a", "b", "c"});
  grid.FocusCell(0, 2);
  grid.DeleteNode(&rows[2]);
  // Deleting the node does not move the focus index, which now points past the two remaining rows.
  EXPECT_EQ(grid.Focused(), TCell::Create(0, 2));
  EXPECT_EQ(grid.FocusedNode(), nullptr);  // the row is gone, the index stays
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(grid.RowCount(), 2);
}

TEST_F(GridCoreTest, FocusOperations) {
  Fill({"a", "b", "c"});
  // Only columns 0 and 1 exist, so column 5 is ignored.
  grid.FocusCellOfNode(5, &rows[1]);  // column outside: nothing
  EXPECT_FALSE(grid.Focused().IsValid());
  grid.FocusCellOfNode(1, &rows[1]);
  EXPECT_EQ(grid.Focused(), TCell::Create(1, 1));
  grid.SetFocusedColumn(2);
  // Focusing a column that does not exist resets the whole focus to (-1, -1).
  EXPECT_EQ(grid.Focused(), TCell::Create(-1, -1));
  grid.SetFocusedNode(&rows[2]);
  // With no focused column, SetFocusedNode picks column 0.
  EXPECT_EQ(grid.Focused(), TCell::Create(0, 2));
  EXPECT_EQ(grid.FocusedNode(), &rows[2]);
  grid.SetFocusedColumn(1);
  EXPECT_EQ(grid.FocusedColumn(), 1);

  std::vector<std::pair<TYBNode, int>> events;
  grid.OnFocusChange = [&](TYBSimpleGridCore&, TYBNode n, int c) { events.emplace_back(n, c); };
  grid.DoOnFocusChangedScroll();
  grid.FocusCell(1, 7);
  grid.DoOnFocusChangedScroll();
  // The scroll report names the focused node and column. A focus on row 7 of three is reported as
  // no node with column 0.
  EXPECT_EQ(events, (std::vector<std::pair<TYBNode, int>>{{&rows[2], 1}, {nullptr, 0}}));
}

TEST_F(GridCoreTest, NextAndPreviousNode) {
  Fill({"a", "b"});
  Row stranger;
  // A null start begins at the first node going forward and at the last node going back. An
  // unknown node yields nullptr.
  EXPECT_EQ(grid.GetNextNode(nullptr), &rows[0]);
  EXPECT_EQ(grid.GetNextNode(&rows[0]), &rows[1]);
  EXPECT_EQ(grid.GetNextNode(&rows[1]), nullptr);
  EXPECT_EQ(grid.GetNextNode(&stranger), nullptr);
  EXPECT_EQ(grid.GetPreviousNode(nullptr), &rows[1]);
  EXPECT_EQ(grid.GetPreviousNode(&rows[1]), &rows[0]);
  EXPECT_EQ(grid.GetPreviousNode(&rows[0]), nullptr);
}

TEST_F(GridCoreTest, UpdateNestingRepaintsOnceAtTheEnd) {
  Fill({"a"});
  int before = grid.repaints;
  grid.BeginUpdate();
  grid.BeginUpdate();
  Row r;
  grid.AddNode(&r);
  // Only the outermost EndUpdate repaints, and it repaints once. An extra EndUpdate at depth 0
  // does nothing.
  grid.EndUpdate();
  EXPECT_EQ(grid.repaints, before);
  grid.EndUpdate();
  EXPECT_EQ(grid.repaints, before + 1);
  grid.EndUpdate();  // at 0: nothing
  EXPECT_EQ(grid.repaints, before + 1);
}

TEST_F(GridCoreTest, EditColumnCheckNamesTheColumn) {
  try {
    // The two columns are 0 and 1, and the message names the rejected value.
    grid.CheckColumn(2);
    FAIL() << "no exception";
  } catch (const EArgumentOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "AColumn = 2 is invalid");
  }
  EXPECT_THROW(grid.CheckColumn(-1), EArgumentOutOfRangeException);
  EXPECT_NO_THROW(grid.CheckColumn(1));
}

// ---- layout

TEST_F(GridCoreTest, RowRectangles) {
  Fill({"a", "b", "c"});
  grid.AddColumn().SetWidth(80);
  grid.Column(1).SetVisible(false);
  // The hidden column is left out, so the total is 100 + 80 = 180.
  EXPECT_EQ(grid.TotalWidth(), 180);
  // Row 1 starts at y 36, which is the 18-pixel header plus one 18-pixel row.
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], -1), TRect::Bounds(0, 36, 180, 18));
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], 0), TRect::Bounds(0, 36, 99, 18));
  // A cell is one pixel narrower than its column. The hidden column, at width 0, becomes -1 wide
  // at x 100.
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], 1), TRect::Bounds(100, 36, -1, 18));
  EXPECT_EQ(grid.GetDisplayRect(&rows[1], 2), TRect::Bounds(100, 36, 79, 18));

  TYBGridOptions options = grid.GridOptions();
  options.Include(goHideHeader);
  grid.SetGridOptions(options);
  // Without the header, row 0 starts at y 0.
  EXPECT_EQ(grid.GetDisplayRect(&rows[0], 0), TRect::Bounds(0, 0, 99, 18));
}

TEST_F(GridCoreTest, HeaderRectanglesShareBorderPixels) {
  grid.AddColumn().SetWidth(80);
  struct Case {
    int column;
    TRect rect;
  };
  for (const Case& c :
       {Case{0, TRect::Bounds(0, 0, 100, 18)}, Case{1, TRect::Bounds(99, 0, 51, 18)},
        Case{2, TRect::Bounds(149, 0, 81, 18)}}) {
    // Neighbouring header cells overlap by one pixel: column 1 starts at 99 and spans 50 + 1
    // pixels.
    EXPECT_EQ(grid.GetHeaderDisplayRect(c.column), c.rect) << "column " << c.column;
  }
}

class GridLayoutTest : public GridCoreTest {
 protected:
  void SetUp() override {
    GridCoreTest::SetUp();
    Fill({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    // The 80-pixel client leaves 62 pixels under the header, which holds rows 0..2 in full and
    // part of row 3.
    grid.SetClientSize(200, 80);
  }
};

TEST_F(GridLayoutTest, VisibleRowsFollowTheOffsetWithTheirRounding) {
  struct Case {
    int offset;
    int first, firstFull, last, lastFull;
  };
  for (const Case& c : {Case{0, 0, 0, 3, 2}, Case{18, 1, 2, 4, 3}, Case{27, 1, 2, 4, 4},
                        Case{36, 2, 2, 5, 4}, Case{54, 3, 4, 6, 5}, Case{180, 10, 9, 13, 12}}) {
    grid.SetOffsetY(c.offset);
    EXPECT_EQ(grid.FirstVisibleRow(), c.first) << c.offset;
    EXPECT_EQ(grid.FirstFullVisibleRow(), c.firstFull) << c.offset;
    EXPECT_EQ(grid.LastVisibleRow(), c.last) << c.offset;
    EXPECT_EQ(grid.LastFullVisibleRow(), c.lastFull) << c.offset;
  }
  // Three full rows fit in the 62 pixels.
  EXPECT_EQ(grid.RowsPerPage(), 3);
}

TEST_F(GridLayoutTest, ScrollIntoViewMovesOnlyForRowsOutsideTheFullRows) {
  EXPECT_FALSE(grid.ScrollIntoView(&rows[2]));
  EXPECT_EQ(grid.OffsetY(), 0);
  EXPECT_TRUE(grid.ScrollIntoView(&rows[5]));
  // Row 5's bottom edge, (5 + 1) * 18 plus the header, is aligned with the client's bottom at 80,
  // giving offset 46.
  EXPECT_EQ(grid.OffsetY(), 6 * 18 + 18 - 80);
  EXPECT_TRUE(grid.IsFullyVisible(&rows[5]));
  EXPECT_FALSE(grid.IsFullyVisible(&rows[1]));
  EXPECT_TRUE(grid.ScrollIntoView(&rows[1]));
  // Scrolling up puts row 1 at the top, and the vertical bar's position follows the offset.
  EXPECT_EQ(grid.OffsetY(), 18);
  EXPECT_EQ(grid.VertScrollBar().Pos, 18);
  Row stranger;
  EXPECT_FALSE(grid.ScrollIntoView(&stranger));
}

TEST_F(GridLayoutTest, CellAtAPoint) {
  struct Case {
    int x, y;
    bool inside;
    TCell cell;
  };
  for (const Case& c :
       {Case{10, 17, false, {}}, Case{10, 18, true, {0, 0}}, Case{100, 40, true, {0, 1}},
        Case{101, 40, true, {1, 1}}, Case{200, 40, true, {-1, 1}}, Case{10, 80, true, {0, 3}},
        Case{10, 81, false, {}}}) {
    TCell cell;
    // y 17 is in the header. x 100 is the last pixel of column 0 and x 101 the first of column 1.
    // x 200 lies past the 150 pixels of columns but still inside, as column -1. y 80 is still row
    // 3.
    EXPECT_EQ(grid.TryCellAt(c.x, c.y, cell), c.inside) << c.x << "," << c.y;
    if (c.inside) {
      EXPECT_EQ(cell, c.cell) << c.x << "," << c.y;
    }
  }
  TCell cell;
  grid.SetOffsetY(180);
  ASSERT_TRUE(grid.TryCellAt(10, 20, cell));
  EXPECT_EQ(cell.Row, -1);  // beyond the last row

  TYBGridOptions options = grid.GridOptions();
  options.Include(goShowFooter);
  grid.SetGridOptions(options);
  // The footer in use is 17 pixels, so y 63 is the last row pixel and y 64 falls in the footer.
  EXPECT_EQ(grid.FooterHeightInUse(), 17);
  EXPECT_TRUE(grid.TryCellAt(10, 63, cell));
  EXPECT_FALSE(grid.TryCellAt(10, 64, cell));
}

TEST_F(GridLayoutTest, ColumnBorders) {
  struct Case {
    int x, column;
  };
  for (const Case& c :
       {Case{96, -1}, Case{97, 0}, Case{103, 0}, Case{104, -1}, Case{148, 1}, Case{153, 1}}) {
    // Column 0's right border, at x 100, responds from 97 to 103. Pixels 96 and 104 are outside
    // that zone.
    EXPECT_EQ(grid.ColumnBorderAtX(c.x), c.column) << c.x;
  }
}

TEST(GridScrollBarTest, PositionsAreClampedAsTheSystemClampsThem) {
  struct Case {
    int max, page;
    int wantPage, maxPos;
    bool canScroll;
  };
  for (const Case& c :
       {Case{198, 134, 134, 65, true}, Case{72, 134, 73, 0, false}, Case{100, 0, 0, 100, true},
        Case{100, 1, 1, 100, true}, Case{100, 100, 100, 1, true}, Case{100, 101, 101, 0, false}}) {
    TYBScrollBar bar;
    bar.SetRange(0, c.max, c.page);
    // The page is cut to the range size: max 72 allows at most 73, so a page of 134 becomes 73.
    EXPECT_EQ(bar.Page, c.wantPage) << c.max << "/" << c.page;
    // MaxPos is max - page + 1, but never below 0, and page 0 gives the same 100 as page 1. The
    // bar can scroll only while MaxPos is above 0.
    EXPECT_EQ(bar.MaxPos(), c.maxPos) << c.max << "/" << c.page;
    EXPECT_EQ(bar.CanScroll(), c.canScroll) << c.max << "/" << c.page;
    // Positions outside 0..MaxPos are clamped to it.
    EXPECT_EQ(bar.SetPos(1000), c.maxPos);
    EXPECT_EQ(bar.SetPos(-5), 0);
  }
}

TEST_F(GridLayoutTest, ScrollBarRefreshUsesRowsHeaderAndClient) {
  grid.SetClientSize(238, 133);
  // Max is the ten rows plus the header, 180 + 18.
  EXPECT_EQ(grid.VertScrollBar().Max, 10 * 18 + 18);
  // The page is one more than the 133-pixel client height.
  EXPECT_EQ(grid.VertScrollBar().Page, 134);
  EXPECT_EQ(grid.VertScrollBar().MaxPos(), 198 - 134 + 1);
  EXPECT_TRUE(grid.VertScrollBar().Shown);
  EXPECT_FALSE(grid.HorzScrollBar().Shown);  // 150 wide in 238

  TYBGridOptions options = grid.GridOptions();
  options.Include(goShowBottomRow);
  options.Include(goShowFooter);
  grid.SetGridOptions(options);
  // The bottom row adds 36 and the footer 17.
  EXPECT_EQ(grid.VertScrollBar().Max, 10 * 18 + 18 + 36 + 17);

  grid.SetScrollBarOptions({true, ssBoth});
  grid.RefreshScrollBars();
  // With these options the horizontal bar is shown even though its range cannot scroll.
  EXPECT_TRUE(grid.HorzScrollBar().Shown);
  EXPECT_FALSE(grid.HorzScrollBar().CanScroll());
  grid.SetScrollBarOptions({false, ssHorizontal});
  grid.RefreshScrollBars();
  EXPECT_FALSE(grid.VertScrollBar().Shown);

  // A vertical bar that is no longer needed takes the offset back to the top.
  grid.SetScrollBarOptions({false, ssBoth});
  grid.RefreshScrollBars();
  grid.ScrollIntoView(&rows[9]);
  ASSERT_NE(grid.OffsetY(), 0);
  grid.SetClientSize(238, 1000);
  // Once every row fits, the vertical bar hides and the offset returns to 0.
  EXPECT_EQ(grid.OffsetY(), 0);
  EXPECT_FALSE(grid.VertScrollBar().Shown);
}

TEST_F(GridCoreTest, AutoSizeColumnFillsTheClientWidth) {
  grid.SetClientSize(238, 133);
  grid.SetAutoSizeColIndex(1);
  // Column 1 takes the width left after column 0: 238 - 100 = 138.
  EXPECT_EQ(grid.Column(1).Width(), 138);
  grid.SetAutoSizeColIndex(-1);
  grid.Column(0).SetWidth(220);
  grid.SetAutoSizeColIndex(1);
  // With column 0 at 220, only 18 would be left, so the width is raised to the minimum of 30.
  EXPECT_EQ(grid.Column(1).Width(), 30);  // never below 30

  // A horizontal bar that is no longer needed widens the column to the client's right edge.
  grid.SetAutoSizeColIndex(-1);
  grid.Column(0).SetWidth(100);
  grid.SetClientSize(100, 133);
  grid.SetAutoSizeColIndex(1);
  EXPECT_EQ(grid.Column(1).Width(), 30);
  ASSERT_TRUE(grid.HorzScrollBar().Shown);
  grid.SetClientSize(300, 133);
  // When the client widens to 300, column 1 grows to 200 and the horizontal offset resets to 0.
  EXPECT_EQ(grid.Column(1).Width(), 200);
  EXPECT_EQ(grid.OffsetX(), 0);
}

TEST_F(GridLayoutTest, KeysMoveTheFocusWithWrapsAndBounds) {
  grid.AddColumn().SetWidth(80);
  grid.Column(1).SetVisible(false);
  struct Case {
    TCell from;
    TYBGridKey key;
    bool shift;
    bool moves;
    TCell to;
  };
  // Tab and Shift+Tab wrap across rows and from the last cell back to the first. PageUp and
  // PageDown move two rows here. Left and Right skip the hidden column 1. Every key reports no
  // move at the edge it heads for.
  const Case cases[] = {
      {{0, 0}, gkTab, false, true, {1, 0}},  // hidden columns are not skipped by Tab
      {{2, 3}, gkTab, false, true, {0, 4}},      {{2, 9}, gkTab, false, true, {0, 0}},
      {{1, 4}, gkTab, true, true, {0, 4}},       {{0, 4}, gkTab, true, true, {2, 3}},
      {{0, 0}, gkTab, true, true, {2, 9}},       {{0, 5}, gkPageUp, false, true, {0, 3}},
      {{0, 1}, gkPageUp, false, true, {0, 0}},   {{0, 0}, gkPageUp, false, false, {}},
      {{0, 3}, gkPageDown, false, true, {0, 5}}, {{0, 8}, gkPageDown, false, true, {0, 9}},
      {{0, 9}, gkPageDown, false, false, {}},    {{0, 4}, gkEnd, false, true, {0, 9}},
      {{0, 9}, gkEnd, false, false, {}},         {{2, 4}, gkHome, false, true, {2, 0}},
      {{0, 0}, gkHome, false, false, {}},        {{2, 4}, gkLeft, false, true, {0, 4}},
      {{0, 4}, gkLeft, false, false, {}},        {{0, 4}, gkRight, false, true, {2, 4}},
      {{2, 4}, gkRight, false, false, {}},       {{0, 4}, gkUp, false, true, {0, 3}},
      {{0, 0}, gkUp, false, false, {}},          {{0, 4}, gkDown, false, true, {0, 5}},
      {{0, 9}, gkDown, false, false, {}},
  };
  for (const Case& c : cases) {
    grid.FocusCell(c.from.Col, c.from.Row);
    TCell target;
    bool moves = grid.TryKeyTarget(c.key, c.shift, target);
    EXPECT_EQ(moves, c.moves) << "key " << c.key << " from " << c.from.Col << "," << c.from.Row;
    // The target is compared only when a move was expected and happened.
    if (moves && c.moves) {
      EXPECT_EQ(target, c.to) << "key " << c.key << " from " << c.from.Col << "," << c.from.Row;
    }
  }
}

TEST_F(GridLayoutTest, MovingTheFocusScrollsAndReportsTheNode) {
  std::vector<std::pair<TYBNode, int>> events;
  grid.OnFocusChange = [&](TYBSimpleGridCore&, TYBNode n, int c) { events.emplace_back(n, c); };
  grid.FocusCell(1, 0);
  // Up from row 0 does not move, and no focus event fires.
  EXPECT_FALSE(grid.MoveFocus(gkUp, false));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(grid.MoveFocus(gkEnd, false));
  // End focuses row 9, whose bottom at 10 * 18 + 18 = 198 is aligned with the client bottom at 80.
  EXPECT_EQ(grid.OffsetY(), 10 * 18 + 18 - 80);
  EXPECT_EQ(events, (std::vector<std::pair<TYBNode, int>>{{&rows[9], 1}}));
}

TEST_F(GridLayoutTest, HeaderClickSortsUnlessRefused) {
  // Without goHeaderClickAutoSort, a header click does not sort.
  EXPECT_FALSE(grid.HeaderClickSort(10));  // without auto-sort
  TYBGridOptions options = grid.GridOptions();
  options.Include(goHeaderClickAutoSort);
  grid.SetGridOptions(options);

  bool refuse = false;
  std::vector<int> clicked;
  grid.OnHeaderClick = [&](TYBSimpleGridCore&, int column, bool& allow) {
    EXPECT_TRUE(allow);
    clicked.push_back(column);
    allow = !refuse;
  };
  EXPECT_TRUE(grid.HeaderClickSort(10));
  EXPECT_EQ(grid.SortColumn(), 0);
  EXPECT_EQ(grid.SortDirection(), sdAscending);
  // A second click on the same column flips the direction.
  EXPECT_TRUE(grid.HeaderClickSort(10));
  EXPECT_EQ(grid.SortDirection(), sdDescending);
  EXPECT_EQ(Shown().front(), "j");

  refuse = true;
  // A refused click leaves the sort column and the direction unchanged.
  EXPECT_FALSE(grid.HeaderClickSort(120));
  EXPECT_EQ(grid.SortColumn(), 0);
  EXPECT_EQ(grid.SortDirection(), sdDescending);
  // Columns end at x 150, so x 151 never reaches OnHeaderClick.
  EXPECT_FALSE(grid.HeaderClickSort(151));  // right of every column: not asked
  EXPECT_EQ(clicked, (std::vector<int>{0, 0, 1}));

  refuse = false;
  // Switching to another column keeps the descending direction, so index "9" comes first.
  EXPECT_TRUE(grid.HeaderClickSort(120));  // another column keeps the direction
  EXPECT_EQ(grid.SortColumn(), 1);
  EXPECT_EQ(grid.SortDirection(), sdDescending);
  EXPECT_EQ(Shown(1).front(), "9");
}

TEST_F(GridLayoutTest, FooterSpanIsCutAtTheLastColumn) {
  grid.AddColumn().SetWidth(80);
  grid.AddColumn().SetWidth(60);
  // Without OnGetFooterCell there are no footer cells.
  EXPECT_TRUE(grid.FooterCells().empty());  // no handler
  grid.OnGetFooterCell = [](TYBSimpleGridCore&, int column, std::string& text, TAlignment& al,
                            int& hPadding, int& span) {
    EXPECT_EQ(al, taCenter);
    EXPECT_EQ(hPadding, 8);
    EXPECT_EQ(span, 1);
    text = "f" + std::to_string(column);
    if (column == 1) {
      span = 5;
      al = taRightJustify;
    }
  };
  std::vector<TYBFooterCell> cells = grid.FooterCells();
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[0].Span, 1);
  // The footer occupies y 62..80 at the bottom of the client. Cell backgrounds start one pixel
  // left of their column.
  EXPECT_EQ(cells[0].Background, (TRect{-1, 62, 100, 80}));
  EXPECT_EQ(cells[0].TextRect, (TRect{8, 63, 93, 79}));
  EXPECT_EQ(cells[1].Column, 1);
  // A span of 5 from column 1 is cut to 3, so it ends at column 3, the last of the four columns.
  // No further cells follow it.
  EXPECT_EQ(cells[1].Span, 3);
  EXPECT_EQ(cells[1].Text, "f1");
  EXPECT_EQ(cells[1].Alignment, taRightJustify);
  // The spanned background runs from 99 to 290, which is 100 + 50 + 80 + 60, the right edge of
  // column 3.
  EXPECT_EQ(cells[1].Background, (TRect{99, 62, 290, 80}));
  EXPECT_EQ(cells[1].TextRect, (TRect{108, 63, 282, 79}));
}

TEST_F(GridLayoutTest, EditSessionPassesItsTextOnce) {
  std::vector<std::string> newTexts;
  grid.OnNewText = [&](TYBSimpleGridCore&, TYBNode node, int column, const std::string& text) {
    EXPECT_EQ(node, &rows[2]);
    EXPECT_EQ(column, 1);
    newTexts.push_back(text);
  };
  grid.FocusCell(1, 2);
  std::string typed = "a";
  // Starting with a typed character puts that character in the editor in place of the cell text.
  ASSERT_TRUE(grid.StartEdit(grid.Focused(), &typed));
  ASSERT_EQ(grid.opened.size(), 1u);
  EXPECT_EQ(grid.opened[0].Text, "a");
  EXPECT_FALSE(grid.opened[0].SelectAll);  // the caret follows the typed character
  // The editor sits at column 1's x of 100 and row 2's y of 54. It is one pixel wider and taller
  // than the cell.
  EXPECT_EQ(grid.opened[0].Bounds, TRect::Bounds(100, 18 + 36, 51, 19));
  grid.CancelEdit();  // Esc
  // Cancelling ends the session, so a later commit does nothing and OnNewText is not called.
  EXPECT_FALSE(grid.CommitEdit("lost focus"));
  EXPECT_TRUE(newTexts.empty());

  ASSERT_TRUE(grid.StartEdit(grid.Focused()));
  // Without typed text, the editor gets the cell's text, selected.
  EXPECT_EQ(grid.opened[1].Text, "2");
  EXPECT_TRUE(grid.opened[1].SelectAll);
  // The focus loss and EndEditNode both end the one session.
  EXPECT_TRUE(grid.CommitEdit("x"));
  // Only the first commit reaches OnNewText. The second finds the session already closed.
  EXPECT_FALSE(grid.CommitEdit("x"));
  EXPECT_EQ(newTexts, (std::vector<std::string>{"x"}));
}

TEST_F(GridLayoutTest, EditStartAsksTheOwner) {
  grid.OnEditing = [](TYBSimpleGridCore&, TYBNode node, int, bool& allowed, std::string& text) {
    EXPECT_TRUE(allowed);
    allowed = static_cast<Row*>(node)->cells[0] != "b";
    text = "<" + text + ">";
  };
  // An invalid cell cannot be edited, and row 1 holds "b", which the handler refuses.
  EXPECT_FALSE(grid.StartEdit(TCell{}));
  EXPECT_FALSE(grid.StartEdit(TCell::Create(0, 1)));
  EXPECT_FALSE(grid.EditSessionOpen());
  ASSERT_TRUE(grid.EditNode(&rows[7], 0));
  EXPECT_TRUE(grid.EditSessionOpen());
  EXPECT_EQ(grid.Focused(), TCell::Create(0, 7));
  // EditNode focuses the cell and scrolls row 7 into view: (7 + 1) * 18 + 18 - 80 = 82.
  EXPECT_EQ(grid.OffsetY(), 8 * 18 + 18 - 80);  // scrolled into view
  ASSERT_EQ(grid.opened.size(), 1u);
  EXPECT_EQ(grid.opened[0].Text, "<h>");
  // While a session is open, EditNode reports success without opening another editor.
  EXPECT_TRUE(grid.EditNode(&rows[3], 0));  // already editing: nothing new
  EXPECT_EQ(grid.opened.size(), 1u);
  // The column is checked even while a session is open.
  EXPECT_THROW(grid.EditNode(&rows[3], 2), EArgumentOutOfRangeException);

  grid.CancelEdit();
  TYBGridOptions options = grid.GridOptions();
  options.Include(goReadOnly);
  grid.SetGridOptions(options);
  // goReadOnly refuses every edit.
  EXPECT_FALSE(grid.EditNode(&rows[3], 0));
}

TEST_F(GridCoreTest, ColumnFitsItsWidestContent) {
  std::vector<std::pair<int, int>> resized;
  grid.OnAfterColumnResize = [&](TYBSimpleGridCore&, int column, int width) {
    resized.emplace_back(column, width);
  };
  // One pixel per character.
  auto width = [](const std::string& text) { return static_cast<int>(text.size()); };
  // Fitting never goes below 32, even with no rows.
  EXPECT_EQ(grid.FitColumnWidth(0, width), 32);  // no rows
  Fill({"short", std::string(100, 'w'), "mid"});
  // 100 one-pixel characters plus 16 pixels give 116.
  EXPECT_EQ(grid.FitColumnWidth(0, width), 116);
  EXPECT_EQ(grid.FitColumnWidth(1, width), 32);  // "0" .. "2" are below 16
  EXPECT_EQ(grid.Column(0).Width(), 116);
  // Every fit reports the new width, including the fit of the empty grid.
  EXPECT_EQ(resized, (std::vector<std::pair<int, int>>{{0, 32}, {0, 116}, {1, 32}}));

  grid.DragColumnWidth(1, 200);
  // Dragging sets the width to the drag position minus column 1's left edge: 200 - 116 = 84.
  EXPECT_EQ(grid.Column(1).Width(), 200 - 116);
  grid.DragColumnWidth(1, 120);
  // 120 - 116 = 4 is below the minimum, so the width stays at 32.
  EXPECT_EQ(grid.Column(1).Width(), 32);
}

TEST_F(GridLayoutTest, ScrollRequestsAreClampedToTheRange) {
  // Range 0..198, page 81: the last position is 198 - 81 + 1 = 118.
  ASSERT_EQ(grid.VertScrollBar().MaxPos(), 118);
  struct Case {
    TYBScrollCode code;
    int track;
    int offset;
    int moved;
  };
  const Case cases[] = {
      {scLineDown, 0, 18, -18}, {scPageDown, 0, 99, -81},    {scLineDown, 0, 117, -18},
      {scLineDown, 0, 118, -1}, {scLineDown, 0, 118, 0},     {scPageUp, 0, 37, 81},
      {scOther, 0, 37, 0},      {scThumbTrack, 50, 50, -13}, {scTop, 0, 0, 50},
      {scLineUp, 0, 0, 0},      {scBottom, 0, 118, -118},
  };
  for (const Case& c : cases) {
    // The return value is the content's shift, the negated change in offset. scThumbTrack jumps
    // straight to the track value, and scOther leaves the offset alone.
    EXPECT_EQ(grid.ScrollVert(c.code, c.track), c.moved) << c.code << " to " << c.offset;
    EXPECT_EQ(grid.OffsetY(), c.offset) << c.code;
  }

  grid.Column(0).SetWidth(300);  // 350 wide in 200: last position 350 - 201 + 1 = 150
  EXPECT_EQ(grid.ScrollHorz(scLineDown), -64);
  // A line moves 64 pixels. The page step then stops at the last position, 150, after 86 more.
  EXPECT_EQ(grid.ScrollHorz(scPageDown), -86);
  EXPECT_EQ(grid.OffsetX(), 150);
}

TEST_F(GridCoreTest, AssignNodesReplacesWithoutInitNode) {
  Fill({"x", "y"});
  grid.SetSortColumn(0);
  int inits = 0;
  grid.OnInitNode = [&](TYBSimpleGridCore&, int, TYBNode&, TYBInitNodeStates&) { ++inits; };
  std::vector<Row> more = {Row{{"b", "0"}}, Row{{"a", "1"}}, Row{{"c", "2"}}};
  // Assigning frees the old nodes and sorts the new ones by the sort column without calling
  // OnInitNode.
  grid.AssignNodes({&more[0], &more[1], &more[2]});
  EXPECT_EQ(inits, 0);
  EXPECT_EQ(freed, (std::vector<TYBNode>{&rows[0], &rows[1]}));
  EXPECT_EQ(grid.TotalRowCount(), 3);
  EXPECT_EQ(Shown(), (Texts{"a", "b", "c"}));
  // Clearing hands back the pointers into more before that vector goes out of scope.
  grid.Clear();
}

TEST(GridCoreLifetimeTest, DestructionHandsEveryNodeBack) {
  int a = 0, b = 0, c = 0;
  std::vector<TYBNode> freed;
  {
    TYBSimpleGridCore grid;
    grid.OnFreeNode = [&](TYBSimpleGridCore&, TYBNode n) { freed.push_back(n); };
    grid.AddNode(&a);
    grid.AddNode(&b, {insFiltered});
    grid.AddNode(&c);
  }
  // On destruction, shown nodes are returned first in row order, then filtered ones.
  EXPECT_EQ(freed, (std::vector<TYBNode>{&a, &c, &b}));
}

}  // namespace
