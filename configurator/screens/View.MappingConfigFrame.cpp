/*
 * Lists every display of the model's endpoint list in a two-column grid, its address beside the
 * mailbox address its map id points to. The user can remap the focused display through a dialog,
 * or give it an unused map id after a prompt. Broker messages keep the screen in step with the
 * model: a "before" message stores the focused address and empties the grid, index and dropped
 * set. An "after" message reloads at once while the screen is visible, or sets FMustGuiUpdate so
 * that showEvent reloads. Edits are accepted only while the primary system is Exchange, and each
 * one rebuilds the index, repaints the row and sends an update-endpoint message.
 */
#include "configurator/screens/View.MappingConfigFrame.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.MappingEditForm.h"
#include "configurator/screens/View.Shared.h"

namespace {
constexpr int kColEndpoint = 0;
constexpr int kColSmtp = 1;

// Grid nodes hold the TEPItem pointers that OnInitNode stores, so each node converts straight back
// to its display.
TEPItem* DisplayOf(TYBNode node) {
  return static_cast<TEPItem*>(node);
}
}  // namespace

TViewMappingConfig::TViewMappingConfig(QWidget* AParent)
    : QWidget(AParent),
      FPrompts(std::make_shared<TQtPrompts>(this)),
      FImages(TVOSIcons::NewImageList16(this)) {
  ExecDialog = [](TDlgMappingEdit& dialog) { return dialog.exec() == QDialog::Accepted; };

  FTitle = new QLabel(tr("Mapping"), this);
  QFont titleFont = FTitle->font();
  titleFont.setBold(true);
  titleFont.setPointSize(19);
  FTitle->setFont(titleFont);
  FTitle->move(16, 16);
  FNotExchange = new QLabel(tr("The service's primary system is not Exchange: its own file maps "
                               "the displays, and the mapping cannot be edited here."),
                            this);
  FNotExchange->setWordWrap(true);
  FNotExchange->hide();

  FGrid = new TYBSimpleGrid(this);
  TYBColumn& endpoint = FGrid->AddColumn();
  endpoint.SetCaption("Endpoint");
  endpoint.SetWidth(270);
  TYBColumn& smtp = FGrid->AddColumn();
  smtp.SetCaption("SMTP-Address");
  smtp.SetWidth(338);
  FGrid->SetAutoSizeColIndex(kColSmtp);
  FGrid->SetHeaderHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetDefaultRowHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetGridOptions(
      {goFullRowSelect, goShowHorzGridLines, goShowSelection, goColSizing, goReadOnly});
  FGrid->SetSortColumn(kColEndpoint);
  FGrid->SetImages(FImages);

  // Row i shows item i of the endpoint list, so the grid order follows the model's and is only
  // valid while the row count that Reload sets matches the list.
  FGrid->OnInitNode = [](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &TModel::EpList().Items(index);
  };
  // The SMTP text comes from FMapIds, so it is current only after RebuildIndex has run for the
  // list now loaded.
  FGrid->OnGetText = [this](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
    const TEPItem* display = DisplayOf(node);
    if (column == kColEndpoint) {
      text = display->Ip();
    } else if (column == kColSmtp) {
      text = FMapIds.MailboxAddress(display->MapId());
    }
  };
  FGrid->OnPaintText = [this](TYBSimpleGrid&, QPainter& canvas, TYBNode node, int,
                              TYBPaintSource source) {
    // Only painting for the grid itself (psGrid) is recoloured; rows whose display the service
    // would drop get kDroppedRowColor.
    if (source == psGrid && IsDroppedRow(DisplayOf(node))) canvas.setPen(kDroppedRowColor);
  };
  DressScreenGrid(*FGrid);
  // Whether a node is focused is read now and captured by value; enabling the buttons is handed to
  // QueueOnUiThread.
  FGrid->OnFocusChange = [this](TYBSimpleGridCore& grid, TYBNode, int) {
    const bool focused = grid.FocusedNode() != nullptr;
    QueueOnUiThread(this, [this, focused] { SetButtonsEnabled(focused); });
  };
  // Only unmodified Return, Enter and Delete act; zeroing key marks the key as handled before the
  // gesture starts.
  FGrid->OnKeyDown = [this](TYBSimpleGrid&, int& key, Qt::KeyboardModifiers shift) {
    if (shift != Qt::NoModifier) return;
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      key = 0;
      EditMapping();
    } else if (key == Qt::Key_Delete) {
      key = 0;
      RemoveMapping();
    }
  };
  FGrid->OnNodeDblClick = [this](TYBSimpleGridCore&, TYBNode, int) { EditMapping(); };

  auto makeButton = [this](const QString& caption, int left, int tabOrder) {
    auto* button = new TVOSButton(this);
    button->SetCaption(caption);
    button->SetColor(clWhite);
    QPalette palette = button->palette();
    palette.setColor(QPalette::WindowText, Qt::black);
    button->setPalette(palette);
    button->ColorOptions().UseWhiteHotText();
    button->resize(169, 35);
    button->move(left, 0);
    button->setProperty("tabOrder", tabOrder);
    return button;
  };
  // Remove sits at x 193: 16 margin + 169 button width + 8 px gap.
  FBtnCreateMapping = makeButton(tr("Create Mapping"), 16, 2);
  FBtnDeleteMapping = makeButton(tr("Remove Mapping"), 193, 3);
  setTabOrder(FBtnCreateMapping, FBtnDeleteMapping);
  FBtnCreateMapping->OnClick = [this] { QueueOnUiThread(this, [this] { EditMapping(); }); };
  FBtnDeleteMapping->OnClick = [this] { QueueOnUiThread(this, [this] { RemoveMapping(); }); };

  Observe(broker::kApplication, kBrokerAnyId);
  Observe(broker::kModelChange, kBrokerAnyId);
  resize(800, 600);
}

