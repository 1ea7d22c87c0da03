/*
 * The main window. It builds a navigation list, a stacked client area with Back and Next buttons,
 * and a bottom bar of labels that connect when clicked. It owns the pipe connector, the link that
 * wraps it and the controller, whose events update the labels and the navigation. Screens are
 * created on first demand in ShowView and cached in views_. While the controller reports avNone,
 * selections are undone and the button panel shrinks to 1 px; the error screen appears when the
 * first connect fails or the service screen asks for it.
 */
#include "configurator/app/FVOSMainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "configurator/app/FVOSMain.NaviDelegate.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.LoggerUnit.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "configurator/screens/Dlg.AboutForm.h"
#include "configurator/screens/View.EndpointConfigFrame.h"
#include "configurator/screens/View.ErrorInfoFrame.h"
#include "configurator/screens/View.MainFrame.h"
#include "configurator/screens/View.ServiceFrame.h"

namespace {

// Entry indices run from 0 to 4: the overview is first and the service screen last, which bounds
// Back and Next.
constexpr int kEntries = 5;
constexpr int kOverview = 0;
constexpr int kService = 4;

// A label whose click connects when no connection stands.
class TClickLabel : public QLabel {
 public:
  // Any mouse press, of any button, calls onClick.
  TClickLabel(std::function<void()> onClick, QWidget* parent)
      : QLabel(parent), onClick_(std::move(onClick)) {}

 protected:
  void mousePressEvent(QMouseEvent*) override { onClick_(); }

 private:
  std::function<void()> onClick_;
};

}  // namespace

// A 12 px indicator with a 2 px border is 16 px wide, so a radius of 8 px makes the radio button
// round; the gradient keeps white up to 0.55 of the radius as the dot.
QString TFVOSMain::MainWindowStyleSheet() {
  // Dialogs are children of the window too and inherit its style sheet: they keep the
  // toolkit's own text colour on their light background.
  // The toolkit paints a radio button's dot and a check box's mark in the text colour, which
  // is white here as the fill of the indicator: the indicators are drawn here instead, a ring
  // in the text colour around the background, filled in the middle when checked.
  return "TFVOSMain, #FClientArea, #FNavigation { background: #1C2029; color: white; }"
         "QLabel, QRadioButton, QCheckBox { color: white; }"
         "QRadioButton::indicator, QCheckBox::indicator { width: 12px; height: 12px;"
         " border: 2px solid white; background: #1C2029; }"
         "QRadioButton::indicator { border-radius: 8px; }"
         "QRadioButton::indicator:checked { background: qradialgradient(cx: 0.5, cy: 0.5,"
         " radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 white, stop: 0.55 white, stop: 0.6 #1C2029,"
         " stop: 1 #1C2029); }"
         "QCheckBox::indicator:checked { background: white; }"
         "QRadioButton::indicator:disabled, QCheckBox::indicator:disabled { border-color: #808080; }"
         "QRadioButton::indicator:checked:disabled { background: qradialgradient(cx: 0.5,"
         " cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5, stop: 0 #808080, stop: 0.55 #808080,"
         " stop: 0.6 #1C2029, stop: 1 #1C2029); }"
         "QCheckBox::indicator:checked:disabled { background: #808080; }"
         "QDialog QLabel, QDialog QRadioButton, QDialog QCheckBox { color: palette(window-text); }";
}

