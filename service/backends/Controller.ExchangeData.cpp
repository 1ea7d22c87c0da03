#include "service/backends/Controller.ExchangeData.h"

#include <cstdlib>
#include <utility>

#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/backends/Controller.SubjectFilter.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/sync/Sv2W.BodyFields.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

constexpr const char* kDefaultTimeZoneId = "W. Europe Standard Time";
constexpr const char* kPrivateAppointment = "Private Appointment";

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
  return "<t:ItemId Id=\"" + AId.Id + "\" ChangeKey=\"" + AId.ChangeKey + "\"/>";
}

bool SameInstant(TDateTime A, TDateTime B) {
  return platform::MilliSecondsBetween(A, B) == 0;
}

}  // namespace

TDateTime TExchangeData::NotYetRead() {
  return platform::EncodeDate(100, 1, 1);
}

TExchangeData::TExchangeData(TDataSyncerConfig& ADataSyncerConfig,
                             std::shared_ptr<platform::IClock> AClock,
                             TExchangeConnectionOptions AOptions)
    : TPrimaryData(ADataSyncerConfig, std::move(AClock)),
      FOptions(std::move(AOptions)),
      FExDatastore(Mapping()) {
  FDictEWSSessions.reserve(16);
}

TExchangeData::~TExchangeData() {
  FTerminating = true;
  std::vector<std::pair<std::string, std::shared_ptr<platform::EwsSession>>> sessions;
  {
    std::lock_guard lock(FSessionLock);
    sessions.assign(FDictEWSSessions.begin(), FDictEWSSessions.end());
  }
  // Cancels the back-off waits of running group readings; a request on the wire ends by its
  // time-out at the latest. The readings are joined, never left running against a freed object.
  for (auto& [room, session] : sessions)
    session->Deactivate();
  FAsyncWorkers.JoinAll();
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
  rowset->GetColDef().Add(dtString, "BodyFields");
  rowset->GetColDef().Add(dtDatetime, "LastModified");
  return rowset;
}

