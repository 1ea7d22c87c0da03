/*
 * Builds the Exchange screen and keeps its access fields and mailbox grid in step with the shared
 * model. The constructor lays out the fields and the grid, binds the grid's callbacks to the
 * model's mailbox list, and subscribes to the broker. Before a config load the grid position is
 * saved, after it everything is reloaded, and model changes from other senders refresh the mapped
 * and dropped indexes. Edits reach the model only while the primary system is Exchange, and
 * adding, duplicating and removing are announced on the broker. The connection test runs on a
 * thread of its own behind a modal wait that polls it.
 */
#include "configurator/screens/View.ExchangeConfigFrame.h"

#include <algorithm>
#include <initializer_list>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressDialog>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QTimer>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/DM.ExchangeEWS.h"
#include "configurator/screens/Dlg.AuthenticationEditForm.h"
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"
#include "configurator/screens/View.ScreenWidgets.h"
#include "configurator/screens/View.Shared.h"
#include "platform/Exception.h"

namespace {

// Grid nodes are the mailbox pointers that OnInitNode stores, so this cast only turns them back
// into items.
TSmtpItem* ItemOf(TYBNode node) {
  return static_cast<TSmtpItem*>(node);
}

QLabel* NewTitle(const QString& text, QWidget* parent) {
  auto* title = new QLabel(text, parent);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSize(19);
  title->setFont(font);
  return title;
}

// Editable edits are black with white text, read-only ones take the button face. Disabled ones
// (no Exchange behind them) take the screen's background and grey text: no box to type into.
void SetEditable(QLineEdit* edit, bool editable) {
  edit->setReadOnly(!editable);
  QPalette palette = edit->palette();
  palette.setColor(QPalette::Base, editable ? QColor(Qt::black) : palette.color(QPalette::Button));
  palette.setColor(QPalette::Text,
                   editable ? QColor(Qt::white) : palette.color(QPalette::ButtonText));
  // The disabled colours are set whatever editable is, because ShowPrimarySystem enables and
  // disables these edits apart from ShowAccessType's read-only choice.
  palette.setColor(QPalette::Disabled, QPalette::Base, QColor(0x1C, 0x20, 0x29));
  palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  edit->setPalette(palette);
}

TVOSButton* NewScreenButton(QWidget* parent, const QString& caption) {
  auto* button = new TVOSButton(parent);
  button->SetCaption(caption);
  button->SetColor(clWhite);
  QPalette palette = button->palette();
  palette.setColor(QPalette::WindowText, Qt::black);
  button->setPalette(palette);
  button->ColorOptions().UseWhiteHotText();
  return button;
}

// The wait cursor for as long as the object lives.
class TBusyCursor {
 public:
  // Override cursors stack, so each set needs its restore. The destructor gives it even when the
  // dialog's exec leaves by an exception.
  TBusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusyCursor() { QApplication::restoreOverrideCursor(); }
  TBusyCursor(const TBusyCursor&) = delete;
  TBusyCursor& operator=(const TBusyCursor&) = delete;
};

}  // namespace

