#pragma once

// The mapping screen: links each room display to a room mailbox by giving the display the
// mailbox's map id.

#include <functional>
#include <memory>
#include <string>
#include <unordered_set>

#include <QWidget>

#include "configurator/model/Model.MapIdIndex.h"
#include "lib/hxBroker.h"

class IPrompts;
class QLabel;
class TDlgMappingEdit;
class TEPItem;
class TImageList;
class TVOSButton;
class TYBSimpleGrid;

class TViewMappingConfig : public QWidget {
  Q_OBJECT

 public:
  explicit TViewMappingConfig(QWidget* AParent = nullptr);
  ~TViewMappingConfig() override;

  // The boxes the screen asks; Qt's own until another is set.
  void SetPrompts(std::shared_ptr<IPrompts> APrompts);
  // Hands out fresh map ids (the session's counter); without one, one above the largest in use.
  void SetNextMapIdSource(std::function<int()> ASource) { FNextMapId = std::move(ASource); }
  // Shows the dialog modally; true for OK. Replaced in tests.
  std::function<bool(TDlgMappingEdit&)> ExecDialog;

  // The gestures, as the buttons, keys and double-click start them.
  void EditMapping();
  void RemoveMapping();

  TYBSimpleGrid* Grid() const { return FGrid; }
  TVOSButton* CreateButton() const { return FBtnCreateMapping; }
  TVOSButton* RemoveButton() const { return FBtnDeleteMapping; }
  // The notice shown while the service's primary system is not Exchange.
  QLabel* NotExchangeNotice() const { return FNotExchange; }
  // False while the service's primary system is not Exchange: its own file maps the station
  // ids, and a display whose id changed here would be cut off.
  bool TakesEdits() const;
  bool MustGuiUpdate() const { return FMustGuiUpdate; }
  // The display of a grid row, null for none.
  TEPItem* DisplayAt(int ARow) const;
  TEPItem* FocusedDisplay() const;
  // The row is drawn in the colour of rows the service would drop.
  bool IsDroppedRow(const TEPItem* AItem) const { return FDropped.contains(AItem); }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Observe(const std::string& AKey, const std::string& AId);
  void RememberFocusAndEmpty();
  void Reload();
  void ReloadOrFlag();
  void RebuildIndex();
  void SetButtonsEnabled(bool AEnabled);
  void ShowPrimarySystem();
  TEPItem* DisplayAfterDialog(const void* AFocused, const std::string& AIp) const;

  std::shared_ptr<IPrompts> FPrompts;
  std::function<int()> FNextMapId;
  TImageList* FImages;
  QLabel* FTitle;
  QLabel* FNotExchange;
  TYBSimpleGrid* FGrid;
  TVOSButton* FBtnCreateMapping;
  TVOSButton* FBtnDeleteMapping;
  bool FMustGuiUpdate = true;
  std::string FBookmarkEPIp;
  int FShowCount = 0;
  int FLastIssuedMapId = 0;
  // The first mailbox of each map id, built once per reload.
  TMapIdIndex FMapIds;
  std::unordered_set<const TEPItem*> FDropped;
};
