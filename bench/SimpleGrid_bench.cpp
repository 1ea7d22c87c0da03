// The grid with 10,000 displays on an offscreen 1200 x 800 widget: painting the page in view,
// a page scroll with its repaint, a header-click sort in natural order, and setting RowCount.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QScrollBar>

#include "configurator/controls/YB.SimpleGrid.h"

namespace {

// The row count is shared by the row data, the grid's RowCount and the row-count benchmark, so all
// of them cover the same 10,000 rows.
constexpr int kRows = 10000;

using Texts = std::array<std::string, 4>;

// The fixed seed gives the same rows on every run. Column 0 adds a random byte times 100 to i %
// 100, so names differ in digit count and may repeat. For example, byte 3 and i 42 give "Display
// 342", while byte 200 and i 5 give "Display 20005", so text order and numeric order differ.
std::vector<Texts> MakeRows() {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Texts> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    Texts& t = rows[static_cast<size_t>(i)];
    t[0] = "Display " + std::to_string(byte(random) * 100 + i % 100);
    t[1] = "10.0." + std::to_string(byte(random)) + "." + std::to_string(byte(random));
    t[2] = "Meeting room " + std::to_string(i);
    t[3] = "Floor " + std::to_string(i % 12);
  }
  return rows;
}

struct GridSetup {
  // This member is declared before grid, so it is built before the grid's callbacks point into it
  // and is destroyed after the grid. Nodes are raw pointers to its elements, so it must never be
  // resized once rows exist.
  std::vector<Texts> rows = MakeRows();
  TYBSimpleGrid grid;
  // The image has the grid's own size, so one render fills exactly the visible page.
  QImage target{1200, 800, QImage::Format_ARGB32_Premultiplied};

  GridSetup() {
    grid.resize(1200, 800);
    for (int c = 0; c < 4; ++c)
      grid.AddColumn().SetWidth(290);
    TYBGridOptions options = grid.GridOptions();
    options.Include(goHeaderClickAutoSort);
    options.Include(goShowSelection);
    grid.SetGridOptions(options);
    // Casts the node back to the row that OnInitNode stored and picks that column's text. The
    // column is 0 to 3, matching the four columns added.
    grid.OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
      text = (*static_cast<Texts*>(node))[static_cast<size_t>(column)];
    };
    // Each row index is bound to the address of the same index in rows.
    grid.OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
      node = &rows[static_cast<size_t>(index)];
    };
    grid.SetRowCount(kRows);
    grid.FocusCell(1, 3);
    grid.show();
    // Handles the events queued by show() here, so the first measured paint does not also process
    // them.
    QApplication::processEvents();
  }

  // Only the viewport is rendered, not the headers or scroll bars.
  void Paint() { grid.viewport()->render(&target); }

  std::vector<TYBNode> Shuffled() {
    std::vector<TYBNode> nodes;
    for (auto& r : rows)
      nodes.push_back(&r);
    // A seed of 11 gives the same shuffled order on every call.
    std::shuffle(nodes.begin(), nodes.end(), std::mt19937(11));
    return nodes;
  }
};

void BM_PaintVisiblePage(benchmark::State& state) {
  GridSetup s;
  for (auto _ : state)
    s.Paint();
}
BENCHMARK(BM_PaintVisiblePage)->Unit(benchmark::kMillisecond);

void BM_PageScrollWithRepaint(benchmark::State& state) {
  GridSetup s;
  for (auto _ : state) {
    // At the bottom it jumps back to the top, so the loop never stalls at the end and every
    // iteration moves the view.
    if (s.grid.OffsetY() >= s.grid.verticalScrollBar()->maximum())
      s.grid.ScrollVertBy(scTop);
    else
      s.grid.ScrollVertBy(scPageDown);
    s.Paint();
  }
}
BENCHMARK(BM_PageScrollWithRepaint)->Unit(benchmark::kMillisecond);

void BM_HeaderClickNaturalSort(benchmark::State& state) {
  GridSetup s;
  const std::vector<TYBNode> shuffled = s.Shuffled();
  const QPointF pos(100, 9);  // the header of column 0
  for (auto _ : state) {
    // The grid's state is put back outside the timing, so each timed click sorts the same shuffled
    // 10,000 nodes.
    state.PauseTiming();
    s.grid.SortGrid(-1, sdAscending);
    s.grid.AssignNodes(shuffled);
    state.ResumeTiming();
    QMouseEvent press(QEvent::MouseButtonPress, pos, s.grid.viewport()->mapToGlobal(pos),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(s.grid.viewport(), &press);
  }
  // Checked once after the loop: if column 0 is not the sort column, the click never reached the
  // header and the timings mean nothing.
  if (s.grid.SortColumn() != 0) state.SkipWithError("the header click did not sort");
}
BENCHMARK(BM_HeaderClickNaturalSort)->Unit(benchmark::kMillisecond);

void BM_RowCountWithInitNode(benchmark::State& state) {
  GridSetup s;
  for (auto _ : state) {
    state.PauseTiming();
    // The reset is not timed, so the timed call builds all 10,000 rows from zero.
    s.grid.SetRowCount(0);
    state.ResumeTiming();
    s.grid.SetRowCount(kRows);
  }
}
BENCHMARK(BM_RowCountWithInitNode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps any platform already set in the environment. This must run before
  // the QApplication is constructed.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
