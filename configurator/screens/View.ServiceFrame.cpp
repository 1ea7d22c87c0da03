#include "configurator/screens/View.ServiceFrame.h"

#include <optional>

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

constexpr int kStatusCreated = 201;

TVOSButton* MakeButton(const char* caption, QWidget* parent) {
  auto* button = new TVOSButton(parent);
  button->SetCaption(caption);
  button->SetColor(clWhite);
  button->ColorOptions().SetHotFontColor(clWhite);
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

// A display as the user finds it on the displays screen, and why the service would leave it out.
QString DropText(const TEPItem& AItem, TEpDropReason AReason) {
  const char* reason = texts::kDropNoAddress;
  switch (AReason) {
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
  const QString address = QString::fromStdString(AItem.Ip()).trimmed();
  const QString name = address.isEmpty() ? QString::fromStdString(AItem.Key()).trimmed() : address;
  return name.isEmpty() ? QString(reason) : name + " (" + reason + ")";
}

}  // namespace

TViewService::TViewService(IVOSPipe& pipe, TSessionData& session, IPrompts& prompts,
                           std::function<void(unsigned)> updateChecksums,
                           std::function<void()> showErrorInfo, QWidget* parent)
    : QWidget(parent),
      pipe_(pipe),
      session_(session),
      prompts_(prompts),
      updateChecksums_(std::move(updateChecksums)),
      showErrorInfo_(std::move(showErrorInfo)) {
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
  grid_->OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &modules_[index];
  };
  grid_->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& cell) {
    const auto* item = static_cast<const TModuleItem*>(node);
    cell = column == 0 ? item->Name : (item->Status ? texts::kModified : texts::kNotModified);
  };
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

void TViewService::UpdateModuleStatus() {
  modules_[0].Status = TModel::EpConfig().GetChecksum() != session_.EpConfigChecksum;
  modules_[1].Status = TModel::EpList().GetChecksum() != session_.EpListChecksum;
  modules_[2].Status = TModel::ExchangeConfig().GetChecksum() != session_.ExchangeConfigChecksum;
  modules_[3].Status = TModel::ExchangeList().GetChecksum() != session_.ExchangeListChecksum;
  bool changed = false;
  for (const TModuleItem& item : modules_)
    changed = changed || item.Status;
  btnRestartService_->setEnabled(!changed);
  grid_->viewport()->update();
}

TViewService::TPostResult TViewService::Post(int command, const std::string& document,
                                             const char* documentName) {
  bool answered = false;
  int status = 0;
  std::string body;
  QEventLoop loop;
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
    QTimer::singleShot(TVOSDelays::Current().PostAnswerTimeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  TBroker::RemoveObserver(broker::kPipeDataAvailable, broker::kPipePost, &loop);
  TBroker::RemoveObserver(broker::kApplication, broker::kPipeDisconnected, &loop);
  if (sent == -1 || !answered) {
    ShowInformation(prompts_, texts::kNote, texts::kUnreachable);
    return TPostResult::prUnreachable;
  }
  if (status != kStatusCreated) {
    ShowInformation(prompts_, texts::kNote,
                    QString(texts::kDocumentRefused)
                        .arg(documentName, QString::fromStdString(RefusalText(body))));
    return TPostResult::prRefused;
  }
  return TPostResult::prTaken;
}

void TViewService::Transfer() {
  const bool exchangeChanged =
      TModel::ExchangeConfig().GetChecksum() != session_.ExchangeConfigChecksum ||
      TModel::ExchangeList().GetChecksum() != session_.ExchangeListChecksum;
  const bool stationsChanged = TModel::EpList().GetChecksum() != session_.EpListChecksum ||
                               TModel::EpGroups().GetChecksum() != session_.EpGroupsChecksum;
  if (!exchangeChanged && !stationsChanged) {
    ShowInformation(prompts_, texts::kNote, texts::kNotChanged);
    return;
  }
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
    const std::vector<TEpDrop> drops = TModel::EpList().ListServiceDrops();
    if (!drops.empty()) {
      QStringList names;
      for (const TEpDrop& drop : drops)
        names << DropText(TModel::EpList().Items(drop.Index), drop.Reason);
      ShowInformation(prompts_, texts::kNote,
                      QString(texts::kServiceDropsDisplays).arg(names.join(", ")));
      return;
    }
  }
  // A refused document keeps its edits for another try; the others are still posted, and the
  // service restarts only when it took everything.
  bool refused = false;
  struct TRunning {
    explicit TRunning(bool& AFlag) : Flag(AFlag) { Flag = true; }
    ~TRunning() { Flag = false; }
    TRunning(const TRunning&) = delete;
    TRunning& operator=(const TRunning&) = delete;
    bool& Flag;
  };
  std::optional<TRunning> running(std::in_place, session_.TransferRunning);
  if (exchangeChanged) {
    const TPostResult result = Post(static_cast<int>(TPipeCommand::pcPostConfigPrimary),
                                    TModel::ExchangeToPipeData(), texts::kDocumentPrimary);
    if (result == TPostResult::prUnreachable) return;
    refused = result == TPostResult::prRefused;
    // What the service now holds; the edits themselves stay.
    if (!refused) updateChecksums_(kMaskExchangeConfig | kMaskExchangeList);
  }
  if (stationsChanged) {
    const TPostResult result = Post(static_cast<int>(TPipeCommand::pcPostConfigStations),
                                    TModel::EndpointToPipeData(), texts::kDocumentStations);
    if (result == TPostResult::prUnreachable) return;
    if (result == TPostResult::prRefused)
      refused = true;
    else
      updateChecksums_(kMaskEpList | kMaskEpGroups);
  }
  running.reset();
  if (!refused) DoServiceRestartWithInfoDialog();
}

void TViewService::Restart() {
  if (AskYesNo(prompts_, QString(texts::kRestartTitlePrefix) + texts::kRestart,
               texts::kRestartText))
    DoServiceRestartWithInfoDialog();
}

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
