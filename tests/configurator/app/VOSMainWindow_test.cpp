// The main window itself against the fake pipe service: navigation, the close check, the error
// screen and the navigation list's drawing.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>
#include <string>

#include "MainWindowFixture.h"
#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/View.ErrorInfoFrame.h"
#include "configurator/screens/View.MappingConfigFrame.h"
#include "configurator/screens/View.ServiceFrame.h"
#include "lib/hxJson.h"
#include "support/qt/FakePrompts.h"
#include "support/qt/GridTestHelpers.h"

namespace {

// Adds a helper that opens the mapping screen and focuses the grid row of one display.
class VOSMainWindowTest : public apptest::MainWindowFixture {
 protected:
  // The mapping screen with the display of AIp focused.
  TViewMappingConfig* MappingScreenFocusedOn(const char* AIp) {
    // Index 3 is the mapping screen; a failed cast returns null, which the caller's ASSERT_NE
    // catches.
    window_->ShowView(3);
    auto* mapping = dynamic_cast<TViewMappingConfig*>(window_->CurrentView());
    if (mapping == nullptr) return nullptr;
    // The click focuses the display's row; processing events lets the screen act on it before the
    // caller goes on.
    gridtest::ClickRow(*mapping->Grid(), gridtest::RowOfAddress(*mapping->Grid(), AIp));
    QApplication::processEvents();
    return mapping;
  }
};

// Walks entries 0 to 4 with next, where the list's row follows each step and back is enabled from
// entry 1. On entry 4 next is disabled and NaviNext changes nothing, and back then returns to 3.
// No prompt may appear.
TEST_F(VOSMainWindowTest, BackAndNextWalkTheEntriesAndStopAtTheEnds) {
  StartLoaded();
  TVOSButton* back = Button(texts::kBack);
  TVOSButton* next = Button(texts::kNext);
  ASSERT_TRUE(back && next);
  EXPECT_EQ(window_->CurrentIndex(), 0);
  EXPECT_FALSE(back->isEnabled());
  EXPECT_TRUE(next->isEnabled());
  for (int index = 1; index <= 4; ++index) {
    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(window_->CurrentIndex(), index);
    EXPECT_EQ(Navi().currentRow(), index);
    EXPECT_TRUE(back->isEnabled());
  }
  EXPECT_FALSE(next->isEnabled());
  window_->NaviNext();  // on the last entry nothing happens
  EXPECT_EQ(window_->CurrentIndex(), 4);
  QTest::mouseClick(back, Qt::LeftButton);
  EXPECT_EQ(window_->CurrentIndex(), 3);
  EXPECT_EQ(Navi().currentRow(), 3);
  EXPECT_TRUE(next->isEnabled());
  EXPECT_TRUE(prompts_->Calls.empty());
}

// Compares the fill at x = 6, mid-height, of back while disabled on the overview and after a click
// on next, when it must be 0x4B4E5B.
TEST_F(VOSMainWindowTest, BackAndNextArePushButtonsWithIconsAndADisabledLook) {
  StartLoaded();
  TVOSButton* back = Button(texts::kBack);
  TVOSButton* next = Button(texts::kNext);
  ASSERT_TRUE(back && next);
  EXPECT_EQ(back->ImageIndex(), TVOSIcons::kBack24);
  EXPECT_EQ(next->ImageIndex(), TVOSIcons::kNext24);
  EXPECT_NE(back->Images(), nullptr);
  EXPECT_EQ(next->Images(), back->Images());
  auto fill = [](TVOSButton* button) {
    return QColor::fromRgb(button->grab().toImage().pixel(6, button->height() / 2));
  };
  const QColor disabled = fill(back);  // on the overview
  QTest::mouseClick(next, Qt::LeftButton);
  ASSERT_TRUE(back->isEnabled());
  EXPECT_NE(fill(back), disabled);
  EXPECT_EQ(fill(back), QColor(0x4B, 0x4E, 0x5B));
  // The rounded corners show the window's dark background, not a white palette.
  const QImage window = window_->grab().toImage();
  // The button's top-left pixel, in window coordinates, lies inside its rounded corner.
  const QPoint corner = next->mapTo(window_.get(), QPoint(0, 0));
  EXPECT_EQ(QColor::fromRgb(window.pixel(corner)), QColor(0x1C, 0x20, 0x29));
}

TEST_F(VOSMainWindowTest, ClosingAsksOnlyWithUntransferredChanges) {
  StartLoaded();
  // Nothing is modified right after loading, so the window closes without a prompt.
  EXPECT_TRUE(window_->close());
  EXPECT_TRUE(prompts_->Calls.empty());

  window_->show();
  // An added display is an untransferred change, so closing now asks.
  TModel::EpList().AddItem("10.0.0.9", "k9", "Default", "", "", "", "", "", true, 9);
  // The first prompt, answered no, keeps the window open; the second, answered yes, lets the
  // second close through; both are recorded.
  prompts_->Answers = {pbNo, pbYes};
  EXPECT_FALSE(window_->close());
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(window_->close());
  ASSERT_EQ(prompts_->Calls.size(), 2u);
  EXPECT_EQ(prompts_->Calls[0].Prompt.Title, texts::kNote);
  EXPECT_EQ(prompts_->Calls[0].Prompt.Text, texts::kCloseText);
}

// With the service not started, the window stays on the error screen with its retry timer running
// and no navigation row selected.
TEST_F(VOSMainWindowTest, TheErrorScreenHoldsUntilTheServiceAnswers) {
  window_->Start();
  EXPECT_EQ(window_->ConnectionInfo(), "Not connected");
  auto* error = dynamic_cast<TViewErrorInfo*>(window_->CurrentView());
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->TimerActive());
  EXPECT_EQ(Navi().currentRow(), -1);
  // Neither the buttons nor the list leave the error screen while no connection ever stood.
  window_->NaviNext();
  window_->NaviBack();
  Navi().setCurrentRow(2);
  window_->ShowView(2);
  QApplication::processEvents();
  EXPECT_EQ(window_->CurrentView(), error);
  EXPECT_EQ(Navi().currentRow(), -1);

