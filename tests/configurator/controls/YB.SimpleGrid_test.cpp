/*
 * Drives the grid through a real, active window and checks what it paints and reports. The fixture
 * builds four 80-pixel columns, hands the grid `Row` objects through `OnInitNode` and `OnGetText`,
 * and records every text the grid hands back through `OnNewText`. Tests set options, fill rows,
 * then use synthetic mouse and key events or read pixels from the grabbed viewport. The pixel
 * checks rest on a header 18 pixels high and rows of 18, so row r begins at y = 18 + 18r and
 * column c at x = 80c.
 */
#include "configurator/controls/YB.SimpleGrid.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "platform/Exception.h"

namespace {

// Storage behind each grid node; `cells` is indexed by column number.
struct Row {
  std::vector<std::string> cells;
};

// `TColor` keeps red in the low byte, e.g. header `0x6B4041` is drawn as `QColor(0x41, 0x40,
// 0x6B)`.
QColor Rgb(TColor c) {
  return ColorToQColor(c);
}

// A grid of four 80-pixel columns in an active window, white, with red grid lines so that
// lines and fills can be told apart.
class SimpleGridTest : public ::testing::Test {
 protected:
  // Red in the `TColor` layout; no fill used here is red, so `YsOf` can pick out line pixels
  // alone.
  static constexpr TColor kLines = 0x0000FF;

  // The window is larger than the grid so the whole grid is visible. The columns total 320 pixels,
  // narrower than the client area, so no horizontal bar appears unless forced.
  void SetUp() override {
    window.resize(420, 320);
    grid = new TYBSimpleGrid(&window);
    grid->setGeometry(0, 0, 400, 300);
    for (int c = 0; c < 4; ++c) {
      TYBColumn& column = grid->AddColumn();
      column.SetWidth(80);
      column.SetCaption("");
    }
    grid->SetColor(clWhite);
    grid->ColorOptions().SetGridLines(kLines);
    // `at()` throws on a column beyond the row's cells instead of reading past them; `textCalls`
    // lets a test bound how much painting asks for.
    grid->OnGetText = [this](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
      ++textCalls;
      text = static_cast<Row*>(node)->cells.at(static_cast<size_t>(column));
    };
    // Stored as "column:text", so a test can check both which column was committed and how many
    // commits happened.
    grid->OnNewText = [this](TYBSimpleGridCore&, TYBNode, int column, const std::string& text) {
      newTexts.push_back(std::to_string(column) + ":" + text);
    };
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  // Rows of texts "r<row>c<column>", or empty texts.
  void Fill(int count, bool withText = true) {
    // `assign` rebuilds the vector, so the callback below is set before `SetRowCount`; nodes
    // initialised from then on point into the current storage.
    rows.assign(static_cast<size_t>(count), Row{});
    for (int i = 0; i < count; ++i)
      for (int c = 0; c < 4; ++c)
        rows[static_cast<size_t>(i)].cells.push_back(
            withText ? "r" + std::to_string(i) + "c" + std::to_string(c) : "");
    grid->OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
      node = &rows[static_cast<size_t>(index)];
    };
    grid->SetRowCount(count);
  }

  // Starts from the grid's current set, so options not named keep their state; removals run after
  // additions, so an option in both lists ends excluded.
  void Options(std::initializer_list<TYBGridOption> add,
               std::initializer_list<TYBGridOption> remove = {}) {
    TYBGridOptions o = grid->GridOptions();
    for (auto v : add)
      o.Include(v);
    for (auto v : remove)
      o.Exclude(v);
    grid->SetGridOptions(o);
  }

