/*
 * Waits for the service to come back. A timer calls the given connect function on every retry
 * tick, and broker messages on the application channel drive the status line. A pipe-connected
 * message stops the timer and closes the dialog, while a disconnected one only resets the status.
 * The destructor removes the observer the constructor adds.
 */
#include "configurator/screens/Dlg.WaitForServiceForm.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.Texts.h"

namespace {

// Puts kStatus, a colon and the state text together into one status line.
QString StatusLine(const char* state) {
  return QString(texts::kStatus) + ": " + state;
}

}  // namespace

TDlgWaitForService::TDlgWaitForService(std::function<bool()> tryConnect, QWidget* parent)
    : QDialog(parent), connect_(std::move(tryConnect)) {
  setWindowTitle(texts::kWaitCaption);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(texts::kWaitText, this));
  lblStatus_ = new QLabel(StatusLine(texts::kNotConnected), this);
  layout->addWidget(lblStatus_);
  auto* cancel = new QPushButton(texts::kCancel, this);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(cancel, 0, Qt::AlignRight);
  TBroker::AddObserver(
      broker::kApplication, kBrokerAnyId,
      ThxBrokerMsg{this, [this](const void*, const std::string&, const std::string& id,
                                const TValue&) { OnBroker(id); }});
  // One attempt may come before the service listens again; keep trying while open.
  tmrRetry_ = new QTimer(this);
  tmrRetry_->setInterval(TVOSDelays::Current().RetryTickMs);
  QObject::connect(tmrRetry_, &QTimer::timeout, this, [this] {
    // An empty function is skipped. The bool result is ignored, because only the pipe-connected
    // message ends the wait.
    if (connect_) connect_();
  });
  tmrRetry_->start();
}

TDlgWaitForService::~TDlgWaitForService() {
  TBroker::RemoveObserver(broker::kApplication, kBrokerAnyId, this);
}

QString TDlgWaitForService::StatusText() const {
  return lblStatus_->text();
}

void TDlgWaitForService::OnBroker(const std::string& id) {
  if (id == broker::kPipeConnected) {
    lblStatus_->setText(StatusLine(texts::kConnected));
    tmrRetry_->stop();
    // Closes with Rejected, which is the same result the Cancel button gives.
    done(QDialog::Rejected);
  } else if (id == broker::kPipeDisconnected) {
    lblStatus_->setText(StatusLine(texts::kNotConnected));
  }
}
