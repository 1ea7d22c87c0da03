#pragma once

// Shown while the service restarts: it tries to connect every tick and closes itself once a
// connection stands, or when the user cancels.

#include <QDialog>
#include <functional>

class QLabel;
class QTimer;

class TDlgWaitForService : public QDialog {
  Q_OBJECT

 public:
  // AConnect: one connection attempt.
  TDlgWaitForService(std::function<bool()> connect, QWidget* parent = nullptr);
  ~TDlgWaitForService() override;

  QString StatusText() const;

 private:
  void OnBroker(const std::string& id);

  std::function<bool()> connect_;
  QLabel* lblStatus_ = nullptr;
  QTimer* tmrRetry_ = nullptr;
};