  // Once the service runs, a retry reaches it: the window moves to entry 0, stops the timer and
  // later reads the status RUNNING.
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(QTest::qWaitFor(
      [this, error] { return window_->CurrentIndex() == 0 && window_->CurrentView() != error; },
      10000));
  EXPECT_EQ(window_->ConnectionInfo(), "Connected to localhost");
  EXPECT_FALSE(error->TimerActive());
  EXPECT_EQ(Navi().currentRow(), 0);
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return window_->ServiceStatus() == "Status: RUNNING"; }, 10000));
}

// Pixels of the colour in a rectangle of the image.
int Count(const QImage& image, const QRect& rect, QColor color) {
  // Colours are compared exactly, so anti-aliased pixels of nearby colours do not count; the
  // rectangle's bounds are inclusive.
  int count = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x)
      if (image.pixelColor(x, y) == color) ++count;
  return count;
}

TEST_F(VOSMainWindowTest, NavigationEntriesShowTheSelectionAndAvailability) {
  const QColor grey(0x80, 0x80, 0x80);
  const QColor white(Qt::white);
  window_->Start();  // no service: nothing selected, every text grey
  QImage image = Navi().viewport()->grab().toImage();
  const QRect first = Navi().visualItemRect(Navi().item(0));
  EXPECT_EQ(Count(image, first, white), 0);
  // The line of an unselected entry: grey, 2 px high, 12 px inside both edges.
  const int lineY = first.bottom() - 3;
  EXPECT_EQ(image.pixelColor(first.left() + 12, lineY), grey);
  EXPECT_EQ(image.pixelColor(first.left() + 12, lineY + 1), grey);
  EXPECT_NE(image.pixelColor(first.left() + 11, lineY), grey);
  EXPECT_NE(image.pixelColor(first.right() - 11, lineY), grey);
  EXPECT_NE(image.pixelColor(first.left() + 12, lineY + 2), grey);

  // After connecting, the first entry is selected and gets white text and a red line, while the
  // second keeps grey text and a grey line.
  ASSERT_TRUE(service_.Start());
  ASSERT_TRUE(QTest::qWaitFor(
      [this] {
        return window_->CurrentIndex() == 0 && Navi().currentRow() == 0 &&
               window_->ConnectionInfo() != "Not connected";
      },
      10000));
  image = Navi().viewport()->grab().toImage();
  const QRect second = Navi().visualItemRect(Navi().item(1));
  EXPECT_GT(Count(image, first, white), 0);
  EXPECT_EQ(Count(image, second, white), 0);
  EXPECT_GT(Count(image, second, grey), 0);
  EXPECT_EQ(image.pixelColor(first.center().x(), lineY), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(second.center().x(), second.bottom() - 3), grey);

  // The logo label is found by its object name and must hold a pixmap.
  auto* logo = window_->findChild<QLabel*>("imgLogo");
  ASSERT_NE(logo, nullptr);
  EXPECT_FALSE(logo->pixmap().isNull());
}

