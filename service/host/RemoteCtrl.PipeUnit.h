#pragma once

// The service's pipe: the configuration program and other local clients read and post the
// configuration documents, the service status, bookings and resource files, and ask for a
// restart. One worker per connection answers its requests one after another.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/hxPipe.Server.h"
#include "platform/Clock.h"

class TTDConfiguration;
class TDataManagerGate;
class TFileManager;

// What the routes of one service run use. The container outlives the pipe server.
struct TPipeRouteContext {
  TTDConfiguration* RSConfig = nullptr;
  // Sets the service's restart event; nothing when the service has none at the moment.
  std::function<void()> RequestRestart;
  // Null: the process-wide gate and file manager, the system clock.
  TDataManagerGate* DataManager = nullptr;
  std::shared_ptr<TFileManager> FileManager;
  std::shared_ptr<platform::IClock> Clock;
  // How long GET /groupappointmentsex waits for the back end's group reading.
  platform::Milliseconds GroupReadingTimeout{std::chrono::seconds(60)};
};

class TMyPipeWorker : public TCustomPipeWorker {
 public:
  TMyPipeWorker(std::shared_ptr<ISessionToken> ASessionToken, TSendDataCallback ASendDataCallback,
                std::shared_ptr<const TPipeRouteContext> AContext);

  // Routes one request and sends its answer. A route that raises answers 500 with the message;
  // the connection stays.
  void ProcessTask(const std::shared_ptr<ITaskData>& ATaskData) override;

  // The status and JSON body of one request, without sending (tests drive the routes here).
  // Empty body: the route sent its answer itself.
  void DoRunTask(const ITaskData& ATask, int& AStatus, std::string& ABody);

 private:
  void Route(const ITaskData& ATask, int& AStatus, std::string& ABody);

  void GetConfigFile(const std::string& APath, const char* ANotFound, const char* AErrorLine,
                     int& AStatus, std::string& ABody);
  void GetServiceStatus(int& AStatus, std::string& ABody);
  void GetAppointments(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetAppointmentStatus(const ITaskData& ATask, int& AStatus, std::string& ABody);
  // The group ids of "stat_id" ("own_appointments" adds the station itself); false with the
  // answer when the station or its group is missing.
  bool TryGroupIds(const ITaskData& ATask, std::vector<int64_t>& AIds, int& AStatus,
                   std::string& ABody);
  void GetGroupAppointments(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetGroupAppointmentsEx(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetGroupStations(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetNow(int& AStatus, std::string& ABody);
  void GetTime(int& AStatus, std::string& ABody);
  void GetStationData(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetStations(int& AStatus, std::string& ABody);
  void GetImage(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetResourceFiles(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void GetConfigSettings(int& AStatus, std::string& ABody);
  void PostControlRestart(int& AStatus, std::string& ABody);
  void PostConfig(const ITaskData& ATask, const char* ADebugLine, const char* AErrorLine,
                  const char* AUpdated, const std::string& AFile,
                  const std::function<bool(const std::string&)>& AUpdate, int& AStatus,
                  std::string& ABody);
  void PostConfigStations(const ITaskData& ATask, int& AStatus, std::string& ABody);
  void PostImage(const ITaskData& ATask, int& AStatus, std::string& ABody);

  TDataManagerGate& Gate() const;
  TFileManager& FileManager() const;

  std::shared_ptr<const TPipeRouteContext> FContext;
  std::shared_ptr<platform::IClock> FClock;
};

class TMyPipeDaemon : public TCustomPipeDaemon<TMyPipeWorker> {
 public:
  explicit TMyPipeDaemon(TPipeRouteContext AContext);
  ~TMyPipeDaemon() override;

  std::shared_ptr<TCustomPipeWorker> CreateWorker(std::shared_ptr<ISessionToken> ASessionToken,
                                                  TSendDataCallback ASendDataCallback) override;

  // The server's log event to "IPC": warnings and errors at their level, hints as debug lines.
  static void LogMsg(int ALogType, const std::string& AText);

 private:
  std::shared_ptr<const TPipeRouteContext> FContext;
};
