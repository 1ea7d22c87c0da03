#pragma once

// The modal choice of the room mailbox a display is linked to.

#include <string>
#include <unordered_set>

#include <QDialog>

#include "configurator/model/Model.MapIdIndex.h"

class QLabel;
class TImageList;
class TSmtpItem;
class TVOSButton;
class TYBSimpleGrid;

class TDlgMappingEdit : public QDialog {
  Q_OBJECT

 public:
  // Reads the mailbox list and the displays' map ids once, at creation.
  explicit TDlgMappingEdit(QWidget* AParent = nullptr);

  // The display's address; fills the second line.
  void SetEpName(const std::string& AEpName);
  // Focuses the mailbox carrying the map id, when there is one.
  void SetMapId(int AMapId);
  int MapId() const { return FMapId; }
  TSmtpItem* SelectedSmtpItem() const { return FSelectedSmtpItem; }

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
  TSmtpItem* FSelectedSmtpItem = nullptr;
  // Displays per map id, counted once so the grid never scans per row.
  TMapIdIndex FMapIds;
  std::unordered_set<const TSmtpItem*> FDropped;
  TImageList* FImages;
  TYBSimpleGrid* FGrid;
  QLabel* FEpLabel;
  TVOSButton* FBtnCancel;
  TVOSButton* FBtnSave;
};
