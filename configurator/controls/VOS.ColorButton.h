#pragma once

// A colour swatch that opens the colour dialog through IPrompts when clicked (or on Space or
// Enter) and announces a chosen colour that differs from the current one.

#include <memory>
#include <utility>

#include <QString>
#include <QWidget>

#include "configurator/controls/VOS.Colors.h"
#include "configurator/controls/VOS.Prompts.h"

class TVOSColorButton : public QWidget {
  Q_OBJECT

 public:
  explicit TVOSColorButton(std::shared_ptr<IPrompts> APrompts, QWidget* AOwner = nullptr);
  void SetPrompts(std::shared_ptr<IPrompts> APrompts) { FPrompts = std::move(APrompts); }

  TColor Color() const { return FColor; }
  // Does not announce the change: only the user's choice does.
  void SetColor(TColor Value);
  // The colour dialog's title.
  QString DialogTitle() const { return FDialogTitle; }
  void SetDialogTitle(const QString& Value) { FDialogTitle = Value; }
  // Opens the colour dialog; true when a different colour was chosen.
  bool Choose();

 signals:
  void ColorChanged(TColor AColor);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::shared_ptr<IPrompts> FPrompts;
  TColor FColor = clWhite;
  QString FDialogTitle;
};
