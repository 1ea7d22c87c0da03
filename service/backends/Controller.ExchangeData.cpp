/*
 * Implements the back end of one Exchange account. Each room gets an EWS session, and all the
 * sessions share one account object. DoRetrieveData reads a room's calendar view into a fresh
 * table, and RetrieveData stores that table under FLock and hands it to the shorten and e-mail
 * controllers when it changed. Items unchanged since the stored table are copied from it rather
 * than read in full. A process-wide registry of live back ends lets a reading reach a room through
 * its own account's back end, and the destructor cancels and joins that work before the sessions
 * go.
 */
#include "service/backends/Controller.ExchangeData.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <set>
#include <utility>

#include "lib/hxJson.h"
#include "platform/Cancellation.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/backends/Controller.ReadingBounds.h"
#include "service/backends/Controller.SubjectFilter.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Sv2W.BodyFields.h"
#include "service/state/Sv2W.DataStore.h"

namespace {

// Returned by ResolveTimeZoneId when the server does not offer the configured id.
constexpr const char* kDefaultTimeZoneId = "W. Europe Standard Time";
// Used when the account has no "PrivateAppointment" localization.
constexpr const char* kPrivateAppointment = "Private Appointment";

// Forwards the EWS layer's log lines to the data-sync domain; a level outside these three cases
// writes nothing.
void LogNet(platform::NetLogLevel ALevel, const std::string& AText) {
  switch (ALevel) {
    case platform::NetLogLevel::Debug:
      TLog::WriteDebug(kDataSyncDomain, AText);
      break;
    case platform::NetLogLevel::Warning:
      TLog::WriteWarning(kDataSyncDomain, AText);
      break;
    case platform::NetLogLevel::Error:
      TLog::WriteError(kDataSyncDomain, AText);
      break;
  }
}

// The item id as the EWS components write it, which ExtractItemId takes apart.
std::string ItemIdText(const platform::EwsItemId& AId) {
  // For Id "X" and ChangeKey "Y" this gives <t:ItemId Id="X" ChangeKey="Y"/>, from which
  // ExtractItemId returns X again.
  return "<t:ItemId Id=\"" + AId.Id + "\" ChangeKey=\"" + AId.ChangeKey + "\"/>";
}

bool SameInstant(TDateTime A, TDateTime B) {
  // Modification times are compared at millisecond resolution, as MilliSecondsBetween counts them,
  // not by exact value.
  return platform::MilliSecondsBetween(A, B) == 0;
}

// Whether a row's "BodyFields" were made with exactly the configured keys, as TBodyFields
// names them (a row made without keys holds none).
bool BodyFieldsMadeWith(const std::string& AJson, const std::vector<std::string>& AKeys) {
  // Keys that are blank after trimming are dropped, and the rest are lower-cased into a set, so
  // {"Room", "room", " "} counts as one key.
  std::set<std::string> keys;
  for (const std::string& key : AKeys)
    if (!platform::Trim(key).empty()) keys.insert(platform::LowerCase(key));
  // An empty stored value matches only when no keys are configured, which is the case in which
  // ReadWholeItem writes no BodyFields.
  if (AJson.empty()) return keys.empty();
  try {
    const TJson fields = JsonParse(AJson);
    // Equal size plus every stored key being in the set means the two key sets are equal;
    // unparsable JSON counts as a mismatch, which forces a full read.
    if (!fields.is_object() || fields.size() != keys.size()) return false;
    for (const auto& field : fields.items())
      if (!keys.contains(field.key())) return false;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether [AStart, AEnd) touches [AViewStart, AViewEnd), as a calendar view selects.
bool OverlapsView(TDateTime AStart, TDateTime AEnd, TDateTime AViewStart, TDateTime AViewEnd) {
  // Half-open: an item that ends exactly at the view's start, or starts exactly at its end, does
  // not overlap.
  return AStart.Value < AViewEnd.Value && AEnd.Value > AViewStart.Value;
}

// The Exchange back ends alive, each with its configuration, so that a group reading reaches
// every room through the back end of the room's own account. A back end leaves before it goes
// and waits until no other back end's reading is inside it any more.
class TExchangeBackEnds {
 public:
  // A function-local static, created on first use and shared by every back end in the process.
  static TExchangeBackEnds& Instance() {
    static TExchangeBackEnds instance;
    return instance;
  }

  void Add(const TDataSyncerConfig* AConfig, TExchangeData* AData) {
    std::lock_guard lock(FLock);
    // Entered with no uses and not leaving; the constructor calls this, so a back end can be
    // reached as soon as it is built.
    FEntries.push_back({AConfig, AData, 0, false});
  }

  void Remove(TExchangeData* AData) {
    std::unique_lock lock(FLock);
    auto it = std::find_if(FEntries.begin(), FEntries.end(),
                           [AData](const TEntry& AEntry) { return AEntry.Data == AData; });
    if (it == FEntries.end()) return;
    // The entry is marked first, so Use no longer finds it. The wait then lasts until the readings
    // already inside have released it. The list iterator stays valid across the wait because only
    // Remove erases entries.
    it->Leaving = true;
    FReleased.wait(lock, [&] { return it->Uses == 0; });
    FEntries.erase(it);
  }

  // Runs AWork with the back end of the account key; false when the configuration has none.
  bool Use(const TDataSyncerConfig* AConfig, const std::string& AKey,
           const std::function<void(TExchangeData&)>& AWork) {
    std::list<TEntry>::iterator it;
    {
      std::lock_guard lock(FLock);
      // A match needs the same configuration object, an entry that is not leaving, and the key
      // compared by SameText.
      it = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& AEntry) {
        return AEntry.Config == AConfig && !AEntry.Leaving &&
               platform::SameText(AEntry.Data->Key(), AKey);
      });
      if (it == FEntries.end()) return false;
      // The use is counted under the lock so that Remove cannot erase the entry while AWork runs;
      // AWork itself runs without FLock.
      ++it->Uses;
    }
    // The release also runs when AWork throws, so the count always comes down, and the last
    // release wakes a waiting Remove.
    struct TRelease {
      TExchangeBackEnds& Owner;
      std::list<TEntry>::iterator Entry;
      ~TRelease() {
        std::lock_guard lock(Owner.FLock);
        if (--Entry->Uses == 0) Owner.FReleased.notify_all();
      }
    } release{*this, it};
    AWork(*it->Data);
    return true;
  }

 private:
  struct TEntry {
    const TDataSyncerConfig* Config;
    TExchangeData* Data;
    int Uses;
    bool Leaving;
  };
  std::mutex FLock;
  std::condition_variable FReleased;
  std::list<TEntry> FEntries;  // guarded by FLock
};

}  // namespace

