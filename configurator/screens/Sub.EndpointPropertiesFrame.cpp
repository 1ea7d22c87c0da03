/*
 * Edits the four colours and the logo that all displays share. Each colour line pairs a hex edit
 * with a colour button, and a change in either one updates the other under a signal blocker.
 * ApplyDesign then writes the four texts into the model's design, and into the display list where
 * they differ. A chosen logo is loaded into the design and posted to the service through the pipe.
 * Fill asks the service for the most used logo, and PipeAnswer, reached from the broker through
 * RunOnUiThread, decodes the answer and shows the picture.
 */
#include "configurator/screens/Sub.EndpointPropertiesFrame.h"

#include <cstdint>

#include <QEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPixmap>
#include <QSignalBlocker>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/SV.HintWindowsUnit.h"
#include "configurator/controls/VOS.ColorButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ImageView.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "configurator/screens/View.Shared.h"

namespace {
// Gives 0 to 15 for a hex digit in either case and -1 for anything else. ParseHexColor takes -1 as
// its reason to fall back to white.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint32_t kHintTimeoutMs = 30000;
// PipeAnswer accepts a get-image answer only with this status or with 0.
constexpr int kStatusOk = 200;

// Black fields while they can be edited, the button face while they cannot.
void PaintColorEdit(QLineEdit* AEdit, bool AEnabled) {
  QPalette palette = AEdit->palette();
  // Disabled fields take the palette's own Button colour as background, with black text.
  palette.setColor(QPalette::Base, AEnabled ? QColor(Qt::black) : palette.color(QPalette::Button));
  palette.setColor(QPalette::Text, AEnabled ? QColor(Qt::white) : QColor(Qt::black));
  AEdit->setPalette(palette);
}

// Builds a file dialog filter from every format QImageReader reports. With png and jpg it gives
// "Pictures (*.png *.jpg)", with the label translated.
QString PictureFilter() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats())
    patterns << "*." + QString::fromLatin1(format);
  return QObject::tr("Pictures") + " (" + patterns.join(' ') + ")";
}
}  // namespace

// Accepts exactly six hex digits with no leading sign, and an empty, longer or non-hex text gives
// clWhite. Traced for "FF0080": the parts are 255, 0 and 128, packed as 255 | 0 << 8 | 128 << 16 =
// 0x8000FF.
TColor ParseHexColor(const std::string& AText) {
  if (AText.size() != 6) return clWhite;
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = HexDigit(AText[2 * i]);
    const int lo = HexDigit(AText[2 * i + 1]);
    if (hi < 0 || lo < 0) return clWhite;
    parts[i] = hi * 16 + lo;
  }
  // TColor keeps blue in the high byte.
  return static_cast<TColor>(parts[0] | (parts[1] << 8) | (parts[2] << 16));
}

// Writes the red, green and blue of the converted colour as two upper-case hex digits each, so
// 255, 0, 128 becomes "FF0080".
std::string ColorToHex(TColor AColor) {
  const QColor c = ColorToQColor(AColor);
  return QString::asprintf("%02X%02X%02X", c.red(), c.green(), c.blue()).toStdString();
}

// Lays out four colour lines by hand and wires each edit and button to its line index. It then
// registers for the pipe's get-image and post-image answers.
TSubEndpointProperties::TSubEndpointProperties(std::shared_ptr<IPrompts> APrompts, QWidget* AParent)
    : QWidget(AParent), FPrompts(std::move(APrompts)) {
  resize(762, 208);
  auto* title = new QLabel(tr("Colors and logo"), this);
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSize(19);
  title->setFont(titleFont);
  title->move(16, 8);
  const QPixmap hintImage = QPixmap::fromImage(TVOSIcons::Icon24(TVOSIcons::kInfo24));
  const char* const hintTopics[] = {QT_TR_NOOP("Primary color"), QT_TR_NOOP("Secondary color"),
                                    QT_TR_NOOP("Primary textcolor"),
                                    QT_TR_NOOP("Secondary textcolor")};
  for (int i = 0; i < 4; ++i) {
    const int top = 56 + i * 36;
    auto* label = new QLabel(tr("Color %1:").arg(i + 1), this);
    label->move(16, top + 6);
    FColorEdits[static_cast<size_t>(i)] = new QLineEdit(this);
    FColorEdits[static_cast<size_t>(i)]->setGeometry(96, top, 121, 28);
    FColorButtons[static_cast<size_t>(i)] = new TVOSColorButton(FPrompts, this);
    FColorButtons[static_cast<size_t>(i)]->setGeometry(224, top, 28, 28);
    QLabel* hint = new QLabel(this);
    hint->setPixmap(hintImage);
    hint->setGeometry(260, top + 2, 24, 24);
    hint->setToolTip(QString("%1. %2").arg(
        tr(hintTopics[i]), tr("Enter the color value as RGB, e.g., <b>FF0080</b>")));
    THtmlHintFilter::Install(hint, kHintTimeoutMs);
    FHintPictures[static_cast<size_t>(i)] = hint;
    connect(FColorEdits[static_cast<size_t>(i)], &QLineEdit::textChanged, this,
            [this, i] { ColorEditChanged(i); });
    connect(FColorButtons[static_cast<size_t>(i)], &TVOSColorButton::ColorChanged, this,
            [this, i] { ColorButtonChanged(i); });
  }
  FSizeLabel = new QLabel(tr("0 x 0"), this);
  FSizeLabel->setAlignment(Qt::AlignRight);
  FSizeLabel->setGeometry(510, 24, 236, 20);
  FImageView = new TVOSImageView(this);
  FImageView->setGeometry(510, 48, 236, 118);
  // Clicks on the picture and on the logo label reach eventFilter, which opens the logo chooser.
  FImageView->installEventFilter(this);
  FLogoLabel = new QLabel(tr("Logo:"), this);
  FLogoLabel->move(510, 176);
  FLogoLabel->setCursor(Qt::PointingHandCursor);
  FLogoLabel->installEventFilter(this);
  FLogoEdit = new QLineEdit(this);
  // The logo name is set only by Fill and ChooseLogo.
  FLogoEdit->setReadOnly(true);
  FLogoEdit->setGeometry(560, 172, 186, 28);
  SetFieldsEnabled(true);

  TBroker::AddObserver(broker::kPipeDataAvailable, broker::kPipeGetImage,
                       ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                 const std::string& id, const TValue& value) {
                                      // The id and text are copied into the posted lambda, so
                                      // PipeAnswer does not rely on the broker's arguments after
                                      // the callback returns.
                                      std::string text = ValueAsText(value);
                                      RunOnUiThread(this,
                                                    [this, id, text] { PipeAnswer(id, text); });
                                    }});
  TBroker::AddObserver(broker::kPipeDataAvailable, broker::kPipePostImage,
                       ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                 const std::string& id, const TValue& value) {
                                      std::string text = ValueAsText(value);
                                      RunOnUiThread(this,
                                                    [this, id, text] { PipeAnswer(id, text); });
                                    }});
}

