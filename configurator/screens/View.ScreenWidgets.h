#pragma once

// Small widgets the Exchange screen and its dialogs share.

#include <QString>

class QLabel;
class QLineEdit;
class QWidget;
class TVOSButton;

// The information picture beside a field; its markup hint shows while the pointer rests on it,
// for 30 s.
QLabel* NewHintPicture(QWidget* AParent, int AIcon24, const QString& AHint);

// An edit as the configuration screens show it: 8 px left text margin.
QLineEdit* NewScreenEdit(QWidget* AParent);

// "Cancel" and "Save" of a dialog: dark with white text.
TVOSButton* NewDialogButton(QWidget* AParent, const QString& ACaption);