// A date in year 100, so that a stored row carrying it fails the LastModified comparison in
// DoRetrieveData and is read in full.
TDateTime TExchangeData::NotYetRead() {
  return platform::EncodeDate(100, 1, 1);
}

TExchangeData::TExchangeData(TDataSyncerConfig& ADataSyncerConfig,
                             std::shared_ptr<platform::IClock> AClock,
                             TExchangeConnectionOptions AOptions)
    : TPrimaryData(ADataSyncerConfig, AClock),
      FOptions(std::move(AOptions)),
      FEwsClock(std::move(AClock)),
      FExDatastore(Mapping()) {
  FDictEWSSessions.reserve(16);
  // Hands the datastore to the base class together with FLock, the mutex this class takes around
  // FExDatastore.
  UseRoomStore(FExDatastore, FLock);
  // Registered last, once the members it can be reached through are built.
  TExchangeBackEnds::Instance().Add(&DataSyncerConfig(), this);
}

TExchangeData::~TExchangeData() {
  // Set first, so GetEwsSessionObject no longer activates sessions while the readings wind down.
  FTerminating = true;
  // The sessions are copied under FSessionLock and deactivated outside it, because
  // GetEwsSessionObject also takes that lock.
  std::vector<std::pair<std::string, std::shared_ptr<platform::EwsSession>>> sessions;
  {
    std::lock_guard lock(FSessionLock);
    sessions.assign(FDictEWSSessions.begin(), FDictEWSSessions.end());
  }
  // Cancels the back-off waits of running group readings; a request on the wire ends by its
  // time-out at the latest. The readings are joined, never left running against a freed object.
  for (auto& [room, session] : sessions)
    session->Deactivate();
  // Other back ends' group readings may be reading a room of this account.
  TExchangeBackEnds::Instance().Remove(this);
  // Joins the group-reading threads before the sessions they use are released; readings still
  // queued are dropped.
  FGroupPool.Stop();
  // With no reading left running, each session is deactivated again and released; a failure is
  // logged for its room and does not stop the others.
  for (auto& [room, session] : sessions) {
    try {
      session->Deactivate();
      session.reset();
    } catch (const std::exception& e) {
      TLog::WriteError(
          kDataSyncDomain,
          "TExchangeData.Destroy - error while destroying oEwsSession " + QuotedStr(room), e);
    }
  }
  std::lock_guard lock(FSessionLock);
  FDictEWSSessions.clear();
}