// The prompts default to TQtPrompts on this widget, and SetPrompts can replace them later; every
// message and dialog below goes through FPrompts.
TViewExchangeConfig::TViewExchangeConfig(QWidget* AParent)
    : QWidget(AParent),
      FPrompts(std::make_shared<TQtPrompts>(this)),
      FImages(TVOSIcons::NewImageList24(this)) {
  FTitle = NewTitle(tr("Exchange"), this);
  FNotExchange = new QLabel(tr("The service's primary system is not Exchange: these settings and "
                               "mailboxes are not used and cannot be edited here."),
                            this);
  FNotExchange->setWordWrap(true);
  FNotExchange->hide();
  FRbServiceUrl = new QRadioButton(tr("Service URL:"), this);
  FEdServiceUrl = NewScreenEdit(this);
  FRbAutodiscover = new QRadioButton(tr("Autodiscover E-Mail:"), this);
  FEdAutodiscover = NewScreenEdit(this);
  FLbDays = new QLabel(tr("Days in Advance:"), this);
  FEdDays = NewScreenEdit(this);
  FHints[0] = NewHintPicture(this, TVOSIcons::kInfo24,
                             tr("Please enter the complete <b>URL</b> for the Exchange server"));
  FHints[1] =
      NewHintPicture(this, TVOSIcons::kInfo24,
                     tr("For the Autodiscover feature, an <b>SMTP address</b> is required"));
  FHints[2] = NewHintPicture(
      this, TVOSIcons::kInfo24,
      tr("Specify how many <b>days</b> in the future to look when retrieving Exchange data"));
  // The days edit is always editable. Of the URL and Autodiscover edits, only one is editable at a
  // time, as ShowAccessType decides from the radio buttons.
  SetEditable(FEdDays, true);

  FBtnAuthentication = NewScreenButton(this, tr("Edit authentication"));
  // The action is queued rather than run inside the click handler, so the modal dialog or wait
  // opens after the click has been handled.
  FBtnAuthentication->OnClick = [this] { QueueOnUiThread(this, [this] { EditAuthentication(); }); };
  FBtnCheck = NewScreenButton(this, tr("Check Exchange Connection"));
  FBtnCheck->OnClick = [this] { QueueOnUiThread(this, [this] { CheckExchangeConnection(); }); };
  setTabOrder(FEdDays, FBtnAuthentication);
  setTabOrder(FBtnAuthentication, FBtnCheck);

  // Clicking a radio button both swaps which edit takes input and writes the new access type into
  // the model.
  connect(FRbServiceUrl, &QRadioButton::clicked, this, [this] {
    ShowAccessType();
    WriteFields();
  });
  connect(FRbAutodiscover, &QRadioButton::clicked, this, [this] {
    ShowAccessType();
    WriteFields();
  });
  // Each keystroke in any of the three edits writes all fields to the model. LoadFromModel blocks
  // these signals so that loading does not write back.
  for (QLineEdit* edit : {FEdServiceUrl, FEdAutodiscover, FEdDays})
    connect(edit, &QLineEdit::textChanged, this, [this] { WriteFields(); });

  FMailboxTitle = NewTitle(tr("Mailboxes"), this);
  FGrid = new TYBSimpleGrid(this);
  const std::pair<const char*, int> columns[] = {{"SMTP", 450}, {"Mapped", 175}, {"Edit", 100}};
  for (const auto& [caption, width] : columns) {
    TYBColumn& column = FGrid->AddColumn();
    column.SetCaption(caption);
    column.SetWidth(width);
  }
  FGrid->SetAutoSizeColIndex(kColEdit);
  // The column takes the rest of the width and its icons sit at its right edge: so does its
  // caption.
  FGrid->Column(kColEdit).SetHead(TYBColumnHead{taRightJustify, taVerticalCenter});
  FGrid->SetHeaderHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetDefaultRowHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetGridOptions({goEditable, goShowHorzGridLines, goShowSelection, goColSizing,
                         goEditOnDblClick, goShowBottomRow});
  FGrid->SetSortColumn(kColSmtp);
  FGrid->SetImages(FImages);

  // Row i is bound to the i-th mailbox of the model list, so Reload must reset the row count after
  // every change to the list.
  FGrid->OnInitNode = [](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &TModel::ExchangeList().Items(index);
  };
  // The Mapped column gets no text, only the icon from OnGetImageEx. The Edit column gets
  // kIconOnlyCellText, and its icons are drawn in OnPaintText.
  FGrid->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
    if (column == kColSmtp)
      text = ItemOf(node)->Address();
    else if (column == kColEdit)
      text = kIconOnlyCellText;
  };
  // Only SMTP cells open an editor, and only while Exchange is the primary system.
  FGrid->OnEditing = [this](TYBSimpleGridCore&, TYBNode, int column, bool& allowed, std::string&) {
    allowed = column == kColSmtp && TakesEdits();
  };
  FGrid->OnGetImageEx = [this](TYBSimpleGrid&, TYBNode node, int column, const TRect& cell,
                               int& imageIndex, QPoint& imagePos) {
    if (column != kColMapped) return;
    imageIndex = IsMapped(ItemOf(node)) ? TVOSIcons::kMapped24 : TVOSIcons::kNotMapped24;
    // Centres the icon, then shifts it 8 px left. For example, with Left 450, Width 175 and a 24
    // px image: 450 + (175 - 24) / 2 - 8 = 450 + 75 - 8 = 517.
    imagePos.setX(cell.Left + (cell.Width() - FImages->Width()) / 2 - 8);
  };
  FGrid->OnPaintText = [this](TYBSimpleGrid&, QPainter& canvas, TYBNode node, int column,
                              TYBPaintSource source) {
    // Only painting on the grid itself is recoloured. A dropped row takes its colour before a
    // disabled one.
    if (source != psGrid) return;
    const TSmtpItem* item = ItemOf(node);
    if (IsDroppedRow(item))
      canvas.setPen(kDroppedRowColor);
    else if (!item->Enabled())
      canvas.setPen(kDisabledRowColor);
    if (column == kColEdit) DrawEditIcons(canvas, ItemOf(node));
  };
  DressScreenGrid(*FGrid);
  FGrid->OnNewText = [this](TYBSimpleGridCore&, TYBNode node, int column, const std::string& text) {
    NewText(ItemOf(node), column, text);
  };
  // Clicks in the Edit column reach EditCellClick with their x; the other two callbacks run the
  // new and remove gestures.
  WireListGridGestures(*FGrid, *FImages, this, FLastPress,
                       {kColEdit, [this](TYBNode node, int x) { EditCellClick(ItemOf(node), x); },
                        [this] { NewMailbox(); }, [this] { RemoveMailbox(); }});
  // Both filters only record the press position in FLastPress for the gesture wiring; they never
  // consume the event.
  FGrid->viewport()->installEventFilter(this);
  FGrid->installEventFilter(this);

  // Messages may come from a broker thread: widgets are reached only on the UI thread.
  TBroker::AddObserver(broker::kApplication, kBrokerAnyId,
                       ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                 const std::string& id, const TValue&) {
                                      // The id is captured by value because the lambda may run
                                      // after the broker callback has returned. The position has
                                      // to be saved before the load replaces the list, so that the
                                      // focused mailbox can be found again by its map id.
                                      RunOnUiThread(this, [this, id] {
                                        if (id == broker::kBeforeConfigLoad)
                                          SaveGridPosition();
                                        else if (id == broker::kAfterConfigLoad)
                                          LoadFromModel();
                                      });
                                    }});
  // Displays added, removed or mapped elsewhere change the "Mapped" column.
  TBroker::AddObserver(broker::kModelChange, kBrokerAnyId,
                       ThxBrokerMsg{this, [this](const void* sender, const std::string&,
                                                 const std::string&, const TValue&) {
                                      // Changes this screen sends itself have already been
                                      // followed by a Reload or RebuildIndex here, so they are
                                      // skipped.
                                      if (sender == this) return;
                                      QueueOnUiThread(this, [this] {
                                        RebuildIndex();
                                        // Only the indexes and the painting are refreshed; the
                                        // rows are not reloaded.
                                        FGrid->viewport()->update();
                                      });
                                    }});
  // The first fill. FBookmark starts at -1, so no focus is restored.
  LoadFromModel();
  resize(1024, 700);
}

