#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/Exception.h"
#include "service/config/Controller.FormatSettings.h"
#include "service/config/Sv2W.DataSyncer.Classes.h"
#include "service/config/TD.Interfaces.h"

class IValidToken;
class TSv2WDatastore;
class TWebsocketCallbackQueue;

// Settings of a back end that cannot work; the message names the missing setting.
class EConfigurationInvalid : public Exception {
 public:
  using Exception::Exception;
};

// Results of CreateAppointment.
inline constexpr int kCreateDone = 1;
inline constexpr int kCreateFailed = 0x10000;
inline constexpr int kCreateOverlap = 0x20000;
inline constexpr int kCreateNoConnection = 0x30000;
// Set on an accepted booking whose confirmation is pending (0x80000001).
inline constexpr int kCreatePendingFlag = static_cast<int>(0x80000000u);

// Results of ExtendAppointment.
inline constexpr int kExtendDone = 1;
inline constexpr int kExtendError = -1;
inline constexpr int kExtendNotFound = -2;
inline constexpr int kExtendOverlap = -3;
inline constexpr int kExtendNoConnection = 0x30000;

// Results of CheckInAppointment.
inline constexpr int kCheckInDone = 1;
inline constexpr int kCheckInUnknownUid = -1;
inline constexpr int kCheckInOutsideWindow = -2;
inline constexpr int kCheckInNoTable = -3;
// A booking can be checked in this long before and after its start.
inline constexpr int kCheckInWindowSeconds = 900;

// AError of RetrieveData.
inline constexpr int kRetrieveOk = 0;
inline constexpr int kRetrieveFailed = -1;
inline constexpr int kRetrieveException = -2;

// The base of every calendar back end. Room names are the mapping's primary names, station ids
// 64-bit, date-times local. Every table handed out is a copy; each back end guards its room
// store with a lock of its own. Only EnableSession raises; every other operation logs its
// failures and answers its failure value.
class TPrimaryData {
 public:
  // The configuration is not owned and outlives the back end. A null clock is the system clock.
  explicit TPrimaryData(TDataSyncerConfig& ADataSyncerConfig,
                        std::shared_ptr<platform::IClock> AClock = nullptr);
  virtual ~TPrimaryData();
  TPrimaryData(const TPrimaryData&) = delete;
  TPrimaryData& operator=(const TPrimaryData&) = delete;

