#pragma once

// The modal choice of the mailbox an OAuth connection test impersonates: one of the list or
// any typed address.

#include <string>
#include <vector>

#include <QDialog>

class QLineEdit;
class IPrompts;
class TVOSButton;
class TYBSimpleGrid;

class TDlgSelectSmtpAddress : public QDialog {
  Q_OBJECT

 public:
  TDlgSelectSmtpAddress(IPrompts& APrompts, QWidget* AParent = nullptr);

  // Puts the text into the edit and focuses the first row with that address (case ignored).
  void SetSmtpAddress(const std::string& AAddress);
  // The trimmed edit text.
  std::string SmtpAddress() const;
  // Closes with OK, or asks for an address when none is given.
  void Save();

  QLineEdit* Edit() const { return FEdit; }
  TYBSimpleGrid* Grid() const { return FGrid; }
  TVOSButton* SaveButton() const { return FBtnSave; }
  TVOSButton* CancelButton() const { return FBtnCancel; }

 protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void FocusMatchingRow(const QString& AText);
  // The only column reaches the grid's right edge.
  void SizeAddressColumn();

  IPrompts& FPrompts;
  // The addresses as they were at creation: a reload while the dialog is open replaces the
  // model's mailboxes under it. Never resized after creation.
  std::vector<std::string> FAddresses;
  QLineEdit* FEdit;
  TYBSimpleGrid* FGrid;
  TVOSButton* FBtnCancel;
  TVOSButton* FBtnSave;
  bool FFollowingGrid = false;
};
