/*
 * Offers a grid of the model's mailbox addresses, copied at creation, beside an edit that may hold
 * any address. Focusing a row copies its address into the edit, and typing in the edit focuses the
 * row with that address. FFollowingGrid stops the first from setting off the second. Save accepts
 * only a non-empty trimmed address.
 */
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/View.ScreenWidgets.h"
#include "configurator/screens/View.Shared.h"

namespace {
// Nodes are pointers into FAddresses, set by OnInitNode.
const std::string& AddressOf(TYBNode node) {
  return *static_cast<const std::string*>(node);
}
}  // namespace

TDlgSelectSmtpAddress::TDlgSelectSmtpAddress(IPrompts& APrompts, QWidget* AParent)
    : QDialog(AParent), FPrompts(APrompts) {
  setWindowTitle(tr("Select SMTP Address"));
  resize(520, 460);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(tr("To establish a test connection, a resource needs to be specified. "
                             "Please select a resource from the list or enter the address of an "
                             "SMTP mailbox."),
                          this);
  text->setWordWrap(true);
  layout->addWidget(text);

  auto* line = new QHBoxLayout();
  line->addWidget(new QLabel(tr("SMTP:"), this));
  FEdit = NewScreenEdit(this);
  FEdit->setPlaceholderText(tr("SMTP Address"));
  line->addWidget(FEdit, 1);
  layout->addLayout(line);

  FGrid = new TYBSimpleGrid(this);
  TYBColumn& column = FGrid->AddColumn();
  column.SetCaption("SMTP");
  column.SetWidth(400);
  FGrid->SetHeaderHeight(ScaleToGrid(*FGrid, 28));
  FGrid->SetDefaultRowHeight(ScaleToGrid(*FGrid, 24));
  FGrid->SetGridOptions(
      {goFullRowSelect, goShowHorzGridLines, goShowVertGridLines, goColSizing, goReadOnly});
  const TSmtpList& mailboxes = TModel::ExchangeList();
  FAddresses.reserve(static_cast<size_t>(mailboxes.Count()));
  for (int i = 0; i < mailboxes.Count(); ++i)
    FAddresses.push_back(mailboxes.Items(i).Address());
  FGrid->OnInitNode = [this](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &FAddresses.at(static_cast<size_t>(index));
  };
  FGrid->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int, std::string& text) {
    text = AddressOf(node);
  };
  FGrid->OnFocusChange = [this](TYBSimpleGridCore&, TYBNode node, int) {
    if (node == nullptr) return;
    // The flag keeps the textChanged handler below from searching the grid again for the address
    // just taken from it.
    FFollowingGrid = true;
    FEdit->setText(QString::fromStdString(AddressOf(node)));
    FFollowingGrid = false;
  };
  // A double-click accepts without the empty-address check of Save.
  FGrid->OnNodeDblClick = [this](TYBSimpleGridCore&, TYBNode, int) { accept(); };
  FGrid->SetRowCount(static_cast<int>(FAddresses.size()));
  layout->addWidget(FGrid, 1);

  connect(FEdit, &QLineEdit::textChanged, this, [this](const QString& typed) {
    if (!FFollowingGrid) FocusMatchingRow(typed);
  });

  AddCancelSaveButtons(*this, *layout, FBtnCancel, FBtnSave, [this] { Save(); });
}

void TDlgSelectSmtpAddress::resizeEvent(QResizeEvent* AEvent) {
  QDialog::resizeEvent(AEvent);
  SizeAddressColumn();
}

void TDlgSelectSmtpAddress::showEvent(QShowEvent* AEvent) {
  QDialog::showEvent(AEvent);
  SizeAddressColumn();
}

void TDlgSelectSmtpAddress::SizeAddressColumn() {
  // Set again, the index sizes its column once more.
  FGrid->SetAutoSizeColIndex(-1);
  FGrid->SetAutoSizeColIndex(0);
}

void TDlgSelectSmtpAddress::SetSmtpAddress(const std::string& AAddress) {
  const QString text = QString::fromStdString(AAddress);
  // setText with an unchanged text emits no textChanged, so in that case the row is looked up
  // directly.
  if (FEdit->text() == text)
    FocusMatchingRow(text);
  else
    FEdit->setText(text);
}

std::string TDlgSelectSmtpAddress::SmtpAddress() const {
  return FEdit->text().trimmed().toStdString();
}

void TDlgSelectSmtpAddress::FocusMatchingRow(const QString& AText) {
  TYBNode match = nullptr;
  FGrid->ForEach([&](TYBSimpleGridCore&, TYBNode node, bool& stop) {
    if (QString::fromStdString(AddressOf(node)).compare(AText, Qt::CaseInsensitive) != 0) return;
    match = node;
    stop = true;
  });
  if (match == nullptr) {
    // Without a match, the grid's focus is cleared, so no row stays marked for an address that was
    // typed over.
    FGrid->FocusCell(-1, -1);
    return;
  }
  FGrid->FocusCellOfNode(0, match);
  FGrid->ScrollIntoView(match);
}

void TDlgSelectSmtpAddress::Save() {
  // An address of spaces only counts as empty, since SmtpAddress trims.
  if (SmtpAddress().empty()) {
    ShowInformation(FPrompts, tr("Missing input"),
                    tr("Please enter the address of an SMTP mailbox or select an entry from the "
                       "list"));
    return;
  }
  accept();
}
