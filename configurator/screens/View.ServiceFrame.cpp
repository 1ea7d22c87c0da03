/*
 * Shows four configuration parts as changed or unchanged by comparing the model's checksums with
 * those the session stored at the last transfer, and runs the transfer and restart actions.
 * Transfer stops with a note listing any items the service would drop. Otherwise it posts the
 * Exchange document, then the stations document, each through Post, which waits in a nested event
 * loop behind a window-modal dialog until the pipe answers, disconnects or times out. Each
 * document that is taken stores its checksums in the session and broadcasts this, which refreshes
 * the grid. The restart follows only when no post was refused or unreachable: a delayed restart
 * command, a delayed reconnect with configuration requests, and a waiting dialog.
 */
#include "configurator/screens/View.ServiceFrame.h"

#include <algorithm>
#include <optional>

#include <QCloseEvent>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "configurator/app/FVOSMain.Controller.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/app/Main.Texts.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ImageList.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.WaitForServiceForm.h"
#include "configurator/screens/View.Shared.h"
#include "lib/hxJson.h"

namespace {

// HTTP Created is the only answer status Post counts as taken; any other status is a refusal.
constexpr int kStatusCreated = 201;

TVOSButton* MakeButton(const char* caption, QWidget* parent) {
  auto* button = new TVOSButton(parent);
  button->SetCaption(caption);
  button->SetColor(clWhite);
  button->ColorOptions().UseWhiteHotText();
  button->setFixedSize(200, 35);
  return button;
}

// The service's "result" of a refused post and, when it gave one, its "message" with the cause.
std::string RefusalText(const std::string& body) {
  try {
    const TJson json = JsonParse(body);
    const std::string result = JsonGetString(json, "result");
    const std::string message = JsonGetString(json, "message");
    if (!result.empty() && !message.empty() && result != message) return result + ": " + message;
    if (!result.empty() || !message.empty()) return result.empty() ? message : result;
  } catch (const std::exception&) {
  }
  return ServiceAnswerText(body);
}

QString Trimmed(const std::string& AText) {
  return QString::fromStdString(AText).trimmed();
}

// A display as the displays screen shows it: its name, else its key.
QString DisplayName(const TEPItem& AItem) {
  const QString name = Trimmed(AItem.Data().stat_name);
  return name.isEmpty() ? Trimmed(AItem.Key()) : name;
}

// The display the service would keep in place of a dropped one with a repeated address or key:
// the first one before it that it keeps. Null for the other reasons.
const TEPItem* KeptTwin(const TEpList& AList, const std::vector<TEpDrop>& ADrops,
                        const TEpDrop& ADrop) {
  const bool byAddress = ADrop.Reason == TEpDropReason::drDuplicateAddress;
  if (!byAddress && ADrop.Reason != TEpDropReason::drDuplicateKey) return nullptr;
  auto value = [byAddress](const TEPItem& item) {
    return Trimmed(byAddress ? item.Ip() : item.Key());
  };
  const QString wanted = value(AList.Items(ADrop.Index));
  for (int i = 0; i < ADrop.Index; ++i) {
    // Each earlier index is checked against the whole drop list, so the scan costs the drop count
    // times the index.
    const bool dropped = std::any_of(ADrops.begin(), ADrops.end(),
                                     [i](const TEpDrop& drop) { return drop.Index == i; });
    if (!dropped && value(AList.Items(i)).compare(wanted, Qt::CaseInsensitive) == 0)
      return &AList.Items(i);
  }
  return nullptr;
}

// A display as the user finds it on the displays screen, and why the service would leave it out;
// a repeated address or key names both displays that share it.
QString DropText(const TEpList& AList, const std::vector<TEpDrop>& ADrops, const TEpDrop& ADrop) {
  const TEPItem& item = AList.Items(ADrop.Index);
  // Starts at the no-address text, so a reason outside the switch still gets a text.
  QString reason = texts::kDropNoAddress;
  switch (ADrop.Reason) {
    case TEpDropReason::drEmptyAddress:
      reason = texts::kDropNoAddress;
      break;
    case TEpDropReason::drEmptyKey:
      reason = texts::kDropNoKey;
      break;
    case TEpDropReason::drNoStationId:
      reason = texts::kDropNoStationId;
      break;
    case TEpDropReason::drDuplicateAddress:
      reason = texts::kDropAddressRepeated;
      break;
    case TEpDropReason::drDuplicateKey:
      reason = texts::kDropKeyRepeated;
      break;
  }
  if (const TEPItem* twin = KeptTwin(AList, ADrops, ADrop)) {
    // Displays of one address differ by name; displays of one key by address.
    const bool byAddress = ADrop.Reason == TEpDropReason::drDuplicateAddress;
    // kDropRepeatedBy receives the reason, then the kept display and this one, each named by what
    // tells them apart.
    reason = QString(texts::kDropRepeatedBy)
                 .arg(reason, byAddress ? DisplayName(*twin) : Trimmed(twin->Ip()),
                      byAddress ? DisplayName(item) : Trimmed(item.Ip()));
  }
  // The display is labelled by its address, else by its key; with neither, the text is the bare
  // reason.
  const QString address = Trimmed(item.Ip());
  const QString name = address.isEmpty() ? Trimmed(item.Key()) : address;
  return name.isEmpty() ? reason : name + " (" + reason + ")";
}

// Shown window-modal while a post waits for its answer: the window takes no input meanwhile, and
// only the answer or its time-out ends the wait.
class TPostWait : public QDialog {
 public:
  // Without a close button, and with reject and close events ignored, neither Escape nor the
  // window frame can end the wait; only Post's hide does.
  explicit TPostWait(QWidget* AParent) : QDialog(AParent) {
    setObjectName("TransferWait");
    setWindowTitle(texts::kTransfer);
    setWindowModality(Qt::WindowModal);
    setWindowFlags(windowFlags() & ~Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(texts::kTransferWaiting, this));
  }