TEST_F(VOSMainWindowTest, AReloadUnderTheOpenMappingDialogKeepsItsChoice) {
  StartLoaded();
  TViewMappingConfig* mapping = MappingScreenFocusedOn("10.0.0.2");
  ASSERT_NE(mapping, nullptr);
  TYBSimpleGrid& links = *mapping->Grid();
  // A slow service: the answers of a reload replace both lists while the dialog is open.
  service_.Script("GET", "/CONFIG/PRIMARY", 200,
                  R"({"mapping":[{"ExSmtpAddress":"b@corp.example","SvStatId":5},)"
                  R"({"ExSmtpAddress":"a@corp.example","SvStatId":1}]})");
  service_.Script("GET", "/CONFIG/STATIONS", 200,
                  R"({"stations":[{"key":"k1","ep-ip":"10.0.0.1","station-id":1},)"
                  R"({"key":"k2","ep-ip":"10.0.0.2","station-id":2},)"
                  R"({"key":"k3","ep-ip":"10.0.0.3","station-id":3}]})");
  // ExecDialog replaces the modal run of the dialog, so the reload can finish while the dialog is
  // shown.
  mapping->ExecDialog = [this](TDlgMappingEdit& dialog) {
    dialog.show();
    window_->Controller().LoadConfigFromPipe();
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return TModel::EpList().Count() == 3 && TModel::ExchangeList().Count() == 2; },
        10000));
    // Grabbing forces the dialog to paint before its grid is read.
    dialog.grab();
    TYBSimpleGrid& grid = *dialog.Grid();
    EXPECT_EQ(grid.RowCount(), 1);
    // The mailbox is chosen by its address, not by a row position taken before the reload.
    grid.FocusCell(0, gridtest::RowOfAddress(grid, "a@corp.example"));
    dialog.SaveButton()->Click();
    return dialog.result() == QDialog::Accepted;
  };
  // EditMapping runs the replaced ExecDialog and applies the choice when it returns true.
  mapping->EditMapping();
  // The reloaded display of the same address takes the chosen mailbox's map id.
  TEPItem* display = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.2", display));
  EXPECT_EQ(display->MapId(), 1);
  EXPECT_EQ(gridtest::CellText(links, gridtest::RowOfAddress(links, "10.0.0.2"), 1),
            "a@corp.example");
}

TEST_F(VOSMainWindowTest, AMappingChoiceWhoseMailboxWentWithAReloadIsDropped) {
  StartLoaded();
  TViewMappingConfig* mapping = MappingScreenFocusedOn("10.0.0.2");
  ASSERT_NE(mapping, nullptr);
  service_.Script("GET", "/CONFIG/PRIMARY", 200,
                  R"({"mapping":[{"ExSmtpAddress":"c@corp.example","SvStatId":6}]})");
  mapping->ExecDialog = [this](TDlgMappingEdit& dialog) {
    window_->Controller().LoadConfigFromPipe();
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return TModel::ExchangeList().IndexOfAddress("c@corp.example") == 0; }, 10000));
    dialog.Grid()->FocusCell(0, 0);
    dialog.SaveButton()->Click();
    return dialog.result() == QDialog::Accepted;
  };
  mapping->EditMapping();
  TEPItem* display = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.2", display));
  // The choice is dropped, so the display keeps map id 2 rather than taking 6.
  EXPECT_EQ(display->MapId(), 2);
}