TViewMappingConfig::~TViewMappingConfig() {
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
  TBroker::RemoveObserver(broker::kModelChange, kBrokerAnyId, this);
}

void TViewMappingConfig::SetPrompts(std::shared_ptr<IPrompts> APrompts) {
  FPrompts = std::move(APrompts);
}

// The broker callback hands each message to RunOnUiThread with key and id copied. Before a config
// load or a deletion the screen empties itself, so no grid node points at items about to go; after
// a load, deletion or update it reloads or flags a reload.
void TViewMappingConfig::Observe(const std::string& AKey, const std::string& AId) {
  TBroker::AddObserver(
      AKey, AId,
      ThxBrokerMsg{
          this, [this](const void*, const std::string& key, const std::string& id, const TValue&) {
            RunOnUiThread(this, [this, key, id] {
              if (key == broker::kApplication) {
                if (id == broker::kBeforeConfigLoad)
                  RememberFocusAndEmpty();
                else if (id == broker::kAfterConfigLoad)
                  ReloadOrFlag();
              } else if (key == broker::kModelChange) {
                if (id == broker::kBeforeDeleteSmtp || id == broker::kBeforeDeleteEndpoint)
                  RememberFocusAndEmpty();
                else if (id == broker::kAfterDeleteSmtp || id == broker::kAfterDeleteEndpoint ||
                         id == broker::kAfterUpdateSmtp || id == broker::kAfterUpdateEndpoint)
                  ReloadOrFlag();
              }
            });
          }});
}

// Lays out against the current size, clamping widths and heights at 0. For 800 x 600: notice 568
// px wide at x 216, grid 768 x 432 from y 68, buttons at y 522 in the 100 px left below the grid.
void TViewMappingConfig::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int w = width();
  const int h = height();
  FNotExchange->setGeometry(216, 16, std::max(w - 232, 0), 40);
  FGrid->setGeometry(16, 68, std::max(w - 32, 0), std::max(h - 68 - 100, 0));
  FBtnCreateMapping->move(16, h - 78);
  FBtnDeleteMapping->move(193, h - 78);
}

// A reload flagged while hidden runs here, and the flag is cleared either way; the first show then
// disables both buttons, even after a reload that restored focus.
void TViewMappingConfig::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (FMustGuiUpdate) Reload();
  FMustGuiUpdate = false;
  if (++FShowCount == 1) SetButtonsEnabled(false);
}

TEPItem* TViewMappingConfig::DisplayAt(int ARow) const {
  return DisplayOf(FGrid->NodeAt(ARow));
}

TEPItem* TViewMappingConfig::FocusedDisplay() const {
  return DisplayOf(FGrid->FocusedNode());
}

// Keeps the focused display's address for Reload to find again; with nothing focused, any earlier
// bookmark stays. The grid and the dropped set both hold item pointers, so they are emptied
// together with the index.
void TViewMappingConfig::RememberFocusAndEmpty() {
  if (TEPItem* display = FocusedDisplay()) FBookmarkEPIp = display->Ip();
  FGrid->Clear();
  FMapIds.Clear();
  FDropped.clear();
}

void TViewMappingConfig::ReloadOrFlag() {
  if (isVisible()) {
    Reload();
    FMustGuiUpdate = false;
  } else {
    FMustGuiUpdate = true;
  }
}

