/*
 * Shows the display list as a grid, with the shared colours and logo frame above it. Grid rows map
 * by index to the model's display list through OnInitNode, and each change to the list ends in
 * Reload, which rebuilds the map-id and dropped-row indexes and resets the row count. Edits, adds
 * and removes go straight to the model and announce themselves on the broker's model-change
 * channel. Around a configuration load the frame drops its pointers into the old list and later
 * restores focus by IP.
 */
#include "configurator/screens/View.EndpointConfigFrame.h"

#include <algorithm>

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Sub.EndpointPropertiesFrame.h"
#include "configurator/screens/View.Shared.h"
#include "platform/Text.h"

namespace {
// Column indices follow the order in which the columns are added below.
constexpr int kColIp = 0;
constexpr int kColName = 1;
constexpr int kColMapped = 2;
constexpr int kColEdit = 3;

// Grid nodes are the display pointers that OnInitNode stores.
TEPItem* DisplayOf(TYBNode node) {
  return static_cast<TEPItem*>(node);
}

std::string Trimmed(const std::string& text) {
  return QString::fromStdString(text).trimmed().toStdString();
}
}  // namespace

TViewEndpointConfig::TViewEndpointConfig(QWidget* AParent)
    : QWidget(AParent),
      FPrompts(std::make_shared<TQtPrompts>(this)),
      FImages(TVOSIcons::NewImageList24(this)) {
  FProperties = new TSubEndpointProperties(FPrompts, this);
  FProperties->setGeometry(0, 0, 762, 208);

  FTitle = new QLabel(tr("Endpoints"), this);
  QFont titleFont = FTitle->font();
  titleFont.setBold(true);
  titleFont.setPointSize(19);
  FTitle->setFont(titleFont);

  FGrid = new TYBSimpleGrid(this);
  const std::pair<const char*, int> columns[] = {
      {"IP", 312}, {"Display Name", 250}, {"Mapped", 100}, {"Edit", 100}};
  for (const auto& [caption, width] : columns) {
    TYBColumn& column = FGrid->AddColumn();
    column.SetCaption(caption);
    column.SetWidth(width);
  }
  FGrid->Column(kColMapped).SetAlignment(taCenter);
  FGrid->SetAutoSizeColIndex(kColIp);
  FGrid->SetHeaderHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetDefaultRowHeight(ScaleToGrid(*FGrid, 42));
  FGrid->SetGridOptions({goEditable, goShowHorzGridLines, goShowSelection, goColSizing,
                         goEditOnDblClick, goShowBottomRow});
  FGrid->SetSortColumn(kColIp);
  FGrid->SetImages(FImages);

  FGrid->OnInitNode = [](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    // Row i takes the address of item i of the display list.
    node = &TModel::EpList().Items(index);
  };
  FGrid->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
    const TEPItem* display = DisplayOf(node);
    if (column == kColIp)
      text = display->Ip();
    else if (column == kColName)
      text = display->Data().stat_name;
    else if (column == kColEdit)
      text = kIconOnlyCellText;
  };
  FGrid->OnEditing = [](TYBSimpleGridCore&, TYBNode, int column, bool& allowed, std::string&) {
    // Only the IP and name cells open an editor.
    allowed = column == kColIp || column == kColName;
  };
  FGrid->OnGetImageEx = [this](TYBSimpleGrid&, TYBNode node, int column, const TRect& cell,
                               int& imageIndex, QPoint& imagePos) {
    if (column != kColMapped) return;
    // A display counts as mapped when the map-id index has a mailbox for its map id. The icon is
    // centred and then moved 8 pixels left: a cell at 600, 100 wide, with 24-pixel icons puts it
    // at 600 + 38 - 8 = 630.
    imageIndex = FMapIds.HasMailbox(DisplayOf(node)->MapId()) ? TVOSIcons::kMapped24
                                                              : TVOSIcons::kNotMapped24;
    imagePos.setX(cell.Left + (cell.Width() - FImages->Width()) / 2 - 8);
  };
  FGrid->OnPaintText = [this](TYBSimpleGrid&, QPainter& canvas, TYBNode node, int column,
                              TYBPaintSource source) {
    // Only the grid's own painting recolours dropped rows and draws the edit icons.
    if (source != psGrid) return;
    if (IsDroppedRow(DisplayOf(node))) canvas.setPen(kDroppedRowColor);
    if (column == kColEdit) DrawEditIcons(canvas, DisplayOf(node));
  };
  DressScreenGrid(*FGrid);
  FGrid->OnNewText = [this](TYBSimpleGridCore&, TYBNode node, int column, const std::string& text) {
    NewText(DisplayOf(node), column, text);
  };
  // Clicks in the Edit column go to EditCellClick with their x. The other two handlers serve the
  // new and remove gestures, reading the press position from FLastPress.
  WireListGridGestures(
      *FGrid, *FImages, this, FLastPress,
      {kColEdit, [this](TYBNode node, int x) { EditCellClick(DisplayOf(node), x); },
       [this] { NewDisplay(); }, [this] { RemoveDisplay(); }});
  // Both the viewport and the grid report presses, so FLastPress stays current.
  FGrid->viewport()->installEventFilter(this);
  FGrid->installEventFilter(this);

  TBroker::AddObserver(
      broker::kApplication, kBrokerAnyId,
      ThxBrokerMsg{this,
                   [this](const void*, const std::string&, const std::string& id, const TValue&) {
                     RunOnUiThread(this, [this, id] {
                       // Before a load, a pending edit is cancelled and focus is bookmarked by IP
                       // and column. The grid, map-id index and dropped set are then emptied,
                       // since they hold pointers into the list about to be replaced.
                       if (id == broker::kBeforeConfigLoad) {
                         FGrid->CancelEditNode();
                         TEPItem* display = FocusedDisplay();
                         FBookmarkIp = display != nullptr ? display->Ip() : std::string();
                         FBookmarkColumn = FGrid->FocusedColumn();
                         FGrid->Clear();
                         FMapIds.Clear();
                         FDropped.clear();
                       } else if (id == broker::kAfterConfigLoad) {
                         AfterConfigLoad();
                       }
                     });
                   }});
  Reload();
  FProperties->Fill();
  resize(1024, 700);
}