// Both subscriptions are dropped so that the broker keeps no callback into this widget once it is
// destroyed.
TViewExchangeConfig::~TViewExchangeConfig() {
  TBroker::RemoveObserver(broker::kModelChange, kBrokerAnyId, this);
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
}

void TViewExchangeConfig::SetPrompts(std::shared_ptr<IPrompts> APrompts) {
  FPrompts = std::move(APrompts);
}

TSmtpItem* TViewExchangeConfig::FocusedMailbox() const {
  return ItemOf(FGrid->FocusedNode());
}

bool TViewExchangeConfig::IsMapped(const TSmtpItem* AItem) const {
  return FDisplayMapIds.contains(AItem->MapId());
}

std::string TViewExchangeConfig::LastTestSmtpAddress() const {
  // Without a session, the address lives only in this screen and goes with it.
  return FSession != nullptr ? FSession->LastExchangeTestSmtpAddress : FLastTestSmtpAddress;
}

void TViewExchangeConfig::SetLastTestSmtpAddress(const std::string& AAddress) {
  if (FSession != nullptr)
    FSession->LastExchangeTestSmtpAddress = AAddress;
  else
    FLastTestSmtpAddress = AAddress;
}

bool TViewExchangeConfig::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseButtonPress)
    FLastPress = static_cast<QMouseEvent*>(AEvent)->position().toPoint();
  return QWidget::eventFilter(AWatched, AEvent);
}

