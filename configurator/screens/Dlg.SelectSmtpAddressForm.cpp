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
const TSmtpItem* ItemOf(TYBNode node) {
  return static_cast<const TSmtpItem*>(node);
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
  FGrid->OnInitNode = [](TYBSimpleGridCore&, int index, TYBNode& node, TYBInitNodeStates&) {
    node = &TModel::ExchangeList().Items(index);
  };
  FGrid->OnGetText = [](TYBSimpleGridCore&, TYBNode node, int, std::string& text) {
    text = ItemOf(node)->Address();
  };
  FGrid->OnFocusChange = [this](TYBSimpleGridCore&, TYBNode node, int) {
    if (node == nullptr) return;
    FFollowingGrid = true;
    FEdit->setText(QString::fromStdString(ItemOf(node)->Address()));
    FFollowingGrid = false;
  };
  FGrid->OnNodeDblClick = [this](TYBSimpleGridCore&, TYBNode, int) { accept(); };
  FGrid->SetRowCount(TModel::ExchangeList().Count());
  layout->addWidget(FGrid, 1);

  connect(FEdit, &QLineEdit::textChanged, this, [this](const QString& typed) {
    if (!FFollowingGrid) FocusMatchingRow(typed);
  });

  AddCancelSaveButtons(*this, *layout, FBtnCancel, FBtnSave, [this] { Save(); });
}

void TDlgSelectSmtpAddress::SetSmtpAddress(const std::string& AAddress) {
  const QString text = QString::fromStdString(AAddress);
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
    if (QString::fromStdString(ItemOf(node)->Address()).compare(AText, Qt::CaseInsensitive) != 0)
      return;
    match = node;
    stop = true;
  });
  if (match == nullptr) {
    FGrid->FocusCell(-1, -1);
    return;
  }
  FGrid->FocusCellOfNode(0, match);
  FGrid->ScrollIntoView(match);
}

void TDlgSelectSmtpAddress::Save() {
  if (SmtpAddress().empty()) {
    ShowInformation(FPrompts, tr("Missing input"),
                    tr("Please enter the address of an SMTP mailbox or select an entry from the "
                       "list"));
    return;
  }
  accept();
}
