#pragma once

// Small widgets the Exchange screen and its dialogs share.

#include <functional>

#include <QString>

class QBoxLayout;
class QDialog;

class QLabel;
class QLineEdit;
class QWidget;
class TVOSButton;

// The information picture beside a field; its markup hint shows while the pointer rests on it,
// for 30 s.
QLabel* NewHintPicture(QWidget* AParent, int AIcon24, const QString& AHint);

// An edit as the configuration screens show it: 8 px left text margin.
QLineEdit* NewScreenEdit(QWidget* AParent);

// The dialog's "Cancel" (closes with Cancel) and "Save" buttons, dark with white text, at the
// right end of a new last line of the layout.
void AddCancelSaveButtons(QDialog& ADialog, QBoxLayout& ALayout, TVOSButton*& ACancel,
                          TVOSButton*& ASave, std::function<void()> AOnSave);
