#pragma once

// The Exchange screen: the Exchange access (service URL or Autodiscover address, days ahead,
// authentication), the list of room mailboxes, and a test of the connection.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <QPoint>
#include <QWidget>

#include "configurator/screens/DM.ExchangeEWS.h"

class IPrompts;
class QLabel;
class QLineEdit;
class QRadioButton;
class TImageList;
class TSessionData;
class TSmtpItem;
class TVOSButton;
class TYBSimpleGrid;

class TViewExchangeConfig : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kColSmtp = 0;
  static constexpr int kColMapped = 1;
  static constexpr int kColEdit = 2;

  // Answers the mailbox an OAuth test impersonates, starting from the last one; false when the
  // user cancelled.
  using TChooseSmtpAddress = std::function<bool(std::string& AAddress)>;

  explicit TViewExchangeConfig(QWidget* AParent = nullptr);
  ~TViewExchangeConfig() override;

  void SetPrompts(std::shared_ptr<IPrompts> APrompts);
  // Fresh map ids and the last tested mailbox; without a session the screen keeps its own.
  void SetSession(TSessionData* ASession) { FSession = ASession; }
  // A PEM file of further authorities the connection test trusts.
  void SetCaFile(std::string ACaFile) { FCaFile = std::move(ACaFile); }
  // Replaces the modal mailbox choice.
  void SetSmtpAddressChooser(TChooseSmtpAddress AChooser) {
    FChooseSmtpAddress = std::move(AChooser);
  }

  // The gestures, as clicks and keys start them.
  void NewMailbox();
  void DuplicateMailbox();
  void RemoveMailbox();
  void EditAuthentication();
  void CheckExchangeConnection();

  TYBSimpleGrid* Grid() const { return FGrid; }
  QRadioButton* ServiceUrlRadio() const { return FRbServiceUrl; }
  QRadioButton* AutodiscoverRadio() const { return FRbAutodiscover; }
  QLineEdit* ServiceUrlEdit() const { return FEdServiceUrl; }
  QLineEdit* AutodiscoverEdit() const { return FEdAutodiscover; }
  QLineEdit* DaysEdit() const { return FEdDays; }
  TVOSButton* AuthenticationButton() const { return FBtnAuthentication; }
  TVOSButton* CheckButton() const { return FBtnCheck; }
  // The notice shown while the service's primary system is not Exchange.
  QLabel* NotExchangeNotice() const { return FNotExchange; }
  // False while the service's primary system is not Exchange: it would refuse the settings.
  bool TakesEdits() const;
  TSmtpItem* FocusedMailbox() const;
  bool IsMapped(const TSmtpItem* AItem) const;
  bool IsDroppedRow(const TSmtpItem* AItem) const { return FDropped.contains(AItem); }
  std::string LastTestSmtpAddress() const;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void SaveGridPosition();
  void LoadFromModel();
  void RebuildIndex();
  void Reload();
  void WriteFields();
  void ShowAccessType();
  void ShowPrimarySystem();
  void EditCellClick(TSmtpItem* AItem, int AX);
  void AddMailbox(const std::string& AAddress, bool AEdit);
  void NewText(TSmtpItem* AItem, int AColumn, const std::string& AText);
  void DrawEditIcons(QPainter& ACanvas, TSmtpItem* AItem);
  void SetLastTestSmtpAddress(const std::string& AAddress);
  // A modal wait with Cancel while the test runs; false when cancelled.
  bool WaitForConnectionCheck(const TConnectionCheckRunner::TRun& ARun);

  std::shared_ptr<IPrompts> FPrompts;
  TSessionData* FSession = nullptr;
  std::string FCaFile;
  std::string FLastTestSmtpAddress;
  TChooseSmtpAddress FChooseSmtpAddress;
  int FLastIssuedMapId = 0;
  int FShowCount = 0;
  // The grid position across a reload: the focused mailbox's map id (-1: none) and column.
  struct TGridBookmark {
    int MapId = -1;
    int ColIdx = 0;
  } FBookmark;
  TImageList* FImages;
  QLabel* FTitle;
  QLabel* FNotExchange;
  QRadioButton* FRbServiceUrl;
  QRadioButton* FRbAutodiscover;
  QLineEdit* FEdServiceUrl;
  QLineEdit* FEdAutodiscover;
  QLabel* FLbDays;
  QLineEdit* FEdDays;
  QLabel* FHints[3];
  TVOSButton* FBtnAuthentication;
  TVOSButton* FBtnCheck;
  QLabel* FMailboxTitle;
  TYBSimpleGrid* FGrid;
  QPoint FLastPress;
  // The map ids the displays carry, gathered once per reload.
  std::unordered_set<int> FDisplayMapIds;
  std::unordered_set<const TSmtpItem*> FDropped;
  // Last member: its destructor joins the test threads before anything else goes.
  TConnectionCheckRunner FConnectionChecks;
};