void TExchangeData::SetShortenCtrl(std::shared_ptr<IShortenController> AValue) {
  TPrimaryData::SetShortenCtrl(AValue);
  if (!AValue) return;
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
  auto require = [](const std::string& AValue, const char* AName) {
    if (AValue.empty())
      throw EConfigurationInvalid(std::string("EWS-session error: ") + AName + " is not set");
  };
  require(account->ServiceURL(), "ServiceURL");
  const std::shared_ptr<ISVCExchangeModernAuth> modern = account->GetModernAuth();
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
      if (account->Settings().Auth != platform::EwsAuth::OAuth2)
        Mapping()->TryGetLoginData(ARoomName, options.UserName, options.Password);
      session = std::make_shared<platform::EwsSession>(std::move(account), std::move(options));
      FDictEWSSessions.emplace(ARoomName, session);
    }
  }
  if (!session->Active() && !FTerminating) {
    try {
      session->Activate();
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
  for (const std::string& id : ASession.ServerTimeZoneIds())
    if (id == AConfigured) return AConfigured;
  TLog::WriteWarning(kDataSyncDomain, "The configured TimeZoneId " + QuotedStr(AConfigured) +
                                          " is not valid. Replacing it with " +
                                          QuotedStr(kDefaultTimeZoneId));
  return kDefaultTimeZoneId;
}

void TExchangeData::ReadWholeItem(platform::EwsSession& ASession, const ISVCExchangeItem& AAccount,
                                  const std::string& ARoomName, const platform::EwsItemId& AId,
                                  ThxRow& ARow) {
  platform::EwsCalendarItem item;
  if (!ASession.TryGetCalendarItem({AId.Id, ""}, item)) return;
  if (item.Sensitivity != platform::EwsSensitivity::Normal) {
    std::string text = AAccount.GetLocalization("PrivateAppointment");
    if (text.empty()) text = kPrivateAppointment;
    TLog::WriteDebug(kDataSyncDomain, "TExchangeData.DoRetrieveData(" + ARoomName + ")");
    TLog::WriteDebug(
        kDataSyncDomain,
        "Appointment found with sensitivity " +
            QuotedStr(std::string("sc") + platform::EwsSensitivityName(item.Sensitivity)) +
            ". Replacing subject with " + QuotedStr(text));
    ARow.SetColumnAsString("Subject", text);
  }
  ARow.SetColumnAsString("Organizer", item.OrganizerXml);
  const std::vector<std::string> keys = AAccount.GetBodyFields()->Keys();
  if (keys.empty()) return;
  TBodyFields fields;
  fields.SetBodyFields(keys);
  fields.ParseBody(item.Body, item.BodyType == platform::EwsBodyType::Html);
  ARow.SetColumnAsString("BodyFields", fields.ToJson(true));
  for (const std::string& key : keys) {
    const std::string value = fields.GetAsString(key);
    if (!platform::Trim(value).empty())
      TLog::WriteDebug(kDataSyncDomain, "#  " + key + " : " + QuotedStr(value));
  }
}

int TExchangeData::DoRetrieveData(const std::string& ARoomName, std::shared_ptr<IhxRowset>& ARowset,
                                  TDateTime AFrom, TDateTime ATo) {
  ARowset.reset();
  std::shared_ptr<platform::EwsSession> session;
  std::shared_ptr<ISVCExchangeItem> account;
  std::shared_ptr<IhxRowset> previous;
  platform::EwsCalendarView view;
  try {
    session = GetEwsSessionObject(ARoomName);
    if (!session->Active()) return -1;
    {
      std::lock_guard lock(FLock);
      FExDatastore.TryGetRowsetCopy(ARoomName, previous);
    }
    ARowset = CreateEmptyRowset();
    account = Account();
    view = session->FindCalendarView(platform::DateOf(AFrom),
                                     platform::DateOf(platform::IncDay(ATo, 1)),
                                     platform::EwsSession::kMaxCalendarViewEntries);
  } catch (const std::exception& e) {
    LogError("TExchangeData.DoRetrieveData(" + ARoomName + ")", e);
    ARowset.reset();
    return -1;
  }
  const TSubjectFilter filter = TSubjectFilter::From(account->GetFilter());
  for (const platform::EwsCalendarItem& item : view.Items) {
    std::string subject = item.Subject;
    if (filter.HasIgnoreWords() && filter.Ignores(subject)) {
      TLog::WriteDebug(kDataSyncDomain, "IGNORED appointment with subject: " + QuotedStr(subject));
      continue;
    }
    TDateTime start = item.Start;
    TDateTime end = item.End;
    if (SameInstant(start, end)) {
      if (!item.IsAllDayEvent) continue;
      end = platform::IncDay(end, 1);
    }
    subject = platform::Trim(filter.RemoveWords(subject));
    const std::string uid = ExtractItemId(ItemIdText(item.ItemId));
    ThxRow& row =
        ARowset->AddRow({uid, start, end, subject, item.OrganizerXml, "", item.LastModified});
    const ThxRow* known = previous ? previous->RowByColValue("UID", uid) : nullptr;
    if (known && SameInstant(known->GetColumnAsDateTime("LastModified"), item.LastModified)) {
      row.CopyValuesFrom(*known);
      continue;
    }
    TLog::WriteHint(kDataSyncDomain, "Ex-Room: " + ARoomName + " " + QuotedStr(subject) +
                                         (known ? " - is modified" : " - is new"));
    try {
      ReadWholeItem(*session, *account, ARoomName, item.ItemId, row);
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain,
                       "DoRetrieveData - error while retrieving appointment sensitivity.", e);
    }
  }
  ARowset->Sort({"Start"}, true);
  return 1;
}

bool TExchangeData::RetrieveData(const std::string& ARoomName, TDateTime AFrom, int& AError) {
  try {
    const TDateTime until =
        platform::IncDay(platform::DateOf(Clock().LocalNow()), Account()->DaysAhead());
    std::shared_ptr<IhxRowset> rowset;
    AError = DoRetrieveData(ARoomName, rowset, AFrom, until);
    if (AError < 1) return false;
    AError = kRetrieveOk;
    std::lock_guard lock(FLock);
    std::shared_ptr<IhxRowset> stored;
    if (FExDatastore.TryGetRowsetCopy(ARoomName, stored) && stored->Compare(*rowset)) return false;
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
