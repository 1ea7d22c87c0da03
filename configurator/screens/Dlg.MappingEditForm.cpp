/*
 * Lets the user pick the room mailbox for one display from a grid. The constructor copies each
 * mailbox of the model into FMailboxes with its map id, enabled state, service-drop flag and the
 * number of displays carrying its map id. Each grid row's node points at one of these copies, and
 * the grid handlers read text, image and pen colour from it. SetMapId focuses the matching row,
 * and Save hands out a pointer to the focused copy.
 */
#include "configurator/screens/Dlg.MappingEditForm.h"

#include <algorithm>

#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/model/Model.MapIdIndex.h"
#include "configurator/screens/View.ScreenWidgets.h"
#include "configurator/screens/View.Shared.h"

namespace {
constexpr int kColAddress = 0;
constexpr int kColCount = 1;

// Every node of this grid is a pointer into FMailboxes, set by OnInitNode.
const TMappingMailbox* ItemOf(TYBNode node) {
  return static_cast<const TMappingMailbox*>(node);
}
}  // namespace

TDlgMappingEdit::TDlgMappingEdit(QWidget* AParent)
    : QDialog(AParent), FImages(TVOSIcons::NewImageList16(this)) {
  resize(640, 480);
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(tr("Please select an Exchange mailbox"), this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  FEpLabel = new QLabel(this);
  layout->addWidget(title);
  layout->addWidget(FEpLabel);

  FGrid = new TYBSimpleGrid(this);
  TYBColumn& address = FGrid->AddColumn();
  address.SetCaption("SMTP-Address");
  address.SetWidth(556);
  TYBColumn& count = FGrid->AddColumn();
  count.SetCaption("Count");
  // The bold caption and its 8-pixel insets must fit: fonts wider than the one the width was
  // chosen for would cut it.
  QFont headerFont = FGrid->font();
  headerFont.setBold(true);
  // The width is the bold caption's advance plus 18 pixels, never under 50. A caption 30 pixels
  // wide gives 50; one 40 wide gives 58.
  count.SetWidth(std::max(
      50,
      QFontMetrics(headerFont).horizontalAdvance(QString::fromStdString(count.Caption())) + 18));
  count.SetAlignment(taCenter);
  count.SetHead(TYBColumnHead{taCenter, taVerticalCenter});
  FGrid->SetAutoSizeColIndex(kColAddress);
  FGrid->SetHeaderHeight(ScaleToGrid(*FGrid, 28));
  FGrid->SetDefaultRowHeight(ScaleToGrid(*FGrid, 24));
  FGrid->ColorOptions().SetHeader(clWhite);
  FGrid->ColorOptions().SetHeaderFont(clBlack);
  FGrid->SetGridOptions(
      {goFullRowSelect, goShowHorzGridLines, goShowVertGridLines, goShowSelection, goReadOnly});
  FGrid->SetImages(FImages);
  layout->addWidget(FGrid, 1);

  const TSmtpList& mailboxes = TModel::ExchangeList();
  TMapIdIndex mapIds;
  // The index is filled from the model's current mailbox and display lists and gives each map id's
  // display count.
  mapIds.Rebuild(mailboxes, TModel::EpList());
  FMailboxes.reserve(static_cast<size_t>(mailboxes.Count()));
  for (int i = 0; i < mailboxes.Count(); ++i) {
    const TSmtpItem& item = mailboxes.Items(i);
    FMailboxes.push_back(
        {item.Address(), item.MapId(), item.Enabled(), false, mapIds.DisplayCount(item.MapId())});
  }
  // ListServiceDrops yields positions in the model's list. FMailboxes was filled in the same
  // order, so each position names the same mailbox here.
  for (int index : mailboxes.ListServiceDrops())
    FMailboxes[static_cast<size_t>(index)].Dropped = true;

  FGrid->OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &FMailboxes.at(static_cast<size_t>(index));
  };
  FGrid->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int column, std::string& text) {
    const TMappingMailbox* item = ItemOf(node);
    if (column == kColAddress)
      text = item->Address;
    else if (column == kColCount)
      text = item->DisplayCount == 0 ? std::string() : std::to_string(item->DisplayCount);
  };
  FGrid->OnGetImage = [](TYBSimpleGrid&, TYBNode node, int column, int& imageIndex) {
    if (column != kColAddress) return;
    // Mailboxes linked to at least one display get one icon and unlinked ones another; only the
    // address column carries an image.
    imageIndex = ItemOf(node)->DisplayCount > 0 ? TVOSIcons::kUnchanged16 : TVOSIcons::kNotMapped16;
  };
  FGrid->OnPaintText = [](TYBSimpleGrid&, QPainter& canvas, TYBNode node, int,
                          TYBPaintSource source) {
    if (source == psHeader) {
      QFont font = canvas.font();
      font.setBold(true);
      canvas.setFont(font);
      return;
    }
    if (source != psGrid) return;
    const TMappingMailbox* item = ItemOf(node);
    // A dropped mailbox takes the dropped colour even when it is also disabled.
    if (item->Dropped)
      canvas.setPen(kDroppedRowColor);
    else if (!item->Enabled)
      canvas.setPen(kDisabledRowColor);
  };
  FGrid->OnNodeDblClick = [this](TYBSimpleGridCore&, TYBNode, int) { Save(); };
  FGrid->SetRowCount(static_cast<int>(FMailboxes.size()));

  AddCancelSaveButtons(*this, *layout, FBtnCancel, FBtnSave, [this] { Save(); });
}

void TDlgMappingEdit::resizeEvent(QResizeEvent* AEvent) {
  QDialog::resizeEvent(AEvent);
  SizeAddressColumn();
}

void TDlgMappingEdit::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  SizeAddressColumn();
}

void TDlgMappingEdit::SizeAddressColumn() {
  // Set again, the index sizes its column once more.
  FGrid->SetAutoSizeColIndex(-1);
  FGrid->SetAutoSizeColIndex(kColAddress);
}

void TDlgMappingEdit::SetEpName(const std::string& AEpName) {
  FEpName = AEpName;
  FEpLabel->setText(
      tr("that you want to assign to the display %1.").arg(QString::fromStdString(AEpName)));
}

void TDlgMappingEdit::SetMapId(int AMapId) {
  // An unchanged id does nothing, so SetMapId(0) on a new dialog, where FMapId is already 0,
  // focuses no row.
  if (AMapId == FMapId) return;
  FMapId = AMapId;
  // The first mailbox with the id gets the focus on its address cell and is scrolled into view.
  // With no match, the focus is left as it was.
  FGrid->ForEach([&](TYBSimpleGridCore&, TYBNode node, bool& stop) {
    if (ItemOf(node)->MapId != AMapId) return;
    FGrid->FocusCellOfNode(kColAddress, node);
    FGrid->ScrollIntoView(node);
    stop = true;
  });
}

void TDlgMappingEdit::Save() {
  TYBNode node = FGrid->FocusedNode();
  // With no focused row, the dialog stays open.
  if (node == nullptr) return;
  // The pointer refers to the dialog's own copy and is valid only while the dialog exists.
  FSelectedSmtpItem = ItemOf(node);
  accept();
}
