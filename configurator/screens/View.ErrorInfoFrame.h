#pragma once

// Shown while the service cannot be reached: counts down and tries to connect by itself.

#include <QTime>
#include <QWidget>
#include <functional>

class QLabel;
class QTimer;
class IVOSPipe;

class TViewErrorInfo : public QWidget {
  Q_OBJECT

 public:
  // ANow: the local time of day (tests); null for the clock.
  TViewErrorInfo(IVOSPipe& pipe, std::function<QTime()> now = nullptr, QWidget* parent = nullptr);

  int SecondsLeft() const { return secondsLeft_; }
  bool TimerActive() const;
  QString CountdownText() const;
  QString StatusText() const;
  QString LinkText() const;
  // One timer tick and one click on the link, as the timer and the link run them.
  void Tick();
  void LinkClicked();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void UpdateCountdown();
  void UpdateStatus();

  IVOSPipe& pipe_;
  std::function<QTime()> now_;
  int secondsLeft_ = 0;
  QTimer* tmrReconnect_ = nullptr;
  QLabel* lblCountdown_ = nullptr;
  QLabel* lblStatus_ = nullptr;
  QLabel* lblLink_ = nullptr;
};
