#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/EwsSession.h"
#include "platform/Exception.h"
#include "service/backends/Controller.ExchangeData.GroupPool.h"
#include "service/backends/Controller.GroupAppointmentsSource.h"
#include "service/backends/Controller.PrimaryData.h"
#include "service/backends/Controller.RoomWarnings.h"
#include "service/state/Sv2W.DataStore.h"

// A group reading refused because too many are waiting already.
class EGroupReadingRefused : public Exception {
 public:
  using Exception::Exception;
};

// What the EWS connections need beyond the primary-system file. The defaults serve the service.
struct TExchangeConnectionOptions {
  // A PEM file of further certificate authorities to trust; empty: the system's only.
  std::string CaFile;
  // Replaces the documented Autodiscover URLs of the address's domain.
  std::vector<std::string> AutodiscoverUrls;
  platform::Milliseconds Timeout{100000};
  platform::Milliseconds ConnectTimeout{30000};
};

// The back end of one Exchange account (Key): reads the room mailboxes' calendars over EWS,
// keeps one booking table per room and carries out the displays' booking actions in the
// mailboxes. Each room has its own EWS session, made on first use and kept until the back end
// goes. Certificates of the server are always checked.
class TExchangeData : public TPrimaryData, public IGroupAppointmentsSource {
 public:
  static constexpr size_t kGroupReadingThreads = 4;
  static constexpr size_t kGroupReadingQueue = 32;
  static constexpr size_t kGroupReadingQueueBytes = 1 << 20;

  // Taken by rows that a display created: older than any modification time, so that the next
  // reading replaces the row with the item as Exchange keeps it.
  static TDateTime NotYetRead();

  explicit TExchangeData(TDataSyncerConfig& ADataSyncerConfig,
                         std::shared_ptr<platform::IClock> AClock = nullptr,
                         TExchangeConnectionOptions AOptions = {});
  // Cancels running group readings, joins their threads, then ends every session.
  ~TExchangeData() override;

  // The base table plus "BodyFields" and "LastModified".
  std::shared_ptr<IhxRowset> CreateEmptyRowset() const override;
  // Both hand every stored room's table to the new controller.
  void SetEmailCtrl(std::shared_ptr<IEmailController> AValue) override;
  void SetShortenCtrl(std::shared_ptr<IShortenController> AValue) override;