TSubEndpointProperties::~TSubEndpointProperties() {
  TBroker::RemoveObserver(broker::kPipeDataAvailable, broker::kPipeGetImage, this);
  TBroker::RemoveObserver(broker::kPipeDataAvailable, broker::kPipePostImage, this);
}

void TSubEndpointProperties::SetPipeConnector(TDMPipeConnector* APipe) {
  FPipe = APipe;
  // Runs Fill again so the logo request can go out now that a pipe exists.
  Fill();
}

void TSubEndpointProperties::SetPrompts(std::shared_ptr<IPrompts> APrompts) {
  // The colour buttons ask through the same prompts as the rest of the screen.
  for (TVOSColorButton* button : FColorButtons)
    button->SetPrompts(APrompts);
  // The buttons get their copies first, and the frame's own pointer takes the moved one last.
  FPrompts = std::move(APrompts);
}

void TSubEndpointProperties::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  // The text margins are set on the first show only.
  if (++FShowCount == 1)
    for (QLineEdit* edit : FColorEdits)
      edit->setTextMargins(8, 0, 0, 0);
}

void TSubEndpointProperties::Fill() {
  // The picture and size are blanked first, and the fetched logo arrives later through PipeAnswer.
  // No request goes out for an empty logo name or without a pipe.
  FImageView->Clear();
  FSizeLabel->setText(tr("0 x 0"));
  const std::string logo = TModel::EpList().GetMostUsedImageLogo();
  FLogoEdit->setText(QString::fromStdString(logo));
  if (!logo.empty() && FPipe != nullptr) FPipe->SendCmd(TPipeCommand::pcGetImage, {logo});
  const TEndpointProperties& design = TModel::EpProperties();
  const std::array<std::string, 4> colors{design.Color1(), design.Color2(), design.Color3(),
                                          design.Color4()};
  for (size_t i = 0; i < 4; ++i) {
    {
      // Blocking the edit keeps ColorEditChanged, and with it ApplyDesign, from writing the loaded
      // values back into the model. The inner scope ends this blocker before the button's blocker
      // starts.
      QSignalBlocker block(FColorEdits[i]);
      FColorEdits[i]->setText(QString::fromStdString(colors[i]));
    }
    QSignalBlocker block(FColorButtons[i]);
    FColorButtons[i]->SetColor(ParseHexColor(colors[i]));
  }
}

void TSubEndpointProperties::ResetDesign() {
  // Four empty colours, in the semicolon form that ApplyDesign writes.
  TModel::EpProperties().SetColors(";;;");
  TModel::EpList().SetColors("", "", "", "");
  TModel::EpProperties().ClearFile();
  TModel::EpList().SetImageLogo("");
  Fill();
}