void TViewExchangeConfig::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  constexpr int kLeft = 16;
  constexpr int kEditLeft = 240;
  // Example: at width 1024, 1024 - 240 - 64 = 720, clamped to 520. At width 400 the result is 96,
  // raised to 120.
  const int editWidth = std::clamp(width() - kEditLeft - 64, 120, 520);
  FTitle->setGeometry(kLeft, 8, 400, 40);
  // The notice starts 200 px right of the title's left edge and ends 16 px from the right border.
  // The max keeps a narrow window from giving a negative width.
  FNotExchange->setGeometry(kLeft + 200, 8, std::max(width() - kLeft - 216, 0), 40);
  QWidget* captions[] = {FRbServiceUrl, FRbAutodiscover, FLbDays};
  QLineEdit* edits[] = {FEdServiceUrl, FEdAutodiscover, FEdDays};
  for (int i = 0; i < 3; ++i) {
    const int top = 56 + i * 40;
    captions[i]->setGeometry(kLeft, top, kEditLeft - kLeft - 8, 30);
    // The days edit is fixed at 120 px wide. Each hint sits 12 px right of its own edit, so it
    // follows editWidth.
    edits[i]->setGeometry(kEditLeft, top, i == 2 ? 120 : editWidth, 30);
    FHints[i]->move(edits[i]->geometry().right() + 12, top + 3);
  }
  FBtnAuthentication->setGeometry(kLeft, 184, 225, 35);
  FBtnCheck->setGeometry(kLeft + 249, 184, 209, 35);
  FMailboxTitle->setGeometry(kLeft, 232, 400, 40);
  // The grid fills from y 280 to 16 px above the bottom; max avoids a negative size in a small
  // window.
  FGrid->setGeometry(kLeft, 280, std::max(width() - 2 * kLeft, 0), std::max(height() - 296, 0));
}

void TViewExchangeConfig::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  ++FShowCount;
  // Displays may have changed while the screen was hidden, so each show rebuilds the mapped and
  // dropped indexes.
  RebuildIndex();
}

void TViewExchangeConfig::SaveGridPosition() {
  // Any open editor is dropped so it cannot write into an item that is about to be cleared.
  FGrid->CancelEditNode();
  const TSmtpItem* item = FocusedMailbox();
  FBookmark.MapId = item != nullptr ? item->MapId() : -1;
  // FocusedColumn can be negative when nothing is focused; the bookmark keeps column 0 at least.
  FBookmark.ColIdx = std::max(FGrid->FocusedColumn(), 0);
  FGrid->Clear();
  // FDropped holds pointers into the list, so it is emptied together with the grid before the list
  // changes.
  FDropped.clear();
}

