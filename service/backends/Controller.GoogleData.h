#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/Event.h"
#include "platform/Exception.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/backends/Controller.RoomWarnings.h"
#include "service/backends/Controller.SubjectFilter.h"
#include "service/state/Sv2W.DataStore.h"

namespace platform {
class HttpClient;
}

// The identity provider's token endpoint for the refresh-token grant.
inline constexpr const char* kGoogleTokenUrl = "https://accounts.google.com/o/oauth2/token";
// The scope asked for, whatever the section's "Scope" says.
inline constexpr const char* kGoogleCalendarScopeUrl = "https://www.googleapis.com/auth/calendar";
// A calendar's list is followed through at most this many result pages.
inline constexpr int kGoogleMaxPages = 100;
// Events asked for per result page ("maxResults", the calendar's own default).
inline constexpr int kGooglePageSize = 250;

// No access token is stored yet.
class EEmptyAccessToken : public Exception {
 public:
  using Exception::Exception;
};

// The OAuth settings of the "google" section and the renewal of its access token with the stored
// refresh token. Tokens are written only through the section's setters, and logged only as
// "[set]" or "[not set]".
class TGoogleOAuth2 {
 public:
  // Checks the settings and logs what is missing ("DataSync").
  TGoogleOAuth2(std::shared_ptr<ISVCGoogle> ASVCGoogle, std::string ATokenUrl = kGoogleTokenUrl);

  bool ConfigInvalid() const { return !FConfigError.empty(); }
  // Each missing value on a line of its own, each line ended by CR LF.
  const std::string& ConfigError() const { return FConfigError; }
  // The stored Authorization value ("Bearer ..."); empty when none is stored.
  std::string AccessToken() const;
  // A new access token through the refresh-token grant, stored with the refresh token; false
  // (logged) when the provider refused or could not be reached. Refreshes run one at a time.
  // When the stored token is no longer ARefusedToken, another request has renewed it already:
  // true without a grant.
  bool TryUpdateAccessToken(const std::string& ARefusedToken);

 private:
  std::shared_ptr<ISVCGoogle> FSVCGoogle;
  const std::string FTokenUrl;
  std::string FConfigError;
  std::mutex FRefreshLock;
};

// The date-time of a Google date or date-time text ("2024-03-04", "2024-03-04T08:30:00.000Z"),
// taken as written: fields from left to right, each replacing that field of 1 January of
// ACurrentYear, 00:00; characters other than digits and separators are skipped. Raises
// EArgumentOutOfRangeException for a separator out of order, EConvertError for a field out of
// range.
TDateTime GoogleParseDateTimeText(std::string_view AText, int ACurrentYear);

// The back end of the primary-system type "google": each room is a Google calendar whose id is
// the mapping's room name, read with the section's bearer token, which the refresh-token grant
// renews. Displays create and extend events; nothing is ever deleted in the calendar.
class TGoogleData : public TPrimaryData {
 public:
  // The token URL stands in for the provider's in tests; ATimeout bounds each whole request.
  explicit TGoogleData(TDataSyncerConfig& ADataSyncerConfig,
                       std::shared_ptr<platform::IClock> AClock = nullptr,
                       std::string ATokenUrl = kGoogleTokenUrl,
                       platform::Milliseconds ATimeout = platform::Milliseconds(60000));
  ~TGoogleData() override;

  // Always kCheckInUnknownUid: check-ins are not kept in the calendar.
  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  void EnableSession() override {}
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  void LoadFromCache(const std::string& ARoomName, const std::string& APath) override;
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // In the ANSI code page.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;

  // GoogleParseDateTimeText with the clock's current local year.
  TDateTime ParseDateTimeText(std::string_view AText) const;
  // Appends the events of one list answer's "items" that the filter lets through, with their
  // instants where ARowset has the columns (TPrimaryData::AddInstantColumns); an event whose
  // times cannot be read or that ends before it starts is left out with a warning. False, with
  // the error logged and nothing appended, for a page of more than kGooglePageSize events;
  // raises for an answer without "items" array. Warnings and the error go through AWarnings.
  bool AddEventRows(const TJson& AAnswer, const std::string& ACalendarId, IhxRowset& ARowset,
                    int& APosition, TRoomWarnings::TReading& AWarnings) const;

 private:
  enum class TEventRead { Found, NotFound, Failed };

  // APollReading: the poll's reading of the calendar, which ends the warnings it no longer meets.
  // AWithInstants: with the calendar's instants beside the local times, for the overlap test.
  bool DoRetrieveData(const std::string& ACalendarId, TDateTime AFrom, TDateTime ATo,
                      std::shared_ptr<IhxRowset>& ARowset, bool APollReading = false,
                      bool AWithInstants = false);
  // The configured text shown for a private event ("Localization.PrivateAppointment").
  std::string PrivateText() const;
  // The same, logged as the subject it replaces.
  std::string PrivateSubject(const std::string& ACalendarId, const std::string& AVisibility) const;
  // One list page; the read's single token refresh is spent through ARefreshed. False (logged)
  // when the page cannot be had.
  bool TryGetPage(platform::HttpClient& AHttp, const std::string& AUrl, bool& ARefreshed,
                  std::string& ABody);
  // True when another event meets the window, and whenever the calendar cannot be read.
  // ARequested, when given, receives the window's instants (ChangedRangeToUtc) once the calendar
  // is read.
  bool CheckOverlap(const std::string& ACalendarId, const std::string& AExcludedId, TDateTime AFrom,
                    TDateTime ATo, platform::TUtcRange* ARequested = nullptr);
  TEventRead TryGetAppointmentJson(const std::string& ACalendarId, const std::string& AEventId,
                                   TJson& AEvent);
  void AddStoredRow(const std::string& ARoomName, const std::string& AEventId, TDateTime AFrom,
                    TDateTime ATo, const std::string& AOrganizer, const std::string& ASubject);
  void DeleteStoredRow(const std::string& ARoomName, const std::string& AEventId);
  void UpdateStoredFinish(const std::string& ARoomName, const std::string& AEventId,
                          TDateTime AFrom, TDateTime ATo);

  // A client with the time-outs of every request and the stored Authorization value.
  std::unique_ptr<platform::HttpClient> NewHttpClient() const;
  std::string EventsUrl(const std::string& ACalendarId) const;
  std::string EventUrl(const std::string& ACalendarId, const std::string& AEventId) const;
  // "start" and "end" of a created or changed event.
  static void SetEventTimes(TJson& AEvent, const platform::TUtcRange& ATimes);

  std::shared_ptr<ISVCGoogle> FSVCGoogle;
  TSubjectFilter FFilter;
  const platform::Milliseconds FTimeout;
  TSv2WDatastore FGooDatastore;  // guarded by FLock
  TRoomWarnings FWarnings;
  std::mutex FLock;
  std::unique_ptr<TGoogleOAuth2> FGoogleOAuth2;
};