std::shared_ptr<ISVCExchangeItem> TExchangeData::Account() const {
  return DataSyncerConfig().Exchange()->GetItem(Key());
}

std::shared_ptr<IhxRowset> TExchangeData::CreateEmptyRowset() const {
  std::shared_ptr<IhxRowset> rowset = TPrimaryData::CreateEmptyRowset();
  // Appended after the base columns, so a row ends with these two, as the AddRow call in
  // DoRetrieveData fills them.
  rowset->GetColDef().Add(dtString, "BodyFields");
  rowset->GetColDef().Add(dtDatetime, "LastModified");
  return rowset;
}

void TExchangeData::SetShortenCtrl(std::shared_ptr<IShortenController> AValue) {
  TPrimaryData::SetShortenCtrl(AValue);
  if (!AValue) return;
  // Rooms of the mapping without a stored table are skipped.
  for (const std::string& room : Mapping()->ListPrimaryNames()) {
    std::shared_ptr<IhxRowset> rowset;
    if (TryGetRowset(room, rowset)) AValue->UpdateItems(room, *rowset);
  }
}

void TExchangeData::SetEmailCtrl(std::shared_ptr<IEmailController> AValue) {
  TPrimaryData::SetEmailCtrl(AValue);
  if (!AValue) return;
  for (const std::string& room : Mapping()->ListPrimaryNames()) {
    std::shared_ptr<IhxRowset> rowset;
    if (TryGetRowset(room, rowset)) NotifyEmailCtrl(room, *rowset);
  }
}

void TExchangeData::EnableSession() {
  const std::shared_ptr<ISVCExchangeItem> account = Account();
  // Throws EConfigurationInvalid naming the first empty setting, for example "EWS-session error:
  // ServiceURL is not set".
  auto require = [](const std::string& AValue, const char* AName) {
    if (AValue.empty())
      throw EConfigurationInvalid(std::string("EWS-session error: ") + AName + " is not set");
  };
  require(account->ServiceURL(), "ServiceURL");
  const std::shared_ptr<ISVCExchangeModernAuth> modern = account->GetModernAuth();
  // Basic login needs a user name and a password; modern authentication needs all five OAuth
  // settings instead.
  if (!modern->Enabled()) {
    require(account->UserName(), "UserName");
    require(account->Password(), "Password");
    return;
  }
  require(modern->AppID(), "ModernAuth.AppID");
  require(modern->ClientSecret(), "ModernAuth.ClientSecret");
  require(modern->AuthEndpoint(), "ModernAuth.AuthEndpoint");
  require(modern->TokenEndpoint(), "ModernAuth.TokenEndpoint");
  require(modern->Scope(), "ModernAuth.Scope");
}

