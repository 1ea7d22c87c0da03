// The displays screen and its colours and logo, through the real widgets with scripted prompts.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QTest>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/SV.HintWindowsUnit.h"
#include "configurator/controls/VOS.ColorButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ImageView.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "configurator/screens/Sub.EndpointPropertiesFrame.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "lib/hxJson.h"
#include "support/FakePipeService.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/qt/FakePrompts.h"
#include "support/qt/GridTestHelpers.h"

namespace {

using gridtest::CellText;
using gridtest::ClickAt;
using gridtest::ClickRow;
using gridtest::DarkPixels;
using gridtest::RowOfAddress;

// Encodes a solid red RGB32 image of the given size as PNG in memory. The tests use it for the "W
// x H" size label and as base64 payloads.
std::string PngBytes(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // save writes through the QBuffer into bytes. Its result is not checked.
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// SetUp resets the shared TModel state. The design gets four ';'-separated colours, there is one
// mailbox with map id 1, and there are two displays with map ids 1 and 2 using the design colours.
// The screen is created only after the model is filled. TearDown sets the colours back to four
// empty slots.
class EndpointScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
    TModel::EpProperties().SetColors("112233;445566;778899;AABBCC");
    TModel::EpProperties().ClearFile();
    TModel::ExchangeList().AddItem("room1@example.com", 1, true);
    AddDisplay("10.0.0.2", 1, "112233;445566;778899;AABBCC");
    AddDisplay("10.0.0.3", 2, "112233;445566;778899;AABBCC");
    screen = std::make_unique<TViewEndpointConfig>();
    // The prompts are set before show, so every question the screen asks is answered by
    // TFakePrompts.
    screen->SetPrompts(prompts);
    // A fixed size keeps cell rectangles and pixel checks on the same layout on every run.
    screen->resize(1280, 800);
    screen->show();
  }
  void TearDown() override {
    // The screen is destroyed first, so it is gone before the model it shows is cleared.
    screen.reset();
    TModel::EpList().Clear();
    TModel::ExchangeList().Clear();
    TModel::EpProperties().SetColors(";;;");
    TModel::EpProperties().ClearFile();
    TModel::EpGroups().Clear();
  }
  // The second argument is the key (empty here) and the third the group key. "logo.png" and the
  // colour string are read back later as stat_classification1 and stat_classification2. The map id
  // comes last.
  static TEPItem& AddDisplay(const std::string& ip, int mapId, const std::string& colors = "") {
    return TModel::EpList().AddItem(ip, "", "Default", "", "logo.png", colors, "", "", true, mapId);
  }
  TYBSimpleGrid& Grid() { return *screen->Grid(); }
  TSubEndpointProperties& Design() { return *screen->Properties(); }

  std::shared_ptr<TFakePrompts> prompts = std::make_shared<TFakePrompts>();
  std::unique_ptr<TViewEndpointConfig> screen;
};

TEST_F(EndpointScreenTest, MappedColumnFollowsTheMailboxesMapIds) {
  int index = -1;
  QPoint pos;
  const TRect cell = Grid().GetRowRect(0, 2);
  // The handler is called directly, and index comes out as the icon. Only the node decides, so the
  // row 0 rectangle serves for both calls. The display with map id 1 matches the mailbox, and the
  // one with map id 2 does not.
  Grid().OnGetImageEx(Grid(), Grid().NodeAt(RowOfAddress(Grid(), "10.0.0.2")), 2, cell, index, pos);
  EXPECT_EQ(index, TVOSIcons::kMapped24);
  Grid().OnGetImageEx(Grid(), Grid().NodeAt(RowOfAddress(Grid(), "10.0.0.3")), 2, cell, index, pos);
  EXPECT_EQ(index, TVOSIcons::kNotMapped24);
}

