#pragma once

// "Colors and logo": the four colours and the logo all displays share. A chosen logo goes to
// the service at once; the shared one is fetched from it.

#include <array>
#include <memory>
#include <string>

#include <QWidget>

#include "configurator/controls/VOS.Colors.h"
#include "lib/hxBroker.h"

class IPrompts;
class QLabel;
class QLineEdit;
class TDMPipeConnector;
class TVOSColorButton;
class TVOSImageView;

// Six hexadecimal digits RRGGBB, else white.
TColor ParseHexColor(const std::string& AText);
// RRGGBB in upper case.
std::string ColorToHex(TColor AColor);

class TSubEndpointProperties : public QWidget {
  Q_OBJECT

 public:
  TSubEndpointProperties(std::shared_ptr<IPrompts> APrompts, QWidget* AParent = nullptr);
  ~TSubEndpointProperties() override;

  // Fills the fields and fetches the shared logo.
  void SetPipeConnector(TDMPipeConnector* APipe);
  void SetPrompts(std::shared_ptr<IPrompts> APrompts);
  // Blanks the view, then shows the model's colours and most used logo, no change events.
  void Fill();
  // Empties the shared design and every display's colours and logo, then refills.
  void ResetDesign();
  void SetFieldsEnabled(bool AEnabled);
  bool FieldsEnabled() const { return FFieldsEnabled; }
  // The picture dialog; on OK the logo goes to the service and to every display.
  void ChooseLogo();

  QLineEdit* ColorEdit(int AIndex) const { return FColorEdits.at(static_cast<size_t>(AIndex)); }
  TVOSColorButton* ColorButton(int AIndex) const {
    return FColorButtons.at(static_cast<size_t>(AIndex));
  }
  // The picture beside colour line N whose markup hint explains the line.
  QLabel* HintPicture(int AIndex) const { return FHintPictures.at(static_cast<size_t>(AIndex)); }
  QLineEdit* LogoEdit() const { return FLogoEdit; }
  QLabel* LogoLabel() const { return FLogoLabel; }
  QLabel* SizeLabel() const { return FSizeLabel; }
  TVOSImageView* ImageView() const { return FImageView; }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void ColorEditChanged(int AIndex);
  void ColorButtonChanged(int AIndex);
  void ApplyDesign();
  void ShowLogoBytes();
  void PipeAnswer(const std::string& AId, const std::string& AValue);

  std::shared_ptr<IPrompts> FPrompts;
  TDMPipeConnector* FPipe = nullptr;
  std::array<QLineEdit*, 4> FColorEdits{};
  std::array<TVOSColorButton*, 4> FColorButtons{};
  std::array<QLabel*, 4> FHintPictures{};
  QLineEdit* FLogoEdit;
  QLabel* FLogoLabel;
  QLabel* FSizeLabel;
  TVOSImageView* FImageView;
  bool FFieldsEnabled = true;
  int FShowCount = 0;
};