 protected:
  void reject() override {}
  void closeEvent(QCloseEvent* AEvent) override { AEvent->ignore(); }
};

}  // namespace

TViewService::TViewService(IVOSPipe& pipe, TSessionData& session, IPrompts& prompts,
                           std::function<void()> showErrorInfo, QWidget* parent)
    : QWidget(parent),
      pipe_(pipe),
      session_(session),
      prompts_(prompts),
      showErrorInfo_(std::move(showErrorInfo)) {
  // Rows start unchanged; UpdateModuleStatus at the end of the constructor sets their real state.
  for (int i = 0; i < 4; ++i)
    modules_[i] = TModuleItem{i, texts::kModules[i], false};
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(texts::kServiceTitle, this);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSize(19);
  title->setFont(font);
  layout->addWidget(title);
  auto* text = new QLabel(texts::kServiceText, this);
  text->setWordWrap(true);
  layout->addWidget(text);

  grid_ = new TYBSimpleGrid(this);
  TYBColumn& module = grid_->AddColumn();
  module.SetCaption(texts::kColModule);
  module.SetWidth(350);
  TYBColumn& status = grid_->AddColumn();
  status.SetCaption(texts::kColStatus);
  status.SetWidth(379);
  grid_->SetAutoSizeColIndex(1);
  grid_->SetHeaderHeight(ScaleToGrid(*grid_, 42));
  grid_->SetDefaultRowHeight(ScaleToGrid(*grid_, 42));
  // Nothing here takes a typed text: the cells only show.
  grid_->SetGridOptions(
      {goFullRowSelect, goShowHorzGridLines, goShowSelection, goColSizing, goReadOnly});
  grid_->SetImages(TVOSIcons::NewImageList16(this));
  grid_->ColorOptions().SetSelection(0x404840);
  grid_->ColorOptions().SetSelectionFont(clWhite);
  // Row index i maps to modules_[i]; the row count is fixed at 4 below.
  grid_->OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &modules_[index];
  };
  grid_->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& cell) {
    const auto* item = static_cast<const TModuleItem*>(node);
    cell = column == 0 ? item->Name : (item->Status ? texts::kModified : texts::kNotModified);
  };
  // Only the module column gets an icon, matching the row's changed state.
  grid_->OnGetImage = [](TYBSimpleGrid&, TYBNode node, int column, int& imageIndex) {
    if (column == 0)
      imageIndex = static_cast<const TModuleItem*>(node)->Status ? TVOSIcons::kModified16
                                                                 : TVOSIcons::kUnchanged16;
  };
  DressScreenGrid(*grid_);
  grid_->SetRowCount(4);
  layout->addWidget(grid_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  btnPostConfig_ = MakeButton(texts::kTransfer, this);
  btnRestartService_ = MakeButton(texts::kRestart, this);
  buttons->addWidget(btnPostConfig_);
  buttons->addWidget(btnRestartService_);
  layout->addLayout(buttons);
  // Actions run after the click event has returned.
  btnPostConfig_->OnClick = [this] { QTimer::singleShot(0, this, [this] { Transfer(); }); };
  btnRestartService_->OnClick = [this] { QTimer::singleShot(0, this, [this] { Restart(); }); };

  // Transfer broadcasts kAfterUpdateSessionChecksums after each document that is taken, so the
  // rows and buttons follow each post.
  TBroker::AddObserver(broker::kApplication, kBrokerAnyId,
                       ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                 const std::string& id, const TValue&) {
                                      if (id == broker::kAfterUpdateSessionChecksums)
                                        UpdateModuleStatus();
                                    }});
  UpdateModuleStatus();
}