TEST_F(EndpointScreenTest, PaintShowsTheHeaderCaptionsAndTheEditIcons) {
  // grab paints the viewport into an image, so the checks read what was actually drawn.
  const QImage page = Grid().viewport()->grab().toImage();
  const TRect ip = Grid().GetHeaderDisplayRect(0);
  // Dark pixels in the first 60 px of the address header show that its caption is painted.
  EXPECT_GT(DarkPixels(page, TRect{ip.Left, ip.Top, ip.Left + 60, ip.Bottom - 2}), 0);
  const TRect edit = Grid().GetRowRect(0, 3);
  // The two 24 px icon zones start 80 and 48 px before the right edge of the edit cell.
  for (const int right : {80, 48})
    EXPECT_GT(DarkPixels(page, TRect{edit.Right - right, edit.Top + 2, edit.Right - right + 24,
                                     edit.Bottom - 2}),
              0)
        << right;
  // Nothing is drawn left of the icons.
  EXPECT_EQ(DarkPixels(page, TRect{edit.Left + 2, edit.Top + 2, edit.Right - 82, edit.Bottom - 2}),
            0);
}

TEST_F(EndpointScreenTest, InsertAddsTheNextAddressWithTheSharedDesign) {
  // Insert acts on the focused row and needs one, so row 0 is clicked first.
  ClickRow(Grid(), 0);
  QTest::keyClick(&Grid(), Qt::Key_Insert);
  ASSERT_EQ(TModel::EpList().Count(), 3);
  const TEPItem& added = TModel::EpList().Items(2);
  // With the first and second addresses in use, the new display gets the next one. It also takes
  // the "Default" group and the design colours, and a map id above those taken.
  EXPECT_EQ(added.Ip(), "10.0.0.4");
  EXPECT_EQ(added.GroupKey(), "Default");
  EXPECT_EQ(added.Data().stat_classification2, "112233;445566;778899;AABBCC");
  EXPECT_GT(added.MapId(), 2);
  EXPECT_TRUE(Grid().IsEditing());
  EXPECT_EQ(screen->FocusedDisplay(), &added);
}

TEST_F(EndpointScreenTest, EditCellZonesAddABlankDisplayOrRemove) {
  const int row = RowOfAddress(Grid(), "10.0.0.2");
  const TRect cell = Grid().GetRowRect(row, 3);
  const int y = (cell.Top + cell.Bottom) / 2;
  // A click 20 px before the right edge adds a display with no logo and no colours, unlike Insert.
  // processEvents lets the click's action run.
  ClickAt(Grid(), QPoint(cell.Right - 20, y));
  QApplication::processEvents();
  ASSERT_EQ(TModel::EpList().Count(), 3);
  const TEPItem& blank = TModel::EpList().Items(2);
  EXPECT_EQ(blank.Data().stat_classification1, "");
  EXPECT_EQ(blank.Data().stat_classification2, "");
  EXPECT_EQ(screen->FocusedDisplay(), &blank);
  // Focus lands on the new display in the edit column (3).
  EXPECT_EQ(Grid().FocusedColumn(), 3);

  const TRect removeCell = Grid().GetRowRect(RowOfAddress(Grid(), "10.0.0.3"), 3);
  // A click 60 px before the right edge removes that row's display without asking, since others
  // remain.
  ClickAt(Grid(), QPoint(removeCell.Right - 60, (removeCell.Top + removeCell.Bottom) / 2));
  QApplication::processEvents();
  EXPECT_EQ(TModel::EpList().Count(), 2);
  TEPItem* gone = nullptr;
  EXPECT_FALSE(TModel::EpList().TryGetByIp("10.0.0.3", gone));
}

TEST_F(EndpointScreenTest, RemoveFocusesTheNextRowOrThePreviousAfterTheLast) {
  AddDisplay("10.0.0.4", 3);
  // The broadcast makes the screen pick up the display that was added straight to the model.
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  ClickRow(Grid(), RowOfAddress(Grid(), "10.0.0.3"));
  // Deleting the middle row focuses the next one; deleting that last row then focuses the previous
  // one.
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  ASSERT_NE(screen->FocusedDisplay(), nullptr);
  EXPECT_EQ(screen->FocusedDisplay()->Ip(), "10.0.0.4");
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  ASSERT_NE(screen->FocusedDisplay(), nullptr);
  EXPECT_EQ(screen->FocusedDisplay()->Ip(), "10.0.0.2");
  // No prompt is shown while other displays remain.
  EXPECT_TRUE(prompts->Calls.empty());
}

