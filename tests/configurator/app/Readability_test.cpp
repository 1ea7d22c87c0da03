// Every text of the main window's screens and of the dialogs shown over it can be read: each
// dialog is drawn as in use, a child of the main window (whose colours must not leak into it),
// and the text pixels of every label and button are measured against their background.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "MainWindowFixture.h"
#include "configurator/app/FVOSMainForm.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.AboutForm.h"
#include "configurator/screens/Dlg.AuthenticationEditForm.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"
#include "configurator/screens/Dlg.WaitForServiceForm.h"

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

// The background is the commonest colour of the area; the text is its pixel farthest from it
// (the cores of the glyphs; their anti-aliased edges lie between the two).
double TextContrast(const QImage& AImage, const QRect& AArea) {
  std::map<QRgb, int> counts;
  const QRect area = AArea.intersected(AImage.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      ++counts[AImage.pixel(x, y) | 0xFF000000u];
  if (counts.empty()) return 0;
  QRgb background = counts.begin()->first;
  for (const auto& [colour, count] : counts)
    if (count > counts[background]) background = colour;
  double best = 1;
  for (const auto& entry : counts)
    best = std::max(best, Contrast(entry.first, background));
  return best;
}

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

// Every shown, enabled text of AWindow (a window) and its contrast; names the text that fails.
void ExpectReadable(QWidget& AWindow, const std::string& AWhere) {
  QApplication::processEvents();
  const QImage image = AWindow.grab().toImage().convertToFormat(QImage::Format_RGB32);
  int texts = 0;
  auto check = [&](QWidget& w, const QString& text, const QRect& local) {
    if (text.trimmed().isEmpty() || !w.isVisibleTo(&AWindow) || !w.isEnabled() ||
        w.window() != &AWindow)
      return;
    ++texts;
    const QRect area(w.mapTo(&AWindow, local.topLeft()), local.size());
    const double ratio = TextContrast(image, area);
    EXPECT_GE(ratio, 4.5) << AWhere << ": \"" << text.toStdString() << "\" has a contrast of "
                          << ratio;
  };
  for (QLabel* label : AWindow.findChildren<QLabel*>())
    if (label->pixmap().isNull()) check(*label, label->text(), label->contentsRect());
  for (QAbstractButton* button : AWindow.findChildren<QAbstractButton*>())
    check(*button, button->text(), CaptionArea(*button));
  for (TVOSButton* button : AWindow.findChildren<TVOSButton*>())
    check(*button, button->Caption(), button->rect().adjusted(5, 3, -5, -3));
  EXPECT_GT(texts, 0) << AWhere;
}

class ReadabilityTest : public apptest::MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    window_->resize(1280, 800);
  }
};

TEST_F(ReadabilityTest, DialogsOverTheMainWindowKeepReadableText) {
  StartLoaded();
  TExchangeConfig& exchange = TModel::ExchangeConfig();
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
      {"mapping",
       [](QWidget* parent) {
         auto* dialog = new TDlgMappingEdit(parent);
         dialog->SetEpName("10.0.0.2");
         dialog->SetMapId(1);
         return dialog;
       }},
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
}

TEST_F(ReadabilityTest, ScreensOfTheMainWindowKeepReadableText) {
  StartLoaded();
  for (int index = 0; index <= 4; ++index) {
    window_->ShowView(index);
    ExpectReadable(*window_, "screen " + std::to_string(index));
  }
}

}  // namespace