TEST_F(VOSMainWindowTest, AReconnectInsideTransferNeitherAsksNorReloads) {
  StartLoaded();
  TModel::EpList().AddItem("10.0.0.9", "k9", "Default", "", "", "", "", "", true, 9);
  // The test scripts the post's answer before the service drops its connections and the window
  // shows itself disconnected.
  service_.Script("POST", "/CONFIG/STATIONS", 201, R"({"status":201,"result":"updated"})");
  // The service closed the idle connection: the first post connects again.
  ASSERT_TRUE(service_.DropConnections());
  ASSERT_TRUE(
      QTest::qWaitFor([this] { return window_->ConnectionInfo() == "Not connected"; }, 10000));
  // Clears the earlier requests so that only the transfer's requests are inspected.
  service_.ClearRequests();
  window_->ShowView(4);
  auto* screen = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  // Were the reload offered, it would be taken.
  prompts_->Answers = {pbYes};
  QTimer closeWait;
  // The timer closes any modal wait the transfer shows, so that Transfer returns.
  CloseModalsWhileAlive(closeWait);
  screen->Transfer();
  EXPECT_TRUE(prompts_->Calls.empty());
  const auto requests = service_.Requests();
  // Finds the first POST; each request before it must not start with /CONFIG/, so no reload
  // preceded the post.
  size_t post = 0;
  while (post < requests.size() && requests[post].Method != "POST")
    ++post;
  ASSERT_LT(post, requests.size());
  EXPECT_EQ(requests[post].Uri, "/CONFIG/STATIONS");
  EXPECT_NE(requests[post].Payload.find("10.0.0.9"), std::string::npos);
  for (size_t i = 0; i < post; ++i)
    EXPECT_NE(requests[i].Uri.rfind("/CONFIG/", 0), 0u) << requests[i].Uri;
  TEPItem* display = nullptr;
  // The display added before the transfer is still in the model afterwards.
  EXPECT_TRUE(TModel::EpList().TryGetByIp("10.0.0.9", display));
}

TEST_F(VOSMainWindowTest, TransferTakesNoSecondClickAndKeepsAnEditMadeWhileItWaits) {
  StartLoaded();
  TEPItem* north = nullptr;
  TEPItem* south = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.1", north));
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.2", south));
  north->Data().stat_name = "North";
  // The restart and its reload come long after the checks below.
  TVOSDelays::Current().RestartCommandMs = 60000;
  TVOSDelays::Current().ReconnectMs = 60000;
  service_.Script("POST", "/CONFIG/STATIONS", 201, R"({"status":201,"result":"updated"})");
  // Hold leaves the post unanswered until ReleaseHeld, so the timer below acts while the transfer
  // waits.
  service_.Hold("POST", "/CONFIG/STATIONS");
  window_->ShowView(4);
  auto* screen = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  TVOSButton* transfer = screen->TransferButton();
  // While the service holds its answer: a second click, and a display renamed meanwhile.
  bool released = false;
  QTimer whileHeld;
  QObject::connect(&whileHeld, &QTimer::timeout, [&] {
    // Acts once, after the first post has arrived: it clicks transfer again, renames the south
    // display and releases the answer.
    if (released || Posts("/CONFIG/STATIONS") == 0) return;
    QTest::mouseClick(transfer, Qt::LeftButton);
    south->Data().stat_name = "South";
    released = true;
    service_.ReleaseHeld();
  });
  whileHeld.start(10);
  QTimer closeWait;
  CloseModalsWhileAlive(closeWait);
  QTest::mouseClick(transfer, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return released; }, 10000));
  QApplication::processEvents();
  // Exactly one post shows that the second click during the wait started no transfer.
  EXPECT_EQ(Posts("/CONFIG/STATIONS"), 1u);
  const auto requests = service_.Requests();
  for (const auto& request : requests)
    if (request.Uri == "/CONFIG/STATIONS" && request.Method == "POST") {
      // The payload carries the north rename made before the transfer, but not the south rename
      // made while the transfer waited.
      EXPECT_NE(request.Payload.find("North"), std::string::npos);
      EXPECT_EQ(request.Payload.find("South"), std::string::npos);
    }
  // What was posted counts as transferred, the rename made meanwhile does not.
  EXPECT_TRUE(screen->Module(1).Status);
  // The rename made during the wait keeps the configuration modified.
  EXPECT_TRUE(window_->Controller().IsConfigModified());
}