  int CheckInAppointment(const std::string& ARoomName, const std::string& AUid,
                         const std::shared_ptr<IValidToken>& AValidToken) override;
  int CreateAppointment(const std::string& ARoomName, TDateTime AFrom, TDateTime ATo,
                        const std::string& AText1, const std::string& AText2,
                        const std::shared_ptr<IValidToken>& AValidToken,
                        std::string& AUid) override;
  // Checks the account's settings only; opens no connection.
  void EnableSession() override;
  int ExtendAppointment(int64_t ARoomId, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo) override;
  int ExtendAppointment(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                        TDateTime ATo, const std::shared_ptr<IValidToken>& AValidToken) override;
  // APath is the cache folder with trailing delimiter.
  void LoadFromCache(const std::string& ARoomName, const std::string& APath) override;
  bool RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) override;
  // UTF-8 without byte-order mark.
  void SaveToFile(const std::string& ARoomName, const std::string& AFileName) override;
  bool TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) override;
  bool TryGetRowset(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset) override;

  // Reads the stations' rooms afresh on a thread of this back end and hands the joined table,
  // with a "stat-id" column, to the continuation. Stored tables stay as they are. Raises
  // EGroupReadingRefused, and never calls the continuation, when too many readings wait.
  void AsyncRetrieveAppointments(const std::vector<int64_t>& AStatIdArray, TDateTime AFrom,
                                 TDateTime AUntil,
                                 TGroupAppointmentsContinuation AContinuation) override;

  // The room's session, made on first use and activated when it is not active; never null, but
  // inactive when activation failed (logged).
  std::shared_ptr<platform::EwsSession> GetEwsSessionObject(const std::string& ARoomName);
  // One fresh reading of the room's calendar from AFrom's day to the end of ATo's day; items
  // unchanged since the stored table are taken from it unread. 1, or -1 on failure.
  // APollReading: the poll's reading of the room, which ends the warnings it no longer meets.
  // AWithInstants: with the instants the server sent beside the local times, for the overlap
  // test.
  int DoRetrieveData(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset,
                     TDateTime AFrom, TDateTime ATo, bool APollReading = false,
                     bool AWithInstants = false);
  // DoRetrieveData through the back end of the room's own account (key of the mapping); -1
  // when that account has no back end.
  int DoRetrieveDataOfItsAccount(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset,
                                 TDateTime AFrom, TDateTime ATo);
  // The text between the quotes of the first Id="..." in AText; AText itself when there is none.
  static std::string ExtractItemId(const std::string& AText);
  // Hands the table to the e-mail controller when there is one and the room sends reminders.
  bool NotifyEmailCtrl(const std::string& ARoomName, const IhxRowset& ARowset);
  // The configured id when the session's server offers it, else "W. Europe Standard Time".
  std::string ResolveTimeZoneId(platform::EwsSession& ASession, const std::string& AConfigured);
  // Whether another booking than AUid lies in the range, by a fresh reading; a failed reading
  // counts as an overlap. False when the account does not check overlaps.
  bool DoCheckOverlap(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                      TDateTime ATo);

  // The stored table of the room, changed under the lock; nothing when the room has none.
  void AddStoredRow(const std::string& ARoomName, const std::string& AUid,
                    const std::string& ASubject, const std::string& AOrganizer,
                    const std::string& ABodyFields, TDateTime AStart, TDateTime AFinish,
                    TDateTime ALastModified);
  bool DeleteStoredRow(const std::string& ARoomName, const std::string& AUid);
  // Only when the row still starts at AFrom; a moved start waits for the next reading.
  void UpdateStoredFinish(const std::string& ARoomName, const std::string& AUid, TDateTime AFrom,
                          TDateTime ATo);

 private:
  std::shared_ptr<ISVCExchangeItem> Account() const;
  std::shared_ptr<platform::EwsAccount> EwsAccountLocked();
  // The room's item read in full: private subject, organizer, body fields. False when the
  // server no longer has it as a calendar item.
  bool ReadWholeItem(platform::EwsSession& ASession, const ISVCExchangeItem& AAccount,
                     const std::string& ARoomName, const platform::EwsCalendarItem& AViewItem,
                     ThxRow& ARow);
  // The account's text for a private booking.
  static std::string PrivateText(const ISVCExchangeItem& AAccount);
  // The same, logged as the subject it replaces.
  static std::string PrivateSubject(const ISVCExchangeItem& AAccount, const std::string& ARoomName,
                                    platform::EwsSensitivity ASensitivity);
  void NotifyDisplays(int64_t AStatId, int AExcludeConnectionId);

  const TExchangeConnectionOptions FOptions;
  // The EWS account's clock for its login waits; null: the system clock.
  const std::shared_ptr<platform::IClock> FEwsClock;
  TSv2WDatastore FExDatastore;  // guarded by FLock
  TRoomWarnings FWarnings;
  std::mutex FLock;
  // Sessions by room name; the account is made with the first session.
  std::mutex FSessionLock;
  std::shared_ptr<platform::EwsAccount> FEwsAccount;  // guarded by FSessionLock
  std::unordered_map<std::string, std::shared_ptr<platform::EwsSession>>
      FDictEWSSessions;  // guarded by FSessionLock
  // Set when the back end goes: group readings stop and sessions are not activated again.
  std::atomic<bool> FTerminating{false};
  // The group readings: a few threads and a bounded queue, so that many displays asking while
  // Exchange is slow cost neither threads nor memory without end.
  TExchangeGroupPool FGroupPool{kGroupReadingThreads, kGroupReadingQueue, kGroupReadingQueueBytes};
};
