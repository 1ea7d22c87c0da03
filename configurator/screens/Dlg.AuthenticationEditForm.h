#pragma once

// The modal choice between OAuth ("Modern Auth") and user name with password ("Basic Auth"),
// with their values. Nothing reaches the model before "Save"; stored secrets are never shown.

#include <QDialog>

class QLabel;
class QLineEdit;
class QStackedWidget;
class TExchangeConfig;
class TVOSButton;
class TVOSToggleSwitch;

class TDlgAuthenticationEdit : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPageModernAuth = 0;
  static constexpr int kPageBasicAuth = 1;

  explicit TDlgAuthenticationEdit(TExchangeConfig& AConfig, QWidget* AParent = nullptr);

  // Writes every field and the switch's kind to the model and closes with OK.
  void Save();

  TVOSToggleSwitch* Switch() const { return FSwitch; }
  QStackedWidget* Pages() const { return FPages; }
  QLineEdit* AppIdEdit() const { return FAppId; }
  QLineEdit* ClientSecretEdit() const { return FClientSecret; }
  QLineEdit* ScopeEdit() const { return FScope; }
  QLineEdit* AuthEndpointEdit() const { return FAuthEndpoint; }
  QLineEdit* TokenEndpointEdit() const { return FTokenEndpoint; }
  QLineEdit* RedirectUriEdit() const { return FRedirectUri; }
  QLineEdit* UserNameEdit() const { return FUserName; }
  QLineEdit* PasswordEdit() const { return FPassword; }
  TVOSButton* SaveButton() const { return FBtnSave; }
  TVOSButton* CancelButton() const { return FBtnCancel; }

 private:
  void ShowKind(bool ABasicAuth);

  TExchangeConfig& FConfig;
  TVOSToggleSwitch* FSwitch;
  QStackedWidget* FPages;
  QLineEdit* FAppId;
  QLineEdit* FClientSecret;
  QLineEdit* FScope;
  QLineEdit* FAuthEndpoint;
  QLineEdit* FTokenEndpoint;
  QLineEdit* FRedirectUri;
  QLineEdit* FUserName;
  QLineEdit* FPassword;
  TVOSButton* FBtnCancel;
  TVOSButton* FBtnSave;
};