void TViewExchangeConfig::LoadFromModel() {
  FGrid->CancelEditNode();
  // When the broker already saved the position before the load, the grid is empty here and that
  // bookmark stays; otherwise the position is saved now.
  if (!FGrid->IsEmpty()) SaveGridPosition();
  Reload();
  TSmtpItem* item = nullptr;
  // Focus is found again by map id, because rows and item pointers need not survive the reload.
  if (FBookmark.MapId != -1 && TModel::ExchangeList().TryGetByMapId(FBookmark.MapId, item)) {
    FGrid->FocusCellOfNode(FBookmark.ColIdx, item);
    FGrid->ScrollIntoView(item);
  }
  // Reset so that a later load without a fresh save does not jump back to this mailbox.
  FBookmark.MapId = -1;

  const TExchangeConfig& config = TModel::ExchangeConfig();
  {
    // Blocking textChanged keeps WriteFields from writing half-loaded fields back, such as a new
    // URL next to an old Autodiscover address.
    const QSignalBlocker b1(FEdServiceUrl), b2(FEdAutodiscover), b3(FEdDays);
    FEdServiceUrl->setText(QString::fromStdString(config.ServiceURL()));
    FEdAutodiscover->setText(QString::fromStdString(config.AutodiscoverEmail()));
    FEdDays->setText(QString::number(config.PostedDaysAhead()));
  }
  const bool autodiscover = config.AccessType() == TExchangeConfig::TAccessType::atAutodiscover;
  // setChecked does not emit clicked, so nothing is written here and ShowAccessType is called
  // explicitly below.
  FRbAutodiscover->setChecked(autodiscover);
  FRbServiceUrl->setChecked(!autodiscover);
  ShowAccessType();
  ShowPrimarySystem();
}

bool TViewExchangeConfig::TakesEdits() const {
  return TModel::EpConfig().PrimarySystemIsExchange();
}

void TViewExchangeConfig::ShowPrimarySystem() {
  const bool exchange = TakesEdits();
  FNotExchange->setVisible(!exchange);
  // The grid is disabled too, which also makes DrawEditIcons skip its icons.
  for (QWidget* input : std::initializer_list<QWidget*>{FRbServiceUrl, FRbAutodiscover,
                                                        FEdServiceUrl, FEdAutodiscover, FEdDays,
                                                        FBtnAuthentication, FBtnCheck, FGrid})
    input->setEnabled(exchange);
}

void TViewExchangeConfig::ShowAccessType() {
  const bool url = FRbServiceUrl->isChecked();
  SetEditable(FEdServiceUrl, url);
  SetEditable(FEdAutodiscover, !url);
}

void TViewExchangeConfig::WriteFields() {
  if (!TakesEdits()) return;
  TExchangeConfig& config = TModel::ExchangeConfig();
  config.SetAccessType(FRbServiceUrl->isChecked() ? TExchangeConfig::TAccessType::atURL
                                                  : TExchangeConfig::TAccessType::atAutodiscover);
  config.SetServiceURL(FEdServiceUrl->text().toStdString());
  config.SetAutodiscoverEmail(FEdAutodiscover->text().toStdString());
  bool number = false;
  // " 7 " gives 7, while "", "7d" or "abc" fail, and the model keeps its previous days.
  const int days = FEdDays->text().trimmed().toInt(&number);
  if (number) config.SetDaysAhead(days);
}

// Collects the sets that painting reads, so that no cell has to scan the display or mailbox lists.
void TViewExchangeConfig::RebuildIndex() {
  FDisplayMapIds.clear();
  const TEpList& displays = TModel::EpList();
  for (int i = 0; i < displays.Count(); ++i)
    FDisplayMapIds.insert(displays.Items(i).MapId());
  FDropped.clear();
  const TSmtpList& mailboxes = TModel::ExchangeList();
  for (int index : mailboxes.ListServiceDrops())
    FDropped.insert(&mailboxes.Items(index));
}

void TViewExchangeConfig::Reload() {
  RebuildIndex();
  // Clear followed by SetRowCount makes OnInitNode bind the rows to list indexes afresh.
  FGrid->Clear();
  FGrid->SetRowCount(TModel::ExchangeList().Count());
}

void TViewExchangeConfig::DrawEditIcons(QPainter& ACanvas, TSmtpItem* AItem) {
  const int row = FGrid->RowOf(AItem);
  // A grid that takes no input offers no removing or duplicating.
  if (row < 0 || !FGrid->isEnabled()) return;
  const TRect cell = FGrid->GetRowRect(row, kColEdit);
  const int y = cell.Top + (cell.Height() - FImages->Height()) / 2;
  // Remove sits 80 px and Duplicate 48 px from the cell's right edge. EditCellClick uses the same
  // offsets, so the two must change together.
  FImages->Draw(ACanvas, cell.Right - 80, y, TVOSIcons::kRemove24);
  FImages->Draw(ACanvas, cell.Right - 48, y, TVOSIcons::kDuplicate24);
}

