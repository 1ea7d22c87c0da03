// The mapping screen and its dialog, through the real widgets with scripted prompts.
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/View.MappingConfigFrame.h"
#include "configurator/screens/View.Shared.h"
#include "support/qt/FakePrompts.h"
#include "support/qt/GridTestHelpers.h"

namespace {

using gridtest::CellText;
using gridtest::ClickAt;
using gridtest::ClickRow;
using gridtest::DarkPixels;
using gridtest::RowOfAddress;

// A listener that hands over the first message of an id, from whatever thread it came.
struct TMessageCatch {
  // The observer is registered for kModelChange under the given id and ignores the message
  // contents. call_once is needed because calling set_value twice on a std::promise throws
  // std::future_error.
  explicit TMessageCatch(const std::string& id) {
    TBroker::AddObserver(broker::kModelChange, id,
                         ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                   const std::string&, const TValue&) {
                                        std::call_once(once, [this] { got.set_value(); });
                                      }});
    id_ = id;
  }
  // Unregistering in the destructor body runs before the promise member is destroyed, so a late
  // message cannot reach a dead promise.
  ~TMessageCatch() { TBroker::RemoveObserver(broker::kModelChange, id_, this); }
  bool Arrived() {
    // get_future may be called only once per promise, so Arrived can be asked once per catch; it
    // waits at most 5 seconds.
    return got.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  }
  std::once_flag once;
  std::promise<void> got;
  std::string id_;
};

class MappingScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
    TModel::ExchangeList().AddItem("room1@example.com", 1, true);
    TModel::ExchangeList().AddItem("room2@example.com", 2, true);
    TModel::ExchangeList().AddItem("room3@example.com", 3, false);
    AddDisplay("10.0.0.2", 1);
    AddDisplay("10.0.0.10", 0);
    AddDisplay("10.0.0.3", 2);
    screen = std::make_unique<TViewMappingConfig>();
    screen->SetPrompts(prompts);
    screen->resize(1280, 800);
  }
  void TearDown() override {
    screen.reset();
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
  }
  static TEPItem& AddDisplay(const std::string& ip, int mapId) {
    // Only the address and map id vary; every other argument is the same for all displays.
    return TModel::EpList().AddItem(ip, "", "Default", "", "", "", "", "", true, mapId);
  }
  void ShowAndFocus(const std::string& address) {
    screen->show();
    TYBSimpleGrid& grid = *screen->Grid();
    ClickRow(grid, RowOfAddress(grid, address));
    // processEvents lets queued handling of the click run, so the focus has settled before the
    // test acts on it.
    QApplication::processEvents();
  }

  std::shared_ptr<TFakePrompts> prompts = std::make_shared<TFakePrompts>();
  std::unique_ptr<TViewMappingConfig> screen;
};

TEST_F(MappingScreenTest, RowsShowDisplaysInNaturalOrderWithTheirMailbox) {
  screen->show();
  TYBSimpleGrid& grid = *screen->Grid();
  ASSERT_EQ(grid.RowCount(), 3);
  EXPECT_EQ(CellText(grid, 0, 0), "10.0.0.2");
  EXPECT_EQ(CellText(grid, 0, 1), "room1@example.com");
  EXPECT_EQ(CellText(grid, 1, 0), "10.0.0.3");
  EXPECT_EQ(CellText(grid, 1, 1), "room2@example.com");
  EXPECT_EQ(CellText(grid, 2, 0), "10.0.0.10");
  EXPECT_EQ(CellText(grid, 2, 1), "");
}

