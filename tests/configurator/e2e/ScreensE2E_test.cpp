// The displays and mapping screens, clicked through against the real service program: what they
// edit reaches the service's files through the service screen's transfer and comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ServiceE2eFixture.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.ColorButton.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/Sub.EndpointPropertiesFrame.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "configurator/screens/View.MappingConfigFrame.h"
#include "configurator/screens/View.ServiceFrame.h"
#include "lib/hxJson.h"

namespace {

using e2e::ReadFile;

// Column indices of the displays grid used by the clicks below; in column 3 the offset from the
// right edge picks the action, 60 px removing a display and 20 px adding a blank one.
constexpr int kColIp = 0;
constexpr int kColName = 1;
constexpr int kColEdit = 3;
// The four semicolon-separated colours every seeded station starts with; the transfer check
// expects only the second and fourth to change.
constexpr const char* kOldColors = "112233;445566;778899;AABBCC";

// A loopback port that refuses connections: the Exchange server that answers nothing.
int ClosedPort() {
  // Binding to port 0 lets the kernel pick a free loopback port, and closing the socket before
  // returning leaves nothing listening there, so the service's Exchange requests to it are
  // refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order; ntohs turns it into the plain number written into the
  // service URL.
  return ntohs(addr.sin_port);
}

// Writes a solid picture whose size later shows in the logo size label as "width x height", e.g.
// 10 x 5 for old.png.
void WritePng(const std::string& path, int width, int height, Qt::GlobalColor color) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  ASSERT_TRUE(image.save(QString::fromStdString(path), "PNG"));
}

// Reads a cell by calling the grid's OnGetText handler with the node of that row, so the text is
// the one the grid itself supplies.
std::string CellText(TYBSimpleGrid& grid, int row, int column) {
  std::string text;
  grid.OnGetText(grid, grid.NodeAt(row), column, text);
  return text;
}

// Returns the first row whose column 0 equals text, or -1 when no row does.
int RowOf(TYBSimpleGrid& grid, const std::string& text) {
  for (int row = 0; row < grid.RowCount(); ++row)
    if (CellText(grid, row, 0) == text) return row;
  return -1;
}

// Column 0 to the second column's text, row by row.
std::map<std::string, std::string> GridPairs(TYBSimpleGrid& grid) {
  // Should two rows share a column 0 text, the later row's second column wins.
  std::map<std::string, std::string> pairs;
  for (int row = 0; row < grid.RowCount(); ++row)
    pairs[CellText(grid, row, 0)] = CellText(grid, row, 1);
  return pairs;
}

// With fromRight negative the point is 4 px inside the cell's left edge, otherwise fromRight px
// inside its right edge; e.g. Right 500 and fromRight 60 give x 440, always at the cell's vertical
// middle.
QPoint CellPoint(TYBSimpleGrid& grid, int row, int column, int fromRight = -1) {
  const TRect r = grid.GetRowRect(row, column);
  const int x = fromRight < 0 ? r.Left + 4 : r.Right - fromRight;
  return QPoint(x, (r.Top + r.Bottom) / 2);
}

void ClickCell(TYBSimpleGrid& grid, int row, int column, int fromRight = -1) {
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, CellPoint(grid, row, column, fromRight));
  // Lets the grid handle the click before the caller inspects it.
  QApplication::processEvents();
}

// Double-click into the cell, replace its text by typing, Enter. The test's double-click comes
// without the press before it that focuses the cell.
void TypeIntoCell(TYBSimpleGrid& grid, int row, int column, const QString& text) {
  ClickCell(grid, row, column);
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, CellPoint(grid, row, column));
  // The double-click must have opened an in-place editor of type TInplaceEdit, or the typing below
  // has no target.
  ASSERT_TRUE(grid.IsEditing());
  auto* editor = dynamic_cast<TInplaceEdit*>(grid.Editor().get());
  ASSERT_NE(editor, nullptr);
  QLineEdit* edit = editor->Edit();
  // Ctrl+A selects the current text so the typed text replaces it; Return commits, and the grid
  // must then have left editing.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
  QApplication::processEvents();
  ASSERT_FALSE(grid.IsEditing());
}

