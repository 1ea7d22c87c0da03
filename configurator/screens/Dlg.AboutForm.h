#pragma once

#include <QDialog>

class QLabel;

class TDlgAbout : public QDialog {
  Q_OBJECT

 public:
  explicit TDlgAbout(QWidget* parent = nullptr);
  QString VersionText() const;
  // "Version v1.0.0.0" for "1.0.0"; "Version " when there is no version.
  static QString FormatVersion(const QString& version);

 private:
  QLabel* lblVersion_ = nullptr;
};
