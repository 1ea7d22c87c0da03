/*
 * Maps the toolkit-neutral prompt description onto Qt's message box, file dialogs and colour
 * dialog, and adds two shortcuts that build common prompts. kButtons pairs each TPromptButton flag
 * with a QMessageBox button. Ask walks it three times: to build the button set, to pick the
 * default, and to translate the clicked button back.
 */
#include "configurator/controls/VOS.Prompts.h"

#include <array>
#include <utility>

#include <QColorDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>

namespace {

constexpr std::array<std::pair<TPromptButton, QMessageBox::StandardButton>, 8> kButtons{{
    {pbOk, QMessageBox::Ok},
    {pbCancel, QMessageBox::Cancel},
    {pbYes, QMessageBox::Yes},
    {pbNo, QMessageBox::No},
    {pbAbort, QMessageBox::Abort},
    {pbRetry, QMessageBox::Retry},
    {pbIgnore, QMessageBox::Ignore},
    {pbClose, QMessageBox::Close},
}};

QMessageBox::Icon ToQtIcon(TPromptIcon icon) {
  switch (icon) {
    case piInformation:
      return QMessageBox::Information;
    case piWarning:
      return QMessageBox::Warning;
    case piError:
      return QMessageBox::Critical;
    case piQuestion:
      return QMessageBox::Question;
    case piNone:
      break;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void ShowInformation(IPrompts& APrompts, const QString& ATitle, const QString& AText) {
  APrompts.Ask(TPrompt{ATitle, AText, piInformation, pbOk, pbOk});
}

bool AskYesNo(IPrompts& APrompts, const QString& ATitle, const QString& AText) {
  return APrompts.Ask(TPrompt{ATitle, AText, piQuestion, pbYes | pbNo, pbYes}) == pbYes;
}

TPromptButton TQtPrompts::Ask(const TPrompt& APrompt) {
  QMessageBox box(ToQtIcon(APrompt.Icon), APrompt.Title, APrompt.Text, QMessageBox::NoButton,
                  FParent);
  // Plain text makes markup-like characters in the message show literally.
  box.setTextFormat(Qt::PlainText);
  QMessageBox::StandardButtons buttons;
  // A prompt whose Buttons has none of the table's flags set, e.g. pbNone, still gets an OK button
  // so the box can be closed.
  for (const auto& [ours, theirs] : kButtons)
    if ((APrompt.Buttons & ours) != 0) buttons |= theirs;
  if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
  box.setStandardButtons(buttons);
  for (const auto& [ours, theirs] : kButtons)
    if (APrompt.DefaultButton == ours && (buttons & theirs)) box.setDefaultButton(theirs);
  box.exec();
  // Anything that is not one of the table's buttons comes back as pbNone.
  const auto chosen = box.standardButton(box.clickedButton());
  for (const auto& [ours, theirs] : kButtons)
    if (chosen == theirs) return ours;
  return pbNone;
}

bool TQtPrompts::TryChooseFile(const TFileDialogOptions& AOptions, QString& AFileName) {
  const QString name =
      AOptions.Save
          ? QFileDialog::getSaveFileName(FParent, AOptions.Title, AOptions.Start, AOptions.Filter)
          : QFileDialog::getOpenFileName(FParent, AOptions.Title, AOptions.Start, AOptions.Filter);
  // The Qt dialog reports a cancel as an empty name, and AFileName is then left untouched.
  if (name.isEmpty()) return false;
  AFileName = name;
  return true;
}

bool TQtPrompts::TryChooseColor(const QString& ATitle, TColor AInitial, TColor& AColor) {
  const QColor chosen = QColorDialog::getColor(ColorToQColor(AInitial), FParent, ATitle);
  // An invalid colour means the dialog was cancelled.
  if (!chosen.isValid()) return false;
  AColor = QColorToColor(chosen);
  return true;
}