  // The viewport alone is grabbed, so coordinates exclude the border and the header starts at y 0;
  // RGB32 keeps alpha out of colour comparisons.
  QImage Grab() { return grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  static QColor At(const QImage& img, int x, int y) { return QColor::fromRgb(img.pixel(x, y)); }

  // The ys of a column of pixels that have the colour.
  static std::vector<int> YsOf(const QImage& img, int x, const QColor& color) {
    std::vector<int> ys;
    // Scans top to bottom, so the result is in ascending order.
    for (int y = 0; y < img.height(); ++y)
      if (At(img, x, y) == color) ys.push_back(y);
    return ys;
  }

  // Yields nullptr both when no editor is open and when the editor is some other kind.
  TInplaceEdit* Editor() { return dynamic_cast<TInplaceEdit*>(grid->Editor().get()); }

  void Key(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(w, key, mods);
  }

  // Declared first, so it is destroyed after `window`, which deletes its child grid.
  std::vector<Row> rows;  // outlives the grid, which hands its nodes back when it goes
  QWidget window;
  // Owned by `window` as its child; the fixture never deletes it.
  TYBSimpleGrid* grid = nullptr;
  int textCalls = 0;
  std::vector<std::string> newTexts;
};

// An unparented grid, so the fixture's settings do not apply; client size is two pixels less each
// way, one per side for the single border.
TEST_F(SimpleGridTest, NewGridDefaults) {
  TYBSimpleGrid g;
  EXPECT_EQ(g.size(), QSize(240, 135));
  EXPECT_EQ(g.ClientWidth(), 238);
  EXPECT_EQ(g.ClientHeight(), 133);
  EXPECT_EQ(g.BorderStyle(), bsSingle);
  EXPECT_EQ(g.Color(), clWindow);
  EXPECT_EQ(g.ColorOptions().Header(), 0x6B4041u);
  EXPECT_EQ(g.ColorOptions().Selection(), 0xFFDCAAu);
  EXPECT_EQ(g.ColorOptions().Border(), clGray);
  EXPECT_FALSE(g.IsEditing());
}

// Only grid lines, header and selection are taken from the source; border and footer keep the
// grid's defaults although set on the source.
TEST_F(SimpleGridTest, ColorOptionsAssignTakesSevenColours) {
  TYBColorOptions source(nullptr);
  source.SetBorder(1);
  source.SetFooter(2);
  source.SetGridLines(3);
  source.SetHeader(4);
  source.SetSelection(5);
  grid->SetColorOptions(source);
  EXPECT_EQ(grid->ColorOptions().GridLines(), 3u);
  EXPECT_EQ(grid->ColorOptions().Header(), 4u);
  EXPECT_EQ(grid->ColorOptions().Selection(), 5u);
  EXPECT_EQ(grid->ColorOptions().Border(), clGray);
  EXPECT_EQ(grid->ColorOptions().Footer(), 0x6B4041u);
}

// Empty texts keep the column free of glyph pixels; at x 10 the single line sits at 36 = header 18
// + one row 18.
TEST_F(SimpleGridTest, OneRowDrawsOneHorizontalLineAtItsBottom) {
  Options({}, {goShowVertGridLines});
  Fill(1, false);
  EXPECT_EQ(YsOf(Grab(), 10, Rgb(kLines)), std::vector<int>{18 + 18});
}

TEST_F(SimpleGridTest, VerticalLinesStopAtTheLastRowUnlessFullHeight) {
  Options({}, {goShowHorzGridLines});
  Fill(2, false);
  // With full-height lines the vertical line reaches C - 1, the last client pixel; otherwise it
  // stops at 53, the last pixel of the second row.
  const int C = grid->ClientHeight();
  struct Case {
    bool full;
    int lastY;
  };
  // The same grid serves both cases, so each iteration sets or clears `goFullVertGridLines`
  // explicitly.
  for (const Case& c : {Case{true, C - 1}, Case{false, 2 * 18 + 18 - 1}}) {
    if (c.full)
      Options({goFullVertGridLines});
    else
      Options({}, {goFullVertGridLines});
    // The line of column 0 is the last pixel of its cell, two left of the next column.
    std::vector<int> ys = YsOf(Grab(), 78, Rgb(kLines));
    ASSERT_FALSE(ys.empty());
    // Vertical lines start below the header, never crossing it.
    EXPECT_EQ(ys.front(), 18) << c.full;
    EXPECT_EQ(ys.back(), c.lastY) << c.full;
    // The count equals the span length, so the line has no gaps.
    EXPECT_EQ(static_cast<int>(ys.size()), c.lastY - 18 + 1) << c.full;
  }
}

TEST_F(SimpleGridTest, HeaderCellsAndSelectionFills) {
  Options({goShowSelection}, {goShowFocusRect});
  Fill(3, false);
  // Arguments are column then row: column 1 (x 80..159), row 2.
  grid->FocusCell(1, 2);
  QImage img = Grab();
  EXPECT_EQ(At(img, 40, 9), QColor(0x41, 0x40, 0x6B));  // header fill
  EXPECT_EQ(At(img, 0, 0), QColor(Qt::black));          // header frame
  // Column 0's header frame ends at x 79; x 78 is still fill.
  EXPECT_EQ(At(img, 79, 9), QColor(Qt::black));         // border shared by columns 0 and 1
  EXPECT_EQ(At(img, 78, 9), QColor(0x41, 0x40, 0x6B));
  const int top = 18 + 2 * 18;
  EXPECT_EQ(At(img, 120, top + 9), QColor(0xAA, 0xDC, 0xFF));  // selected cell
  EXPECT_EQ(At(img, 40, top + 9), QColor(Qt::white));          // its neighbour
  // Full-row selection extends the selection fill to the neighbouring cell in the same row.
  Options({goFullRowSelect});
  EXPECT_EQ(At(Grab(), 40, top + 9), QColor(0xAA, 0xDC, 0xFF));
}

// Bar colour `0xFFB7B3` is drawn as `QColor(0xB3, 0xB7, 0xFF)`; the inverted colour XORs each
// channel, the colour text takes when drawn over the bar with inversion on.
TEST_F(SimpleGridTest, ProgressBars) {
  Options({}, {goShowVertGridLines, goShowHorzGridLines});
  Fill(1);
  rows[0].cells[0] = "WWWWWWWW";
  const QColor bar = Rgb(0xFFB7B3);
  const QColor inverted(bar.red() ^ 0xFF, bar.green() ^ 0xFF, bar.blue() ^ 0xFF);
  struct Case {
    const char* name;
    int value;
    bool invert;
    bool barAtRight;    // fill near the cell's right end
    bool barAtLeft;     // fill at the cell's left end
    bool invertedText;  // text pixels XOR-ed over the bar
    bool darkText;      // text in the font colour
  };
  // Value 0 draws no bar; 150 fills both ends like a full bar; inversion without a bar leaves dark
  // text; a full inverted bar turns all text to the XOR colour.
  for (const Case& c : {Case{"zero", 0, false, false, false, false, true},
                        Case{"over 100", 150, false, true, true, false, true},
                        Case{"invert only", 0, true, false, false, false, true},
                        Case{"inverted", 100, true, true, true, true, false}}) {
    // Captures the case by reference and is replaced each iteration; only column 0 gets a bar,
    // holding a wide text so many glyph pixels exist.
    grid->OnGetProgress = [&c](TYBSimpleGrid&, TYBNode, int column, TProgressOption& o) {
      if (column != 0) return;
      o.Value = c.value;
      o.InvertCellText = c.invert;
    };
    QImage img = Grab();
    const int mid = 18 + 9;
    EXPECT_EQ(At(img, 76, mid) == bar, c.barAtRight) << c.name;
    EXPECT_EQ(At(img, 3, 20) == bar, c.barAtLeft) << c.name;
    bool anyInverted = false;
    bool anyDark = false;
    // Scans inside the cell away from its edges, x 6..72 and y 19..34, where only text or bar
    // appear.
    for (int x = 6; x < 73; ++x)
      for (int y = 19; y < 35; ++y) {
        QColor px = At(img, x, y);
        anyInverted = anyInverted || px == inverted;
        // Any pixel with every channel under 40 counts as text in the font colour.
        anyDark = anyDark || (px.red() < 40 && px.green() < 40 && px.blue() < 40);
      }
    EXPECT_EQ(anyInverted, c.invertedText) << c.name;
    EXPECT_EQ(anyDark, c.darkText) << c.name;
  }
}

TEST_F(SimpleGridTest, PaintingAsksOnlyForRowsInView) {
  Fill(10000);
  textCalls = 0;
  Grab();
  // Partial rows at top and bottom account for the extra two; four `OnGetText` calls per row at
  // most.
  const int rowsInView = grid->ClientHeight() / 18 + 2;
  EXPECT_GT(textCalls, 0);
  EXPECT_LE(textCalls, rowsInView * 4);
  // Even 9000 rows down, painting stays bounded by the view, not by the position.
  grid->ScrollVertBy(scThumbTrack, 9000 * 18);
  textCalls = 0;
  Grab();
  EXPECT_LE(textCalls, rowsInView * 4);
}

TEST_F(SimpleGridTest, ScrollBarsKeepTheSystemRangeAndPage) {
  Fill(100);
  const int C = grid->ClientHeight();
  // Content height is 100 rows plus the header, 1818 pixels.
  const int range = 100 * 18 + 18;
  QScrollBar* bar = grid->verticalScrollBar();
  EXPECT_TRUE(bar->isVisible());
  // The largest position is Max - Page + 1 with Max the content height and Page C + 1; for C = 298
  // that gives 1818 - 299 + 1 = 1520.
  EXPECT_EQ(bar->maximum(), range - (C + 1) + 1);
  EXPECT_EQ(bar->pageStep(), C + 1);
  EXPECT_FALSE(grid->horizontalScrollBar()->isVisible());

  // One page down moves `OffsetY` by the page, C + 1.
  grid->ScrollVertBy(scPageDown);
  EXPECT_EQ(grid->OffsetY(), C + 1);
  EXPECT_EQ(bar->value(), C + 1);
  grid->ScrollVertBy(scBottom);
  EXPECT_EQ(grid->OffsetY(), bar->maximum());

  // Changes made on the bar itself reach `OffsetY` as well as the reverse.
  bar->setValue(0);  // the user drags the thumb
  EXPECT_EQ(grid->OffsetY(), 0);
  bar->setValue(50);
  EXPECT_EQ(grid->OffsetY(), 50);
  // One wheel notch down (delta -120) scrolls one row, 18 pixels.
  QWheelEvent down(QPointF(10, 40), grid->viewport()->mapToGlobal(QPointF(10, 40)), QPoint(),
                   QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(grid->viewport(), &down);
  EXPECT_EQ(grid->OffsetY(), 50 + 18);

  // Rows that fit: no bar, or a disabled one that stays.
  Fill(3);
  EXPECT_FALSE(bar->isVisible());
  // Forcing both bars makes them visible but disabled while the three rows fit.
  grid->SetScrollBarOptions({true, ssBoth});
  EXPECT_TRUE(bar->isVisible());
  EXPECT_FALSE(bar->isEnabled());
  EXPECT_TRUE(grid->horizontalScrollBar()->isVisible());
  EXPECT_FALSE(grid->horizontalScrollBar()->isEnabled());
}

TEST_F(SimpleGridTest, ClickFocusesTheCellAndReportsIt) {
  Fill(3);
  std::vector<std::string> events;
  grid->OnNodeClick = [&](TYBSimpleGridCore&, TYBNode node, int column) {
    events.push_back("click " + static_cast<Row*>(node)->cells[0] + " " + std::to_string(column));
  };
  grid->OnFocusChange = [&](TYBSimpleGridCore&, TYBNode node, int column) {
    events.push_back("focus " + (node ? static_cast<Row*>(node)->cells[0] : std::string("-")) +
                     " " + std::to_string(column));
  };
  // The first click reports the click, then the focus change; the second click on the same cell
  // reports only the click.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(170, 18 + 18 + 5));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(170, 18 + 18 + 5));
  // A click below the rows reports no click, but a focus change with a null node and column 0.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(170, 200));  // below the rows
  EXPECT_EQ(events, (std::vector<std::string>{"click r1c0 2", "focus r1c0 2", "click r1c0 2",
                                              "focus - 0"}));
  // The column stays 2 while the row becomes -1 (no row).
  EXPECT_EQ(grid->Focused(), (TCell{2, -1}));
}

TEST_F(SimpleGridTest, HeaderClickSortsUnlessTheOwnerRefuses) {
  Options({goHeaderClickAutoSort});
  Fill(3);
  rows[0].cells[1] = "b10";
  rows[1].cells[1] = "b9";
  rows[2].cells[1] = "a";
  bool allow = false;
  grid->OnHeaderClick = [&](TYBSimpleGridCore&, int column, bool& allowAutoSort) {
    EXPECT_EQ(column, 1);
    allowAutoSort = allow;
  };
  // Reads column 1 in display order through `NodeAt`.
  auto order = [&] {
    std::string out;
    for (int r = 0; r < grid->RowCount(); ++r)
      out += static_cast<Row*>(grid->NodeAt(r))->cells[1] + " ";
    return out;
  };
  // Column 1's header at x 80..159; the owner refuses, so no sort column is set and order is
  // unchanged.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(120, 9));
  EXPECT_EQ(grid->SortColumn(), -1);
  EXPECT_EQ(order(), "b10 b9 a ");
  allow = true;
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(120, 9));
  EXPECT_EQ(grid->SortColumn(), 1);
  // "b9" comes before "b10", unlike a plain character compare.
  EXPECT_EQ(order(), "a b9 b10 ");
  // A second click on the sorted column flips it to descending.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(120, 9));
  EXPECT_EQ(grid->SortDirection(), sdDescending);
  EXPECT_EQ(order(), "b10 b9 a ");
}

TEST_F(SimpleGridTest, DoubleClickOnAHeaderBorderFitsTheColumn) {
  // Empty texts: the widest content is the image and its 8-pixel gap.
  struct Case {
    int imageWidth;
    int width;
  };
  // A 2-pixel image gives 32, the same minimum the drag test hits; a 92-pixel image gives 116.
  for (const Case& c : {Case{2, 32}, Case{92, 116}}) {
    // A local list destroyed at the end of each iteration, so the grid is detached from it at 335
    // first.
    TImageList images(c.imageWidth, 10);
    images.Add(QImage(c.imageWidth, 10, QImage::Format_ARGB32));
    grid->SetImages(&images);
    grid->OnGetImage = [](TYBSimpleGrid&, TYBNode, int, int& index) { index = 0; };
    Fill(2, false);
    int resized = -1;
    grid->OnAfterColumnResize = [&](TYBSimpleGridCore&, int column, int width) {
      EXPECT_EQ(column, 0);
      resized = width;
    };
    // Reset to 80 so each case starts from the same width and x 80 is column 0's border.
    grid->Column(0).SetWidth(80);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, QPoint(80, 9));
    EXPECT_EQ(grid->Column(0).Width(), c.width) << c.imageWidth;
    EXPECT_EQ(resized, c.width) << c.imageWidth;
    // The double click leaves no drag state behind.
    EXPECT_TRUE(grid->MouseActions().Empty());
    grid->SetImages(nullptr);
  }
}

TEST_F(SimpleGridTest, TypingStartsTheEditorWithTheCaretAfterTheCharacter) {
  Fill(3);
  grid->setFocus();
  grid->FocusCell(1, 1);
  // Typing while not editing opens the editor with that character, lowercase without Shift.
  Key(grid, Qt::Key_A);
  ASSERT_TRUE(grid->IsEditing());
  ASSERT_NE(Editor(), nullptr);
  QLineEdit* edit = Editor()->Edit();
  EXPECT_EQ(edit->text(), "a");
  EXPECT_EQ(edit->cursorPosition(), 1);
  EXPECT_FALSE(edit->hasSelectedText());
  EXPECT_TRUE(edit->hasFocus());
  // Column 1, row 1 cell at (80, 36), one pixel wider and taller than the 80 by 18 cell.
  EXPECT_EQ(edit->geometry(), QRect(80, 18 + 18, 81, 19));

  // Escape cancels without `OnNewText`; the editor is released only after events are processed,
  // and focus returns to the grid.
  Key(edit, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(newTexts.empty());
  EXPECT_EQ(grid->Editor(), nullptr);
  EXPECT_TRUE(grid->hasFocus());
}

TEST_F(SimpleGridTest, EnterAndTabEndTheEditOnce) {
  Fill(3);
  grid->setFocus();
  grid->FocusCell(1, 0);
  // F2 opens the editor with the cell text selected, so the X below replaces it with "x".
  Key(grid, Qt::Key_F2);
  ASSERT_TRUE(grid->IsEditing());
  QLineEdit* edit = Editor()->Edit();
  EXPECT_EQ(edit->selectedText(), "r0c1");
  Key(edit, Qt::Key_X);
  // Return commits once and leaves focus on the edited cell.
  Key(edit, Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_EQ(newTexts, std::vector<std::string>{"1:x"});
  EXPECT_EQ(grid->Focused(), (TCell{1, 0}));

  newTexts.clear();
  Key(grid, Qt::Key_Return);
  edit = Editor()->Edit();
  // Tab commits the unchanged text and moves to the next column without an event round.
  Key(edit, Qt::Key_Tab);
  EXPECT_EQ(newTexts, std::vector<std::string>{"1:r0c1"});
  EXPECT_EQ(grid->Focused(), (TCell{2, 0}));
  // Typing before the ended editor is released opens a new one that stays.
  Key(grid, Qt::Key_B);
  QApplication::processEvents();
  ASSERT_TRUE(grid->IsEditing());
  EXPECT_EQ(Editor()->Edit()->text(), "b");
}

// `EditNode` takes a node and a column; with four columns, column 4 is out of range and throws.
TEST_F(SimpleGridTest, EndEditNodeWithTheEditorFocusedRaisesNewTextOnce) {
  Fill(3);
  ASSERT_TRUE(grid->EditNode(&rows[2], 3));
  ASSERT_TRUE(Editor()->Edit()->hasFocus());
  // While an editor is open a second call returns true without switching cells.
  EXPECT_TRUE(grid->EditNode(&rows[0], 0));  // already editing
  Editor()->Edit()->setText("new");
  EXPECT_TRUE(grid->EndEditNode());
  QApplication::processEvents();
  EXPECT_EQ(newTexts, std::vector<std::string>{"3:new"});
  EXPECT_FALSE(grid->IsEditing());
  EXPECT_THROW(grid->EditNode(&rows[0], 4), EArgumentOutOfRangeException);
}

TEST_F(SimpleGridTest, FocusLeavingTheEditorPassesItsText) {
  Fill(3);
  // Placed below the grid (y 305 past its 300 pixels) so it can take focus.
  QLineEdit other(&window);
  other.setGeometry(0, 305, 100, 14);
  other.show();
  ASSERT_TRUE(grid->EditNode(&rows[1], 0));
  Editor()->Edit()->setText("left");
  other.setFocus();
  QApplication::processEvents();
  EXPECT_EQ(newTexts, std::vector<std::string>{"0:left"});
  EXPECT_EQ(grid->Editor(), nullptr);
}

// `FocusCell(3, 4)` sets the last cell of 4 columns by 5 rows without raising `OnFocusChange`; the
// first report comes from Tab.
TEST_F(SimpleGridTest, TabWrapsBothWays) {
  Fill(5);
  grid->setFocus();
  std::vector<TCell> reported;
  grid->OnFocusChange = [&](TYBSimpleGridCore& g, TYBNode, int) {
    reported.push_back(g.Focused());
  };
  grid->FocusCell(3, 4);
  Key(grid, Qt::Key_Tab);
  EXPECT_EQ(grid->Focused(), (TCell{0, 0}));
  // Backtab from the first cell wraps back to the last.
  Key(grid, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(grid->Focused(), (TCell{3, 4}));
  EXPECT_TRUE(grid->hasFocus());  // Tab did not move the focus away
  // Up changes the row and keeps the column.
  Key(grid, Qt::Key_Up);
  EXPECT_EQ(grid->Focused(), (TCell{3, 3}));
  EXPECT_EQ(reported, (std::vector<TCell>{{0, 0}, {3, 4}, {3, 3}}));
}

// A read-only grid ignores typing and F2, and `EditNode` returns false.
TEST_F(SimpleGridTest, ReadOnlyGridDoesNotEdit) {
  Options({goReadOnly});
  Fill(2);
  grid->setFocus();
  grid->FocusCell(0, 0);
  Key(grid, Qt::Key_A);
  Key(grid, Qt::Key_F2);
  EXPECT_FALSE(grid->IsEditing());
  EXPECT_FALSE(grid->EditNode(&rows[0], 0));
}

TEST_F(SimpleGridTest, FooterSpanStopsAtTheLastColumn) {
  Options({goShowFooter});
  Fill(2, false);
  std::vector<int> asked;
  grid->OnGetFooterCell = [&](TYBSimpleGridCore&, int column, std::string&, TAlignment&, int&,
                              int& span) {
    asked.push_back(column);
    // Column 1 asks to span 5 columns but only columns 1 to 3 remain, and covered columns 2 and 3
    // are never asked.
    if (column == 1) span = 5;
  };
  QImage img = Grab();
  EXPECT_EQ(asked, (std::vector<int>{0, 1}));
  // The footer occupies the last 18 pixels of the client area.
  const int top = grid->ClientHeight() - 18;
  const QColor footer(0x41, 0x40, 0x6B);
  EXPECT_EQ(At(img, 40, top + 9), footer);
  EXPECT_EQ(At(img, 79, top + 9), QColor(Qt::black));  // frame between columns 0 and 1
  // Columns 1 to 3 share one frame: no border where column 2 begins.
  EXPECT_EQ(At(img, 159, top + 9), footer);
  // The spanned frame ends with column 3 at x 319, 320 pixels in all.
  EXPECT_EQ(At(img, 319, top + 9), QColor(Qt::black));
  EXPECT_EQ(At(img, 40, top), QColor(Qt::black));
}

TEST_F(SimpleGridTest, BottomRowIsDrawnAndClickedBelowTheLastRow) {
  Options({goShowBottomRow});
  Fill(2);
  grid->ColorOptions().SetBottomRow(0x00FF00);
  std::vector<TRect> drawn;
  std::vector<QPoint> clicked;
  grid->OnDrawBottomRow = [&](TYBSimpleGrid&, QPainter&, const TRect& r) { drawn.push_back(r); };
  grid->OnBottomRowClick = [&](TYBSimpleGrid&, QPoint pos, const TRect&) {
    clicked.push_back(pos);
  };
  // Top 55 = header 18 + two rows 36 + 1; width 320 is the sum of the columns.
  const TRect expected = TRect::Bounds(0, 18 + 18 + 18 + 1, 320, 18);  // last row + 19
  QImage img = Grab();
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(drawn.back(), expected);
  EXPECT_EQ(At(img, 100, expected.Top + 5), QColor(0, 0xFF, 0));
  // Scroll Max is header plus rows, 54, plus 36 for the bottom row.
  EXPECT_EQ(grid->VertScrollBar().Max, 2 * 18 + 18 + 36);
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(100, expected.Top + 5));
  EXPECT_EQ(clicked, std::vector<QPoint>{QPoint(100, expected.Top + 5)});
  // Clicking the bottom row reports the position and focuses no cell.
  EXPECT_FALSE(grid->Focused().IsValid());
}

TEST_F(SimpleGridTest, DraggingAHeaderBorderSizesTheColumn) {
  Fill(2);
  std::vector<std::pair<int, int>> resized;
  grid->OnAfterColumnResize = [&](TYBSimpleGridCore&, int column, int width) {
    resized.emplace_back(column, width);
  };
  QWidget* vp = grid->viewport();
  // Column 1's border is at x 160; the pixel right of it already shows the split cursor.
  QTest::mouseMove(vp, QPoint(161, 9));
  EXPECT_EQ(vp->cursor().shape(), Qt::SplitHCursor);
  QTest::mousePress(vp, Qt::LeftButton, {}, QPoint(161, 9));
  EXPECT_TRUE(grid->MouseActions().Contains(maDragColWidthPending));
  QTest::mouseMove(vp, QPoint(200, 9));
  EXPECT_TRUE(grid->MouseActions().Contains(maDragColWidth));
  // x 100 would make column 1, starting at 80, 20 pixels wide; it is held at 32.
  QTest::mouseMove(vp, QPoint(100, 9));  // never below 32
  QTest::mouseRelease(vp, Qt::LeftButton, {}, QPoint(100, 9));
  // Only the release reports a resize, once.
  EXPECT_EQ(grid->Column(1).Width(), 32);
  EXPECT_EQ(resized, (std::vector<std::pair<int, int>>{{1, 32}}));
  EXPECT_TRUE(grid->MouseActions().Empty());
  QTest::mouseMove(vp, QPoint(40, 40));
  EXPECT_NE(vp->cursor().shape(), Qt::SplitHCursor);
}

TEST_F(SimpleGridTest, ClickOrScrollWhileEditing) {
  Fill(40);
  ASSERT_TRUE(grid->EditNode(&rows[1], 2));
  Editor()->Edit()->setText("clicked");
  // Clicking another cell while editing commits the text and focuses the clicked cell, column 0
  // row 0.
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, QPoint(10, 18 + 5));
  EXPECT_EQ(newTexts, std::vector<std::string>{"2:clicked"});
  EXPECT_EQ(grid->Editor(), nullptr);
  EXPECT_EQ(grid->Focused(), (TCell{0, 0}));

  // Scrolling drops the editor and what it held.
  newTexts.clear();
  ASSERT_TRUE(grid->EditNode(&rows[1], 2));
  Editor()->Edit()->setText("dropped");
  // Scrolling closes the editor without `OnNewText` and gives focus back to the grid.
  grid->ScrollVertBy(scLineDown);
  QApplication::processEvents();
  EXPECT_EQ(grid->Editor(), nullptr);
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_TRUE(newTexts.empty());
}

}  // namespace
