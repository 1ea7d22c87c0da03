// Writes a PNG of every screen and dialog of the configuration program at 1280 x 800, offscreen,
// with a small sample configuration in the model, for review (make screenshots). Screens are
// hosted as in the main window's client area; dialogs are children of it and drawn over it, as
// they appear in use (the window's colours must not leak into them). Usage:
//   vestamor_screenshots [FOLDER]   (default build/screenshots)
// A screen or dialog joins with one row of kShots.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QStackedWidget>
#include <QTime>
#include <QWidget>

#include "configurator/app/FVOSMain.Controller.h"
#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.AboutForm.h"
#include "configurator/screens/Dlg.AuthenticationEditForm.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"
#include "configurator/screens/Dlg.WaitForServiceForm.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "configurator/screens/View.ErrorInfoFrame.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "configurator/screens/View.MainFrame.h"
#include "configurator/screens/View.MappingConfigFrame.h"
#include "configurator/screens/View.ServiceFrame.h"

namespace {

// Size of every picture; dialogs are centred within it.
constexpr int kWidth = 1280;
constexpr int kHeight = 800;

// No service behind it: nothing connects, nothing is sent.
class TOfflinePipe : public IVOSPipe {
 public:
  // Connect always fails and SendCmd returns 0 without sending, so screens that talk to the
  // service find it unreachable, while the host name still reads localhost.
  bool Connect() override { return false; }
  bool IsConnected() const override { return false; }
  int SendCmd(TPipeCommand, const std::vector<std::string>&) override { return 0; }
  std::string HostName() const override { return "localhost"; }
  int LastStatusCode(const std::string&) const override { return 0; }
};

// Nothing is clicked while the pictures are taken; every question is cancelled.
class TCancelPrompts : public IPrompts {
 public:
  // Every prompt answers Cancel, and file and colour choices report that nothing was chosen.
  TPromptButton Ask(const TPrompt&) override { return pbCancel; }
  bool TryChooseFile(const TFileDialogOptions&, QString&) override { return false; }
  bool TryChooseColor(const QString&, TColor, TColor&) override { return false; }
};

struct TShotContext {
  TOfflinePipe Pipe;
  TSessionData Session;
  TCancelPrompts Prompts;
};

enum TShotKind { skScreen, skDialog };

struct TShot {
  // Name becomes the file name (Name.png), Kind picks how Shoot hosts the widget, and Create
  // builds it as a child of the given parent.
  const char* Name;
  TShotKind Kind;
  // AParent: the client area the screen or dialog belongs to.
  std::function<QWidget*(TShotContext&, QWidget* AParent)> Create;
};

// Builds the JSON answer to a logo request: the logo icon is written as PNG into memory,
// Base64-encoded, and placed under the file name logo.png, which is the logo every sample display
// names.
std::string LogoAnswer() {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  TVOSIcons::Logo().save(&buffer, "PNG");
  // One context serves every shot in turn and lives in main until all shots are taken, so the
  // Pipe, Session and Prompts handed to views stay valid while each picture is made.
  return R"({"filename":"logo.png","base64":")" + png.toBase64().toStdString() + "\"}";
}

// Fills the global model with four mailboxes with map ids 1 to 4 (the last added with false) and
// six displays, so lists and mappings show varied rows: two displays share map id 3, map ids 5 and
// 6 have no mailbox, and one display has an empty name.
void FillSampleModel() {
  TSmtpList& mailboxes = TModel::ExchangeList();
  mailboxes.AddItem("room.berlin@example.com", 1, true);
  mailboxes.AddItem("room.hamburg@example.com", 2, true);
  mailboxes.AddItem("room.munich@example.com", 3, true);
  mailboxes.AddItem("room.cologne@example.com", 4, false);
  const struct {
    const char* Ip;
    const char* Name;
    int MapId;
  } displays[] = {{"10.0.0.2", "Berlin", 1},     {"10.0.0.3", "Hamburg", 2},
                  {"10.0.0.4", "Munich", 3},     {"10.0.0.5", "Munich, side door", 3},
                  {"10.0.0.10", "Reception", 5}, {"10.0.0.11", "", 6}};
  for (const auto& d : displays)
    TModel::EpList().AddItem(d.Ip, "", "Default", d.Name, "logo.png", "1C2029;FFFFFF;4B4E5B;E0E0E0",
                             "", "", true, d.MapId);
  TModel::EpProperties().SetColors("1C2029;FFFFFF;4B4E5B;E0E0E0");
}