void TViewMappingConfig::RebuildIndex() {
  FMapIds.Rebuild(TModel::ExchangeList(), TModel::EpList());
  FDropped.clear();
  const TEpList& displays = TModel::EpList();
  for (const TEpDrop& drop : displays.ListServiceDrops())
    FDropped.insert(&displays.Items(drop.Index));
}

// A grid that still has rows first saves its focus and empties itself, so the bookmark also covers
// reloads that had no "before" message. Focus returns by address rather than by pointer, because
// the items may be new objects; the bookmark is cleared whether or not the address was found.
void TViewMappingConfig::Reload() {
  if (!FGrid->IsEmpty()) RememberFocusAndEmpty();
  RebuildIndex();
  FGrid->SetRowCount(TModel::EpList().Count());
  TEPItem* display = nullptr;
  if (!FBookmarkEPIp.empty() && TModel::EpList().TryGetByIp(FBookmarkEPIp, display)) {
    FGrid->FocusCellOfNode(kColEndpoint, display);
    FGrid->ScrollIntoView(display);
  }
  FBookmarkEPIp.clear();
  ShowPrimarySystem();
  FGrid->viewport()->update();
}

bool TViewMappingConfig::TakesEdits() const {
  return TModel::EpConfig().PrimarySystemIsExchange();
}

void TViewMappingConfig::ShowPrimarySystem() {
  FNotExchange->setVisible(!TakesEdits());
  SetButtonsEnabled(FGrid->FocusedNode() != nullptr);
}

void TViewMappingConfig::SetButtonsEnabled(bool AEnabled) {
  const bool enabled = AEnabled && TakesEdits();
  FBtnCreateMapping->setEnabled(enabled);
  FBtnDeleteMapping->setEnabled(enabled);
}

// First looks for the very object that was focused, accepted only while its address is unchanged;
// failing that, any display with that address; otherwise null.
TEPItem* TViewMappingConfig::DisplayAfterDialog(const void* AFocused,
                                                const std::string& AIp) const {
  // A reload while the dialog was open may have replaced the displays: the pointer is only
  // compared, and the edit goes to the display of the same address, or nowhere.
  const TEpList& displays = TModel::EpList();
  for (int i = 0; i < displays.Count(); ++i)
    if (&displays.Items(i) == AFocused && displays.Items(i).Ip() == AIp) return &displays.Items(i);
  TEPItem* display = nullptr;
  return displays.TryGetByIp(AIp, display) ? display : nullptr;
}

// The address is copied before the dialog, since focused may no longer be valid after it. Cancel,
// no selected mailbox, a display that is gone or a mailbox no longer in the Exchange list each end
// the edit without change.
void TViewMappingConfig::EditMapping() {
  const TEPItem* focused = FocusedDisplay();
  if (focused == nullptr || !TakesEdits()) return;
  const std::string ip = focused->Ip();
  TDlgMappingEdit dialog(this);
  dialog.setWindowTitle(tr("Edit Mapping") + " - " + QString::fromStdString(ip));
  dialog.SetEpName(ip);
  dialog.SetMapId(focused->MapId());
  if (!ExecDialog(dialog) || dialog.SelectedSmtpItem() == nullptr) return;
  TEPItem* display = DisplayAfterDialog(focused, ip);
  const TSmtpList& mailboxes = TModel::ExchangeList();
  const int mailbox = mailboxes.IndexOfAddress(dialog.SelectedSmtpItem()->Address);
  if (display == nullptr || mailbox < 0) return;
  display->SetMapId(mailboxes.Items(mailbox).MapId());
  RebuildIndex();
  FGrid->RepaintNode(display);
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterUpdateEndpoint, "");
}

// Only an OK from FPrompts goes on, and the display is then looked up again through
// DisplayAfterDialog, because a reload may have replaced the list during the prompt.
void TViewMappingConfig::RemoveMapping() {
  const TEPItem* focused = FocusedDisplay();
  if (focused == nullptr || !TakesEdits()) return;
  const std::string ip = focused->Ip();
  TPrompt prompt;
  prompt.Title = tr("Remove Mapping");
  prompt.Text = tr("Do you want to remove the mapping for the display %1 now?")
                    .arg(QString::fromStdString(ip));
  prompt.Icon = piQuestion;
  prompt.Buttons = pbOk | pbCancel;
  if (FPrompts->Ask(prompt) != pbOk) return;
  TEPItem* display = DisplayAfterDialog(focused, ip);
  if (display == nullptr) return;
  // A map id of 0 would make the service drop the display for good: it keeps a free one.
  display->SetMapId(TakeFreeMapId(FNextMapId, FLastIssuedMapId));
  RebuildIndex();
  FGrid->RepaintNode(display);
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterUpdateEndpoint, "");
}
