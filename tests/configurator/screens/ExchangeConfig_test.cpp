// The Exchange screen through the real widgets: the access fields, the mailbox grid and its
// gestures, and the reload around a new primary-system document.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QRadioButton>
#include <QTest>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.Shared.h"
#include "support/qt/FakePrompts.h"
#include "support/qt/GridTestHelpers.h"

namespace {

using gridtest::CellText;
using gridtest::ClickAt;
using gridtest::ClickRow;
using gridtest::DarkPixels;
using gridtest::RowOfAddress;

using TCol = TViewExchangeConfig;

// Collects CellText for each row, top to bottom, in grid order rather than model order.
std::vector<std::string> Rows(TYBSimpleGrid& grid) {
  std::vector<std::string> rows;
  for (int row = 0; row < grid.RowCount(); ++row)
    rows.push_back(CellText(grid, row));
  return rows;
}

// Mailbox addresses in model order, which can differ from the grid's order.
std::vector<std::string> ModelAddresses() {
  std::vector<std::string> out;
  for (int i = 0; i < TModel::ExchangeList().Count(); ++i)
    out.push_back(TModel::ExchangeList().Items(i).Address());
  return out;
}

// Clicks into the "Edit" cell of the row, the given distance before its right edge.
void ClickEditCell(TYBSimpleGrid& grid, int row, int fromRight) {
  // The cell is hit at its vertical middle. processEvents lets the click's action run.
  const TRect cell = grid.GetRowRect(row, TCol::kColEdit);
  ClickAt(grid, QPoint(cell.Right - fromRight, (cell.Top + cell.Bottom) / 2));
  QApplication::processEvents();
}

// The pen the row's text is painted with.
QColor TextPen(TYBSimpleGrid& grid, int row) {
  // The painter starts with a black pen, so the returned colour is black unless OnPaintText
  // changed it for that row.
  QImage image(8, 8, QImage::Format_RGB32);
  QPainter painter(&image);
  painter.setPen(Qt::black);
  grid.OnPaintText(grid, painter, grid.NodeAt(row), TCol::kColSmtp, psGrid);
  return painter.pen().color();
}

class ExchangeScreenTest : public ::testing::Test {
 protected:
  // The three enabled mailboxes have map ids 1 to 3, and the one display has map id 2, so only
  // room2 shows as mapped.
  void SetUp() override {
    ResetModel();
    TModel::ExchangeList().AddItem("room1@example.com", 1, true);
    TModel::ExchangeList().AddItem("room2@example.com", 2, true);
    TModel::ExchangeList().AddItem("room3@example.com", 3, true);
    TModel::EpList().AddItem("10.0.0.2", "", "Default", "", "", "", "", "", true, 2);
  }
  void TearDown() override {
    screen.reset();
    ResetModel();
  }
  static void ResetModel() {
    TModel::ExchangeList().Clear();
    TModel::EpList().Clear();
    // The Exchange settings are emptied, and the primary system is set to exchange, which keeps
    // the screen editable.
    TModel::ExchangeConfig().FromPipeData("{}");
    TModel::EpConfig().FromPipeData(R"({"PrimarySystem":{"Type":"exchange"}})");
  }
  // The screen is built only when a test calls Show, so tests can change the model first.
  void Show() {
    screen = std::make_unique<TViewExchangeConfig>();
    screen->SetPrompts(prompts);
    screen->SetSession(&session);
    screen->resize(1280, 800);
    screen->show();
  }
  TYBSimpleGrid& Grid() { return *screen->Grid(); }
  void Focus(const std::string& address) { ClickRow(Grid(), RowOfAddress(Grid(), address)); }

