#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "service/backends/REST.Access.h"
#include "service/config/Sv2W.DataSyncer.Mapping.h"
#include "service/config/Sv2W.DataSyncer.Sections.h"
#include "service/state/Sv2W.DataStore.h"

// The bookings of every mapped room as they stand in the signage product (the playlist items
// of the room's station), read over its REST interface and changed in place when the
// synchronisation deletes or updates items. Thread-safe: every store access is made under one
// lock; the REST reading runs outside it.
class TSv40Data {
 public:
  // The "sv30rest" settings (checked at once) and the room mapping. AClock and AClientFactory
  // as for TRestAccess.
  TSv40Data(std::shared_ptr<ISVCRestSync> ARestCfgIntf,
            std::shared_ptr<ISVCMapping> ADataSyncerMapping,
            std::shared_ptr<platform::IClock> AClock = platform::GetSystemClock(),
            TRestClientFactory AClientFactory = nullptr);
  TSv40Data(const TSv40Data&) = delete;
  TSv40Data& operator=(const TSv40Data&) = delete;

  // A new empty signage table.
  static std::shared_ptr<IhxRowset> CreateEmptyRowset();

  // Reads the station's items between AFrom and ATo; true when they differ from the stored
  // table (which they then replace). A failed reading: false and AError -1.
  bool RetrieveData(int64_t ARoomId, TDateTime AFrom, TDateTime ATo, int& AError);
  // The same by the room's station; a room without station id: false, AError unchanged.
  bool RetrieveData(const std::string& AExRoomName, TDateTime AFrom, TDateTime ATo, int& AError);
  // -1 for a room without station id.
  int64_t GetMappingStatId(const std::string& AExRoomName) const;
  // A copy of the stored table, or a new empty one.
  std::shared_ptr<IhxRowset> GetRowset(const std::string& AExRoomName) const;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) const;
  bool TryGetRowset(const std::string& AExRoomName, std::shared_ptr<IhxRowset>& ARowset) const;
  // 1 when the row was deleted; -1 when there is no table or no such row.
  int DeleteRowByPlitId(int64_t ARoomId, int64_t APlitId);
  // The item takes the primary row's booking id, times, subject and organizer (and its last
  // modification when the row has one). 1, or -1 when there is no table or no such row.
  int UpdateRow(int64_t ARoomId, int64_t APlitId, const ThxRow& AExchangeRow);
  // The room's table as delimited text in UTF-8 with byte-order mark; nothing without a table.
  // The file is flushed, its folder is not (the syncer's round does that). Failures are logged.
  void SaveToFile(const std::string& AExRoomName, const std::string& AFileName) const;

 private:
  // Changes the row of the item in a copy of the station's table and stores the copy; -1 when
  // there is no table or no such row.
  int ChangeRow(int64_t ARoomId, int64_t APlitId,
                const std::function<void(IhxRowset&, int)>& AChange);

  std::shared_ptr<ISVCMapping> FDataSyncerMapping;
  mutable std::mutex FLock;
  TSv2WDatastore FSvDatastore;  // guarded by FLock
  TRestAccess FRestAccess;
};
