// Every text of the main window's screens and of the dialogs shown over it can be read: each
// dialog is drawn as in use, a child of the main window (whose colours must not leak into it),
// and the text pixels of every label, button (also under the pointer), line edit, grid cell and
// header and navigation entry are measured against their background (4.5:1); radio and check
// indicators against their surroundings, and checked against unchecked (3:1).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MainWindowFixture.h"
#include "configurator/app/FVOSMainForm.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.AboutForm.h"
#include "configurator/screens/Dlg.AuthenticationEditForm.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"
#include "configurator/screens/Dlg.WaitForServiceForm.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.MainFrame.h"
#include "support/qt/GridTestHelpers.h"

namespace {

// WCAG 2 relative luminance and contrast ratio.
double Luminance(QRgb c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
  const double la = Luminance(a);
  const double lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The commonest colour of the area.
QRgb Commonest(const QImage& AImage, const QRect& AArea, std::map<QRgb, int>& ACounts) {
  const QRect area = AArea.intersected(AImage.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      ++ACounts[AImage.pixel(x, y) | 0xFF000000u];
  QRgb background = ACounts.empty() ? 0 : ACounts.begin()->first;
  for (const auto& [colour, count] : ACounts)
    if (count > ACounts[background]) background = colour;
  return background;
}

// The largest contrast of a pixel of the area against ABackground.
double FarthestFrom(QRgb ABackground, const std::map<QRgb, int>& ACounts) {
  double best = 1;
  for (const auto& entry : ACounts)
    best = std::max(best, Contrast(entry.first, ABackground));
  return best;
}

// The background is the commonest colour of the area; the text is its pixel farthest from it
// (the cores of the glyphs; their anti-aliased edges lie between the two).
double TextContrast(const QImage& AImage, const QRect& AArea) {
  std::map<QRgb, int> counts;
  const QRgb background = Commonest(AImage, AArea, counts);
  return counts.empty() ? 0 : FarthestFrom(background, counts);
}

// A grid's viewport as shown, and drawn once more with every header, cell and footer text in a
// transparent pen (set after the grid's own handler, so that nothing else moves): the pixels that
// differ are the text's, whatever else its rectangle holds (frames, icons, lines, selection).
class TGridTexts {
 public:
  explicit TGridTexts(TYBSimpleGrid& AGrid) {
    QWidget& viewport = *AGrid.viewport();
    FWith = viewport.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto handler = AGrid.OnPaintText;
    AGrid.OnPaintText = [handler](TYBSimpleGrid& grid, QPainter& canvas, TYBNode node, int column,
                                  TYBPaintSource source) {
      if (handler) handler(grid, canvas, node, column, source);
      canvas.setPen(Qt::transparent);
    };
    FWithout = viewport.grab().toImage().convertToFormat(QImage::Format_RGB32);
    AGrid.OnPaintText = handler;
  }

  // The largest contrast of a pixel of the area that the text changed against the same pixel
  // without the text (the cores of the glyphs against what lies under them); 1 when the text
  // changed no pixel.
  double Contrast(const QRect& AArea) const {
    double best = 1;
    const QRect area = AArea.intersected(FWith.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) {
        const QRgb with = FWith.pixel(x, y) | 0xFF000000u;
        const QRgb without = FWithout.pixel(x, y) | 0xFF000000u;
        if (with != without) best = std::max(best, ::Contrast(with, without));
      }
    return best;
  }

 private:
  QImage FWith;
  QImage FWithout;
};

// The part of a button that holds its caption, in the button's coordinates.
QRect CaptionArea(QAbstractButton& AButton) {
  QStyleOptionButton option;
  option.initFrom(&AButton);
  option.text = AButton.text();
  QStyle::SubElement element = QStyle::SE_PushButtonContents;
  if (qobject_cast<QRadioButton*>(&AButton) != nullptr) element = QStyle::SE_RadioButtonContents;
  if (qobject_cast<QCheckBox*>(&AButton) != nullptr) element = QStyle::SE_CheckBoxContents;
  return AButton.style()->subElementRect(element, &option, &AButton);
}

// The indicator of a radio button or check box, in its coordinates; empty for other buttons.
QRect IndicatorArea(QAbstractButton& AButton) {
  QStyleOptionButton option;
  option.initFrom(&AButton);
  if (qobject_cast<QRadioButton*>(&AButton) != nullptr)
    return AButton.style()->subElementRect(QStyle::SE_RadioButtonIndicator, &option, &AButton);
  if (qobject_cast<QCheckBox*>(&AButton) != nullptr)
    return AButton.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &AButton);
  return {};
}

QRect ToQRect(const TRect& ARect) {
  return QRect(QPoint(ARect.Left, ARect.Top), QPoint(ARect.Right - 1, ARect.Bottom - 1));
}

// Every shown, enabled text of AWindow (a window) and its contrast; names the text that fails.
void ExpectReadable(QWidget& AWindow, const std::string& AWhere) {
  QApplication::processEvents();
  const QImage image = AWindow.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int texts = 0;
  auto shown = [&AWindow](QWidget& w) {
    return w.isVisibleTo(&AWindow) && w.isEnabled() && w.window() == &AWindow;
  };
  auto measured = [&](QWidget& w, const QString& text) {
    return !text.trimmed().isEmpty() && shown(w);
  };
  auto expect = [&](const QString& text, double ratio) {
    ++texts;
    EXPECT_GE(ratio, 4.5) << AWhere << ": \"" << text.toStdString() << "\" has a contrast of "
                          << ratio;
  };
  auto check = [&](QWidget& w, const QString& text, const QRect& local) {
    if (measured(w, text))
      expect(text, TextContrast(image, QRect(w.mapTo(&AWindow, local.topLeft()), local.size())));
  };
  for (QLabel* label : AWindow.findChildren<QLabel*>())
    if (label->pixmap().isNull()) check(*label, label->text(), label->contentsRect());
  for (QAbstractButton* button : AWindow.findChildren<QAbstractButton*>())
    check(*button, button->text(), CaptionArea(*button));
  for (TVOSButton* button : AWindow.findChildren<TVOSButton*>())
    check(*button, button->Caption(), button->rect().adjusted(5, 3, -5, -3));
  for (QLineEdit* edit : AWindow.findChildren<QLineEdit*>())
    check(*edit, edit->text(), edit->contentsRect());
  for (QListWidget* list : AWindow.findChildren<QListWidget*>())
    for (int i = 0; i < list->count(); ++i)
      check(*list->viewport(), list->item(i)->text(), list->visualItemRect(list->item(i)));
  // A grid's texts by the pixels they change: its header cells hold a frame, its cells icons.
  for (TYBSimpleGrid* grid : AWindow.findChildren<TYBSimpleGrid*>()) {
    QWidget& viewport = *grid->viewport();
    if (!shown(viewport)) continue;
    const TGridTexts drawn(*grid);
    auto checkText = [&](const std::string& text, const QRect& area) {
      if (measured(viewport, QString::fromStdString(text)))
        expect(QString::fromStdString(text), drawn.Contrast(area));
    };
    for (int c : grid->VisibleColumns()) {
      checkText(grid->Column(c).Caption(), ToQRect(grid->GetHeaderDisplayRect(c)));
      for (int row = 0; row < grid->RowCount(); ++row) {
        const QRect cell = ToQRect(grid->GetRowRect(row, c));
        if (cell.bottom() < viewport.height()) checkText(gridtest::CellText(*grid, row, c), cell);
      }
    }
  }
  EXPECT_GT(texts, 0) << AWhere;

  // Indicators: seen against what surrounds them, and the chosen one told from the others by
  // its centre.
  std::map<bool, QRgb> centres;
  for (QAbstractButton* button : AWindow.findChildren<QAbstractButton*>()) {
    const QRect local = IndicatorArea(*button);
    if (local.isEmpty() || !shown(*button)) continue;
    const QRect area(button->mapTo(&AWindow, local.topLeft()), local.size());
    std::map<QRgb, int> around;
    const QRgb surroundings = Commonest(image, area.adjusted(-4, -4, 4, 4), around);
    std::map<QRgb, int> inside;
    Commonest(image, area, inside);
    const double ratio = FarthestFrom(surroundings, inside);
    EXPECT_GE(ratio, 3.0) << AWhere << ": the indicator of \"" << button->text().toStdString()
                          << "\" has a contrast of " << ratio;
    centres[button->isChecked()] = image.pixel(area.center()) | 0xFF000000u;
  }
  if (centres.size() == 2) {
    const double ratio = Contrast(centres[true], centres[false]);
    EXPECT_GE(ratio, 3.0) << AWhere << ": checked and unchecked indicators differ by " << ratio;
  }

  // The push buttons under the pointer.
  for (TVOSButton* button : AWindow.findChildren<TVOSButton*>()) {
    if (button->Caption().trimmed().isEmpty() || !shown(*button)) continue;
    const QPointF inside(button->width() / 2.0, button->height() / 2.0);
    QEnterEvent enter(inside, button->mapTo(&AWindow, inside), button->mapToGlobal(inside));
    QApplication::sendEvent(button, &enter);
    const QImage hot = button->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    const double ratio = TextContrast(hot, button->rect().adjusted(5, 3, -5, -3));
    EXPECT_GE(ratio, 4.5) << AWhere << ": \"" << button->Caption().toStdString()
                          << "\" under the pointer has a contrast of " << ratio;
  }
}

class ReadabilityTest : public apptest::MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    window_->resize(1280, 800);
    // Rows of every kind beside the focused one: linked to a display, linked to none, disabled.
    service_.Script("GET", "/CONFIG/PRIMARY", 200,
                    R"({"mapping":[{"ExSmtpAddress":"a@corp.example","SvStatId":1},)"
                    R"({"ExSmtpAddress":"b@corp.example","SvStatId":2},)"
                    R"({"ExSmtpAddress":"c@corp.example","SvStatId":3},)"
                    R"({"ExSmtpAddress":"d@corp.example","SvStatId":4,"Enabled":false},)"
                    R"({"ExSmtpAddress":"e@corp.example","SvStatId":5}]})");
  }
};