TViewEndpointConfig::~TViewEndpointConfig() {
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
}

void TViewEndpointConfig::SetPipeConnector(TDMPipeConnector* APipe) {
  FProperties->SetPipeConnector(APipe);
}

void TViewEndpointConfig::SetPrompts(std::shared_ptr<IPrompts> APrompts) {
  FPrompts = APrompts;
  FProperties->SetPrompts(std::move(APrompts));
}

TEPItem* TViewEndpointConfig::FocusedDisplay() const {
  return DisplayOf(FGrid->FocusedNode());
}

bool TViewEndpointConfig::eventFilter(QObject* AWatched, QEvent* AEvent) {
  if (AEvent->type() == QEvent::MouseButtonPress)
    FLastPress = static_cast<QMouseEvent*>(AEvent)->position().toPoint();
  return QWidget::eventFilter(AWatched, AEvent);
}

void TViewEndpointConfig::resizeEvent(QResizeEvent* AEvent) {
  QWidget::resizeEvent(AEvent);
  // The properties frame keeps a width of at least 762 pixels. At 1024 x 700, the grid is placed
  // at 16, 260 with a size of 992 x 424.
  FProperties->setGeometry(0, 0, std::max(width(), 762), 208);
  FTitle->move(16, 216);
  FGrid->setGeometry(16, 260, std::max(width() - 32, 0), std::max(height() - 276, 0));
}

void TViewEndpointConfig::showEvent(QShowEvent* AEvent) {
  QWidget::showEvent(AEvent);
  RebuildIndex();
}

