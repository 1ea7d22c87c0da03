/*
 * Builds the about box: the logo, the product name in bold 16-point type, the version line and an
 * OK button that accepts. FormatVersion turns a dotted version into four numbers after the prefix.
 */
#include "configurator/screens/Dlg.AboutForm.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "configurator/app/Main.Texts.h"
#include "configurator/controls/VOS.Icons.h"

#ifndef VESTAMOR_VERSION
// Without the build's version macro, the line shows the prefix alone.
#define VESTAMOR_VERSION ""
#endif

TDlgAbout::TDlgAbout(QWidget* parent) : QDialog(parent) {
  setWindowTitle(texts::kAboutCaption);
  auto* layout = new QVBoxLayout(this);
  auto* logo = new QLabel(this);
  logo->setObjectName("imgLogo");
  logo->setPixmap(QPixmap::fromImage(TVOSIcons::AboutPicture()));
  layout->addWidget(logo);
  auto* product = new QLabel(texts::kProduct, this);
  QFont font = product->font();
  font.setBold(true);
  font.setPointSize(16);
  product->setFont(font);
  layout->addWidget(product);
  lblVersion_ = new QLabel(FormatVersion(VESTAMOR_VERSION), this);
  layout->addWidget(lblVersion_);
  auto* ok = new QPushButton(texts::kOk, this);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok, 0, Qt::AlignRight);
}

QString TDlgAbout::VersionText() const {
  return lblVersion_->text();
}

QString TDlgAbout::FormatVersion(const QString& version) {
  const QString prefix = QString(texts::kVersion) + " ";
  if (version.isEmpty()) return prefix;
  QStringList parts = version.split('.');
  while (parts.size() < 4)
    parts << "0";
  int numbers[4] = {};
  for (int i = 0; i < 4; ++i)
    numbers[i] = parts[i].toInt();
  return prefix +
         QString("v%1.%2.%3.%4").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]).arg(numbers[3]);
}