TEST_F(ReadabilityTest, DialogsOverTheMainWindowKeepReadableText) {
  StartLoaded();
  TExchangeConfig& exchange = TModel::ExchangeConfig();
  // A second mailbox of one address, which the service would drop.
  TModel::ExchangeList().Items(4).SetAddress("A@corp.example");
  // The mapping dialog with the mailbox of the map id focused, the others unfocused.
  auto mapping = [](int mapId) {
    return [mapId](QWidget* parent) {
      auto* dialog = new TDlgMappingEdit(parent);
      dialog->SetEpName("10.0.0.2");
      dialog->SetMapId(mapId);
      return dialog;
    };
  };
  const std::pair<const char*, std::function<QDialog*(QWidget*)>> dialogs[] = {
      {"question box",
       [](QWidget* parent) {
         auto* box = new QMessageBox(QMessageBox::Question, "Note", "Discard the changes?",
                                     QMessageBox::Yes | QMessageBox::No, parent);
         return box;
       }},
      {"about", [](QWidget* parent) { return new TDlgAbout(parent); }},
      {"wait",
       [](QWidget* parent) { return new TDlgWaitForService([] { return false; }, parent); }},
      {"mapping", mapping(1)},
      {"mapping, the disabled mailbox focused", mapping(4)},
      {"mapping, the dropped mailbox focused", mapping(5)},
      {"authentication",
       [&exchange](QWidget* parent) { return new TDlgAuthenticationEdit(exchange, parent); }},
      {"mailbox choice",
       [this](QWidget* parent) { return new TDlgSelectSmtpAddress(*prompts_, parent); }},
  };
  for (const auto& [name, create] : dialogs) {
    std::unique_ptr<QDialog> dialog(create(window_.get()));
    dialog->resize(640, 400);
    dialog->show();
    ExpectReadable(*dialog, name);
  }

  // The connection check's wait, as the Exchange screen shows it; cancelled once measured.
  window_->ShowView(1);
  auto* screen = dynamic_cast<TViewExchangeConfig*>(window_->CurrentView());
  ASSERT_NE(screen, nullptr);
  exchange.SetServiceURL("https://127.0.0.1:9/EWS/Exchange.asmx");
  bool measured = false;
  QTimer::singleShot(0, screen, [&] {
    auto* progress = screen->findChild<QProgressDialog*>("ConnectionCheckProgress");
    ASSERT_NE(progress, nullptr);
    ExpectReadable(*progress, "connection check");
    measured = true;
    progress->cancel();
  });
  screen->CheckExchangeConnection();
  EXPECT_TRUE(measured);
}

