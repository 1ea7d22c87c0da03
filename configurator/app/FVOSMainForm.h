#pragma once

// The main window: menu, navigation list, the shown screen and the connection bar. Its logic
// lives in TVOSMainController.

#include <QMainWindow>
#include <memory>

#include "configurator/app/FVOSMain.Controller.h"
#include "configurator/app/Main.SessionUnit.h"

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QWidget;
class TDMPipeConnector;
class TImageList;
class TVOSButton;
class IPrompts;

// The screens of navigation entries 1 to 3 (a plain stand-in for the Exchange screen).
QWidget* CreateConfigView(int index, QWidget* parent, TSessionData& session,
                          const std::shared_ptr<IPrompts>& prompts);

class TFVOSMain : public QMainWindow {
  Q_OBJECT

 public:
  // Prompts: null for Qt's dialogs.
  TFVOSMain(std::string pipeHost, std::shared_ptr<IPrompts> prompts = nullptr,
            std::shared_ptr<TSessionData> session = nullptr, QWidget* parent = nullptr);
  ~TFVOSMain() override;

  // The window's colours; screens hosted elsewhere (the screenshots) take them too.
  static QString MainWindowStyleSheet();

  // Creates the pipe client and connects; without a connection the error screen is shown.
  void Start();
  void ShowView(int index);
  int CurrentIndex() const { return currentIndex_; }
  TVOSMainController& Controller() { return *controller_; }
  TSessionData& Session() { return *session_; }
  TDMPipeConnector& PipeConnector() { return *pipe_; }
  QString ConnectionInfo() const;
  QString ServiceStatus() const;
  QWidget* CurrentView() const;
  void NaviBack();
  void NaviNext();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowErrorInfo();
  void UpdatePanelNavigation();
  void BuildMenu();

  std::shared_ptr<TSessionData> session_;
  std::shared_ptr<IPrompts> prompts_;
  std::unique_ptr<TDMPipeConnector> pipe_;
  std::unique_ptr<TPipeConnectorLink> pipeLink_;
  std::unique_ptr<TVOSMainController> controller_;
  QListWidget* navi_ = nullptr;
  QStackedWidget* client_ = nullptr;
  QWidget* views_[5] = {};
  QWidget* errorView_ = nullptr;
  QWidget* naviPanel_ = nullptr;
  TImageList* naviIcons_ = nullptr;
  TVOSButton* btnBack_ = nullptr;
  TVOSButton* btnNext_ = nullptr;
  QLabel* lblConnectionInfo_ = nullptr;
  QLabel* lblServiceStatus_ = nullptr;
  int currentIndex_ = 0;
};