TEST_F(EndpointScreenTest, LastDisplayAsksBeforeTheDesignGoes) {
  ClickRow(Grid(), 0);
  // The first delete leaves one display and asks nothing.
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  ClickRow(Grid(), 0);
  // Answers are used in order: Cancel for this delete, Yes for the next.
  prompts->Answers = {pbCancel, pbYes};
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  // Cancel keeps both the last display and the design colours.
  EXPECT_EQ(TModel::EpList().Count(), 1);
  EXPECT_EQ(TModel::EpProperties().Color1(), "112233");
  // Only one question has been asked so far; the second delete comes later.
  ASSERT_EQ(prompts->AskedTexts().size(), 1u);
  EXPECT_EQ(prompts->Calls[0].Prompt.Title.toStdString(), "Note");
  EXPECT_EQ(prompts->AskedTexts()[0],
            "If you remove the last endpoint, the color and logo information will be discarded. "
            "Would you like to continue?");

  // The prompt is answered Yes, so the last display goes. The design is emptied to four blank
  // colour slots and its fields are disabled.
  QTest::keyClick(&Grid(), Qt::Key_Delete);
  EXPECT_EQ(TModel::EpList().Count(), 0);
  EXPECT_EQ(TModel::EpProperties().GetColors(), ";;;");
  EXPECT_FALSE(Design().FieldsEnabled());
  EXPECT_FALSE(Design().ColorEdit(0)->isEnabled());
}

TEST_F(EndpointScreenTest, AddressEditMovesTheKeyAndRefusesAnEmptyOne) {
  TEPItem* display = &TModel::EpList().Items(0);
  // Column 0 trims the text and moves both Ip and Key to the new address, and focus stays on the
  // display.
  Grid().OnNewText(Grid(), display, 0, "  10.0.0.9 ");
  EXPECT_EQ(display->Ip(), "10.0.0.9");
  EXPECT_EQ(display->Key(), "10.0.0.9");
  EXPECT_EQ(screen->FocusedDisplay(), display);
  // Text that is only spaces is refused and the old address stays.
  Grid().OnNewText(Grid(), display, 0, "   ");
  EXPECT_EQ(display->Ip(), "10.0.0.9");
  // Column 1 stores the trimmed text as the display's name.
  Grid().OnNewText(Grid(), display, 1, " Lobby ");
  EXPECT_EQ(display->Data().stat_name, "Lobby");
}

TEST_F(EndpointScreenTest, AddressEditKeepsTheDisplayInEveryGroup) {
  // 10.0.0.3 shares its key with a third display, which stays in the group as well.
  TModel::EpList().AddItem("10.0.0.4", "10.0.0.3", "Default", "", "", "", "", "", true, 3);
  // The unknown key "x" must survive, and the display keyed by the third address must keep its
  // place.
  TModel::EpGroups().AddItem("floor-1", {"x", "10.0.0.2", "10.0.0.3"});
  TModel::EpGroups().AddItem("lobby", {"10.0.0.2"});
  // The first display is renamed to ".9" and the second to ".8".
  Grid().OnNewText(Grid(), &TModel::EpList().Items(0), 0, "10.0.0.9");
  Grid().OnNewText(Grid(), &TModel::EpList().Items(1), 0, "10.0.0.8");
  // The posted groups are read back as key plus station-keys lists. The renamed keys replace the
  // old ones in place, the second rename is appended, and "Default" lists the stations of the
  // current displays.
  const TJson posted = JsonParseObject(TModel::EndpointToPipeData());
  std::map<std::string, std::vector<std::string>> groups;
  for (const TJson& group : posted["groups"])
    groups[group["key"].get<std::string>()] = group["station-keys"].get<std::vector<std::string>>();
  EXPECT_EQ(groups["floor-1"], (std::vector<std::string>{"x", "10.0.0.9", "10.0.0.3", "10.0.0.8"}));
  EXPECT_EQ(groups["lobby"], (std::vector<std::string>{"10.0.0.9"}));
  EXPECT_EQ(groups["Default"], (std::vector<std::string>{"10.0.0.9", "10.0.0.8", "10.0.0.3"}));
}