  // A booking table with "UID", "Start", "Finish", "Subject", "Organizer", keeping no deleted
  // rows; back ends append their own columns.
  virtual std::shared_ptr<IhxRowset> CreateEmptyRowset() const;
  // The same table without a back end.
  static std::shared_ptr<IhxRowset> NewPrimaryRowset();
  // The columns in which an overlap reading keeps the instants the calendar named beside the
  // local times: local times cannot tell the two passes of the repeated autumn hour apart. Only
  // readings for an overlap test add them; stored tables never hold them.
  static void AddInstantColumns(IhxRowset& ARowset);
  // Sets ARow's instants when its table has the columns; nothing otherwise.
  static void SetInstants(ThxRow& ARow, TDateTime AStartUtc, TDateTime AFinishUtc);
  virtual void SetEmailCtrl(std::shared_ptr<IEmailController> AValue);
  virtual void SetKey(const std::string& AValue);
  virtual void SetShortenCtrl(std::shared_ptr<IShortenController> AValue);
  // Results kCheckIn...; the token may be null.
  virtual int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                                 const std::shared_ptr<IValidToken>& AValidToken) = 0;
  // AText1 is the subject, AText2 the body-field text. Results kCreate...; on success AUid is
  // the new booking's id.
  virtual int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                                const std::string& AText1, const std::string& AText2,
                                const std::shared_ptr<IValidToken>& AValidToken,
                                std::string& AUid) = 0;
  // Makes the back end ready to read. Raises EConfigurationInvalid for settings that cannot
  // work, any other exception for a passing failure.
  virtual void EnableSession() = 0;
  // The station's room without caller token; kExtendError when the station has no room.
  virtual int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                                TDateTime ATo) = 0;
  // New start and end of a booking (also shortening). Results kExtend...
  virtual int ExtendAppointment(const std::string& ARoomName, const std::string& AUid,
                                TDateTime AFrom, TDateTime ATo,
                                const std::shared_ptr<IValidToken>& AValidToken) = 0;
  // "" for an unmapped station; in the base the mapping's room.
  virtual std::string GetMappingPrimaryName(int64_t ARoomId);
  // A copy of the room's table, or a new empty one; in the base through TryGetRowset.
  virtual std::shared_ptr<IhxRowset> GetRowset(int64_t ARoomId);
  virtual std::shared_ptr<IhxRowset> GetRowset(const std::string& ARoomName);
  // Reads the room's cache file from the folder APath when it exists.
  virtual void LoadFromCache(const std::string& ARoomName, const std::string& APath) = 0;
  // Reads the room's bookings from AFrom to the end of the look-ahead. AError is kRetrieveOk
  // after a successful read, else kRetrieveFailed or kRetrieveException. True only when the
  // read succeeded and differs from the stored table, which it then replaces.
  virtual bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) = 0;
  // The room's table as delimited text; nothing when the room has none.
  virtual void SaveToFile(const std::string& ARoomName, const std::string& AFileName) = 0;
  // The room's cache file as a table of this back end. Rows whose values do not fit their
  // columns (a start or finish missing, a value of another type) are left out, with one warning
  // naming the file. Raises when the file cannot be read.
  std::shared_ptr<IhxRowset> LoadCacheFile(const std::string& AFileName) const;
  // Whether the last write of the file through WriteRowsetText failed (SaveToFile logs it only).
  bool WriteFailed(const std::string& AFileName) const;
  // {"pending-id":uid,"ID":uid,"status":"Accepted"} when the station's table holds the
  // booking; else "" and false.
  virtual bool TryGetAppointmentStatus(int64_t AStatId, const std::string& AUid,
                                       std::string& AJsonString);
  // A copy of the room's table; false and null when there is none.
  virtual bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) = 0;
  virtual bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) = 0;

  // How many times the room's stored table has been written, by readings, booking actions and
  // the cache alike: a table whose revision moved on has changed, whoever changed it. 0 for a
  // room never stored and for a back end without room store.
  uint64_t TableRevision(const std::string& ARoomName) const;

  // The mapping's station id of the room, else ADefault.
  int64_t GetStatIdForRoom(const std::string& ARoomName, int64_t ADefault) const;
  // The mapping's room of the station, else ADefault.
  std::string GetRoomNameForStatId(int64_t AStatId, const std::string& ADefault) const;
  TDateTime UtcNow() const;

  // The push queue, locked for one push; null when none was set or its owner, the websocket
  // server, has freed it. Only the Domino back end sends through it.
  std::shared_ptr<TWebsocketCallbackQueue> WebsocketCallback() const;
  // Keeps a weak reference: the back end never keeps the queue alive.
  void SetWebsocketCallback(const std::shared_ptr<TWebsocketCallbackQueue>& AValue);
  // Queues one push for the connection; false, and nothing done, when there is no queue (any
  // more). A confirmation that ends after the websocket server is gone pushes nothing.
  bool WebsocketPush(const std::shared_ptr<IValidToken>& AValidToken, const std::string& AContent);
  std::shared_ptr<IEmailController> EmailCtrl() const;
  std::shared_ptr<IShortenController> ShortenCtrl() const;
  // The key of the primary-system account whose settings this back end uses; "default".
  std::string Key() const;

 protected:
  TDataSyncerConfig& DataSyncerConfig() const { return FDataSyncerConfigP; }
  // The room mapping, read from the configuration on each use.
  std::shared_ptr<ISVCMapping> Mapping() const;
  platform::IClock& Clock() const { return *FClock; }
  // The locale's names, taken at construction.
  const TFormatSettings& FormatSettings() const { return FSet; }

  // The back end's room store and the lock that guards it, for TableRevision; the back end's
  // constructor hands them over, and both live as long as the back end.
  void UseRoomStore(const TSv2WDatastore& AStore, std::mutex& ALock);
  // The end of a successful reading that began at the room's revision ARevision: under ALock,
  // when the room's table in AStore differs from ARowset, ARowset goes to the shortening and
  // reminder controllers and into the store. True when it differed. A reading during which the
  // table was written (a booking made or changed meanwhile) is dropped: it may lack that write,
  // and the next reading brings the calendar whole.
  bool StoreIfChanged(TSv2WDatastore& AStore, std::mutex& ALock, const std::string& ARoomName,
                      std::shared_ptr<IhxRowset> ARowset, uint64_t ARevision);
  // Under the store's lock: whether the room's table was written since the reading that began
  // at ARevision, with a debug line then.
  bool ReadingOvertaken(const TSv2WDatastore& AStore, const std::string& ARoomName,
                        uint64_t ARevision) const;
  // A booking the back end made itself, into ARowset (a copy of the room's stored table), which
  // is then sorted by "Start". AValues are in the table's column order. A row whose AIdColumn
  // holds the same id is replaced, not joined: a reading that landed between the server making
  // the booking and this call has brought it already. An empty id replaces nothing.
  static void AddOrReplaceRow(IhxRowset& ARowset, std::string_view AIdColumn,
                              const std::vector<ThxArg>& AValues);
  // Whether the booking ARow and ARange share an instant; a booking that only touches the range
  // leaves it free. A row that carries the calendar's own instants (AddInstantColumns) is judged
  // by them. Otherwise its local "Start" and "Finish" are compared as the instants they map to,
  // where a wall time that the autumn change repeats stands for both its passes: the room is
  // taken from the start's first pass to the end's second.
  static bool OverlapsBooking(const ThxRow& ARow, const platform::TUtcRange& ARange);
  // Whether ARange, not inverted, lies within the booking ARow, compared as instants: a change to
  // ARange only shortens the booking and takes no room from any other, so it needs no overlap
  // test. A row that carries the calendar's own instants is judged by them; otherwise its local
  // times map as platform::LocalRangeToUtc maps them, never widened to both passes, so that no
  // lengthening passes for a shortening.
  static bool HoldsRange(const ThxRow& ARow, const platform::TUtcRange& ARange);
  // HoldsRange of the row whose "UID" is AUid ignoring case; false for an empty AUid or one that
  // no row has.
  static bool OnlyShortens(const IhxRowset& ARowset, std::string_view AUid,
                           const platform::TUtcRange& ARange);
  // The instants of a display's local range AFrom to ATo for a change to the booking AUid of
  // AReading: where the reading kept the booking's instants, a wall time that the autumn change
  // repeats takes the booking's pass (LocalRangeToUtcNearBooking); otherwise, and for an empty
  // AUid, as platform::LocalRangeToUtc.
  static platform::TUtcRange ChangedRangeToUtc(const IhxRowset& AReading, std::string_view AUid,
                                               TDateTime AFrom, TDateTime ATo);
  // SaveToFile of a back end: the room's table, when it has one, through WriteRowsetText; a
  // failure is logged as AClassName + ".SaveToFile - error while saving rowset for ...".
  void SaveRoomToFile(const std::string& AClassName, const std::string& ARoomName,
                      const std::string& AFileName, bool AAnsi);
  // The delimited text of the back ends' dumps (";", double quotes, header line), UTF-8 or in
  // the ANSI code page, replacing the file unless it holds that text already. The file is
  // flushed, its folder is not (the caller flushes it once for many dumps). Raises on failure,
  // and WriteFailed tells it until the file is written.
  void WriteRowsetText(const IhxRowset& ARowset, const std::string& AFileName, bool AAnsi);
  // The error lines of a caught exception: AText, then "E.Msg: message (class name)" (domain
  // "DataSync").
  static void LogError(const std::string& AText, const std::exception& AException);
  // The check-in of a booking of the room's stored table (TryGetRowset): recorded in the
  // process-wide check-in store when its start lies within kCheckInWindowSeconds of now, both
  // as instants (the start by the range its row gives).
  // Failures are logged as AClassName + ".CheckInAppointment(room, uid)".
  int CheckInStoredBooking(const std::string& ARoomName, const std::string& AUid,
                           const std::string& AClassName);
  // Held by a booking action from its overlap reading through the write and the stored table's
  // update, so that two displays cannot both find a slot free and book it. One lock per room
  // (room names compared ignoring case); readings do not take it.
  std::unique_lock<std::mutex> LockRoomForBooking(const std::string& ARoomName);

 private:
  // The fields below are set at start-up while other threads may already read them.
  mutable std::mutex FFieldLock;
  std::weak_ptr<TWebsocketCallbackQueue> FWebsocketCallback;
  TDataSyncerConfig& FDataSyncerConfigP;
  std::shared_ptr<IEmailController> FEmailCtrl;
  const TFormatSettings FSet;
  std::shared_ptr<IShortenController> FShortenCtrl;
  std::string FKey = "default";
  const std::shared_ptr<platform::IClock> FClock;
  const TSv2WDatastore* FRoomStore = nullptr;  // set at construction
  std::mutex* FRoomStoreLock = nullptr;
  std::mutex FRoomLocksLock;
  // By lower-case room name; only mapped rooms book, so the map stays small.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> FRoomLocks;  // FRoomLocksLock
  mutable std::mutex FWriteFailuresLock;
  std::unordered_set<std::string> FWriteFailures;  // guarded
};