void ClickButton(QWidget* button) {
  QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// One station as read back from stations.json; Logo and Colors are the values the service keeps in
// data.stat_classification1 and data.stat_classification2.
struct TStation {
  std::string Key;
  int StationId = 0;
  std::string Name;
  std::string Logo;
  std::string Colors;
};

// The service's stations file, by display address.
std::map<std::string, TStation> StationsOf(const TJson& document) {
  // Keyed by ep-ip, so two stations with one address would fold into a single entry and fail the
  // size check of four.
  std::map<std::string, TStation> stations;
  for (const TJson& s : document.at("stations")) {
    TStation& station = stations[JsonGetString(s, "ep-ip")];
    station.Key = JsonGetString(s, "key");
    station.StationId = JsonGetInt(s, "station-id");
    station.Name = JsonGetString(s, "data.stat_name");
    station.Logo = JsonGetString(s, "data.stat_classification1");
    station.Colors = JsonGetString(s, "data.stat_classification2");
  }
  return stations;
}

class ScreensE2ETest : public e2e::ServiceE2eFixture {
 protected:
  void WriteDataRoot() override {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":"exchange","ConfigFile":"primary.json"},)"
                R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":0}})");
    // primary_ is kept so the test can compare the file byte for byte after the transfer.
    primary_ = R"({"exchange":{"ServiceURL":"http://127.0.0.1:)" + std::to_string(ClosedPort()) +
               R"(/EWS/Exchange.asmx","UserName":"svc","Password":"pw","DaysAhead":7},)"
               R"("mapping":[)"
               R"({"ExSmtpAddress":"room1@example.com","SvStatId":11,"Enabled":true},)"
               R"({"ExSmtpAddress":"room2@example.com","SvStatId":12,"Enabled":true},)"
               R"({"ExSmtpAddress":"room3@example.com","SvStatId":13,"Enabled":true}]})";
    root_.Write("primary.json", primary_);
    std::string stations = R"({"stations":[)";
    const std::pair<int, const char*> displays[] = {{1, "Lobby"}, {2, "Board"}, {3, "Kitchen"}};
    for (const auto& [n, name] : displays) {
      const std::string ip = "10.0.0." + std::to_string(n);
      // A comma goes before every station but the first.
      stations += std::string(n > 1 ? "," : "") + R"({"key":")" + ip + R"(","ep-ip":")" + ip +
                  R"(","station-id":)" + std::to_string(10 + n) +
                  R"(,"group-key":"Default","data":{"stat_name":")" + name +
                  R"(","stat_classification1":"old.png","stat_classification2":")" + kOldColors +
                  R"("}})";
    }
    root_.Write("stations.json", stations + "]}");
    // The Resources directory is created first because the old logo is saved into it.
    std::filesystem::create_directories(root_.File("Resources"));
    WritePng(root_.File("Resources/old.png"), 10, 5, Qt::red);
    // The new logo lives outside the data root, so it can only reach Resources through the upload.
    WritePng(pictures_.File("new.png"), 40, 20, Qt::blue);
  }

  // Sets the shared model back to empty lists, four empty colours and no logo file, then counts
  // each after-config-load broadcast in loads_, which the test uses to wait for the reload after
  // the transfer.
  void SetUp() override {
    ServiceE2eFixture::SetUp();
    // Earlier tests of this program leave the model filled.
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
    TModel::EpProperties().SetColors(";;;");
    TModel::EpProperties().ClearFile();
    TBroker::AddObserver(
        broker::kApplication, broker::kAfterConfigLoad,
        ThxBrokerMsg{this, [this](const void*, const std::string&, const std::string&,
                                  const TValue&) { ++loads_; }});
  }
  void TearDown() override {
    // The observer was registered with this as its owner, so it is removed under the same key
    // before the base teardown closes the window.
    TBroker::RemoveObserver(broker::kApplication, broker::kAfterConfigLoad, this);
    ServiceE2eFixture::TearDown();
  }

  // Retries the pipe connection until the service reports RUNNING and both the three displays and
  // the three mapped mailboxes have arrived, for up to 60 seconds.
  bool Loaded() {
    return QTest::qWaitFor(
        [this] {
          if (!window_->PipeConnector().IsConnected()) window_->PipeConnector().Connect();
          return window_->ServiceStatus() == "Status: RUNNING" && TModel::EpList().Count() == 3 &&
                 TModel::ExchangeList().Count() == 3;
        },
        60000);
  }

  // Returns nullptr when the view shown at index is not a T; the test uses 2 for displays, 3 for
  // mapping and 4 for the service screen.
  template <typename T>
  T* Show(int index) {
    window_->ShowView(index);
    QApplication::processEvents();
    return dynamic_cast<T*>(window_->CurrentView());
  }

  // Opens the mapping dialog with the screen's button and lets `act` drive it.
  void WithMappingDialog(TViewMappingConfig& screen,
                         const std::function<void(TDlgMappingEdit&)>& act) {
    // act runs from a 10 ms timer inside the event loop, so it reaches the dialog whether or not
    // the button's click returns before the dialog closes; done keeps it from running a second
    // time while the timer keeps firing.
    bool done = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = screen.findChild<TDlgMappingEdit*>();
      if (done || dialog == nullptr || !dialog->isVisible()) return;
      done = true;
      act(*dialog);
    });
    poll.start(10);
    ClickButton(screen.CreateButton());
    // Waits until act has run and the dialog is no longer a child of the screen, not merely
    // hidden; act must therefore close the dialog.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return done && screen.findChild<TDlgMappingEdit*>() == nullptr; }, 20000));
  }

  // Maps the display selected in the screen's grid to mailbox by clicking its row in the dialog
  // and saving; a mailbox the dialog does not list fails the test and rejects the dialog, so the
  // wait above still ends.
  void MapFocusedTo(TViewMappingConfig& screen, const std::string& mailbox) {
    WithMappingDialog(screen, [&](TDlgMappingEdit& dialog) {
      const int row = RowOf(*dialog.Grid(), mailbox);
      if (row < 0) {
        ADD_FAILURE() << mailbox << " is not offered";
        dialog.reject();
        return;
      }
      ClickCell(*dialog.Grid(), row, 0);
      ClickButton(dialog.SaveButton());
    });
  }

  e2e::TempDir pictures_;
  std::string primary_;
  // Atomic because it is incremented from the broker callback and read by the test's waits.
  std::atomic<int> loads_{0};
};