// Must be called with FSessionLock held. The account is built on the first call from the account's
// settings and FOptions, then returned to every later caller, so all rooms' sessions share it.
std::shared_ptr<platform::EwsAccount> TExchangeData::EwsAccountLocked() {
  if (FEwsAccount) return FEwsAccount;
  const std::shared_ptr<ISVCExchangeItem> account = Account();
  const std::shared_ptr<ISVCExchangeModernAuth> modern = account->GetModernAuth();
  platform::EwsAccountSettings settings;
  settings.ServiceUrl = account->ServiceURL();
  settings.AutodiscoverEmail = account->AutodiscoverEMail();
  settings.AutodiscoverUrls = FOptions.AutodiscoverUrls;
  settings.CaFile = FOptions.CaFile;
  settings.Timeout = FOptions.Timeout;
  settings.ConnectTimeout = FOptions.ConnectTimeout;
  settings.Log = LogNet;
  settings.Clock = FEwsClock;
  if (modern->Enabled()) {
    settings.Auth = platform::EwsAuth::OAuth2;
    settings.OAuth.TokenEndpoint = modern->TokenEndpoint();
    settings.OAuth.ClientId = modern->AppID();
    settings.OAuth.ClientSecret = modern->ClientSecret();
    settings.OAuth.Scope = modern->Scope();
  } else {
    settings.Auth = platform::EwsAuth::Basic;
    settings.UserName = account->UserName();
    settings.Password = account->Password();
  }
  FEwsAccount = std::make_shared<platform::EwsAccount>(std::move(settings));
  return FEwsAccount;
}

std::shared_ptr<platform::EwsSession> TExchangeData::GetEwsSessionObject(
    const std::string& ARoomName) {
  std::shared_ptr<platform::EwsSession> session;
  {
    std::lock_guard lock(FSessionLock);
    auto it = FDictEWSSessions.find(ARoomName);
    if (it != FDictEWSSessions.end()) {
      if (TLog::DebugWanted())
        TLog::WriteDebug(kDataSyncDomain,
                         "GetEwsSessionObject - fetched ews session for " + QuotedStr(ARoomName));
      session = it->second;
    } else {
      TLog::WriteDebug(kDataSyncDomain,
                       "GetEwsSessionObject - creating ews session for " + QuotedStr(ARoomName));
      std::shared_ptr<platform::EwsAccount> account = EwsAccountLocked();
      platform::EwsSessionOptions options;
      // The mailbox is impersonated under OAuth; with a login, it names the calendar opened.
      options.Mailbox = platform::Trim(ARoomName);
      // The room's login data is looked up only when the authentication is not OAuth2.
      if (account->Settings().Auth != platform::EwsAuth::OAuth2)
        Mapping()->TryGetLoginData(ARoomName, options.UserName, options.Password);
      session = std::make_shared<platform::EwsSession>(std::move(account), std::move(options));
      FDictEWSSessions.emplace(ARoomName, session);
    }
  }
  // Activation runs outside FSessionLock, so a slow login for one room does not hold up the
  // others. A failed activation leaves the returned session inactive, and callers check Active().
  if (!session->Active() && !FTerminating) {
    try {
      session->Activate();
    } catch (const platform::EEwsLoginWait& e) {
      // The refusal was said once for the whole wait.
      TLog::WriteDebug(kDataSyncDomain, "GetEwsSessionObject - " + ARoomName + ": " + e.what());
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain,
                       "GetEwsSessionObject - Cannot enable session for primary key: " +
                           QuotedStr(Key()) + " ConnectingSID: " + QuotedStr(ARoomName),
                       e);
    }
  }
  return session;
}