void TViewEndpointConfig::RebuildIndex() {
  FMapIds.Rebuild(TModel::ExchangeList(), TModel::EpList());
  FDropped.clear();
  const TEpList& displays = TModel::EpList();
  // Dropped rows are kept as the addresses of the items the list reports as service drops, which
  // IsDroppedRow compares.
  for (const TEpDrop& drop : displays.ListServiceDrops())
    FDropped.insert(&displays.Items(drop.Index));
}

void TViewEndpointConfig::Reload() {
  RebuildIndex();
  FGrid->Clear();
  FGrid->SetRowCount(TModel::EpList().Count());
}

void TViewEndpointConfig::AfterConfigLoad() {
  Reload();
  TEPItem* display = nullptr;
  // Focus returns by IP, because the old item pointers are gone. The bookmark is cleared whether
  // or not the display is found.
  if (!FBookmarkIp.empty() && TModel::EpList().TryGetByIp(FBookmarkIp, display)) {
    FGrid->FocusCellOfNode(std::max(FBookmarkColumn, 0), display);
    FGrid->ScrollIntoView(display);
  }
  FBookmarkIp.clear();
  // An empty list blanks and locks the shared design, and otherwise the design is shown and
  // unlocked.
  if (TModel::EpList().Count() == 0) {
    FProperties->ResetDesign();
    FProperties->SetFieldsEnabled(false);
  } else {
    // The design of the loaded document, not the one shown before it.
    FProperties->Fill();
    FProperties->SetFieldsEnabled(true);
  }
}

void TViewEndpointConfig::DrawEditIcons(QPainter& ACanvas, TEPItem* ADisplay) {
  const int row = FGrid->RowOf(ADisplay);
  if (row < 0) return;
  const TRect cell = FGrid->GetRowRect(row, kColEdit);
  // The icons are vertically centred, with remove at 80 and duplicate at 48 pixels left of the
  // cell's right edge.
  const int y = cell.Top + (cell.Height() - FImages->Height()) / 2;
  FImages->Draw(ACanvas, cell.Right - 80, y, TVOSIcons::kRemove24);
  FImages->Draw(ACanvas, cell.Right - 48, y, TVOSIcons::kDuplicate24);
}

void TViewEndpointConfig::EditCellClick(TEPItem* ADisplay, int AX) {
  const int row = FGrid->RowOf(ADisplay);
  if (row < 0) return;
  const TRect cell = FGrid->GetRowRect(row, kColEdit);
  // Hit ranges match the drawn icons. With the right edge at 900, x from 852 to 899 calls
  // BlankDisplay, 820 to 851 calls RemoveDisplay, and anything else does nothing.
  if (AX >= cell.Right - 48 && AX < cell.Right)
    BlankDisplay();
  else if (AX >= cell.Right - 80 && AX < cell.Right - 48)
    RemoveDisplay();
}

void TViewEndpointConfig::AddDisplay(bool ACopyDesign) {
  // A pending edit is committed first. With ACopyDesign, the new display takes the design's logo
  // file and colours and opens its IP for editing. Without it, both stay empty and focus keeps the
  // current column. Reload runs before focusing, so the grid has a row for the new item.
  FGrid->EndEditNode();
  const TEndpointProperties& design = TModel::EpProperties();
  const int column = FGrid->FocusedColumn();
  TEPItem& display = TModel::EpList().AddItem(
      "", "", kDefaultGroupKey, "", ACopyDesign ? design.FileName() : std::string(),
      ACopyDesign ? design.GetColors() : std::string(), "", "", true,
      TakeFreeMapId(FNextMapId, FLastIssuedMapId));
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterInsertEndpoint, "");
  // A display now exists, so the shared fields are enabled again.
  FProperties->SetFieldsEnabled(true);
  Reload();
  if (ACopyDesign) {
    FGrid->FocusCellOfNode(kColIp, &display);
    FGrid->ScrollIntoView(&display);
    FGrid->EditNode(&display, kColIp);
  } else {
    FGrid->FocusCellOfNode(std::max(column, 0), &display);
    FGrid->ScrollIntoView(&display);
  }
}

