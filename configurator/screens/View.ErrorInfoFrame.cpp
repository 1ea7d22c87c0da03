/*
 * Error screen for a service pipe that cannot be reached. While the screen is shown, a timer
 * counts secondsLeft_ down by one per tick. At zero it tries pipe_.Connect, stops on success and
 * otherwise starts over from 11. Clicking the link tries at once and restarts the count from 10.
 * The status line stamps the time from the replaceable clock now_.
 */
#include "configurator/screens/View.ErrorInfoFrame.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include "configurator/app/FVOSMain.Controller.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.Texts.h"

namespace {

// Tick decrements before showing, so after a failed try the label runs from 10 down to 0 before
// the next try.
constexpr int kSecondsBetweenTries = 11;
constexpr int kSecondsAfterClick = 10;

}  // namespace

TViewErrorInfo::TViewErrorInfo(IVOSPipe& pipe, std::function<QTime()> now, QWidget* parent)
    : QWidget(parent), pipe_(pipe), now_(std::move(now)) {
  // Without a clock, the system time is used.
  if (!now_) now_ = [] { return QTime::currentTime(); };
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  auto* face = new QLabel(QString::fromUtf8("\u2639"), this);
  face->setFixedSize(105, 105);
  QFont faceFont = face->font();
  faceFont.setPixelSize(96);
  face->setFont(faceFont);
  layout->addWidget(face, 0, Qt::AlignHCenter);
  layout->addWidget(new QLabel(texts::kErrorOccurred, this), 0, Qt::AlignHCenter);
  auto* notAccessible = new QLabel(texts::kErrorNotAccessible, this);
  QFont bold = notAccessible->font();
  bold.setBold(true);
  notAccessible->setFont(bold);
  layout->addWidget(notAccessible, 0, Qt::AlignHCenter);
  layout->addWidget(new QLabel(texts::kErrorMakeSure, this), 0, Qt::AlignHCenter);
  lblCountdown_ = new QLabel(this);
  layout->addWidget(lblCountdown_, 0, Qt::AlignHCenter);
  lblLink_ = new QLabel(this);
  lblLink_->setCursor(Qt::PointingHandCursor);
  lblLink_->setTextFormat(Qt::RichText);
  connect(lblLink_, &QLabel::linkActivated, this, [this] { LinkClicked(); });
  layout->addWidget(lblLink_, 0, Qt::AlignHCenter);
  lblStatus_ = new QLabel(this);
  layout->addWidget(lblStatus_, 0, Qt::AlignHCenter);
  layout->addStretch();
  tmrReconnect_ = new QTimer(this);
  tmrReconnect_->setInterval(TVOSDelays::Current().RetryTickMs);
  connect(tmrReconnect_, &QTimer::timeout, this, [this] { Tick(); });
}

bool TViewErrorInfo::TimerActive() const {
  return tmrReconnect_->isActive();
}

QString TViewErrorInfo::CountdownText() const {
  return lblCountdown_->text();
}

QString TViewErrorInfo::StatusText() const {
  return lblStatus_->text();
}

QString TViewErrorInfo::LinkText() const {
  return QString(texts::kErrorLink).arg(QString::fromStdString(pipe_.HostName()));
}

void TViewErrorInfo::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Starting at 1 makes the first tick reach 0 and try to connect right away.
  secondsLeft_ = 1;
  UpdateCountdown();
  UpdateStatus();
  lblLink_->setText(
      QString("<a href=\"#\" style=\"color:#ffffff;\">%1</a>").arg(LinkText().toHtmlEscaped()));
  tmrReconnect_->start();
}

void TViewErrorInfo::hideEvent(QHideEvent* event) {
  // No connection attempts are made while the screen is hidden.
  tmrReconnect_->stop();
  QWidget::hideEvent(event);
}

void TViewErrorInfo::Tick() {
  --secondsLeft_;
  UpdateCountdown();
  if (secondsLeft_ > 0) return;
  UpdateStatus();
  if (pipe_.Connect()) tmrReconnect_->stop();
  secondsLeft_ = kSecondsBetweenTries;
}

void TViewErrorInfo::LinkClicked() {
  tmrReconnect_->stop();
  secondsLeft_ = kSecondsAfterClick;
  // A successful try leaves the timer stopped and the labels as they were.
  if (pipe_.Connect()) return;
  UpdateCountdown();
  UpdateStatus();
  tmrReconnect_->start();
}

void TViewErrorInfo::UpdateCountdown() {
  // The singular text stands for 1, and the counted text for every other value, 0 included.
  lblCountdown_->setText(secondsLeft_ == 1 ? QString(texts::kErrorCountdownOne)
                                           : QString(texts::kErrorCountdown).arg(secondsLeft_));
}

void TViewErrorInfo::UpdateStatus() {
  // Joins kStatus, the clock's time as hh:mm:ss (such as 14:03:07) and kNotConnected.
  lblStatus_->setText(QString(texts::kStatus) + ": " + now_().toString("hh:mm:ss") + " - " +
                      texts::kNotConnected);
}