std::string TExchangeData::ExtractItemId(const std::string& AText) {
  static constexpr std::string_view kOpening = "Id=\"";
  const size_t open = AText.find(kOpening);
  // Without Id=" or without a closing quote, the whole text comes back unchanged.
  if (open == std::string::npos) return AText;
  const size_t begin = open + kOpening.size();
  const size_t close = AText.find('"', begin);
  if (close == std::string::npos) return AText;
  return AText.substr(begin, close - begin);
}

bool TExchangeData::NotifyEmailCtrl(const std::string& ARoomName, const IhxRowset& ARowset) {
  std::shared_ptr<IEmailController> email = EmailCtrl();
  if (!email || !Mapping()->EMailReminderActive(ARoomName)) return false;
  email->UpdateItems(ARoomName, ARowset);
  return true;
}

std::string TExchangeData::ResolveTimeZoneId(platform::EwsSession& ASession,
                                             const std::string& AConfigured) {
  // An exact, case-sensitive match against the server's list; any other value, an empty one
  // included, falls back to the default with a warning.
  for (const std::string& id : ASession.ServerTimeZoneIds())
    if (id == AConfigured) return AConfigured;
  TLog::WriteWarning(kDataSyncDomain, "The configured TimeZoneId " + QuotedStr(AConfigured) +
                                          " is not valid. Replacing it with " +
                                          QuotedStr(kDefaultTimeZoneId));
  return kDefaultTimeZoneId;
}

std::string TExchangeData::PrivateText(const ISVCExchangeItem& AAccount) {
  std::string text = AAccount.GetLocalization("PrivateAppointment");
  return text.empty() ? kPrivateAppointment : text;
}

std::string TExchangeData::PrivateSubject(const ISVCExchangeItem& AAccount,
                                          const std::string& ARoomName,
                                          platform::EwsSensitivity ASensitivity) {
  const std::string text = PrivateText(AAccount);
  TLog::WriteDebug(kDataSyncDomain, "TExchangeData.DoRetrieveData(" + ARoomName + ")");
  TLog::WriteDebug(kDataSyncDomain,
                   "Appointment found with sensitivity " +
                       QuotedStr(std::string("sc") + platform::EwsSensitivityName(ASensitivity)) +
                       ". Replacing subject with " + QuotedStr(text));
  return text;
}

bool TExchangeData::ReadWholeItem(platform::EwsSession& ASession, const ISVCExchangeItem& AAccount,
                                  const std::string& ARoomName,
                                  const platform::EwsCalendarItem& AViewItem, ThxRow& ARow) {
  platform::EwsCalendarItem item;
  // The item is fetched by id with an empty change key; a false result leaves the row as the view
  // filled it.
  if (!ASession.TryGetCalendarItem({AViewItem.ItemId.Id, ""}, item)) return false;
  // The view's sensitivity has been applied already.
  if (item.Sensitivity != platform::EwsSensitivity::Normal &&
      item.Sensitivity != AViewItem.Sensitivity)
    ARow.SetColumnAsString("Subject", PrivateSubject(AAccount, ARoomName, item.Sensitivity));
  // The organizer always comes from the full read and replaces the view's value.
  ARow.SetColumnAsString("Organizer", item.OrganizerXml);
  const std::vector<std::string> keys = AAccount.GetBodyFields()->Keys();
  // With no configured keys, BodyFields stays empty, which BodyFieldsMadeWith treats as made with
  // no keys.
  if (keys.empty()) return true;
  TBodyFields fields;
  fields.SetBodyFields(keys);
  fields.ParseBody(item.Body, item.BodyType == platform::EwsBodyType::Html);
  // Stored as JSON, so that a later reading can tell through BodyFieldsMadeWith whether the keys
  // have changed since.
  ARow.SetColumnAsString("BodyFields", fields.ToJson(true));
  for (const std::string& key : keys) {
    const std::string value = fields.GetAsString(key);
    if (!platform::Trim(value).empty() && TLog::DebugWanted())
      TLog::WriteDebug(kDataSyncDomain, "#  " + key + " : " + QuotedStr(value));
  }
  return true;
}