  // The session is built with a lookup that finds nothing for any name.
  TSessionData session{[](const char*) { return std::optional<std::string>(); }};
  std::shared_ptr<TFakePrompts> prompts = std::make_shared<TFakePrompts>();
  std::unique_ptr<TViewExchangeConfig> screen;
};

TEST_F(ExchangeScreenTest, NewItemsAreNumberedAndEachOpensTheEditor) {
  Show();
  for (int i = 0; i < 3; ++i) {
    // Each Insert opens the editor, and EndEditNode closes it before the next one.
    QTest::keyClick(&Grid(), Qt::Key_Insert);
    EXPECT_TRUE(Grid().IsEditing());
    Grid().EndEditNode();
  }
  // Repeated names get " (1)" and " (2)" so no two mailboxes share one.
  EXPECT_EQ(ModelAddresses(),
            (std::vector<std::string>{"room1@example.com", "room2@example.com", "room3@example.com",
                                      "New item", "New item (1)", "New item (2)"}));
  // The grid shows all six: the three loaded mailboxes and the three new ones.
  EXPECT_EQ(Grid().RowCount(), 6);
  // Fresh map ids from the session, none already taken.
  EXPECT_EQ(TModel::ExchangeList().Items(3).MapId(), 4);
  EXPECT_EQ(TModel::ExchangeList().Items(5).MapId(), 6);
  EXPECT_TRUE(TModel::ExchangeList().Items(5).Enabled());
}

TEST_F(ExchangeScreenTest, BottomRowPlusZoneAddsAMailbox) {
  Show();
  const TRect r = Grid().BottomRowRect();
  // The plus zone of the bottom row is 30 px before its right edge.
  ClickAt(Grid(), QPoint(r.Right - 30, (r.Top + r.Bottom) / 2));
  QApplication::processEvents();
  ASSERT_EQ(TModel::ExchangeList().Count(), 4);
  EXPECT_EQ(screen->FocusedMailbox()->Address(), "New item");
}

TEST_F(ExchangeScreenTest, OnAnotherPrimarySystemNothingLooksEditable) {
  TModel::EpConfig().FromPipeData(R"({"PrimarySystem":{"Type":"file"}})");
  Show();
  QApplication::processEvents();
  // The edits take the screen's background, not the look of a field to type into.
  for (QLineEdit* edit : {screen->ServiceUrlEdit(), screen->AutodiscoverEdit(), screen->DaysEdit()}) {
    const QImage image = edit->grab().toImage();
    // The pixel is read 6 px in from the right edge, at mid-height.
    EXPECT_EQ(image.pixelColor(edit->width() - 6, edit->height() / 2), QColor(0x1C, 0x20, 0x29));
  }
  // Neither the plus of the bottom row nor a row's remove and duplicate icons are drawn.
  const QImage page = Grid().viewport()->grab().toImage();
  const TRect bottom = Grid().BottomRowRect();
  // The plus zone spans 48 to 24 px before the bottom row's right edge.
  EXPECT_EQ(DarkPixels(page, TRect{bottom.Right - 48, bottom.Top + 2, bottom.Right - 24,
                                   bottom.Bottom - 2}),
            0);
  const TRect edit = Grid().GetRowRect(0, TCol::kColEdit);
  // The remove and duplicate icons span 80 to 24 px before the edit cell's right edge.
  EXPECT_EQ(DarkPixels(page, TRect{edit.Right - 80, edit.Top + 2, edit.Right - 24, edit.Bottom - 2}),
            0);
}

// The "Edit" column takes the rest of the width: its caption sits at the right, above its icons.
TEST_F(ExchangeScreenTest, TheEditCaptionSitsAboveItsIcons) {
  Show();
  QApplication::processEvents();
  const QImage page = Grid().viewport()->grab().toImage();
  const TRect head = Grid().GetHeaderDisplayRect(TCol::kColEdit);
  // A width over 300 shows that the column took the remaining width.
  ASSERT_GT(head.Width(), 300);
  const int top = head.Top + 2, bottom = head.Bottom - 3;
  EXPECT_EQ(DarkPixels(page, TRect{head.Left + 2, top, head.Left + 80, bottom}), 0);
  EXPECT_GT(DarkPixels(page, TRect{head.Right - 80, top, head.Right, bottom}), 0);
}

TEST_F(ExchangeScreenTest, EditCellZonesDuplicateAndRemove) {
  Show();
  Focus("room1@example.com");
  // A click 20 px before the right edge duplicates room1. The copy gets " (1)" and focus, in the
  // Edit column, without opening the editor.
  ClickEditCell(Grid(), RowOfAddress(Grid(), "room1@example.com"), 20);
  ASSERT_EQ(TModel::ExchangeList().Count(), 4);
  ASSERT_NE(screen->FocusedMailbox(), nullptr);
  EXPECT_EQ(screen->FocusedMailbox()->Address(), "room1@example.com (1)");
  EXPECT_EQ(Grid().FocusedColumn(), TCol::kColEdit);
  EXPECT_FALSE(Grid().IsEditing());

  // Removing focuses the next row, and the previous one after the last.
  Focus("room2@example.com");
  // The grid is sorted, so the copy sits right after room1 and room3 is the last row. Removing
  // room2 therefore focuses room3.
  ClickEditCell(Grid(), RowOfAddress(Grid(), "room2@example.com"), 60);
  EXPECT_EQ(ModelAddresses(), (std::vector<std::string>{"room1@example.com", "room3@example.com",
                                                        "room1@example.com (1)"}));
  EXPECT_EQ(screen->FocusedMailbox()->Address(), "room3@example.com");
  // Deleting room3, the last row, focuses the previous one, which is the copy.
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  EXPECT_EQ(screen->FocusedMailbox()->Address(), "room1@example.com (1)");
}

TEST_F(ExchangeScreenTest, PaintShowsTheEditIconsOfEveryRow) {
  Show();
  const QImage page = Grid().viewport()->grab().toImage();
  for (int row = 0; row < Grid().RowCount(); ++row) {
    const TRect edit = Grid().GetRowRect(row, TCol::kColEdit);
    for (const int right : {80, 48})
      EXPECT_GT(DarkPixels(page, TRect{edit.Right - right, edit.Top + 2, edit.Right - right + 24,
                                       edit.Bottom - 2}),
                0)
          << "row " << row << ", " << right;
  }
}

TEST_F(ExchangeScreenTest, WithoutFocusDuplicateAndRemoveDoNothing) {
  Show();
  // With no focused row, neither call changes the list.
  screen->DuplicateMailbox();
  screen->RemoveMailbox();
  EXPECT_EQ(TModel::ExchangeList().Count(), 3);
}

TEST_F(ExchangeScreenTest, RenameSortsAndRefocusesTheRow) {
  Show();
  Focus("room1@example.com");
  TSmtpItem* item = screen->FocusedMailbox();
  // The text is trimmed and the list re-sorted, so the renamed mailbox becomes the last row.
  Grid().OnNewText(Grid(), item, TCol::kColSmtp, "  zroom@example.com ");
  EXPECT_EQ(item->Address(), "zroom@example.com");
  EXPECT_EQ(Rows(Grid()).back(), "zroom@example.com");
  // Focus follows the same item pointer to its new row.
  EXPECT_EQ(screen->FocusedMailbox(), item);
}

TEST_F(ExchangeScreenTest, AccessFieldsFollowTheRadioButtonsAndReachTheModel) {
  // The days in advance that a save writes: below 1, the default. Showing changes nothing.
  for (auto [days, shown] : {std::pair{-1, "3"}, {0, "3"}, {7, "7"}}) {
    TModel::ExchangeConfig().SetDaysAhead(days);
    // Each pass replaces the screen, and the old one is destroyed.
    Show();
    EXPECT_EQ(screen->DaysEdit()->text(), shown) << days;
    EXPECT_EQ(TModel::ExchangeConfig().DaysAhead(), days);
  }
  EXPECT_TRUE(screen->ServiceUrlRadio()->isChecked());
  EXPECT_FALSE(screen->ServiceUrlEdit()->isReadOnly());
  EXPECT_TRUE(screen->AutodiscoverEdit()->isReadOnly());

  // Autodiscover flips which edit is read-only and sets the access type.
  QTest::mouseClick(screen->AutodiscoverRadio(), Qt::LeftButton);
  EXPECT_TRUE(screen->ServiceUrlEdit()->isReadOnly());
  EXPECT_FALSE(screen->AutodiscoverEdit()->isReadOnly());
  EXPECT_EQ(TModel::ExchangeConfig().AccessType(), TExchangeConfig::TAccessType::atAutodiscover);

  // The e-mail is trimmed before it reaches the model.
  screen->AutodiscoverEdit()->setText(" admin@example.com ");
  EXPECT_EQ(TModel::ExchangeConfig().AutodiscoverEmail(), "admin@example.com");
  screen->DaysEdit()->setText("14");
  EXPECT_EQ(TModel::ExchangeConfig().DaysAhead(), 14);
  // Non-numeric days are ignored and 14 stays.
  screen->DaysEdit()->setText("abc");
  EXPECT_EQ(TModel::ExchangeConfig().DaysAhead(), 14);
}

TEST_F(ExchangeScreenTest, ReloadRefocusesByMapIdAndFillsTheFieldsQuietly) {
  Show();
  Focus("room2@example.com");
  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  // Before config load empties the grid.
  EXPECT_TRUE(Grid().IsEmpty());
  TModel::ExchangeList().Clear();
  // The new list keeps map id 2 under another address, so focus follows the map id to the renamed
  // mailbox.
  TModel::ExchangeList().AddItem("renamed@example.com", 2, true);
  TModel::ExchangeList().AddItem("a@example.com", 9, true);
  TModel::ExchangeConfig().FromPipeData(
      R"({"exchange":[{"ServiceURL":"https://mail.example.com/EWS/Exchange.asmx","DaysAhead":5}]})");
  // The checksum is taken after the document is loaded and before the screen fills its fields.
  const int32_t checksum = TModel::ExchangeConfig().GetChecksum();
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  ASSERT_EQ(Grid().RowCount(), 2);
  ASSERT_NE(screen->FocusedMailbox(), nullptr);
  EXPECT_EQ(screen->FocusedMailbox()->Address(), "renamed@example.com");
  EXPECT_EQ(screen->ServiceUrlEdit()->text(), "https://mail.example.com/EWS/Exchange.asmx");
  EXPECT_EQ(screen->DaysEdit()->text(), "5");
  // An unchanged checksum shows that filling the fields wrote nothing back to the model.
  EXPECT_EQ(TModel::ExchangeConfig().GetChecksum(), checksum);
}

TEST_F(ExchangeScreenTest, MappedColumnFollowsTheDisplaysMapIds) {
  Show();
  auto icon = [&](const std::string& address) {
    int index = -1;
    QPoint pos;
    // The row 0 rectangle serves for every node; only the node decides the icon.
    const TRect cell = Grid().GetRowRect(0, TCol::kColMapped);
    Grid().OnGetImageEx(Grid(), Grid().NodeAt(RowOfAddress(Grid(), address)), TCol::kColMapped,
                        cell, index, pos);
    return index;
  };
  EXPECT_EQ(icon("room2@example.com"), TVOSIcons::kMapped24);
  EXPECT_EQ(icon("room1@example.com"), TVOSIcons::kNotMapped24);

  // A display mapped on another screen, announced from a thread of the broker's: the grid
  // learns of it on the UI thread only.
  TModel::EpList().AddItem("10.0.0.3", "", "Default", "", "", "", "", "", true, 1);
  std::thread sender(
      [] { TBroker::Send(nullptr, broker::kModelChange, broker::kAfterUpdateEndpoint, ""); });
  sender.join();
  // After join, the icon has not changed yet, because the update is queued to the UI thread.
  EXPECT_EQ(icon("room1@example.com"), TVOSIcons::kNotMapped24);
  QApplication::processEvents();
  // processEvents delivers it, so room1 now shows as mapped.
  EXPECT_EQ(icon("room1@example.com"), TVOSIcons::kMapped24);
}

TEST_F(ExchangeScreenTest, DisabledRowsAreGreyAndKeepTheirFlagDroppedRowsRed) {
  TModel::ExchangeList().AddItem("off@example.com", 7, false);
  Show();
  const int off = RowOfAddress(Grid(), "off@example.com");
  // The disabled mailbox is painted with kDisabledRowColor, and enabled ones keep the black pen.
  EXPECT_EQ(TextPen(Grid(), off), kDisabledRowColor);
  EXPECT_EQ(TextPen(Grid(), RowOfAddress(Grid(), "room1@example.com")), QColor(Qt::black));

  Focus("off@example.com");
  Grid().OnNewText(Grid(), screen->FocusedMailbox(), TCol::kColSmtp, "still-off@example.com");
  TSmtpItem* renamed = screen->FocusedMailbox();
  // Renaming keeps the disabled flag.
  EXPECT_FALSE(renamed->Enabled());

  // Renaming to an address another enabled mailbox has: the service maps only the first.
  Focus("room3@example.com");
  TSmtpItem* third = screen->FocusedMailbox();
  // Only case differs from room1's address, yet the renamed row is still marked dropped, painted
  // with kDroppedRowColor and warned as a multiple address.
  Grid().OnNewText(Grid(), third, TCol::kColSmtp, "ROOM1@example.com");
  EXPECT_TRUE(screen->IsDroppedRow(third));
  EXPECT_EQ(TextPen(Grid(), Grid().RowOf(third)), kDroppedRowColor);
  EXPECT_TRUE(third->Warnings().Contains(TWarning::waAddressMultiple));
  // Nothing is removed: all four mailboxes stay in the list.
  EXPECT_EQ(TModel::ExchangeList().Count(), 4);
}

}  // namespace