TEST_F(MappingScreenTest, ButtonsAreWhiteWithBlackTextAndTurnHot) {
  for (TVOSButton* button : {screen->CreateButton(), screen->RemoveButton()}) {
    EXPECT_EQ(button->Color(), clWhite);
    EXPECT_EQ(button->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_NE(button->ColorOptions().HotColor(), clWhite);
    EXPECT_EQ(button->ColorOptions().HotFontColor(), clWhite);
  }
}

TEST_F(MappingScreenTest, ButtonsFollowTheFocus) {
  screen->show();
  QApplication::processEvents();
  EXPECT_FALSE(screen->CreateButton()->isEnabled());
  EXPECT_FALSE(screen->RemoveButton()->isEnabled());
  ClickRow(*screen->Grid(), 1);
  QApplication::processEvents();
  EXPECT_TRUE(screen->CreateButton()->isEnabled());
  EXPECT_TRUE(screen->RemoveButton()->isEnabled());
  // A reload that finds no focused display any more.
  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  TModel::EpList().Clear();
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  QApplication::processEvents();
  EXPECT_FALSE(screen->CreateButton()->isEnabled());
}

TEST_F(MappingScreenTest, EnterMapsTheChosenMailboxAndTellsTheOthers) {
  ShowAndFocus("10.0.0.10");
  // The catch is registered before the edit, so the kAfterUpdateEndpoint message sent by the save
  // cannot be missed.
  TMessageCatch updated(broker::kAfterUpdateEndpoint);
  std::string caption, line;
  // ExecDialog is replaced so the test drives the dialog itself. It records the caption and label,
  // picks room2 and saves, and returns whether the dialog was accepted.
  screen->ExecDialog = [&](TDlgMappingEdit& dialog) {
    caption = dialog.windowTitle().toStdString();
    line = dialog.EpLabel()->text().toStdString();
    TYBSimpleGrid& grid = *dialog.Grid();
    grid.FocusCell(0, RowOfAddress(grid, "room2@example.com"));
    dialog.SaveButton()->Click();
    return dialog.result() == QDialog::Accepted;
  };
  QTest::keyClick(screen->Grid(), Qt::Key_Return);
  EXPECT_EQ(caption, "Edit Mapping - 10.0.0.10");
  EXPECT_EQ(line, "that you want to assign to the display 10.0.0.10.");
  TYBSimpleGrid& grid = *screen->Grid();
  EXPECT_EQ(CellText(grid, RowOfAddress(grid, "10.0.0.10"), 1), "room2@example.com");
  TEPItem* display = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.10", display));
  EXPECT_EQ(display->MapId(), 2);
  EXPECT_TRUE(updated.Arrived());
}

TEST_F(MappingScreenTest, CancelledDialogChangesNothing) {
  ShowAndFocus("10.0.0.2");
  screen->ExecDialog = [](TDlgMappingEdit& dialog) {
    // The dialog focuses row 1 but is cancelled, so the display keeps map id 1.
    dialog.Grid()->FocusCell(0, 1);
    dialog.CancelButton()->Click();
    return dialog.result() == QDialog::Accepted;
  };
  screen->EditMapping();
  EXPECT_EQ(screen->FocusedDisplay()->MapId(), 1);
}

TEST_F(MappingScreenTest, ButtonsRunTheirActionAfterTheClick) {
  ShowAndFocus("10.0.0.2");
  prompts->Answers.push_back(pbCancel);
  screen->RemoveButton()->Click();
  // The click does not prompt straight away. The remove action is queued and asks only once
  // processEvents runs it; the Cancel answer keeps the mapping.
  EXPECT_TRUE(prompts->Calls.empty());
  QApplication::processEvents();
  EXPECT_EQ(prompts->AskedTexts().size(), 1u);
}

TEST_F(MappingScreenTest, RemoveMappingKeepsTheDisplayWithAFreeMapId) {
  ShowAndFocus("10.0.0.2");
  // The first Delete is answered with Cancel and the second with OK.
  prompts->Answers = {pbCancel, pbOk};
  QTest::keyClick(screen->Grid(), Qt::Key_Delete);
  EXPECT_EQ(screen->FocusedDisplay()->MapId(), 1);

  QTest::keyClick(screen->Grid(), Qt::Key_Delete);
  ASSERT_EQ(prompts->Calls.size(), 2u);
  EXPECT_EQ(prompts->Calls[1].Prompt.Title.toStdString(), "Remove Mapping");
  EXPECT_EQ(prompts->Calls[1].Prompt.Text.toStdString(),
            "Do you want to remove the mapping for the display 10.0.0.2 now?");
  EXPECT_EQ(prompts->Calls[1].Prompt.Buttons, pbOk | pbCancel);

  // Removal gives the display a positive map id that no mailbox uses and that no other display
  // carries, so its mailbox cell turns empty.
  const int mapId = screen->FocusedDisplay()->MapId();
  EXPECT_GT(mapId, 0);
  EXPECT_EQ(TModel::ExchangeList().IndexOfMapId(mapId), -1);
  EXPECT_EQ(TModel::EpList().GetMapIdCount(mapId), 1);
  EXPECT_EQ(CellText(*screen->Grid(), screen->Grid()->RowOf(screen->Grid()->FocusedNode()), 1), "");
  // The service still takes the display after a transfer.
  TEpList reread;
  // Writing the endpoints to pipe data and reading them back must keep the display.
  reread.FromPipeData(TModel::EndpointToPipeData());
  TEPItem* display = nullptr;
  EXPECT_TRUE(reread.TryGetByIp("10.0.0.2", display));
}

TEST_F(MappingScreenTest, FreshMapIdsSkipThoseOfMailboxes) {
  int next = 2;
  // The source counts up from 2. Id 2 belongs to room2 and 3 to room3, which is disabled but still
  // counts, so both are skipped and 4 is used.
  screen->SetNextMapIdSource([&] { return next++; });
  ShowAndFocus("10.0.0.3");
  prompts->Answers = {pbOk};
  screen->RemoveMapping();
  EXPECT_EQ(screen->FocusedDisplay()->MapId(), 4);
}

TEST_F(MappingScreenTest, ReloadRefocusesTheDisplayByAddress) {
  ShowAndFocus("10.0.0.3");
  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  EXPECT_TRUE(screen->Grid()->IsEmpty());
  TModel::EpList().Clear();
  AddDisplay("10.0.0.1", 5);
  AddDisplay("10.0.0.3", 6);
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  ASSERT_EQ(screen->Grid()->RowCount(), 2);
  ASSERT_NE(screen->FocusedDisplay(), nullptr);
  EXPECT_EQ(screen->FocusedDisplay()->MapId(), 6);
}

TEST_F(MappingScreenTest, HiddenScreenReloadsWhenShownAgain) {
  screen->show();
  screen->hide();
  AddDisplay("10.0.0.4", 3);
  // As SendAsync would: from a thread of its own.
  std::thread sender(
      [] { TBroker::Send(nullptr, broker::kModelChange, broker::kAfterUpdateSmtp, ""); });
  sender.join();
  // A message sent from another thread is not handled at once. Only processEvents marks the hidden
  // screen for an update, and the grid is not rebuilt while it stays hidden: three rows, then four
  // once shown.
  EXPECT_FALSE(screen->MustGuiUpdate());
  QApplication::processEvents();
  EXPECT_TRUE(screen->MustGuiUpdate());
  EXPECT_EQ(screen->Grid()->RowCount(), 3);
  screen->show();
  EXPECT_EQ(screen->Grid()->RowCount(), 4);
  EXPECT_FALSE(screen->MustGuiUpdate());
}

TEST_F(MappingScreenTest, InsertsCauseNoReload) {
  screen->show();
  AddDisplay("10.0.0.4", 3);
  // kAfterInsertEndpoint does not rebuild the grid, so the added display is not shown.
  TBroker::Send(nullptr, broker::kModelChange, broker::kAfterInsertEndpoint, "");
  EXPECT_EQ(screen->Grid()->RowCount(), 3);
}

TEST_F(MappingScreenTest, RowsTheServiceWouldDropAreMarked) {
  AddDisplay("10.0.0.2", 7);
  screen->show();
  TYBSimpleGrid& grid = *screen->Grid();
  int marked = 0;
  for (int row = 0; row < grid.RowCount(); ++row)
    marked += screen->IsDroppedRow(screen->DisplayAt(row)) ? 1 : 0;
  // The display without a station id, and the second one with the same address.
  EXPECT_EQ(marked, 2);
  EXPECT_TRUE(screen->IsDroppedRow(&TModel::EpList().Items(1)));
  EXPECT_TRUE(screen->IsDroppedRow(&TModel::EpList().Items(3)));
}

// The dialog tests reuse the screen fixture only for its mailboxes and displays.
class MappingDialogTest : public MappingScreenTest {};

TEST_F(MappingDialogTest, CountShowsHowManyDisplaysCarryTheMapId) {
  AddDisplay("10.0.0.5", 2);
  TModel::ExchangeList().AddItem("added@example.com", 9, true);
  TDlgMappingEdit dialog;
  TYBSimpleGrid& grid = *dialog.Grid();
  ASSERT_EQ(grid.RowCount(), 4);
  EXPECT_EQ(CellText(grid, RowOfAddress(grid, "room1@example.com"), 1), "1");
  EXPECT_EQ(CellText(grid, RowOfAddress(grid, "room2@example.com"), 1), "2");
  EXPECT_EQ(CellText(grid, RowOfAddress(grid, "room3@example.com"), 1), "");
  EXPECT_EQ(CellText(grid, RowOfAddress(grid, "added@example.com"), 1), "");
}

TEST_F(MappingDialogTest, AddressColumnTakesTheWidthTheLayoutGives) {
  for (const int width : {640, 1280}) {
    TDlgMappingEdit dialog;
    dialog.resize(width, 500);
    dialog.show();
    TYBSimpleGrid& grid = *dialog.Grid();
    EXPECT_EQ(grid.Column(0).Width() + grid.Column(1).Width(), grid.ClientWidth()) << width;
    // At least the designed 50 pixels, and wide enough for the bold caption and its insets.
    EXPECT_GE(grid.Column(1).Width(), 50);
    QFont bold = grid.font();
    bold.setBold(true);
    EXPECT_GE(grid.Column(1).Width(), QFontMetrics(bold).horizontalAdvance("Count") + 16);
    // After a widening of 100 pixels the two columns must still fill the client width exactly.
    dialog.resize(width + 100, 500);
    EXPECT_EQ(grid.Column(0).Width() + grid.Column(1).Width(), grid.ClientWidth()) << width;
  }
}

TEST_F(MappingDialogTest, SetMapIdFocusesItsMailbox) {
  TDlgMappingEdit dialog;
  // Map id 3 belongs to the disabled room3, and that mailbox is still focused.
  dialog.SetMapId(3);
  ASSERT_NE(dialog.Grid()->FocusedNode(), nullptr);
  EXPECT_EQ(static_cast<TMappingMailbox*>(dialog.Grid()->FocusedNode())->Address,
            "room3@example.com");
}

TEST_F(MappingDialogTest, SaveWithoutAFocusedRowDoesNothing) {
  TDlgMappingEdit dialog;
  dialog.show();
  // With no row focused, Save leaves the dialog open and selects nothing. Once cell (0,0) is
  // focused, Save accepts and closes it.
  dialog.Save();
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.SelectedSmtpItem(), nullptr);
  dialog.Grid()->FocusCell(0, 0);
  dialog.Save();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_NE(dialog.SelectedSmtpItem(), nullptr);
}