TEST_F(ScreensE2ETest, EditsOfDisplaysAndMappingsReachTheServiceAndComeBack) {
  StartService();
  OpenWindow();
  window_->resize(1280, 800);
  ASSERT_TRUE(Loaded()) << window_->ServiceStatus().toStdString();
  // Any modal dialog still open after 90 seconds is closed so the test cannot hang.
  e2e::ModalGuard guard(90000);

  // ---- Displays ----
  auto* displays = Show<TViewEndpointConfig>(2);
  ASSERT_NE(displays, nullptr);
  TYBSimpleGrid& grid = *displays->Grid();
  TSubEndpointProperties& design = *displays->Properties();
  // The shared logo comes from the service's resources.
  ASSERT_TRUE(QTest::qWaitFor([&] { return design.SizeLabel()->text() == "10 x 5"; }, 20000))
      << design.SizeLabel()->text().toStdString();
  EXPECT_EQ(design.LogoEdit()->text(), "old.png");
  EXPECT_EQ(design.ColorEdit(0)->text(), "112233");

  // After the address changes, the row is looked up again by its new address.
  TypeIntoCell(grid, RowOf(grid, "10.0.0.2"), kColIp, "10.0.0.20");
  TypeIntoCell(grid, RowOf(grid, "10.0.0.20"), kColName, "Boardroom");
  ClickCell(grid, RowOf(grid, "10.0.0.3"), kColEdit, 60);  // remove, no question
  EXPECT_EQ(RowOf(grid, "10.0.0.3"), -1);

  // Clicking 36 px inside the right edge of the row below the last one starts a new display with a
  // proposed address.
  const TRect bottom = grid.BottomRowRect();
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {},
                    QPoint(bottom.Right - 36, (bottom.Top + bottom.Bottom) / 2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return grid.IsEditing(); }, 5000));
  auto* editor = dynamic_cast<TInplaceEdit*>(grid.Editor().get());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->Edit()->text(), "10.0.0.21");  // the next free address
  QTest::keyClick(editor->Edit(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(editor->Edit(), "10.0.0.9");
  QTest::keyClick(editor->Edit(), Qt::Key_Return);
  QApplication::processEvents();
  TypeIntoCell(grid, RowOf(grid, "10.0.0.9"), kColName, "Entrance");

  ClickCell(grid, RowOf(grid, "10.0.0.1"), kColIp);
  ClickCell(grid, RowOf(grid, "10.0.0.1"), kColEdit, 20);  // blank display
  ASSERT_EQ(TModel::EpList().Count(), 4);
  TEPItem* blank = nullptr;
  ASSERT_TRUE(TModel::EpList().TryGetByIp("10.0.0.21", blank));
  EXPECT_EQ(blank->Data().stat_classification1 + blank->Data().stat_classification2, "");

  QLineEdit* color2 = design.ColorEdit(1);
  QTest::keyClick(color2, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(color2, "00ff00");
  // Typing alone updates the colour button, with no Enter; clLime is the colour 00ff00.
  EXPECT_EQ(design.ColorButton(1)->Color(), clLime);
  // The fake colour dialog answers red; the edit then shows FF0000 in capitals, while the typed
  // second colour keeps its lower case.
  prompts_->Colors = {clRed};
  ClickButton(design.ColorButton(3));
  EXPECT_EQ(design.ColorEdit(3)->text(), "FF0000");

  prompts_->Files = {QString::fromStdString(pictures_.File("new.png"))};
  QTest::mouseClick(design.LogoLabel(), Qt::LeftButton);
  // Only the file name is shown, without its directory.
  EXPECT_EQ(design.LogoEdit()->text(), "new.png");
  // The service's answer to the upload shows the picture.
  ASSERT_TRUE(QTest::qWaitFor([&] { return design.SizeLabel()->text() == "40 x 20"; }, 20000))
      << design.SizeLabel()->text().toStdString();

  // ---- Mapping ----
  auto* mapping = Show<TViewMappingConfig>(3);
  ASSERT_NE(mapping, nullptr);
  TYBSimpleGrid& links = *mapping->Grid();
  const std::map<std::string, std::string> before = {{"10.0.0.1", "room1@example.com"},
                                                     {"10.0.0.20", "room2@example.com"},
                                                     {"10.0.0.9", ""},
                                                     {"10.0.0.21", ""}};
  EXPECT_EQ(GridPairs(links), before);
  ClickCell(links, RowOf(links, "10.0.0.9"), 0);
  MapFocusedTo(*mapping, "room3@example.com");
  ClickCell(links, RowOf(links, "10.0.0.21"), 0);
  MapFocusedTo(*mapping, "room1@example.com");
  // Two displays now share room1.
  std::string count;
  WithMappingDialog(*mapping, [&](TDlgMappingEdit& dialog) {
    // Column 1 of the dialog counts the displays using each mailbox; Cancel leaves the mapping as
    // it is.
    count = CellText(*dialog.Grid(), RowOf(*dialog.Grid(), "room1@example.com"), 1);
    ClickButton(dialog.CancelButton());
  });
  EXPECT_EQ(count, "2");
  ClickCell(links, RowOf(links, "10.0.0.20"), 0);
  // Delete asks one question; answering OK leaves the display's row in place with no mailbox.
  prompts_->Answers = {pbOk};
  QTest::keyClick(&links, Qt::Key_Delete);
  const std::map<std::string, std::string> mapped = {{"10.0.0.1", "room1@example.com"},
                                                     {"10.0.0.20", ""},
                                                     {"10.0.0.9", "room3@example.com"},
                                                     {"10.0.0.21", "room1@example.com"}};
  EXPECT_EQ(GridPairs(links), mapped);
  ASSERT_EQ(prompts_->AskedTexts(),
            std::vector<std::string>{"Do you want to remove the mapping for the display "
                                     "10.0.0.20 now?"});

  // ---- Transfer ----
  auto* service = Show<TViewService>(4);
  ASSERT_NE(service, nullptr);
  // Editing displays sets row 1 of the transfer list, while row 3 stays unset.
  EXPECT_TRUE(service->Module(1).Status);
  EXPECT_FALSE(service->Module(3).Status);
  // Prompts from index asked on belong to the transfer; each must be the reload question, answered
  // No.
  const size_t asked = prompts_->Calls.size();
  // Should the idle connection have closed, the post reconnects and asks whether to reload.
  prompts_->Answers = {pbNo};
  const int loadsBefore = loads_;
  service->Transfer();
  ASSERT_TRUE(window_->PipeConnector().IsConnected());
  for (size_t i = asked; i < prompts_->Calls.size(); ++i)
    EXPECT_NE(prompts_->Calls[i].Prompt.Text.indexOf("load the configuration"), -1)
        << prompts_->Calls[i].Prompt.Text.toStdString();

  // The files hold exactly the edits.
  const TJson stationsFile = JsonParseObject(ReadFile(root_.File("stations.json")));
  const std::map<std::string, TStation> stations = StationsOf(stationsFile);
  ASSERT_EQ(stations.size(), 4u) << stationsFile.dump();
  // The second colour is the typed one and the fourth the dialog's; all four stations carry them,
  // the blank display included.
  const std::string colors = "112233;00ff00;778899;FF0000";
  struct TExpected {
    const char* Ip;
    // A removed mapping leaves the display a fresh id above 13, the highest mailbox id.
    int StationId;  // 0: a fresh id no mailbox carries
    const char* Name;
  } expected[] = {{"10.0.0.1", 11, "Lobby"},
                  {"10.0.0.20", 0, "Boardroom"},
                  {"10.0.0.9", 13, "Entrance"},
                  {"10.0.0.21", 11, ""}};
  for (const TExpected& e : expected) {
    SCOPED_TRACE(e.Ip);
    ASSERT_TRUE(stations.contains(e.Ip));
    const TStation& s = stations.at(e.Ip);
    EXPECT_EQ(s.Key, e.Ip);
    EXPECT_EQ(s.Name, e.Name);
    EXPECT_EQ(s.Logo, "new.png");
    EXPECT_EQ(s.Colors, colors);
    if (e.StationId > 0)
      EXPECT_EQ(s.StationId, e.StationId);
    else
      EXPECT_GT(s.StationId, 13);
  }
  ASSERT_EQ(stationsFile.at("groups").size(), 1u);
  const TJson& group = stationsFile.at("groups").at(0);
  EXPECT_EQ(JsonGetString(group, "key"), "Default");
  // A set ignores the order the service writes the keys in.
  std::set<std::string> keys;
  for (const TJson& key : group.at("station-keys"))
    keys.insert(key.get<std::string>());
  EXPECT_EQ(keys, (std::set<std::string>{"10.0.0.1", "10.0.0.20", "10.0.0.9", "10.0.0.21"}));
  // No mailbox changed: the primary file was not posted.
  EXPECT_EQ(ReadFile(root_.File("primary.json")), primary_);
  // The unused old.png stays, and new.png arrives byte for byte as uploaded.
  std::set<std::string> resources;
  for (const auto& entry : std::filesystem::directory_iterator(root_.File("Resources")))
    resources.insert(entry.path().filename().string());
  EXPECT_EQ(resources, (std::set<std::string>{"new.png", "old.png"}));
  EXPECT_EQ(ReadFile(root_.File("Resources/new.png")), ReadFile(pictures_.File("new.png")));

  // ---- The screens after the reload ----
  ASSERT_TRUE(QTest::qWaitFor([&] { return loads_ >= loadsBefore + 3; }, 30000));
  // grid and design were taken before the transfer and are read again here, so this relies on the
  // screen objects being kept across view switches.
  displays = Show<TViewEndpointConfig>(2);
  const std::map<std::string, std::string> names = {{"10.0.0.1", "Lobby"},
                                                    {"10.0.0.20", "Boardroom"},
                                                    {"10.0.0.9", "Entrance"},
                                                    {"10.0.0.21", ""}};
  ASSERT_TRUE(QTest::qWaitFor([&] { return GridPairs(grid) == names; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return design.SizeLabel()->text() == "40 x 20"; }, 20000))
      << design.SizeLabel()->text().toStdString();
  EXPECT_EQ(design.LogoEdit()->text(), "new.png");
  const char* shown[] = {"112233", "00ff00", "778899", "FF0000"};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(design.ColorEdit(i)->text().toStdString(), shown[i]) << i;
  mapping = Show<TViewMappingConfig>(3);
  EXPECT_EQ(GridPairs(links), mapped);
  service = Show<TViewService>(4);
  // After the reload all four transfer rows are unset.
  for (int row = 0; row < 4; ++row)
    EXPECT_FALSE(service->Module(row).Status) << row;
}

}  // namespace
