// VestamorOS: the configuration program of the Tandemia service.

#include <QApplication>

#include "configurator/app/FVOSMainForm.h"
#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.SessionUnit.h"
#include "configurator/app/Main.Texts.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(texts::kAppTitle);
  std::string host = "localhost";
  TryGetSwitchValue(argc, argv, "host", host);
  int result = 0;
  {
    TFVOSMain window(host);
    window.show();
    window.Start();
    result = app.exec();
    // No delivery thread may reach a window that is going.
    TBroker::Shutdown();
  }
  return result;
}