TEST_F(ReadabilityTest, ScreensOfTheMainWindowKeepReadableText) {
  StartLoaded();
  for (int index = 0; index <= 4; ++index) {
    window_->ShowView(index);
    ExpectReadable(*window_, "screen " + std::to_string(index));
  }
}

TEST_F(ReadabilityTest, TheOverviewShowsAScrollBarOnlyWhenItScrollsAndThenItsArrows) {
  StartLoaded();
  auto* overview = dynamic_cast<TViewMain*>(window_->CurrentView());
  ASSERT_NE(overview, nullptr);
  auto* text = overview->findChild<QTextEdit*>();
  ASSERT_NE(text, nullptr);
  QScrollBar& bar = *text->verticalScrollBar();
  QApplication::processEvents();
  EXPECT_FALSE(bar.isVisible());
  // A text longer than the screen.
  text->setHtml(QString("<p style=\"color:#ffffff\">Configuration</p>").repeated(200));
  QApplication::processEvents();
  ASSERT_TRUE(bar.isVisible());
  const QImage image = window_->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QRect area(bar.mapTo(window_.get(), QPoint(0, 0)), bar.size());
  const int side = bar.width();
  // The arrows themselves, inside the frames of their buttons.
  for (const QRect& button : {QRect(area.topLeft(), QSize(side, side)),
                              QRect(area.bottomLeft() - QPoint(0, side - 1), QSize(side, side))}) {
    const double ratio = TextContrast(image, button.adjusted(3, 3, -3, -3));
    EXPECT_GE(ratio, 3.0) << "an arrow of the overview's scroll bar has a contrast of " << ratio;
  }
}

}  // namespace
