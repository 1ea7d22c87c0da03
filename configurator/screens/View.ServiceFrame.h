#pragma once

// Shows which parts of the configuration changed, transfers them and restarts the service.

#include <QWidget>
#include <functional>
#include <string>

class IPrompts;
class IVOSPipe;
class TSessionData;
class TVOSButton;
class TYBSimpleGrid;

struct TModuleItem {
  int ID = 0;
  std::string Name;
  bool Status = false;  // changed
};

class TViewService : public QWidget {
  Q_OBJECT

 public:
  // AShowErrorInfo: the main window's error screen.
  TViewService(IVOSPipe& pipe, TSessionData& session, IPrompts& prompts,
               std::function<void()> showErrorInfo, QWidget* parent = nullptr);
  ~TViewService() override;

  const TModuleItem& Module(int row) const { return modules_[row]; }
  bool RestartEnabled() const;
  TVOSButton* TransferButton() const { return btnPostConfig_; }
  TVOSButton* RestartButton() const { return btnRestartService_; }
  void UpdateModuleStatus();
  // The buttons' actions as they run once queued.
  void Transfer();
  void Restart();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  enum class TPostResult { prTaken, prRefused, prUnreachable };
  // Sends one document and waits for its answer; shows why when it was not taken.
  TPostResult Post(int command, const std::string& document, const char* documentName);
  void DoServiceRestartWithInfoDialog();

  IVOSPipe& pipe_;
  TSessionData& session_;
  IPrompts& prompts_;
  std::function<void()> showErrorInfo_;
  TYBSimpleGrid* grid_ = nullptr;
  TVOSButton* btnPostConfig_ = nullptr;
  TVOSButton* btnRestartService_ = nullptr;
  TModuleItem modules_[4];
};