TEST_F(MappingDialogTest, RowsShowTheirStateInIconAndColour) {
  // A second enabled mailbox at a taken address, which the service would drop.
  TModel::ExchangeList().AddItem("room4@example.com", 4, true);
  TModel::ExchangeList().Items(3).SetAddress("ROOM1@example.com");
  TDlgMappingEdit dialog;
  TYBSimpleGrid& grid = *dialog.Grid();
  QImage target(8, 8, QImage::Format_ARGB32_Premultiplied);
  // The neutral pen is an arbitrary colour. A normal row leaves it unchanged, while disabled and
  // dropped rows must set their own colour.
  const QColor neutral(1, 2, 3);
  const struct {
    const char* address;
    int icon;
    QColor pen;
  } cases[] = {{"room1@example.com", TVOSIcons::kUnchanged16, neutral},
               {"room3@example.com", TVOSIcons::kNotMapped16, kDisabledRowColor},
               {"ROOM1@example.com", TVOSIcons::kNotMapped16, kDroppedRowColor}};
  for (const auto& c : cases) {
    TYBNode node = grid.NodeAt(RowOfAddress(grid, c.address));
    int icon = -1;
    // A disabled mailbox and a dropped duplicate both get the not-mapped icon; only the pen colour
    // tells them apart.
    grid.OnGetImage(grid, node, 0, icon);
    EXPECT_EQ(icon, c.icon) << c.address;
    QPainter canvas(&target);
    canvas.setPen(neutral);
    grid.OnPaintText(grid, canvas, node, 0, psGrid);
    EXPECT_EQ(canvas.pen().color(), c.pen) << c.address;
  }
  // Shown grey, the mailbox keeps its flag.
  EXPECT_FALSE(TModel::ExchangeList().Items(2).Enabled());
}

}  // namespace