TFVOSMain::TFVOSMain(std::string pipeHost, std::shared_ptr<IPrompts> prompts,
                     std::shared_ptr<TSessionData> session, QWidget* parent)
    : QMainWindow(parent), session_(std::move(session)), prompts_(std::move(prompts)) {
  setObjectName("FVOSMain");
  setWindowTitle(texts::kAppTitle);
  setMinimumSize(1200, 800);
  setStyleSheet(MainWindowStyleSheet());
  // Null arguments get defaults: an empty session and prompts parented to this window.
  if (!session_) session_ = std::make_shared<TSessionData>();
  if (!prompts_) prompts_ = std::make_shared<TQtPrompts>(this);
  // A logger is installed only when none is current yet.
  if (!TLogger::Current())
    TLogger::SetCurrent(std::make_shared<TLogger>(session_->DataRoot() + "/Logs"));
  session_->PipeHost = pipeHost.empty() ? "localhost" : pipeHost;

  pipe_ = std::make_unique<TDMPipeConnector>();
  pipe_->SetHostName(session_->PipeHost);
  // The controller reaches the pipe only through this link, so the connector must outlive it.
  pipeLink_ = std::make_unique<TPipeConnectorLink>(*pipe_);
  TVOSMainEvents events;
  events.ConnectionInfo = [this](const std::string& text) {
    lblConnectionInfo_->setText(QString::fromStdString(text));
  };
  events.ServiceStatus = [this](const std::string& text) {
    lblServiceStatus_->setText(QString::fromStdString(text));
  };
  // Repaints the list so the delegate's colours follow the new state, and leaves the error screen
  // for the overview once the screens are available.
  events.ViewsAvailable = [this] {
    UpdatePanelNavigation();
    navi_->viewport()->update();
    if (CurrentView() == errorView_ && errorView_ != nullptr) {
      navi_->setCurrentRow(kOverview);
      ShowView(kOverview);
    }
  };

  BuildMenu();
  auto* central = new QWidget(this);
  auto* outer = new QVBoxLayout(central);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* body = new QHBoxLayout();
  navi_ = new QListWidget(central);
  navi_->setObjectName("FNavigation");
  navi_->setFixedWidth(360);
  // Asked on every paint; controller_ is null until the end of the constructor, so until then
  // every entry paints grey.
  navi_->setItemDelegate(new TNaviItemDelegate(
      [this] { return controller_ && controller_->AvailableViews() == avAll; }, navi_));
  navi_->setFrameShape(QFrame::NoFrame);
  // Taking the focus would select the first entry while no connection ever stood.
  navi_->setFocusPolicy(Qt::NoFocus);
  // Each item's text is the caption and the description joined by a newline, which the delegate
  // splits into its two lines.
  for (int i = 0; i < kEntries; ++i) {
    auto* item = new QListWidgetItem(
        QString("%1\n%2").arg(texts::kNaviCaptions[i], texts::kNaviDescriptions[i]));
    item->setSizeHint(QSize(360, 96));
    navi_->addItem(item);
  }
  navi_->setCurrentRow(kOverview);
  connect(navi_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { ShowView(navi_->row(item)); });
  body->addWidget(navi_);
  auto* clientArea = new QVBoxLayout();
  client_ = new QStackedWidget(central);
  client_->setObjectName("FClientArea");
  clientArea->addWidget(client_, 1);
  naviPanel_ = new QWidget(central);
  auto* naviButtons = new QHBoxLayout(naviPanel_);
  naviButtons->addStretch();
  naviIcons_ = TVOSIcons::NewImageList24(this);
  auto makeNaviButton = [this, naviButtons](const char* caption, TColor color, QColor fontColor,
                                            int imageIndex) {
    auto* button = new TVOSButton(naviPanel_);
    button->SetCaption(caption);
    button->SetColor(color);
    QPalette palette = button->palette();
    palette.setColor(QPalette::WindowText, fontColor);
    button->setPalette(palette);
    button->ColorOptions().UseWhiteHotText();
    button->SetImages(naviIcons_);
    button->SetImageIndex(imageIndex);
    button->setFixedSize(224, 40);
    naviButtons->addWidget(button);
    return button;
  };
  btnBack_ = makeNaviButton(texts::kBack, 0x5B4E4B, Qt::white, TVOSIcons::kBack24);
  btnNext_ = makeNaviButton(texts::kNext, clWhite, Qt::black, TVOSIcons::kNext24);
  btnBack_->OnClick = [this] { NaviBack(); };
  btnNext_->OnClick = [this] { NaviNext(); };
  clientArea->addWidget(naviPanel_);
  body->addLayout(clientArea, 1);
  outer->addLayout(body, 1);

  auto* bottom = new QWidget(central);
  bottom->setFixedHeight(60);
  auto* bar = new QHBoxLayout(bottom);
  // Every label in the bottom bar tries to connect, but only while no connection stands.
  auto connectIfNeeded = [this] {
    if (!pipe_->IsConnected()) pipe_->Connect();
  };
  auto* product = new TClickLabel(connectIfNeeded, bottom);
  product->setText(texts::kProduct);
  auto* version = new TClickLabel(connectIfNeeded, bottom);
  version->setText(texts::kVersionLabel);
  lblConnectionInfo_ = new TClickLabel(connectIfNeeded, bottom);
  lblServiceStatus_ = new TClickLabel(connectIfNeeded, bottom);
  for (QLabel* label :
       std::initializer_list<QLabel*>{product, version, lblConnectionInfo_, lblServiceStatus_})
    bar->addWidget(label);
  bar->addStretch();
  auto* logo = new TClickLabel(connectIfNeeded, bottom);
  logo->setObjectName("imgLogo");
  logo->setPixmap(
      QPixmap::fromImage(TVOSIcons::Logo()).scaledToHeight(40, Qt::SmoothTransformation));
  bar->addWidget(logo);
  outer->addWidget(bottom);
  setCentralWidget(central);

  // Created after the widgets its event callbacks touch.
  controller_ = std::make_unique<TVOSMainController>(*session_, *pipeLink_, *prompts_, events);
  views_[kOverview] = new TViewMain(client_);
  client_->addWidget(views_[kOverview]);
  client_->setCurrentWidget(views_[kOverview]);
  // With the initial avNone this collapses the button panel.
  UpdatePanelNavigation();
}