TEST_F(VOSMainWindowTest, RemoveMappingOnAFilePrimarySystemKeepsTheStationId) {
  // The base configuration names a file as the primary system instead of Exchange.
  service_.Script("GET", "/CONFIG/BASE", 200,
                  R"({"PrimarySystem":{"Type":"file","ConfigFile":"primary.json"}})");
  StartLoaded();
  // Waits until the model has taken the file primary system from the reloaded base.
  ASSERT_TRUE(QTest::qWaitFor([] { return !TModel::EpConfig().PrimarySystemIsExchange(); }, 10000));
  TViewMappingConfig* mapping = MappingScreenFocusedOn("10.0.0.2");
  ASSERT_NE(mapping, nullptr);
  // On a file primary system the notice shows and both remove and create are disabled.
  EXPECT_TRUE(mapping->NotExchangeNotice()->isVisible());
  EXPECT_FALSE(mapping->RemoveButton()->isEnabled());
  EXPECT_FALSE(mapping->CreateButton()->isEnabled());
  // Any prompt RemoveMapping shows is answered with OK.
  prompts_->Answers = {pbOk};
  mapping->RemoveMapping();
  // A rename makes the transfer post the stations.
  TEPItem* display = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.1", display));
  display->Data().stat_name = "North";
  service_.Script("POST", "/CONFIG/STATIONS", 201, R"({"status":201,"result":"updated"})");
  service_.ClearRequests();
  window_->ShowView(4);
  auto* screen = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  QTimer closeWait;
  CloseModalsWhileAlive(closeWait);
  screen->Transfer();
  ASSERT_EQ(Posts("/CONFIG/STATIONS"), 1u);
  for (const auto& request : service_.Requests())
    if (request.Method == "POST" && request.Uri == "/CONFIG/STATIONS") {
      const TJson posted = JsonParseObject(request.Payload);
      ASSERT_EQ(posted["stations"].size(), 2u);
      for (const TJson& station : posted["stations"])
        EXPECT_EQ(station["station-id"].get<int>(),
                  station["ep-ip"].get<std::string>() == "10.0.0.1" ? 1 : 2);
    }
}

TEST_F(VOSMainWindowTest, ARepeatedAddressOrKeyNamesBothDisplays) {
  StartLoaded();
  TEPItem* north = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.1", north));
  north->Data().stat_name = "North";
  TModel::EpList().AddItem("10.0.0.1", "k3", "Default", "North side door", "", "", "", "", true, 3);
  TModel::EpList().AddItem("10.0.0.4", "k2", "Default", "", "", "", "", "", true, 4);
  window_->ShowView(4);
  auto* screen = dynamic_cast<TViewService*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  // The single refusal prompt is answered with OK.
  prompts_->Answers = {pbOk};
  screen->Transfer();
  ASSERT_EQ(prompts_->Calls.size(), 1u);
  // The prompt names a repeated address by the names of its displays and a repeated key by their
  // addresses.
  EXPECT_EQ(prompts_->Calls[0].Prompt.Text.toStdString(),
            "The service would ignore these displays: 10.0.0.1 (address repeated: North and North "
            "side door), 10.0.0.4 (key repeated: 10.0.0.2 and 10.0.0.4). Nothing was "
            "transferred.");
  // Nothing was posted, since the transfer stopped at the refusal.
  EXPECT_EQ(Posts("/CONFIG/STATIONS"), 0u);
}

}  // namespace