TEST_F(EndpointScreenTest, LoadWithoutDisplaysDisablesTheDesignAndALaterOneRefillsIt) {
  // Before and after config load bracket a reload. With no displays the design fields are disabled
  // and the colour edits empty.
  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  TModel::EpList().Clear();
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  EXPECT_FALSE(Design().FieldsEnabled());
  EXPECT_EQ(Design().ColorEdit(0)->text().toStdString(), "");

  TBroker::Send(nullptr, broker::kApplication, broker::kBeforeConfigLoad, "");
  AddDisplay("10.0.0.7", 4, "010203;;;");
  TModel::EpProperties().SetColors("010203;;;");
  // One display with colours brings the design back: fields enabled and the first colour shown.
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  EXPECT_TRUE(Design().FieldsEnabled());
  EXPECT_EQ(Design().ColorEdit(0)->text().toStdString(), "010203");
  // Filling is no edit: the display keeps what it was loaded with.
  EXPECT_EQ(TModel::EpList().Items(0).Data().stat_classification2, "010203;;;");
}

TEST_F(EndpointScreenTest, TypedColourSetsThePickerAndEveryDisplay) {
  // Typing a valid colour sets the picker button, the model's second colour and the second slot of
  // every display's colour string.
  Design().ColorEdit(1)->setText("00ff00");
  EXPECT_EQ(Design().ColorButton(1)->Color(), clLime);
  EXPECT_EQ(TModel::EpProperties().Color2(), "00ff00");
  for (int i = 0; i < TModel::EpList().Count(); ++i)
    EXPECT_EQ(TModel::EpList().Items(i).Data().stat_classification2, "112233;00ff00;778899;AABBCC");
  // Text that is not a colour shows white on the picker.
  Design().ColorEdit(1)->setText("zz");
  EXPECT_EQ(Design().ColorButton(1)->Color(), clWhite);
}

TEST_F(EndpointScreenTest, HintPicturesShowTheirMarkupHintForThirtySeconds) {
  const char* const topics[] = {"Primary color", "Secondary color", "Primary textcolor",
                                "Secondary textcolor"};
  const QImage info = TVOSIcons::Icon24(TVOSIcons::kInfo24);
  // Each hint picture must carry its topic plus the RGB hint with bold markup, and show the info
  // icon once both images share a format.
  for (int i = 0; i < 4; ++i) {
    QLabel* picture = Design().HintPicture(i);
    const std::string hint =
        std::string(topics[i]) + ". Enter the color value as RGB, e.g., <b>FF0080</b>";
    EXPECT_EQ(picture->toolTip().toStdString(), hint);
    EXPECT_EQ(picture->pixmap().toImage().convertToFormat(info.format()), info) << i;
    // A ToolTip help event sent directly makes the THtmlHintFilter child open its window with the
    // same text and a 30000 ms timeout.
    QHelpEvent help(QEvent::ToolTip, QPoint(4, 4), picture->mapToGlobal(QPoint(4, 4)));
    QApplication::sendEvent(picture, &help);
    auto* filter = picture->findChild<THtmlHintFilter*>();
    ASSERT_NE(filter, nullptr);
    ASSERT_NE(filter->Window(), nullptr);
    EXPECT_TRUE(filter->Window()->isVisible());
    EXPECT_EQ(filter->Window()->Caption().toStdString(), hint);
    EXPECT_EQ(filter->Window()->Timeout(), 30000u);
    // The window is hidden so the next picture starts with none open.
    filter->Window()->hide();
  }
}