int TExchangeData::DoRetrieveData(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset,
                                  TDateTime AFrom, TDateTime ATo, bool APollReading,
                                  bool AWithInstants) {
  // Reset first, so that every -1 return leaves the caller with no table.
  ARowset.reset();
  // Gathers this reading's warnings for the room in FWarnings.
  TRoomWarnings::TReading warnings(FWarnings, ARoomName);
  const std::string where = "TExchangeData.DoRetrieveData(" + ARoomName + ")";
  std::shared_ptr<platform::EwsSession> session;
  std::shared_ptr<ISVCExchangeItem> account;
  std::shared_ptr<IhxRowset> previous;
  platform::EwsCalendarView view;
  // Whole days with an exclusive end: AFrom at 14:30 on day D and ATo on day D+2 give the view [D
  // 00:00, D+3 00:00).
  const TDateTime viewStart = platform::DateOf(AFrom);
  const TDateTime viewEnd = platform::DateOf(platform::IncDay(ATo, 1));
  try {
    session = GetEwsSessionObject(ARoomName);
    // An inactive session means activation failed or the back end is going; the stored table stays
    // as it is.
    if (!session->Active()) return -1;
    {
      std::lock_guard lock(FLock);
      // The stored table is copied under FLock, and the rest of the reading runs without the lock.
      FExDatastore.TryGetRowsetCopy(ARoomName, previous);
    }
    ARowset = CreateEmptyRowset();
    if (AWithInstants) AddInstantColumns(*ARowset);
    account = Account();
    view = session->FindCalendarView(viewStart, viewEnd,
                                     platform::EwsSession::kMaxCalendarViewEntries);
  } catch (const std::exception& e) {
    LogError(where, e);
    ARowset.reset();
    return -1;
  }
  // A server that answers far more than asked for would cost a full read per item while no
  // other room is read; the room keeps its table.
  const size_t asked = platform::EwsSession::kMaxCalendarViewEntries;
  if (view.Answered > asked) {
    warnings.Error("view size", where + " - " + OverfullPageText(view.Answered, asked));
    ARowset.reset();
    return -1;
  }
  // The bookings past the cut would vanish from the room and from the signage product.
  if (!view.IncludesLastItemInRange) {
    warnings.Error("view cut", where + " - " + CutViewText(asked));
    ARowset.reset();
    return -1;
  }
  // A private booking's subject stays out of the log as it stays off the display.
  const auto loggedSubject = [&account](const platform::EwsCalendarItem& AItem) {
    return AItem.Sensitivity != platform::EwsSensitivity::Normal ? PrivateText(*account)
                                                                  : AItem.Subject;
  };
  // One item that cannot be shown must not cost the room its other bookings.
  for (const auto& [item, problem] : view.Unreadable) {
    // The id goes through ItemIdText, so the warning's key equals the UID a row for the item would
    // get.
    const std::string id = ExtractItemId(ItemIdText(item.ItemId));
    warnings.Warning(id, where + " - item " + QuotedStr(loggedSubject(item)) + " (" + id +
                             ") left out: " + problem);
  }
  const TSubjectFilter filter = TSubjectFilter::From(account->GetFilter());
  const std::vector<std::string> bodyFieldKeys = account->GetBodyFields()->Keys();
  for (const platform::EwsCalendarItem& item : view.Items) {
    std::string subject = item.Subject;
    if (filter.HasIgnoreWords() && filter.Ignores(subject)) {
      if (TLog::DebugWanted())
        TLog::WriteDebug(kDataSyncDomain,
                         "IGNORED appointment with subject: " + QuotedStr(loggedSubject(item)));
      continue;
    }
    TDateTime start = item.Start;
    TDateTime end = item.End;
    TDateTime endUtc = item.EndUtc;
    // Through the instants: across the autumn change equal local times may be an hour apart.
    if (platform::LocalRangeMilliseconds(start, end) == 0) {
      // A zero-length item is dropped unless it is all-day; an all-day one is stretched by a day,
      // and its UTC end is recomputed from the local range.
      if (!item.IsAllDayEvent) continue;
      end = platform::IncDay(end, 1);
      endUtc = platform::LocalRangeToUtc(start, end).Finish;
    }
    // A server may answer items beyond the view; far dates would upset every timer set on them.
    if (!OverlapsView(start, end, viewStart, viewEnd)) {
      warnings.Warning(ExtractItemId(ItemIdText(item.ItemId)),
                       where + " - item outside the requested view left out: " +
                           FormatSettings().FormatDateTime("yyyy-mm-dd hh:nn", start) + " - " +
                           FormatSettings().FormatDateTime("yyyy-mm-dd hh:nn", end));
      continue;
    }
    // Filtered words are removed only after the ignore test and the range test, and the blanks
    // left are trimmed.
    subject = platform::Trim(filter.RemoveWords(subject));
    // The view tells the sensitivity, so that a private subject never depends on the full read.
    const bool isPrivate = item.Sensitivity != platform::EwsSensitivity::Normal;
    const std::string shown =
        isPrivate ? PrivateSubject(*account, ARoomName, item.Sensitivity) : subject;
    const std::string uid = ExtractItemId(ItemIdText(item.ItemId));
    // The view's organizer and an empty BodyFields hold until the row is taken over from the
    // stored table or read in full; LastModified is the server's.
    ThxRow& row =
        ARowset->AddRow({uid, start, end, shown, item.OrganizerXml, "", item.LastModified});
    SetInstants(row, item.StartUtc, endUtc);
    // Rows of the previous table are matched by UID; with no previous table, every item counts as
    // new and is read in full.
    const ThxRow* known = previous ? previous->RowByColValue("UID", uid) : nullptr;
    // Reuse needs both the same modification time and body fields built with today's keys, so
    // changing the configured keys forces one full read of every item.
    if (known && SameInstant(known->GetColumnAsDateTime("LastModified"), item.LastModified) &&
        BodyFieldsMadeWith(known->GetColumnAsString("BodyFields"), bodyFieldKeys)) {
      // Only what costs a full read is taken over: the subject follows today's settings.
      row.SetColumnAsString("Organizer", known->GetColumnAsString("Organizer"));
      row.SetColumnAsString("BodyFields", known->GetColumnAsString("BodyFields"));
      continue;
    }
    // A stop ends the reading: the room keeps its table and is read whole next time.
    if (platform::RunCancelled()) {
      ARowset.reset();
      return -1;
    }
    bool read = false;
    try {
      // A read that throws is logged and the row kept as the view gave it; only a cancellation
      // ends the whole reading.
      read = ReadWholeItem(*session, *account, ARoomName, item, row);
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain,
                       "DoRetrieveData - error while retrieving appointment sensitivity.", e);
      if (platform::IsCancellation(e)) {
        ARowset.reset();
        return -1;
      }
    }
    // After the full read, which may find the booking private where the view did not.
    TLog::WriteHint(kDataSyncDomain, "Ex-Room: " + ARoomName + " " +
                                         QuotedStr(row.GetColumnAsString("Subject")) +
                                         (known ? " - is modified" : " - is new"));
    // The next reading tries again.
    if (!read) row.SetColumnAsDateTime("LastModified", NotYetRead());
  }
  ARowset->Sort({"Start"}, true);
  if (APollReading) warnings.Complete();
  return 1;
}