void TViewEndpointConfig::NewDisplay() {
  AddDisplay(true);
}

void TViewEndpointConfig::BlankDisplay() {
  // Needs a focused row, even though the new display copies nothing from it.
  if (FocusedDisplay() == nullptr) return;
  AddDisplay(false);
}

void TViewEndpointConfig::RemoveDisplay() {
  TEPItem* display = FocusedDisplay();
  if (display == nullptr) return;
  TEpList& displays = TModel::EpList();
  // Removing the last display asks first, then clears and locks the shared design.
  if (displays.Count() == 1) {
    TPrompt prompt;
    prompt.Title = tr("Note");
    prompt.Text =
        tr("If you remove the last endpoint, the color and logo information will be discarded. "
           "Would you like to continue?");
    prompt.Icon = piQuestion;
    prompt.Buttons = pbYes | pbCancel;
    const std::string ip = display->Ip();
    if (FPrompts->Ask(prompt) != pbYes) return;
    // A reload while the question was open replaced the displays: only the same one goes.
    display = FocusedDisplay();
    if (display == nullptr || display->Ip() != ip || displays.Count() != 1) return;
    FProperties->ResetDesign();
    FProperties->SetFieldsEnabled(false);
  }
  // Sent synchronously, before the list changes.
  TBroker::Send(this, broker::kModelChange, broker::kBeforeDeleteEndpoint, "");
  // The neighbour to focus is picked before the delete: the next row, or else the previous one.
  TYBNode next = FGrid->GetNextNode(display);
  if (next == nullptr) next = FGrid->GetPreviousNode(display);
  const int column = FGrid->FocusedColumn();
  // The item to delete is found by its address.
  for (int i = 0; i < displays.Count(); ++i)
    if (&displays.Items(i) == display) {
      displays.Delete(i);
      break;
    }
  TBroker::Send(this, broker::kModelChange, broker::kAfterDeleteEndpoint, "");
  Reload();
  if (next != nullptr) FGrid->FocusCellOfNode(std::max(column, 0), next);
}

void TViewEndpointConfig::NewText(TEPItem* ADisplay, int AColumn, const std::string& AText) {
  // Values are trimmed before use. An IP also becomes the display's key, and when the key really
  // changes the groups rename it. stillCarried tells them whether another display, compared by
  // platform::SameText, still has the old key.
  const std::string text = Trimmed(AText);
  if (AColumn == kColIp) {
    // The service drops a display without an address: the old one stays.
    if (text.empty()) return;
    const std::string oldKey = ADisplay->Key();
    ADisplay->SetIp(text);
    ADisplay->SetKey(text);
    if (oldKey != text) {
      // The groups name their displays by key: the display stays in every group it was in.
      const TEpList& displays = TModel::EpList();
      bool stillCarried = false;
      for (int i = 0; i < displays.Count() && !stillCarried; ++i)
        stillCarried =
            &displays.Items(i) != ADisplay && platform::SameText(displays.Items(i).Key(), oldKey);
      TModel::EpGroups().RenameStationKey(oldKey, text, stillCarried);
    }
  } else if (AColumn == kColName) {
    ADisplay->Data().stat_name = text;
  } else {
    // Other columns change nothing and send nothing.
    return;
  }
  RebuildIndex();
  // Editing the sort column resorts the grid and keeps the edited display focused and in view.
  if (AColumn == FGrid->SortColumn()) {
    FGrid->SortGrid(FGrid->SortColumn(), FGrid->SortDirection());
    FGrid->FocusCellOfNode(AColumn, ADisplay);
    FGrid->ScrollIntoView(ADisplay);
  }
  // The update notice goes out asynchronously, after the indexes and the sort are done.
  TBroker::SendAsync(this, broker::kModelChange, broker::kAfterUpdateEndpoint, "");
}
