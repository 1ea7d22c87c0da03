#pragma once

// Every question and information box, file dialog and colour dialog of the configuration program
// goes through IPrompts, so that screens can be driven by a scripted stand-in in tests.

#include <memory>

#include <QString>

#include "configurator/controls/VOS.Colors.h"

class QWidget;

enum TPromptIcon { piNone, piInformation, piWarning, piError, piQuestion };

enum TPromptButton : unsigned {
  pbNone = 0,
  pbOk = 1u << 0,
  pbCancel = 1u << 1,
  pbYes = 1u << 2,
  pbNo = 1u << 3,
  pbAbort = 1u << 4,
  pbRetry = 1u << 5,
  pbIgnore = 1u << 6,
  pbClose = 1u << 7,
};
// A combination of TPromptButton values.
using TPromptButtons = unsigned;

struct TPrompt {
  QString Title;
  QString Text;
  TPromptIcon Icon = piInformation;
  TPromptButtons Buttons = pbOk;
  // pbNone: the toolkit's choice.
  TPromptButton DefaultButton = pbNone;
};

struct TFileDialogOptions {
  QString Title;
  // The folder or file the dialog starts at.
  QString Start;
  // Qt's filter syntax, e.g. "Images (*.png *.jpg)".
  QString Filter;
  bool Save = false;
};

class IPrompts {
 public:
  virtual ~IPrompts() = default;
  // The button chosen; a box closed without a choice answers its escape button.
  virtual TPromptButton Ask(const TPrompt& APrompt) = 0;
  // False when the user cancelled.
  virtual bool TryChooseFile(const TFileDialogOptions& AOptions, QString& AFileName) = 0;
  // False when the user cancelled; AColor is then unchanged.
  virtual bool TryChooseColor(const QString& ATitle, TColor AInitial, TColor& AColor) = 0;
};

// An information box with one OK button.
void ShowInformation(IPrompts& APrompts, const QString& ATitle, const QString& AText);
// A Yes/No question; true for Yes.
bool AskYesNo(IPrompts& APrompts, const QString& ATitle, const QString& AText);

// Qt's modal dialogs over the given parent window.
class TQtPrompts : public IPrompts {
 public:
  explicit TQtPrompts(QWidget* AParent = nullptr) : FParent(AParent) {}
  TPromptButton Ask(const TPrompt& APrompt) override;
  bool TryChooseFile(const TFileDialogOptions& AOptions, QString& AFileName) override;
  bool TryChooseColor(const QString& ATitle, TColor AInitial, TColor& AColor) override;

 private:
  QWidget* FParent;
};