int TExchangeData::DoRetrieveDataOfItsAccount(const std::string& ARoomName,
                                              std::shared_ptr<IhxRowset>& ARowset, TDateTime AFrom,
                                              TDateTime ATo) {
  ARowset.reset();
  // The mapping names the account the room belongs to; a room of this account is read here
  // directly.
  const std::string key = Mapping()->GetSystemKey(ARoomName);
  if (platform::SameText(key, Key())) return DoRetrieveData(ARoomName, ARowset, AFrom, ATo);
  int result = -1;
  // Otherwise another account's back end does the reading through the registry. The result stays
  // -1 when that back end is not registered or is leaving. No poll warnings are completed on this
  // path.
  TExchangeBackEnds::Instance().Use(&DataSyncerConfig(), key, [&](TExchangeData& AData) {
    result = AData.DoRetrieveData(ARoomName, ARowset, AFrom, ATo);
  });
  return result;
}

bool TExchangeData::RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) {
  try {
    // Taken before the reading, so that ReadingOvertaken can judge the fresh table against the
    // store afterwards and have it dropped.
    const uint64_t revision = TableRevision(ARoomName);
    // Reads up to DaysAhead days past today: DaysAhead 3 on day D gives ATo on D+3, so the view
    // ends at D+4 00:00.
    const TDateTime until =
        platform::IncDay(platform::DateOf(Clock().LocalNow()), Account()->DaysAhead());
    std::shared_ptr<IhxRowset> rowset;
    AError = DoRetrieveData(ARoomName, rowset, AFrom, until, true);
    // On failure AError keeps DoRetrieveData's -1.
    if (AError < 1) return false;
    AError = kRetrieveOk;
    std::lock_guard lock(FLock);
    if (ReadingOvertaken(FExDatastore, ARoomName, revision)) return false;
    std::shared_ptr<IhxRowset> stored;
    // An unchanged table returns false, and the store and the controllers are left as they are.
    if (FExDatastore.TryGetRowsetCopy(ARoomName, stored) && stored->Compare(*rowset)) return false;
    // The controllers and the store are updated within the same FLock section.
    if (std::shared_ptr<IShortenController> shorten = ShortenCtrl())
      shorten->UpdateItems(ARoomName, *rowset);
    NotifyEmailCtrl(ARoomName, *rowset);
    FExDatastore.AddOrSetRowset(ARoomName, std::move(rowset));
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TExchangeData.RetrieveData(" + ARoomName + ")", e);
    AError = kRetrieveException;
    return false;
  }
}

