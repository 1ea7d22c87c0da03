#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "service/backends/Controller.RoomWarnings.h"
#include "service/backends/REST.Classes.h"
#include "service/config/Sv2W.DataSyncer.Sections.h"

// Raised inside the configuration check and caught there.
class EConfigException : public Exception {
 public:
  using Exception::Exception;
};

// Makes the client of one request from the user name and password; tests and fuzzers answer
// from buffers through it.
using TRestClientFactory = std::function<std::shared_ptr<IRestClient>(
    const std::string& ALogin, const std::string& APassword)>;

// A span of local time: [From, To).
struct TTimeSlot {
  TDateTime From;
  TDateTime To;
};

// The station id and name of a station that the signage product knows.
using TStationNamePair = std::pair<int64_t, std::string>;

// The service's client of the signage product's REST interface. Every request uses a client of
// its own and the settings are read-only, so one object may be used by several threads at
// once; they share the configuration check, which runs for one of them at a time.
class TRestAccess {
 public:
  // The type map's role keys.
  static constexpr const char* kUIDKey = "epUID";
  static constexpr const char* kSubjectKey = "epSubject";
  static constexpr const char* kOrganizerKey = "epOrganizer";
  static constexpr const char* kAppointmentStartKey = "epAppointmentStart";
  static constexpr const char* kAppointmentEndKey = "epAppointmentEnd";
  static constexpr const char* kBodyKey = "epBody";
  static constexpr const char* kLastModifiedKey = "epLastModified";
  // The separator between the UID and the day of the year in a multi-day piece's UID.
  static constexpr const char* kDayPieceSeparator = "@@@+++";
  // Ends the id list of a joined booking whose pieces read back unlike each other: a part that
  // is no id, so the ids stay as they are while the comparison sees the booking differ.
  static constexpr const char* kPiecesDisagreeMark = "disagree";
  // UpdateAppointment: a request of the update failed (the others were still made).
  static constexpr int kUpdateRequestFailed = -2;

  // With AInitialCheck the configuration check runs at once; without it the object counts as
  // validated. AUseUId: the booking id travels in a UID parameter, which the check then
  // requires. AClock tells today, which bounds the day pieces of long bookings. Without a
  // factory every request goes over HTTP.
  TRestAccess(std::shared_ptr<ISVCRestSync> ARestCfgIntf, bool AUseUId, bool AInitialCheck,
              std::shared_ptr<platform::IClock> AClock = platform::GetSystemClock(),
              TRestClientFactory AClientFactory = nullptr);
  TRestAccess(const TRestAccess&) = delete;
  TRestAccess& operator=(const TRestAccess&) = delete;

  bool Validated() const { return FValidated.load(std::memory_order_acquire); }
  bool UseUId() const { return FUseUId; }
  // False once a check failed on a setting that no retry mends; else checks again until one
  // check passed.
  bool EnsureValidated();
  // The check itself; its result is not stored.
  bool ValidateConfig();
  // The signage parameter type of a role key ("epSubject", "body.<key>"); 0 when unknown.
  int ParamTypeId(const std::string& AKey) const;

  // Appends the station's bookings of the days from AFrom to ATo to the caller's table: one row
  // per item, from its first projector of the content. A reading past the bounds of
  // Controller.ReadingBounds.h fails with one error.
  bool TryRetrieveAllAppointments(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                                  IhxRowset& ARowset);
  // The same, its warnings said through AWarnings, which it does not complete. With
  // AOnlyOverlapping, only the items whose occurrence overlaps that slot are read.
  bool TryRetrieveAllAppointments(int64_t AStatId, TDateTime AFrom, TDateTime ATo,
                                  IhxRowset& ARowset, TRoomWarnings::TReading& AWarnings,
                                  const TTimeSlot* AOnlyOverlapping = nullptr);
  // Joins the rows of one multi-day booking's pieces into one; a table with "plit_id_list"
  // gets the pieces' ids there, with kPiecesDisagreeMark last when the pieces disagree.
  void MergeDayPieces(IhxRowset& ARowset);
  // The requested stations that the signage product knows, in its order; empty on failure.
  std::vector<TStationNamePair> ListStationNames(const std::vector<int64_t>& AStatIdArray);
  // The station's id, name, classifications and memo class as compact ASCII JSON.
  bool RetrieveStationData(int64_t AStatId, std::string& AJsonString);