void TSubEndpointProperties::SetFieldsEnabled(bool AEnabled) {
  // Also gates logo clicks in eventFilter.
  FFieldsEnabled = AEnabled;
  for (size_t i = 0; i < 4; ++i) {
    FColorEdits[i]->setEnabled(AEnabled);
    PaintColorEdit(FColorEdits[i], AEnabled);
    FColorButtons[i]->setEnabled(AEnabled);
  }
  FLogoEdit->setEnabled(AEnabled);
  FLogoLabel->setCursor(AEnabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

bool TSubEndpointProperties::eventFilter(QObject* AWatched, QEvent* AEvent) {
  // Only a button release on the label or the picture, while the fields are enabled, opens the
  // chooser. Returning true keeps the event from the watched widget.
  if ((AWatched == FLogoLabel || AWatched == FImageView) &&
      AEvent->type() == QEvent::MouseButtonRelease && FFieldsEnabled) {
    ChooseLogo();
    return true;
  }
  return QWidget::eventFilter(AWatched, AEvent);
}

void TSubEndpointProperties::ColorEditChanged(int AIndex) {
  const size_t i = static_cast<size_t>(AIndex);
  {
    QSignalBlocker block(FColorButtons[i]);
    // Text that is not six hex digits sets the button to white while the edit keeps what was
    // typed. The blocker keeps the button from rewriting the edit.
    FColorButtons[i]->SetColor(ParseHexColor(FColorEdits[i]->text().toStdString()));
  }
  ApplyDesign();
}

void TSubEndpointProperties::ColorButtonChanged(int AIndex) {
  const size_t i = static_cast<size_t>(AIndex);
  {
    QSignalBlocker block(FColorEdits[i]);
    // The blocker keeps textChanged from reparsing the text and setting the button again.
    FColorEdits[i]->setText(QString::fromStdString(ColorToHex(FColorButtons[i]->Color())));
  }
  ApplyDesign();
}

void TSubEndpointProperties::ApplyDesign() {
  std::array<std::string, 4> typed;
  for (size_t i = 0; i < 4; ++i)
    typed[i] = FColorEdits[i]->text().toStdString();
  TEndpointProperties& design = TModel::EpProperties();
  TEpList& displays = TModel::EpList();
  // Texts are joined as typed, so FF0080, empty, empty and 000000 give "FF0080;;;000000".
  design.SetColors(typed[0] + ";" + typed[1] + ";" + typed[2] + ";" + typed[3]);
  // The display list is written only when the design differs from its most used colours.
  if (design.GetColors() != displays.GetMostUsedColorValues())
    displays.SetColors(typed[0], typed[1], typed[2], typed[3]);
  // No logo fetched or chosen yet is no logo to hand on; clearing it is ResetDesign's.
  if (!design.FileName().empty() && design.FileName() != displays.GetMostUsedImageLogo())
    displays.SetImageLogo(
        QFileInfo(QString::fromStdString(design.FileName())).fileName().toStdString());
}

// A cancelled dialog changes nothing, and an unreadable file shows a message and sends nothing. On
// success the file name and base64 data are posted to the service, whose answer reaches
// PipeAnswer, and ApplyDesign hands the base name on to the displays.
void TSubEndpointProperties::ChooseLogo() {
  TFileDialogOptions options;
  options.Title = tr("Logo");
  options.Filter = PictureFilter();
  QString path;
  if (!FPrompts->TryChooseFile(options, path)) return;
  TEndpointProperties& design = TModel::EpProperties();
  try {
    design.LoadFile(path.toStdString());
  } catch (const std::exception&) {
    ShowInformation(*FPrompts, tr("Logo"), tr("The file %1 cannot be read.").arg(path));
    return;
  }
  FLogoEdit->setText(QString::fromStdString(design.FileName()));
  if (FPipe != nullptr)
    FPipe->SendCmd(TPipeCommand::pcPostImage, {design.FileName(), design.GetFileDataBase64()});
  ApplyDesign();
}

void TSubEndpointProperties::ShowLogoBytes() {
  const std::string& bytes = TModel::EpProperties().FileData();
  // Shows the size of the loaded picture, for example "640 x 480". Bytes the view cannot load
  // clear it and leave the size label as it was.
  if (FImageView->LoadFromBytes(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())))) {
    FSizeLabel->setText(
        QString::asprintf("%d x %d", FImageView->ImageWidth(), FImageView->ImageHeight()));
  } else {
    FImageView->Clear();
  }
}

void TSubEndpointProperties::PipeAnswer(const std::string& AId, const std::string& AValue) {
  // Text that is not a JSON object gives an empty object, so the file name reads as empty.
  const QJsonObject answer = QJsonDocument::fromJson(QByteArray::fromStdString(AValue)).object();
  const std::string fileName = answer.value("filename").toString().toStdString();
  TEndpointProperties& design = TModel::EpProperties();
  if (AId == broker::kPipeGetImage) {
    // A failed answer names no picture: taken, it would clear the logo of every display.
    const int status = FPipe != nullptr ? FPipe->LastStatusCode(broker::kPipeGetImage) : 0;
    // Status 0, as when there is no pipe, is accepted as well as kStatusOk.
    if (status != kStatusOk && status != 0) return;
    design.FileDataFromBase64(fileName, answer.value("base64").toString().toStdString());
    ShowLogoBytes();
  } else if (fileName == design.FileName()) {
    // A post answer that names the current file shows its bytes, and one that names any other file
    // clears the picture.
    ShowLogoBytes();
  } else {
    FImageView->Clear();
  }
}