void TExchangeData::LoadFromCache(const std::string& ARoomName, const std::string& APath) {
  try {
    // A room with no cache file silently stays without a table; a load error is logged and leaves
    // the store as it was.
    const std::string fileName = CacheFileName(APath, ARoomName);
    if (!platform::FileExists(fileName)) return;
    std::shared_ptr<IhxRowset> rowset = LoadCacheFile(fileName);
    std::lock_guard lock(FLock);
    FExDatastore.AddOrSetRowset(ARoomName, rowset);
    if (std::shared_ptr<IShortenController> shorten = ShortenCtrl())
      shorten->UpdateItems(ARoomName, *rowset);
    NotifyEmailCtrl(ARoomName, *rowset);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain, "TExchangeData.LoadFromCache", e);
  }
}

void TExchangeData::SaveToFile(const std::string& ARoomName, const std::string& AFileName) {
  try {
    std::shared_ptr<IhxRowset> rowset;
    // Nothing is written when the room has no table.
    if (!TryGetRowset(ARoomName, rowset)) return;
    WriteRowsetText(*rowset, AFileName, false);
  } catch (const std::exception& e) {
    TLog::WriteError(kDataSyncDomain,
                     "Error while saving rowset for " + QuotedStr(ARoomName) + " to file " +
                         QuotedStr(AFileName),
                     e);
  }
}

bool TExchangeData::TryGetRowset(int64_t ARoomId, std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FExDatastore.TryGetRowsetCopy(ARoomId, ARowset);
}

bool TExchangeData::TryGetRowset(const std::string& ARoomName,
                                 std::shared_ptr<IhxRowset>& ARowset) {
  std::lock_guard lock(FLock);
  return FExDatastore.TryGetRowsetCopy(ARoomName, ARowset);
}