  // Writes one booking (long ones as day pieces); the id of the item created last, 0 when an
  // item (any day piece) was not created, -1 when the configuration is not valid.
  int64_t CreateAppointment(int64_t AStatId, const ThxRow& APrimaryRow);
  // Brings the booking's items (ids in ascending order) up to date: surplus ids are deleted,
  // the others replaced piece by piece, missing pieces created. 0; -1 when the configuration
  // is not valid; kUpdateRequestFailed when one of the requests failed.
  int UpdateAppointment(int64_t AStatId, const std::vector<int64_t>& APlitIds,
                        const ThxRow& APrimaryRow);
  // True when the request went through.
  bool DeleteAppointment(int64_t AStatId, int64_t APlitId);
  // The 24-hour pieces of a booking longer than a day, up to the end of the third day after
  // today; 0 (and no table) when it is not split.
  int SplitIntoDayPieces(const ThxRow& ARow, std::shared_ptr<IhxRowset>& APieces);
  // POSTs one item built from ARow; AStart and AFinish are the whole booking's. The new id,
  // 0 when the answer holds none, -1 when the request failed.
  int64_t DoCreateAppointment(const ThxRow& ARow, int64_t AStatId, TDateTime AStart,
                              TDateTime AFinish);
  // Fetches the item, changes its first time slot and the parameters of its first projector of
  // the content, and PUTs it back; AResult is the answer's body. True when the PUT went through.
  bool DoUpdateAppointment(const ThxRow& ARow, int64_t AStatId, int64_t APlitId, TDateTime AStart,
                           TDateTime AFinish, std::string& AResult);
  // Puts AValue into the member of "Values" that the parameter's own type names.
  void SetParameterValue(TJson& AParam, const std::string& AValue) const;
  // The parameter values of a new item, in the configured order.
  TJson PlaylistItemParameters(const ThxRow& ARow, TDateTime AStart, TDateTime AFinish) const;
  // The playlist item document that creation POSTs.
  TJson PlaylistItemDocument(const ThxRow& ARow, int64_t AStatId, TDateTime AStart,
                             TDateTime AFinish) const;

 private:
  using TParamTypeMap = std::map<std::string, int>;

  bool DoValidateConfig();
  void CheckParams(const TJson& AParameters, int AContentTypeId, TParamTypeMap& ATypes);
  void WarnNotValidated(const std::string& AOperation) const;
  std::shared_ptr<IRestClient> NewClient() const;
  std::string UrlOf(const std::string& APath) const;
  std::string ItemPath(int64_t AStatId, int64_t APlitId) const;

  // Published whole; a check works on its own copy.
  std::shared_ptr<const TParamTypeMap> FParamTypeId;
  mutable std::mutex FParamTypeLock;
  std::shared_ptr<ISVCRestSync> FRestCfgIntf;
  std::atomic<bool> FValidated{false};
  std::atomic<bool> FFatalConfigError{false};
  // The readings' warnings, by station id.
  TRoomWarnings FWarnings;
  bool FUseUId;
  std::shared_ptr<platform::IClock> FClock;
  TRestClientFactory FClientFactory;
  // Serialises the checks.
  std::mutex FCheckLock;
};

// One 24-hour piece of a long booking.
struct TDayPiece {
  TDateTime Start, Finish;
};
// The pieces in which a booking longer than a day is written: from AStart every 24 hours, the
// last ending at AFinish, none starting on or after the fourth day after AToday. Empty for a
// booking of a day or less, and for one that starts after the pieces' limit.
std::vector<TDayPiece> DayPieces(TDateTime AStart, TDateTime AFinish, TDateTime AToday);

// True when the row's table has the column.
bool HasColumn(const ThxRow& ARow, const std::string& AColName);
// The body-field member AKey of the row's "BodyFields" JSON object; "" when there is none.
std::string GetBodyFieldValue(const ThxRow& ARow, const std::string& AKey);
// Sets (an empty value: nulls) the member AKey of the row's "BodyFields" object; nothing when
// the table has no such column.
void SetBodyFieldValue(ThxRow& ARow, const std::string& AKey, const std::string& AValue);
