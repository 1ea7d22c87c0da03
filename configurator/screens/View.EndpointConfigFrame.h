#pragma once

// The displays screen: the room displays' addresses and names, adding and removing displays,
// and above them the colours and logo all displays share.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <QPoint>
#include <QWidget>

#include "configurator/model/Model.MapIdIndex.h"

class IPrompts;
class QLabel;
class TDMPipeConnector;
class TEPItem;
class TImageList;
class TSubEndpointProperties;
class TYBSimpleGrid;

class TViewEndpointConfig : public QWidget {
  Q_OBJECT

 public:
  explicit TViewEndpointConfig(QWidget* AParent = nullptr);
  ~TViewEndpointConfig() override;

  void SetPipeConnector(TDMPipeConnector* APipe);
  void SetPrompts(std::shared_ptr<IPrompts> APrompts);
  // Hands out fresh map ids (the session's counter); without one, one above the largest in use.
  void SetNextMapIdSource(std::function<int()> ASource) { FNextMapId = std::move(ASource); }

  // The gestures, as clicks and keys start them.
  void NewDisplay();
  void BlankDisplay();
  void RemoveDisplay();

  TSubEndpointProperties* Properties() const { return FProperties; }
  TYBSimpleGrid* Grid() const { return FGrid; }
  TEPItem* FocusedDisplay() const;
  bool IsDroppedRow(const TEPItem* AItem) const { return FDropped.contains(AItem); }

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override;
  void resizeEvent(QResizeEvent* AEvent) override;
  void showEvent(QShowEvent* AEvent) override;

 private:
  void Reload();
  void RebuildIndex();
  void AfterConfigLoad();
  void EditCellClick(TEPItem* ADisplay, int AX);
  void AddDisplay(bool ACopyDesign);
  void NewText(TEPItem* ADisplay, int AColumn, const std::string& AText);
  void DrawEditIcons(QPainter& ACanvas, TEPItem* ADisplay);

  std::shared_ptr<IPrompts> FPrompts;
  std::function<int()> FNextMapId;
  int FLastIssuedMapId = 0;
  TImageList* FImages;
  TSubEndpointProperties* FProperties;
  QLabel* FTitle;
  TYBSimpleGrid* FGrid;
  std::string FBookmarkIp;
  int FBookmarkColumn = -1;
  QPoint FLastPress;
  // The map ids the mailboxes carry, gathered once per reload.
  TMapIdIndex FMapIds;
  std::unordered_set<const TEPItem*> FDropped;
};
