/*
 * Shows the Exchange authentication settings on two stacked pages, picked by a toggle switch whose
 * checked state means Basic Auth. The constructor builds both pages with AddRow, loads every field
 * from the model and shows the page of the stored kind. ShowKind keeps the visible page the only
 * enabled one. Save writes the fields of both pages and the kind back to the model, then accepts.
 */
#include "configurator/screens/Dlg.AuthenticationEditForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ToggleSwitch.h"
#include "configurator/model/Model.Exchange.Configuration.h"
#include "configurator/screens/View.ScreenWidgets.h"

namespace {

QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

std::string S(const QLineEdit* edit) {
  return edit->text().toStdString();
}

// One "caption: edit (hint)" line of a page.
QLineEdit* AddRow(QGridLayout* grid, QWidget* page, const QString& caption, const QString& hint,
                  bool secret = false) {
  // Each call appends a row below those already in the grid: the label in column 0, the edit in 1
  // and the hint picture in 2. Secret rows mask what is typed.
  const int row = grid->rowCount();
  QLineEdit* edit = NewScreenEdit(page);
  if (secret) edit->setEchoMode(QLineEdit::Password);
  grid->addWidget(new QLabel(caption, page), row, 0);
  grid->addWidget(edit, row, 1);
  grid->addWidget(NewHintPicture(page, TVOSIcons::kInfoAlt24, hint), row, 2);
  return edit;
}

}  // namespace

TDlgAuthenticationEdit::TDlgAuthenticationEdit(TExchangeConfig& AConfig, QWidget* AParent)
    : QDialog(AParent), FConfig(AConfig) {
  setWindowTitle(tr("Edit authentication"));
  resize(640, 420);
  auto* layout = new QVBoxLayout(this);

  // Each kind's hint beside its caption of the switch.
  auto* kind = new QHBoxLayout();
  kind->addWidget(NewHintPicture(this, TVOSIcons::kInfoAlt24,
                                 tr("Authenticate an EWS application with OAuth")));
  // The switch's checked state stands for Basic Auth; unchecked is Modern Auth.
  FSwitch = new TVOSToggleSwitch(tr("Modern Auth"), tr("Basic Auth"), this);
  kind->addWidget(FSwitch);
  kind->addWidget(
      NewHintPicture(this, TVOSIcons::kInfoAlt24, tr("Basic authentication (not recommended)")));
  kind->addStretch(1);
  layout->addLayout(kind);

  // A stack shows one page at a time and no tabs.
  FPages = new QStackedWidget(this);
  auto* modern = new QWidget(FPages);
  auto* modernGrid = new QGridLayout(modern);
  FAppId = AddRow(modernGrid, modern, tr("App-ID:"),
                  tr("An application ID issued by Azure Active Directory"));
  FClientSecret = AddRow(modernGrid, modern, tr("Client-Secret:"),
                         tr("A client secret issued by Azure Active Directory"), true);
  FScope = AddRow(modernGrid, modern, tr("Scope:"), tr("The defined scope"));
  FAuthEndpoint =
      AddRow(modernGrid, modern, tr("Auth-Endpoint:"), tr("The authorization endpoint URI"));
  FTokenEndpoint = AddRow(modernGrid, modern, tr("Token-Endpoint:"), tr("The token endpoint URI"));
  FRedirectUri = AddRow(modernGrid, modern, tr("Redirect-URI:"), tr("The redirect URI"));
  // A stretch on the empty row after the last one keeps the rows at the top of the page.
  modernGrid->setRowStretch(modernGrid->rowCount(), 1);

  auto* basic = new QWidget(FPages);
  auto* basicGrid = new QGridLayout(basic);
  FUserName = AddRow(basicGrid, basic, tr("User-Name:"),
                     tr("Please enter the <b>username</b> for the Exchange login"));
  FPassword = AddRow(basicGrid, basic, tr("Password:"),
                     tr("Please enter the <b>password</b> for the Exchange login"), true);
  basicGrid->setRowStretch(basicGrid->rowCount(), 1);
  // The pages are inserted in this order so that their indices match kPageModernAuth and
  // kPageBasicAuth.
  FPages->insertWidget(kPageModernAuth, modern);
  FPages->insertWidget(kPageBasicAuth, basic);
  layout->addWidget(FPages, 1);

  AddCancelSaveButtons(*this, *layout, FBtnCancel, FBtnSave, [this] { Save(); });

  const IExchangeModernAuth& auth = FConfig.ModernAuth();
  FAppId->setText(Q(auth.GetAppID()));
  // The edits get the model's new client secret and new password, not the stored ones.
  FClientSecret->setText(Q(auth.GetClientSecretNew()));
  FScope->setText(Q(auth.GetScope()));
  FAuthEndpoint->setText(Q(auth.GetAuthEndpoint()));
  FTokenEndpoint->setText(Q(auth.GetTokenEndpoint()));
  FRedirectUri->setText(Q(auth.GetRedirectURI()));
  FUserName->setText(Q(FConfig.UserName()));
  FPassword->setText(Q(FConfig.PasswordNew()));

  // When modern auth is disabled in the model, the switch is checked, which means Basic Auth.
  FSwitch->SetChecked(!auth.GetEnabled());
  ShowKind(FSwitch->Checked());
  // The kind is the dialog's own until "Save": Cancel leaves the model as it was.
  connect(FSwitch, &TVOSToggleSwitch::Toggled, this,
          [this](bool basicAuth) { ShowKind(basicAuth); });
}

void TDlgAuthenticationEdit::ShowKind(bool ABasicAuth) {
  FPages->setCurrentIndex(ABasicAuth ? kPageBasicAuth : kPageModernAuth);
  // The hidden page is also disabled, so its edits cannot take focus or input.
  FPages->widget(kPageModernAuth)->setEnabled(!ABasicAuth);
  FPages->widget(kPageBasicAuth)->setEnabled(ABasicAuth);
}

void TDlgAuthenticationEdit::Save() {
  IExchangeModernAuth& auth = FConfig.ModernAuth();
  // A checked switch means Basic, so modern auth is enabled only when the switch is unchecked. The
  // fields of both pages are written whichever kind is chosen, so the other kind's values are
  // kept.
  auth.SetEnabled(!FSwitch->Checked());
  auth.SetAppID(S(FAppId));
  auth.SetClientSecretNew(S(FClientSecret));
  auth.SetScope(S(FScope));
  auth.SetAuthEndpoint(S(FAuthEndpoint));
  auth.SetTokenEndpoint(S(FTokenEndpoint));
  auth.SetRedirectURI(S(FRedirectUri));
  FConfig.SetUserName(S(FUserName));
  FConfig.SetPasswordNew(S(FPassword));
  accept();
}
