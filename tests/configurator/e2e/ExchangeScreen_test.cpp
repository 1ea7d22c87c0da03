// The Exchange screen against the real service: mailboxes edited on the screen reach the
// service's primary-system file through Transfer, and the reloaded screen shows them.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "ServiceE2eFixture.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.ServiceFrame.h"
#include "lib/hxJson.h"

namespace {

using e2e::ReadFile;

// `WriteDataRoot` writes the service file pointing at an exchange primary system, a primary file
// mapping stations 1 and 2 to two mailboxes, and a station list.
class ExchangeScreenE2eTest : public e2e::ServiceE2eFixture {
 protected:
  // An Exchange account whose EWS URL answers nothing: the service keeps retrying in the
  // background while the program edits its mailboxes.
  void WriteDataRoot() override {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":"exchange","ConfigFile":"primary.json"},)"
                R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
    root_.Write("primary.json",
                R"({"exchange":[{"ServiceURL":"https://127.0.0.1:1/EWS/Exchange.asmx",)"
                R"("UserName":"svc","DaysAhead":3}],"mapping":[)"
                R"({"SvStatId":1,"ExSmtpAddress":"room1@example.com","Enabled":true},)"
                R"({"SvStatId":2,"ExSmtpAddress":"room2@example.com","Enabled":true}]})");
    root_.Write("stations.json",
                R"({"stations":[)"
                R"({"key":"s1","ep-ip":"10.0.0.1","enabled":true,"station-id":1}]})");
  }

  // Reads a row's address through the grid's own `OnGetText`, the same path used for painting.
  static std::string Cell(TYBSimpleGrid& grid, int row) {
    std::string text;
    grid.OnGetText(grid, grid.NodeAt(row), TViewExchangeConfig::kColSmtp, text);
    return text;
  }
  // Returns -1 when no row holds the address.
  static int RowOf(TYBSimpleGrid& grid, const std::string& address) {
    for (int row = 0; row < grid.RowCount(); ++row)
      if (Cell(grid, row) == address) return row;
    return -1;
  }
  static void ClickEditCell(TYBSimpleGrid& grid, int row, int fromRight) {
    const TRect cell = grid.GetRowRect(row, TViewExchangeConfig::kColEdit);
    // Clicks the middle of the edit cell, `fromRight` pixels left of its right edge; in this test
    // 20 duplicates the row and 60 removes it.
    const QPoint point(cell.Right - fromRight, (cell.Top + cell.Bottom) / 2);
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, point);
    QApplication::processEvents();
  }
  // Takes a copy, so comparisons ignore row order without touching the caller's list.
  static std::vector<std::string> Sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
  }
};

TEST_F(ExchangeScreenE2eTest, EditedMailboxesReachThePrimaryFileAndComeBack) {
  StartService();
  OpenWindow();
  ASSERT_TRUE(ConnectAndLoad(1)) << window_->ServiceStatus().toStdString();
  // Waits up to 30 seconds for both mappings to load into the model.
  ASSERT_TRUE(QTest::qWaitFor([] { return TModel::ExchangeList().Count() == 2; }, 30000));

  window_->ShowView(1);
  auto* screen = dynamic_cast<TViewExchangeConfig*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  TYBSimpleGrid& grid = *screen->Grid();
  ASSERT_EQ(grid.RowCount(), 2);

  // Add and rename, duplicate room1, remove room2.
  QTest::keyClick(&grid, Qt::Key_Insert);
  // Insert adds a row and opens its editor; the test cancels the editor and sets the address
  // through `OnNewText`, the path a commit uses.
  ASSERT_TRUE(grid.IsEditing());
  grid.CancelEditNode();
  grid.OnNewText(grid, grid.FocusedNode(), TViewExchangeConfig::kColSmtp, "room3@example.com");
  ClickEditCell(grid, RowOf(grid, "room1@example.com"), 20);
  ClickEditCell(grid, RowOf(grid, "room2@example.com"), 60);
  const std::vector<std::string> expected =
      Sorted({"room1@example.com", "room1@example.com (1)", "room3@example.com"});
  std::vector<std::string> shown;
  for (int row = 0; row < grid.RowCount(); ++row)
    shown.push_back(Cell(grid, row));
  ASSERT_EQ(Sorted(shown), expected);

  // The service screen; module 3's `Status` is expected true before Transfer and awaited false
  // once the service's document comes back.
  window_->ShowView(4);
  auto* service = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->Module(3).Status);
  e2e::ModalGuard guard(60000);
  service->Transfer();
  // No prompt may be raised; on failure the first asked text is shown.
  EXPECT_TRUE(prompts_->Calls.empty()) << prompts_->AskedTexts().front();

  // The file the service wrote; the account settings must survive unchanged alongside the edited
  // mapping.
  const TJson primary = JsonParse(ReadFile(root_.File("primary.json")));
  std::vector<std::string> stored;
  for (const TJson& row : primary.at("mapping"))
    stored.push_back(row.at("ExSmtpAddress").get<std::string>());
  EXPECT_EQ(Sorted(stored), expected);
  EXPECT_EQ(primary.at("exchange").at(0).at("ServiceURL"), "https://127.0.0.1:1/EWS/Exchange.asmx");

  // The service's own document comes back and the screen shows it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !service->Module(3).Status; }, 30000));
  // Shown again so the screen reloads from the returned document.
  window_->ShowView(1);
  shown.clear();
  for (int row = 0; row < grid.RowCount(); ++row)
    shown.push_back(Cell(grid, row));
  EXPECT_EQ(Sorted(shown), expected);
}

}  // namespace
