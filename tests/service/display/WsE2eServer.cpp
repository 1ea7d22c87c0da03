// The websocket server on the demonstration back end, as a process of its own for the
// end-to-end tests with a real websocket client. Arguments: the data root, then the rooms whose
// demonstration bookings are read. Writes "port N" on
// standard output once it listens and runs until its standard input closes.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Daemon.h"
#include "service/state/Data.CheckIn.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/sync/Sv2W.DataSyncer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " DATA-ROOT\n";
    return 2;
  }
  const std::string root = argv[1];
  TSingleton::CreateCheckInMgr(
      [](const std::string& dir) { return std::make_unique<TCheckInExMgr>(dir); }, root);
  TTDConfiguration config;
  config.Load(root);
  config.Stations()->LoadFromJsonFile();
  TLocalData backEnd(*config.DataSyncer());
  int error = 0;
  for (int i = 2; i < argc; ++i)
    backEnd.RetrieveData(argv[i], platform::GetSystemClock()->LocalNow(), error);
  TDataSyncerNoop syncer(config, {&backEnd});
  for (const TStationP& station : config.Stations()->StationList()->Items())
    if (!station->EpIp().empty())
      TSingleton::OnlineOverview()->AddItem(station->StationId(), "", station->EpIp());
  DataManager().Publish(std::make_shared<TDataManager>(syncer, config.Service()));
  {
    TWinsocketDaemon daemon(config.Service(), config.Stations()->StationList());
    daemon.Start();
    if (!daemon.WaitListening(std::chrono::seconds(10))) {
      std::cerr << "not listening\n";
      return 1;
    }
    std::cout << "port " << daemon.LocalPort() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    daemon.Shutdown();
  }
  DataManager().Withdraw();
  TSingleton::SubscriptionMgr()->WaitForNotifications();
  TSingleton::FreeAll();
  return 0;
}
