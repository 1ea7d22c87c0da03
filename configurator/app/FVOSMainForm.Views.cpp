#include <QLabel>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.Texts.h"

QWidget* CreateConfigView(int index, QWidget* parent) {
  auto* view = new QLabel(QString::fromUtf8(texts::kNaviCaptions[index]), parent);
  view->setAlignment(Qt::AlignCenter);
  return view;
}