TViewService::~TViewService() {
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
}

void TViewService::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  UpdateModuleStatus();
}

bool TViewService::RestartEnabled() const {
  return btnRestartService_->isEnabled();
}

// Rows 0 to 3 compare endpoint config, endpoint list, Exchange config and Exchange list. Restart
// needs all four unchanged and no transfer running; the groups checksum that Transfer also checks
// has no row here.
void TViewService::UpdateModuleStatus() {
  modules_[0].Status = TModel::EpConfig().GetChecksum() != session_.EpConfigChecksum;
  modules_[1].Status = TModel::EpList().GetChecksum() != session_.EpListChecksum;
  modules_[2].Status = TModel::ExchangeConfig().GetChecksum() != session_.ExchangeConfigChecksum;
  modules_[3].Status = TModel::ExchangeList().GetChecksum() != session_.ExchangeListChecksum;
  bool changed = false;
  for (const TModuleItem& item : modules_)
    changed = changed || item.Status;
  btnRestartService_->setEnabled(!changed && !session_.TransferRunning);
  btnPostConfig_->setEnabled(!session_.TransferRunning);
  grid_->viewport()->update();
}

// Observers are registered under &loop before sending, so an answer delivered during SendCmd is
// recorded and the loop is skipped. A disconnect ends the wait without an answer and counts as
// unreachable, like -1 from SendCmd or the time-out. The observer captures these locals by
// reference, so both registrations are removed before any return.
TViewService::TPostResult TViewService::Post(int command, const std::string& document,
                                             const char* documentName) {
  bool answered = false;
  int status = 0;
  std::string body;
  QEventLoop loop;
  TPostWait wait(this);
  const ThxBrokerMsg observer{
      &loop, [&](const void*, const std::string&, const std::string& id, const TValue& value) {
        if (id == broker::kPipePost) {
          answered = true;
          status = pipe_.LastStatusCode(broker::kPipePost);
          body = ValueAsText(value);
          loop.quit();
        } else if (id == broker::kPipeDisconnected) {
          loop.quit();
        }
      }};
  TBroker::AddObserver(broker::kPipeDataAvailable, broker::kPipePost, observer);
  TBroker::AddObserver(broker::kApplication, broker::kPipeDisconnected, observer);
  const int sent = pipe_.SendCmd(static_cast<TPipeCommand>(command), {document});
  if (sent != -1 && !answered) {
    // The time-out is bound to loop as its context, so it has no effect once Post has returned.
    QTimer::singleShot(TVOSDelays::Current().PostAnswerTimeoutMs, &loop, &QEventLoop::quit);
    wait.show();
    loop.exec();
    wait.hide();
  }
  TBroker::RemoveObserver(broker::kPipeDataAvailable, broker::kPipePost, &loop);
  TBroker::RemoveObserver(broker::kApplication, broker::kPipeDisconnected, &loop);
  if (sent == -1 || !answered) {
    ShowInformation(prompts_, texts::kNote, texts::kUnreachable);
    return TPostResult::prUnreachable;
  }
  // A refusal is shown with the document's name and the service's reason.
  if (status != kStatusCreated) {
    ShowInformation(prompts_, texts::kNote,
                    QString(texts::kDocumentRefused)
                        .arg(documentName, QString::fromStdString(RefusalText(body))));
    return TPostResult::prRefused;
  }
  return TPostResult::prTaken;
}

