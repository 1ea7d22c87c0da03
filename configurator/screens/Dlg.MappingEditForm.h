#pragma once

// The modal choice of the room mailbox a display is linked to.

#include <string>
#include <vector>

#include <QDialog>

class QLabel;
class TImageList;
class TVOSButton;
class TYBSimpleGrid;

// A mailbox as the dialog shows it. The dialog keeps copies: a configuration reloaded while it
// is open replaces the model's lists under it.
struct TMappingMailbox {
  std::string Address;
  int MapId = 0;
  bool Enabled = true;
  // The service would drop it (its address is taken by an earlier mailbox).
  bool Dropped = false;
  // How many displays carry its map id.
  int DisplayCount = 0;
};

class TDlgMappingEdit : public QDialog {
  Q_OBJECT

 public:
  // Copies the mailbox list and the displays' map ids once, at creation.
  explicit TDlgMappingEdit(QWidget* AParent = nullptr);

  // The display's address; fills the second line.
  void SetEpName(const std::string& AEpName);
  // Focuses the mailbox carrying the map id, when there is one.
  void SetMapId(int AMapId);
  int MapId() const { return FMapId; }
  // The chosen mailbox as it was when the dialog was created; null before a Save.
  const TMappingMailbox* SelectedSmtpItem() const { return FSelectedSmtpItem; }

  // Closes with OK when a mailbox is focused; otherwise nothing happens.
  void Save();

  TYBSimpleGrid* Grid() const { return FGrid; }
  QLabel* EpLabel() const { return FEpLabel; }
  TVOSButton* SaveButton() const { return FBtnSave; }
  TVOSButton* CancelButton() const { return FBtnCancel; }

 protected:
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  // The address column takes the width the layout gave the grid.
  void SizeAddressColumn();

  std::string FEpName;
  int FMapId = 0;
  const TMappingMailbox* FSelectedSmtpItem = nullptr;
  // The grid's nodes; never resized after creation.
  std::vector<TMappingMailbox> FMailboxes;
  TImageList* FImages;
  TYBSimpleGrid* FGrid;
  QLabel* FEpLabel;
  TVOSButton* FBtnCancel;
  TVOSButton* FBtnSave;
};
