/*
 * Builds the small widgets the configuration screens share: an icon label with a long-lived markup
 * hint, a line edit with a left margin, and a dark Cancel/Save pair appended to a dialog's layout.
 */
#include "configurator/screens/View.ScreenWidgets.h"

#include <QBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/SV.HintWindowsUnit.h"
#include "configurator/controls/VOS.Icons.h"

QLabel* NewHintPicture(QWidget* AParent, int AIcon24, const QString& AHint) {
  auto* picture = new QLabel(AParent);
  picture->setPixmap(QPixmap::fromImage(TVOSIcons::Icon24(AIcon24)));
  picture->setFixedSize(24, 24);
  picture->setToolTip(AHint);
  // The hint filter keeps the tooltip up for 30000 ms.
  THtmlHintFilter::Install(picture, 30000);
  return picture;
}

QLineEdit* NewScreenEdit(QWidget* AParent) {
  auto* edit = new QLineEdit(AParent);
  edit->setTextMargins(8, 0, 0, 0);
  return edit;
}

namespace {
TVOSButton* NewDialogButton(QWidget* AParent, const QString& ACaption) {
  auto* button = new TVOSButton(AParent);
  button->SetCaption(ACaption);
  button->SetColor(0x5B4E4B);
  QPalette palette = button->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  button->setPalette(palette);
  button->ColorOptions().UseWhiteHotText();
  button->setFixedSize(120, 35);
  return button;
}
}  // namespace

// Both buttons are children of ADialog and are handed back through the reference parameters;
// Cancel rejects the dialog, while Save only runs AOnSave, which must close the dialog itself.
void AddCancelSaveButtons(QDialog& ADialog, QBoxLayout& ALayout, TVOSButton*& ACancel,
                          TVOSButton*& ASave, std::function<void()> AOnSave) {
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ACancel = NewDialogButton(&ADialog, QDialog::tr("Cancel"));
  ACancel->OnClick = [&ADialog] { ADialog.reject(); };
  ASave = NewDialogButton(&ADialog, QDialog::tr("Save"));
  ASave->OnClick = std::move(AOnSave);
  buttons->addWidget(ACancel);
  buttons->addWidget(ASave);
  ALayout.addLayout(buttons);
}