TEST_F(EndpointScreenTest, ColourEditsAreBlackOnlyWhileEnabled) {
  EXPECT_EQ(Design().ColorEdit(2)->palette().color(QPalette::Base), QColor(Qt::black));
  Design().SetFieldsEnabled(false);
  // Disabling takes the black base away from the colour edits and gives the logo label an arrow
  // cursor.
  EXPECT_NE(Design().ColorEdit(2)->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(Design().LogoLabel()->cursor().shape(), Qt::ArrowCursor);
  // A path is queued, so any file question asked by the click would show up in Calls.
  prompts->Files = {QStringLiteral("/nonexistent.png")};
  QTest::mouseClick(Design().LogoLabel(), Qt::LeftButton);
  // Calls stays empty, so a click on the disabled logo asks nothing.
  EXPECT_TRUE(prompts->Calls.empty());
  Design().SetFieldsEnabled(true);
  EXPECT_EQ(Design().ColorEdit(2)->palette().color(QPalette::Base), QColor(Qt::black));
  EXPECT_EQ(Design().LogoLabel()->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(EndpointScreenTest, RowsTheServiceWouldDropAreMarked) {
  // A second display at an address already taken, and one without a station id.
  AddDisplay("10.0.0.2", 5);
  // The map id 0 is the "without a station id" case, and Items(3) is this display.
  AddDisplay("10.0.0.8", 0);
  TBroker::Send(nullptr, broker::kApplication, broker::kAfterConfigLoad, "");
  int marked = 0;
  for (int row = 0; row < Grid().RowCount(); ++row)
    marked += screen->IsDroppedRow(static_cast<TEPItem*>(Grid().NodeAt(row))) ? 1 : 0;
  EXPECT_EQ(marked, 2);
  // Items(2) is the display whose address duplicates the first one's.
  EXPECT_TRUE(screen->IsDroppedRow(&TModel::EpList().Items(2)));
  EXPECT_TRUE(screen->IsDroppedRow(&TModel::EpList().Items(3)));
  // Giving the copy an address of its own takes it back in.
  Grid().OnNewText(Grid(), &TModel::EpList().Items(2), 0, "10.0.0.9");
  EXPECT_FALSE(screen->IsDroppedRow(&TModel::EpList().Items(2)));
}

TEST(HexColorTest, ParsesSixHexDigitsElseWhite) {
  // Exactly six hex digits in either case parse. "#FF000" is six characters but has a '#', so it
  // is refused, as are non-hex, empty and seven digits, all giving white.
  const std::pair<std::string, TColor> cases[] = {
      {"FF0000", clRed},   {"00ff00", clLime}, {"0000FF", clBlue},  {"#FF000", clWhite},
      {"GG0000", clWhite}, {"", clWhite},      {"FF00000", clWhite}};
  for (const auto& [text, color] : cases)
    EXPECT_EQ(ParseHexColor(text), color) << text;
  // The reverse conversion writes upper case with no '#'.
  EXPECT_EQ(ColorToHex(clRed), "FF0000");
}

TEST_F(EndpointScreenTest, ChosenLogoGoesToEveryDisplayAndItsAnswerIsShown) {
  testsupport::TempDir dir;
  dir.Write("brand.png", PngBytes(40, 20));
  // nullopt acts as a cancelled dialog and leaves the file name empty. The second answer gives the
  // path.
  prompts->Files = {std::nullopt, QString::fromStdString(dir.File("brand.png"))};
  Design().ChooseLogo();
  EXPECT_EQ(TModel::EpProperties().FileName(), "");
  Design().ChooseLogo();
  // Only the file name, without its folder, reaches the model, the logo edit and every display's
  // stat_classification1.
  EXPECT_EQ(TModel::EpProperties().FileName(), "brand.png");
  EXPECT_EQ(Design().LogoEdit()->text().toStdString(), "brand.png");
  for (int i = 0; i < TModel::EpList().Count(); ++i)
    EXPECT_EQ(TModel::EpList().Items(i).Data().stat_classification1, "brand.png");

  // A post-image answer for another file name shows nothing. The answer for the chosen file shows
  // the image and its size.
  TBroker::Send(nullptr, broker::kPipeDataAvailable, broker::kPipePostImage,
                std::string(R"({"filename":"other.png"})"));
  EXPECT_FALSE(Design().ImageView()->HasImage());
  TBroker::Send(nullptr, broker::kPipeDataAvailable, broker::kPipePostImage,
                std::string(R"({"filename":"brand.png"})"));
  EXPECT_TRUE(Design().ImageView()->HasImage());
  EXPECT_EQ(Design().SizeLabel()->text().toStdString(), "40 x 20");
}

TEST_F(EndpointScreenTest, FetchedLogoWithBrokenBase64KeepsTheBytes) {
  const QByteArray png = QByteArray::fromStdString(PngBytes(8, 6));
  const std::string good =
      R"({"filename":"a.png","base64":")" + png.toBase64().toStdString() + "\"}";
  // A valid base64 image sets the file name and gives the "8 x 6" size.
  TBroker::Send(nullptr, broker::kPipeDataAvailable, broker::kPipeGetImage, good);
  EXPECT_EQ(TModel::EpProperties().FileName(), "a.png");
  EXPECT_EQ(Design().SizeLabel()->text().toStdString(), "8 x 6");
  // Broken base64 changes nothing: the earlier name and bytes stay.
  TBroker::Send(nullptr, broker::kPipeDataAvailable, broker::kPipeGetImage,
                std::string(R"({"filename":"b.png","base64":"***"})"));
  EXPECT_EQ(TModel::EpProperties().FileName(), "a.png");
  EXPECT_EQ(TModel::EpProperties().FileData(), png.toStdString());
}

TEST_F(EndpointScreenTest, AFailedLogoFetchKeepsTheLogoOfEveryDisplay) {
  const std::string png = PngBytes(8, 6);
  const std::string base64 = QByteArray::fromStdString(png).toBase64().toStdString();
  // The design held the shared logo before, or nothing had been fetched yet.
  for (const bool held : {true, false}) {
    TModel::EpProperties().ClearFile();
    if (held) {
      ASSERT_TRUE(TModel::EpProperties().FileDataFromBase64("logo.png", base64));
    }
    testsupport::TempDir pipes;
    // The variable is set before the connector below is built. Objects in the loop body are
    // destroyed in reverse order at the end of each pass.
    testsupport::ScopedEnv pipeDir("TANDEMIA_PIPE_DIR", pipes.Path().c_str());
    testsupport::FakePipeService service;
    // The image fetch is scripted to fail with status 500.
    service.Script("GET", "/IMAGE", 500, R"({"status":500,"error":"disk failure"})");
    ASSERT_TRUE(service.Start());
    TDMPipeConnector pipe;
    Design().SetPipeConnector(&pipe);
    // qWaitFor runs the event loop for up to 10000 ms until a 500 has been recorded for the image
    // fetch.
    ASSERT_TRUE(QTest::qWaitFor(
        [&pipe] { return pipe.LastStatusCode(broker::kPipeGetImage) == 500; }, 10000));
    // Each pass types a colour different from the one already set, so the edit is a real change.
    Design().ColorEdit(0)->setText(held ? "010101" : "020202");
    EXPECT_EQ(TModel::EpProperties().FileName(), held ? "logo.png" : "") << held;
    EXPECT_EQ(TModel::EpProperties().FileData(), held ? png : "") << held;
    for (int i = 0; i < TModel::EpList().Count(); ++i) {
      // The failed fetch must leave every display's logo name untouched.
      EXPECT_EQ(TModel::EpList().Items(i).Data().stat_classification1, "logo.png") << held;
    }
    // The design lets go of the connector before the pass destroys it.
    Design().SetPipeConnector(nullptr);
  }
}

}  // namespace