void TViewExchangeConfig::EditCellClick(TSmtpItem* AItem, int AX) {
  const int row = FGrid->RowOf(AItem);
  if (row < 0) return;
  const TRect cell = FGrid->GetRowRect(row, kColEdit);
  // With Right 1000, x 952..999 duplicates and x 920..951 removes, while clicks further left do
  // nothing. Both act on the focused mailbox, not on AItem.
  if (AX >= cell.Right - 48 && AX < cell.Right)
    DuplicateMailbox();
  else if (AX >= cell.Right - 80 && AX < cell.Right - 48)
    RemoveMailbox();
}

void TViewExchangeConfig::AddMailbox(const std::string& AAddress, bool AEdit) {
  if (!TakesEdits()) return;
  // Any open edit is ended before the list changes beneath it.
  FGrid->EndEditNode();
  const int column = std::max(FGrid->FocusedColumn(), 0);
  // The session's counter supplies ids when a session is set; FLastIssuedMapId goes to
  // TakeFreeMapId in both cases.
  const int mapId = FSession != nullptr ? TakeFreeMapId([this] { return FSession->GetNextMapId(); },
                                                        FLastIssuedMapId)
                                        : TakeFreeMapId(nullptr, FLastIssuedMapId);
  TSmtpItem& item = TModel::ExchangeList().AddItem(AAddress, mapId, true);
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterInsertSmtp, "");
  Reload();
  // A new mailbox opens its SMTP editor at once, while a duplicate keeps the focused column.
  FGrid->FocusCellOfNode(AEdit ? kColSmtp : column, &item);
  FGrid->ScrollIntoView(&item);
  if (AEdit) FGrid->EditNode(&item, kColSmtp);
}

void TViewExchangeConfig::NewMailbox() {
  AddMailbox("New item", true);
}

void TViewExchangeConfig::DuplicateMailbox() {
  const TSmtpItem* item = FocusedMailbox();
  if (item == nullptr) return;
  AddMailbox(item->Address(), false);
}

void TViewExchangeConfig::RemoveMailbox() {
  TSmtpItem* item = FocusedMailbox();
  if (item == nullptr || !TakesEdits()) return;
  // The before and after messages bracket the deletion synchronously, unlike the asynchronous
  // insert and update messages.
  TBroker::Send(this, broker::kModelChange, broker::kBeforeDeleteSmtp, "");
  // The neighbour is taken before deleting, since the item's pointer is gone after Reload. The
  // next row is preferred, then the previous one, and none is left when the last row goes.
  TYBNode next = FGrid->GetNextNode(item);
  if (next == nullptr) next = FGrid->GetPreviousNode(item);
  const int column = std::max(FGrid->FocusedColumn(), 0);
  TSmtpList& mailboxes = TModel::ExchangeList();
  // The item is searched for by its address in the list, and the first match is deleted.
  for (int i = 0; i < mailboxes.Count(); ++i)
    if (&mailboxes.Items(i) == item) {
      mailboxes.Delete(i);
      break;
    }
  TBroker::Send(this, broker::kModelChange, broker::kAfterDeleteSmtp, "");
  Reload();
  if (next != nullptr) FGrid->FocusCellOfNode(column, next);
}

void TViewExchangeConfig::NewText(TSmtpItem* AItem, int AColumn, const std::string& AText) {
  if (AColumn != kColSmtp || !TakesEdits()) return;
  AItem->SetAddress(QString::fromStdString(AText).trimmed().toStdString());
  RebuildIndex();
  if (AColumn == FGrid->SortColumn()) {
    // Re-sorting can move the row, so focus and scrolling follow the item to its new place.
    FGrid->SortGrid(FGrid->SortColumn(), FGrid->SortDirection());
    FGrid->FocusCellOfNode(AColumn, AItem);
    FGrid->ScrollIntoView(AItem);
  }
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterUpdateSmtp, "");
}