// Returns while a transfer runs. Each document is sent only when its own checksums differ; for
// example, a change to the groups alone posts only the stations document.
void TViewService::Transfer() {
  if (session_.TransferRunning) return;
  const bool exchangeChanged =
      TModel::ExchangeConfig().GetChecksum() != session_.ExchangeConfigChecksum ||
      TModel::ExchangeList().GetChecksum() != session_.ExchangeListChecksum;
  const bool stationsChanged = TModel::EpList().GetChecksum() != session_.EpListChecksum ||
                               TModel::EpGroups().GetChecksum() != session_.EpGroupsChecksum;
  // With nothing changed, the note says so and nothing is posted.
  if (!exchangeChanged && !stationsChanged) {
    ShowInformation(prompts_, texts::kNote, texts::kNotChanged);
    return;
  }
  // Any Exchange item the service would drop stops the whole transfer before anything is posted,
  // with the items' addresses in the note.
  if (exchangeChanged) {
    const std::vector<int> drops = TModel::ExchangeList().ListServiceDrops();
    if (!drops.empty()) {
      QStringList names;
      for (int index : drops)
        names << QString::fromStdString(TModel::ExchangeList().Items(index).Address());
      ShowInformation(prompts_, texts::kNote, QString(texts::kServiceDrops).arg(names.join(", ")));
      return;
    }
  }
  if (stationsChanged) {
    // Displays the service would drop stop the transfer in the same way, each described by
    // DropText.
    const std::vector<TEpDrop> drops = TModel::EpList().ListServiceDrops();
    if (!drops.empty()) {
      QStringList names;
      for (const TEpDrop& drop : drops)
        names << DropText(TModel::EpList(), drops, drop);
      ShowInformation(prompts_, texts::kNote,
                      QString(texts::kServiceDropsDisplays).arg(names.join(", ")));
      return;
    }
  }
  // A refused document keeps its edits for another try; the others are still posted, and the
  // service restarts only when it took everything. Until the posts are answered the screen
  // takes no second transfer and no restart.
  bool refused = false;
  // Sets TransferRunning and refreshes the buttons on construction, and clears it on destruction,
  // so every early return below also ends the running state.
  struct TRunning {
    explicit TRunning(TViewService& AScreen) : Screen(AScreen) { SetRunning(true); }
    ~TRunning() { SetRunning(false); }
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;
    void SetRunning(bool ARunning) {
      Screen.session_.TransferRunning = ARunning;
      Screen.UpdateModuleStatus();
    }
    TViewService& Screen;
  };
  std::optional<TRunning> running(std::in_place, *this);
  // What the service now holds are the documents as posted, whatever changed while they were
  // on their way: those edits still count as not transferred.
  auto checksumsStored = [this] {
    TBroker::Send(this, broker::kApplication, broker::kAfterUpdateSessionChecksums, "");
  };
  if (exchangeChanged) {
    const std::string document = TModel::ExchangeToPipeData();
    const int32_t config = TModel::ExchangeConfig().GetChecksum();
    const int32_t list = TModel::ExchangeList().GetChecksum();
    const TPostResult result = Post(static_cast<int>(TPipeCommand::pcPostConfigPrimary), document,
                                    texts::kDocumentPrimary);
    // An unreachable service ends the transfer at once, with no stations post and no restart; the
    // guard clears the running state.
    if (result == TPostResult::prUnreachable) return;
    // A refused Exchange document keeps its old session checksums, so its rows stay changed.
    refused = result == TPostResult::prRefused;
    if (!refused) {
      session_.ExchangeConfigChecksum = config;
      session_.ExchangeListChecksum = list;
      checksumsStored();
    }
  }
  if (stationsChanged) {
    // Building the document puts every display into the group "Default": its checksums follow.
    const std::string document = TModel::EndpointToPipeData();
    const int32_t list = TModel::EpList().GetChecksum();
    const int32_t groups = TModel::EpGroups().GetChecksum();
    const TPostResult result = Post(static_cast<int>(TPipeCommand::pcPostConfigStations),
                                    document, texts::kDocumentStations);
    if (result == TPostResult::prUnreachable) return;
    if (result == TPostResult::prRefused) {
      refused = true;
    } else {
      session_.EpListChecksum = list;
      session_.EpGroupsChecksum = groups;
      checksumsStored();
    }
  }
  // The running state ends before the restart, so the buttons are refreshed before its waiting
  // dialog runs; a refusal in either document skips the restart.
  running.reset();
  if (!refused) DoServiceRestartWithInfoDialog();
}

// A manual restart asks first and, on yes, runs the same restart and wait as a finished transfer.
void TViewService::Restart() {
  if (AskYesNo(prompts_, QString(texts::kRestartTitlePrefix) + texts::kRestart,
               texts::kRestartText))
    DoServiceRestartWithInfoDialog();
}

// Both timers take their delays from TVOSDelays and use this screen as context: first the restart
// command, later a reconnect that asks again for the primary, base and stations configuration.
// Meanwhile the wait dialog runs modally with a connect callback; if the pipe is still not
// connected afterwards, the error screen is shown when one was given.
void TViewService::DoServiceRestartWithInfoDialog() {
  const TVOSDelays& delays = TVOSDelays::Current();
  QTimer::singleShot(delays.RestartCommandMs, this,
                     [this] { pipe_.SendCmd(TPipeCommand::pcControlServiceRestart); });
  QTimer::singleShot(delays.ReconnectMs, this, [this] {
    if (!pipe_.Connect()) return;
    pipe_.SendCmd(TPipeCommand::pcGetConfigPrimary);
    pipe_.SendCmd(TPipeCommand::pcGetConfigBase);
    pipe_.SendCmd(TPipeCommand::pcGetConfigStations);
  });
  TDlgWaitForService dialog([this] { return pipe_.Connect(); }, this);
  dialog.exec();
  if (!pipe_.IsConnected() && showErrorInfo_) showErrorInfo_();
}
