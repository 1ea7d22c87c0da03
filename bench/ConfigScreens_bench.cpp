// The configuration screens' grids with 10,000 displays and 2,000 mailboxes in the model: the
// reload that follows a loaded configuration, and the paint of the page in view (1280 x 800,
// offscreen). Each screen is one row of the table in main; a screen of its own grid joins with
// one more row.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QWidget>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.MappingConfigFrame.h"

namespace {

constexpr int kDisplays = 10000;
constexpr int kMailboxes = 2000;
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// Displays at 10.0.x.y, most of them linked to a mailbox (several to some), the rest to map ids
// no mailbox carries; every display with the shared colours and logo.
void FillModel() {
  TSmtpList& mailboxes = TModel::ExchangeList();
  TEpList& displays = TModel::EpList();
  mailboxes.Clear();
  displays.Clear();
  for (int i = 1; i <= kMailboxes; ++i)
    mailboxes.AddItem("room" + std::to_string(i) + "@example.com", i, i % 50 != 0);
  for (int i = 0; i < kDisplays; ++i) {
    const std::string ip = "10." + std::to_string(i / 65536) + "." +
                           std::to_string((i / 256) % 256) + "." + std::to_string(i % 256);
    displays.AddItem(ip, "", "Default", "Room " + std::to_string(i), "logo.png",
                     "112233;445566;778899;AABBCC", "", "", true, i % (kMailboxes + 500) + 1);
  }
  TModel::EpProperties().SetColors("112233;445566;778899;AABBCC");
}

void SendConfigLoad() {
  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
}

struct TScreenCase {
  std::string Name;
  std::function<std::unique_ptr<QWidget>()> Create;
  std::function<TYBSimpleGrid*(QWidget&)> GridOf;
  // What a loaded configuration does to the screen; the broker's messages unless the screen
  // reads the model only when it is created (then it is created again).
  std::function<void(std::unique_ptr<QWidget>&)> Reload;
};

void ReloadByBroker(std::unique_ptr<QWidget>&) {
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  // A screen may queue its reload onto the UI thread; it counts too.
  QApplication::processEvents();
}

template <class TScreen>
TScreenCase ScreenCase(std::string name) {
  return {std::move(name), [] { return std::make_unique<TScreen>(); },
          [](QWidget& w) { return static_cast<TScreen&>(w).Grid(); }, ReloadByBroker};
}

std::unique_ptr<QWidget> Shown(const TScreenCase& c) {
  std::unique_ptr<QWidget> screen = c.Create();
  screen->resize(kWidth, kHeight);
  screen->show();
  QApplication::processEvents();
  return screen;
}

bool HasAllRows(const TScreenCase& c, QWidget& screen, int rows) {
  return c.GridOf(screen)->RowCount() == rows;
}

void BM_Reload(benchmark::State& state, const TScreenCase& c, int rows) {
  std::unique_ptr<QWidget> screen = Shown(c);
  for (auto _ : state) {
    state.PauseTiming();
    TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
    state.ResumeTiming();
    c.Reload(screen);
  }
  if (!HasAllRows(c, *screen, rows)) state.SkipWithError("the grid lacks rows");
}

void BM_PaintVisiblePage(benchmark::State& state, const TScreenCase& c, int rows) {
  std::unique_ptr<QWidget> screen = Shown(c);
  SendConfigLoad();
  TYBSimpleGrid& grid = *c.GridOf(*screen);
  QImage target(grid.size(), QImage::Format_ARGB32_Premultiplied);
  for (auto _ : state)
    grid.render(&target);
  if (!HasAllRows(c, *screen, rows)) state.SkipWithError("the grid lacks rows");
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  FillModel();

  // The dialog reads the mailbox list when it is created.
  TScreenCase dialog = ScreenCase<TDlgMappingEdit>("MappingDialog");
  dialog.Reload = [](std::unique_ptr<QWidget>& w) {
    w = std::make_unique<TDlgMappingEdit>();
    w->resize(kWidth, kHeight);
  };
  const std::vector<std::pair<TScreenCase, int>> cases = {
      {ScreenCase<TViewExchangeConfig>("Mailboxes"), kMailboxes},
      {ScreenCase<TViewEndpointConfig>("Displays"), kDisplays},
      {ScreenCase<TViewMappingConfig>("Mapping"), kDisplays},
      {dialog, kMailboxes},
  };
  for (const auto& [c, rows] : cases) {
    benchmark::RegisterBenchmark(("BM_Reload/" + c.Name).c_str(), BM_Reload, c, rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_PaintVisiblePage/" + c.Name).c_str(), BM_PaintVisiblePage, c,
                                 rows)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TModel::EpList().Clear();
  TModel::ExchangeList().Clear();
  return 0;
}