void TViewExchangeConfig::EditAuthentication() {
  if (!TakesEdits()) return;
  // The dialog works on the model's config directly, and its result is not used.
  TDlgAuthenticationEdit dialog(TModel::ExchangeConfig(), this);
  dialog.exec();
}

bool TViewExchangeConfig::WaitForConnectionCheck(const TConnectionCheckRunner::TRun& ARun) {
  // A range of 0 to 0 makes QProgressDialog a busy indicator without a percentage.
  QProgressDialog dialog(tr("Checking the connection to the Exchange server..."), tr("Cancel"), 0,
                         0, this);
  dialog.setObjectName("ConnectionCheckProgress");
  dialog.setWindowTitle(tr("Check Exchange Connection"));
  dialog.setWindowModality(Qt::WindowModal);
  dialog.setMinimumDuration(0);
  // With autoReset and autoClose off, only accept or Cancel closes the dialog;
  // setMinimumDuration(0) shows it at once.
  dialog.setAutoReset(false);
  dialog.setAutoClose(false);
  QTimer poll(&dialog);
  poll.setInterval(20);
  // Polls every 20 ms on the UI thread, and a finished run ends exec through accept.
  connect(&poll, &QTimer::timeout, &dialog, [&] {
    if (ARun.Done()) dialog.accept();
  });
  poll.start();
  const TBusyCursor busy;
  dialog.exec();
  // A Cancel press returns false even if the run finished meanwhile.
  return !dialog.wasCanceled() && ARun.Done();
}

void TViewExchangeConfig::CheckExchangeConnection() {
  const TExchangeConfig& config = TModel::ExchangeConfig();
  // With modern authentication the test needs a mailbox, which the user picks starting from the
  // last one used.
  const bool oauth = config.ModernAuth().GetEnabled();
  std::string address;
  if (oauth) {
    address = LastTestSmtpAddress();
    bool chosen = false;
    if (FChooseSmtpAddress) {
      chosen = FChooseSmtpAddress(address);
    } else {
      TDlgSelectSmtpAddress dialog(*FPrompts, this);
      dialog.SetSmtpAddress(address);
      chosen = dialog.exec() == QDialog::Accepted;
      if (chosen) address = dialog.SmtpAddress();
    }
    if (!chosen) return;
    // The trimmed choice is remembered even when it is empty, and an empty choice ends without a
    // test.
    address = QString::fromStdString(address).trimmed().toStdString();
    SetLastTestSmtpAddress(address);
    if (address.empty()) return;
  }

  auto ews = std::make_shared<TDMExchangeEWS>();
  ews->SetCaFile(FCaFile);
  auto cancel = std::make_shared<platform::CancelToken>();
  ews->SetCancelToken(cancel);
  if (oauth) {
    ews->SetEwsConnectionValues(config, address);
  } else {
    // A newly entered password takes precedence over the stored, encrypted one.
    const std::string password =
        config.PasswordNew().empty() ? config.DecryptedPw() : config.PasswordNew();
    ews->SetEwsConnectionValues(config.ServiceURL(), config.AutodiscoverEmail(), password,
                                config.UserName());
  }
  // The test runs on a thread of its own; the model is not touched there.
  const auto run = FConnectionChecks.Start(cancel, [ews] {
    TConnectionCheckRunner::TResult result;
    try {
      ews->SetEwsSessionActive(true);
      result.Connected = true;
    } catch (const std::exception& e) {
      // The failure reads "ClassName : message".
      result.Failure = platform::ExceptionClassName(e) + " : " + e.what();
    }
    return result;
  });
  if (!WaitForConnectionCheck(*run)) {
    // Nobody waits for the answer any more: the server is not waited for either.
    cancel->Cancel();
    return;
  }
  // The result is read only after the wait has seen Done.
  const TConnectionCheckRunner::TResult result = run->Result();
  const bool connected = result.Connected;
  const QString failure = QString::fromStdString(result.Failure);
  if (connected)
    ShowInformation(*FPrompts, tr("Connection successful"),
                    tr("The connection to the exchange server can be established."));
  else
    ShowInformation(
        *FPrompts, tr("Connection failed"),
        tr("The connection to the exchange server cannot be established.") + "\r\n" + failure);
}
