#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Event.h"
#include "platform/HttpClient.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/backends/Controller.SubjectFilter.h"
#include "service/state/Sv2W.DataStore.h"

// The back end of the primary-system type "custom": a customer's own booking service with a
// small JSON REST interface. GET "Appointments/<room>" lists a room's bookings, POST
// "appointments/<room>" creates one, PUT "appointments/<room>" changes its times. Check-ins are
// kept by this service alone. No cache file is read.
class TCustomData : public TPrimaryData {
 public:
  static constexpr platform::Milliseconds kConnectTimeout{5000};

  explicit TCustomData(TDataSyncerConfig& ADataSyncerConfig,
                       std::shared_ptr<platform::IClock> AClock = nullptr);

  // Within 900 s either side of the booking's start; recorded in the check-in store.
  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  // A reading that fails counts as overlap.
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  void EnableSession() override {}
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  // The stored finish follows at once only when the start stays; a moved start waits for the
  // next reading.
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  void LoadFromCache(const std::string&, const std::string&) override {}
  // The list as the service sends it: AFrom and the look-ahead do not narrow it.
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // In the ANSI code page.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;
  // The primary columns and "LastModified".
  std::shared_ptr<IhxRowset> CreateEmptyRowset() const override;

  // Time allowed for one whole request; zero or less: HttpClient::kDefaultTimeout.
  void SetRequestTimeout(platform::Milliseconds ATimeout) { FRequestTimeoutMs = ATimeout.count(); }

 private:
  // The room's bookings afresh into ARowset; false, logged, on any failure. AWithInstants: with
  // the calendar's instants beside the local times, for the overlap test.
  bool DoRetrieveData(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset,
                      bool AWithInstants = false);
  // Whether another booking than AUid lies in [AFrom, ATo). A reading that fails counts as
  // overlap, an exception as none. ARequested, when given, receives the range's instants
  // (ChangedRangeToUtc) once the bookings are read.
  bool CheckOverlap(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                    TDateTime ATo, platform::TUtcRange* ARequested = nullptr);
  // ServiceURL + APath + the room as one encoded path segment.
  std::string RoomUrl(std::string_view APath, const std::string& ARoomName);
  // A new client per request: credentials and both time-outs. Raises EHttpError.
  platform::HttpResponse Send(platform::HttpMethod AMethod, const std::string& AUrl,
                              const std::string& ABody = {});

  TSv2WDatastore FCustomDatastore;  // guarded by FLock
  std::mutex FLock;
  std::atomic<int64_t> FRequestTimeoutMs{0};
};

// ---- The customer service's answers, read from their text -------------------------------------

// The bookings of a list answer appended to ARowset (a table of TCustomData's columns) and sorted
// by "Start", with the instants the list names where ARowset has their columns
// (TPrimaryData::AddInstantColumns): zero-length ones skipped; inverted ones, those whose start,
// finish or modification time is no whole date and those dated outside the years 1 to 9999
// dropped with a warning each; the filter applied, date-times read into local time. False, with
// nothing appended and the error logged, when "result"."rows" is not an array or holds more than
// kMaxReadingRows bookings. Raises for text that is no JSON and rows that are no objects.
bool ReadCustomBookings(std::string_view AText, const std::string& ARoomName,
                        const TSubjectFilter& AFilter, const platform::IClock& AClock,
                        const TFormatSettings& ASet, IhxRowset& ARowset);
// "result"."id" as text of a create or change answer whose "result"."code" is 1; any other
// code raises Exception "Cannot parse field 'id' from REST response".
std::string ReadCustomResult(std::string_view AText);