// Shots run in the order of this table and share the global model, so a row that changes the model
// affects every row after it.
const TShot kShots[] = {
    {"overview", skScreen, [](TShotContext&, QWidget* p) { return new TViewMain(p); }},
    {"exchange", skScreen, [](TShotContext&, QWidget* p) { return new TViewExchangeConfig(p); }},
    {"displays", skScreen,
     [](TShotContext& c, QWidget* p) {
       auto* view = new TViewEndpointConfig(p);
       // The prompts belong to the context, so the shared pointer gets a deleter that does nothing
       // and releasing it never frees them.
       view->SetPrompts(std::shared_ptr<IPrompts>(&c.Prompts, [](IPrompts*) {}));
       // As the service's answer to the logo request would.
       TBroker::Send(nullptr, broker::kPipeDataAvailable, broker::kPipeGetImage, LogoAnswer());
       return view;
     }},
    {"mapping", skScreen, [](TShotContext&, QWidget* p) { return new TViewMappingConfig(p); }},
    {"service", skScreen,
     [](TShotContext& c, QWidget* p) {
       return new TViewService(c.Pipe, c.Session, c.Prompts, [] {}, p);
     }},
    {"error", skScreen,
     [](TShotContext& c, QWidget* p) {
       // A fixed clock of 10:00 keeps the time shown the same on every run.
       return new TViewErrorInfo(
           c.Pipe, [] { return QTime(10, 0); }, p);
     }},
    {"mapping-dialog", skDialog,
     [](TShotContext&, QWidget* p) {
       auto* dialog = new TDlgMappingEdit(p);
       dialog->setWindowTitle(QObject::tr("Edit Mapping") + " - 10.0.0.11");
       dialog->SetEpName("10.0.0.11");
       dialog->SetMapId(2);
       return dialog;
     }},
    {"authentication-dialog", skDialog,
     [](TShotContext&, QWidget* p) {
       return new TDlgAuthenticationEdit(TModel::ExchangeConfig(), p);
     }},
    {"select-smtp-dialog", skDialog,
     [](TShotContext& c, QWidget* p) { return new TDlgSelectSmtpAddress(c.Prompts, p); }},
    {"about", skDialog, [](TShotContext&, QWidget* p) { return new TDlgAbout(p); }},
    {"wait-for-service", skDialog,
     [](TShotContext&, QWidget* p) { return new TDlgWaitForService([] { return false; }, p); }},
    // Last: the service's primary system is a file from here on.
    {"exchange-file-primary", skScreen,
     [](TShotContext&, QWidget* p) {
       // Changes the global endpoint configuration for the rest of the run, which is why this row
       // and the next come last.
       TModel::EpConfig().FromPipeData(R"({"PrimarySystem":{"Type":"file"}})");
       return new TViewExchangeConfig(p);
     }},
    {"mapping-file-primary", skScreen,
     [](TShotContext&, QWidget* p) { return new TViewMappingConfig(p); }},
};

// Builds a fresh client area for one shot, renders it, saves Name.png into AFolder and reports
// whether saving worked; the host and everything parented to it are destroyed on return.
bool Shoot(const TShot& AShot, TShotContext& AContext, const QDir& AFolder) {
  // The main window's client area, in its colours and style.
  auto host = std::make_unique<QStackedWidget>();
  // Named as the main window's client area so that style-sheet rules written for that name match
  // here too.
  host->setObjectName("FClientArea");
  host->setStyleSheet(TFVOSMain::MainWindowStyleSheet());
  host->resize(kWidth, kHeight);
  QImage picture;
  if (AShot.Kind == skScreen) {
    // The stacked widget takes the screen as its page and owns it from here on.
    host->addWidget(AShot.Create(AContext, host.get()));
    host->show();
    // Lets pending layout and paint events run before the grab, so the picture shows the laid-out
    // widget.
    QApplication::processEvents();
    picture = host->grab().toImage();
  } else {
    // A dialog is drawn over the overview screen, as it would be seen in use.
    host->addWidget(new TViewMain(host.get()));
    host->show();
    // Declared after host so it is destroyed first; deleting the child before its parent takes it
    // out of the host's children, so the host does not delete it again.
    std::unique_ptr<QWidget> dialog(AShot.Create(AContext, host.get()));
    dialog->show();
    QApplication::processEvents();
    picture = host->grab().toImage();
    // The dialog is its own window, so the host's grab does not contain it; it is grabbed
    // separately and centred, e.g. a 400 x 300 dialog lands at (440, 250).
    const QImage over = dialog->grab().toImage();
    const QPoint at((kWidth - over.width()) / 2, (kHeight - over.height()) / 2);
    QPainter painter(&picture);
    painter.drawImage(at, over);
    painter.setPen(Qt::black);
    // Qt draws a 1-pixel outline over width + 1 pixels, so moving only the top-left corner out by
    // one puts the frame just outside all four edges of the dialog.
    painter.drawRect(QRect(at, over.size()).adjusted(-1, -1, 0, 0));
  }
  const QString path = AFolder.filePath(QString(AShot.Name) + ".png");
  const bool saved = picture.save(path, "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  // Must be set before QApplication is created, since that picks the platform; the 1 overrides any
  // value already in the environment.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : "build/screenshots";
  QDir dir;
  // mkpath also creates missing parent folders and succeeds when the folder already exists.
  if (!dir.mkpath(folder)) {
    std::fprintf(stderr, "cannot create %s\n", folder.toLocal8Bit().constData());
    return 1;
  }
  FillSampleModel();
  TShotContext context;
  bool allSaved = true;
  // Shoot comes first in the condition so every shot is still taken after a failure, while the
  // result stays false once any save failed.
  for (const TShot& shot : kShots)
    allSaved = Shoot(shot, context, QDir(folder)) && allSaved;
  // Empties the two lists FillSampleModel filled.
  TModel::EpList().Clear();
  TModel::ExchangeList().Clear();
  return allSaved ? 0 : 1;
}