TFVOSMain::~TFVOSMain() {
  // The controller observes the broker; it goes before the pipe it uses.
  controller_.reset();
}

void TFVOSMain::BuildMenu() {
  QMenuBar* menu = menuBar();
  menu->setNativeMenuBar(false);
  menu->setFixedHeight(31);
  menu->setStyleSheet("QMenuBar { background: white; color: black; }");
  QMenu* file = menu->addMenu(texts::kMenuFile);
  file->addSeparator();
  file->addAction(texts::kMenuExit, this, [this] { close(); });
  // Shared by the Connection menu and the top-level menu-bar action: both reload only after the
  // user agrees.
  auto askLoad = [this] {
    if (AskYesNo(*prompts_, texts::kLoadTitle, texts::kLoadText)) controller_->LoadConfigFromPipe();
  };
  menu->addMenu(texts::kMenuConnection)->addAction(texts::kMenuLoad, this, askLoad);
  menu->addMenu(texts::kMenuHelp)->addAction(texts::kMenuAbout, this, [this] {
    TDlgAbout about(this);
    about.exec();
  });
  menu->addAction(texts::kMenuLoad, this, askLoad);
}

void TFVOSMain::Start() {
  if (pipe_->Connect()) {
    ShowView(kOverview);
    return;
  }
  // After a failed connect the current model becomes the reference, so it does not count as
  // modified when the window closes.
  controller_->UpdateSessionChecksums(kMaskAll);
  ShowErrorInfo();
}

QWidget* TFVOSMain::CurrentView() const {
  return client_->currentWidget();
}

QString TFVOSMain::ConnectionInfo() const {
  return lblConnectionInfo_->text();
}

QString TFVOSMain::ServiceStatus() const {
  return lblServiceStatus_->text();
}

void TFVOSMain::ShowView(int index) {
  if (controller_->AvailableViews() == avNone) {
    // Deferred to the event loop, so it runs after the current click handling and the list keeps
    // no selection.
    QMetaObject::invokeMethod(
        this, [this] { navi_->setCurrentRow(-1); }, Qt::QueuedConnection);
    return;
  }
  // Created once and cached; later visits only switch the stacked widget.
  if (views_[index] == nullptr) {
    if (index == kService)
      views_[index] =
          new TViewService(*pipeLink_, *session_, *prompts_, [this] { ShowErrorInfo(); }, client_);
    else
      views_[index] = CreateConfigView(index, client_, *session_, prompts_);
    // The displays screen fetches and uploads the shared logo over the pipe.
    if (auto* displays = qobject_cast<TViewEndpointConfig*>(views_[index]))
      displays->SetPipeConnector(pipe_.get());
    client_->addWidget(views_[index]);
  }
  currentIndex_ = index;
  client_->setCurrentWidget(views_[index]);
  UpdatePanelNavigation();
}

void TFVOSMain::ShowErrorInfo() {
  if (errorView_ == nullptr) {
    // Created once, without a parent view, and reused on every later failure.
    errorView_ = new TViewErrorInfo(*pipeLink_, nullptr, client_);
    client_->addWidget(errorView_);
  }
  client_->setCurrentWidget(errorView_);
  // A 1 px height hides the Back and Next panel; no row stays selected.
  naviPanel_->setFixedHeight(1);
  navi_->setCurrentRow(-1);
  lblConnectionInfo_->setText(texts::kNotConnected);
}

void TFVOSMain::UpdatePanelNavigation() {
  if (controller_->AvailableViews() == avNone) {
    naviPanel_->setFixedHeight(1);
    return;
  }
  // Back is disabled on the overview and Next on the service screen.
  btnBack_->setEnabled(currentIndex_ != kOverview);
  btnNext_->setEnabled(currentIndex_ != kService);
  // 56 px at 96 dpi, scaled to the screen: 144 dpi gives 84 px.
  naviPanel_->setFixedHeight(56 * logicalDpiY() / 96);
}

void TFVOSMain::NaviBack() {
  // Nothing happens on the error screen or the first entry.
  if (CurrentView() == errorView_ || currentIndex_ <= kOverview) return;
  navi_->setCurrentRow(currentIndex_ - 1);
  ShowView(currentIndex_ - 1);
}

void TFVOSMain::NaviNext() {
  if (CurrentView() == errorView_ || currentIndex_ >= kService) return;
  navi_->setCurrentRow(currentIndex_ + 1);
  ShowView(currentIndex_ + 1);
}

void TFVOSMain::closeEvent(QCloseEvent* event) {
  // The user is asked only when the model differs from the stored checksums; answering no keeps
  // the window open.
  if (controller_->IsConfigModified() && !AskYesNo(*prompts_, texts::kNote, texts::kCloseText)) {
    event->ignore();
    return;
  }
  event->accept();
}
