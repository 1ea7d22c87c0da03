#include "service/sync/Sv2W.DataProcessor.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/backends/REST.Access.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"
#include "service/state/Sv2W.BodyFields.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

constexpr int kDayMinutes = 1440;

bool HasColumns(const IhxRowset& ARowset, std::initializer_list<const char*> ANames) {
  for (const char* name : ANames)
    if (ARowset.GetColDef().ColIndex(name) < 0) return false;
  return true;
}

bool InWindow(const ThxRow& ARow, TDateTime AFrom, TDateTime AUntil) {
  return ARow.GetColumnAsDateTime("Start") < AUntil && ARow.GetColumnAsDateTime("Finish") > AFrom;
}

// Whole minutes from one value to the other, truncated.
int64_t MinutesBetween(TDateTime AFrom, TDateTime ATo) {
  return platform::MilliSecondsBetween(AFrom, ATo) / 60000;
}

// The playlist items of a signage row; a table without "plit_id_list" has one per row.
std::vector<int64_t> ItemIds(const ThxRow& ASvRow) {
  if (ASvRow.FindColumn("plit_id_list") == nullptr) return {ASvRow.GetColumnAsInt64("plit_id")};
  return GetPlitIds(ASvRow);
}

bool IdsWithin(const std::vector<int64_t>& AIds, const std::vector<int64_t>& AOf) {
  return std::all_of(AIds.begin(), AIds.end(), [&](int64_t AId) {
    return std::find(AOf.begin(), AOf.end(), AId) != AOf.end();
  });
}

bool PiecesDisagree(const ThxRow& ASvRow) {
  const std::vector<std::string> parts =
      platform::Split(ASvRow.GetColumnAsString("plit_id_list"), ',');
  return std::find(parts.begin(), parts.end(), TRestAccess::kPiecesDisagreeMark) != parts.end();
}

bool NoLastModified(const ThxCol& ACol) {
  return ACol.IsNull() || platform::DateOf(ACol.AsDateTime()) <= platform::EncodeDate(1970, 1, 1);
}

std::shared_ptr<IhxRowset> ResultTable(
    std::initializer_list<std::pair<ThxDataType, const char*>> AColumns) {
  std::shared_ptr<IhxRowset> table = ThxRowset::Create();
  table->SetKeepDeletedRows(false);
  for (const auto& [type, name] : AColumns)
    table->GetColDef().Add(type, name);
  return table;
}

}  // namespace

TSv2WEx2SvProcessor::TSv2WEx2SvProcessor(std::shared_ptr<IhxRowset> AExRowset,
                                         std::shared_ptr<IhxRowset> ASvRowset,
                                         std::shared_ptr<platform::IClock> AClock)
    : FExRowset(std::move(AExRowset)),
      FSvRowset(std::move(ASvRowset)),
      FClock(AClock ? std::move(AClock) : platform::GetSystemClock()) {
  if (!FExRowset) throw Exception("TSv2WEx2SvProcessor.Create - rowset for Exchange is nil");
  if (!FSvRowset) throw Exception("TSv2WEx2SvProcessor.Create - rowset for SV30 is nil");
  if (!HasColumns(*FExRowset, {"UID", "Start", "Finish", "Subject", "Organizer"}))
    throw Exception("TSv2WEx2SvProcessor.Create - Missing field(s) in AExRowset");
  if (!HasColumns(*FSvRowset, {"plit_id", "Start", "Finish", "UID", "Subject", "Organizer"}))
    throw Exception("TSv2WEx2SvProcessor.Create - Missing field(s) in ASvRowset");
  FInserts = ResultTable({{dtString, "UID"}});
  FUpdates = ResultTable({{dtString, "UID"}, {dtInteger, "plit_id"}});
  FDeletes = ResultTable({{dtInteger, "plit_id"},
                          {dtDatetime, "Start"},
                          {dtDatetime, "Finish"},
                          {dtString, "Subject"}});
}

void TSv2WEx2SvProcessor::AddOrSetFieldNames(const std::vector<std::string>& AFieldNames) {
  for (const auto& name : AFieldNames) {
    if (platform::SameText(name, "Protected") || platform::SameText(name, "TempID")) continue;
    if (std::find(FFieldNames.begin(), FFieldNames.end(), name) == FFieldNames.end())
      FFieldNames.push_back(name);
  }
}

void TSv2WEx2SvProcessor::RemoveFieldName(const std::string& AFieldName) {
  std::erase(FFieldNames, AFieldName);
}

void TSv2WEx2SvProcessor::AddOrSetBodyFieldKeys(
    const std::vector<std::string>& ABodyFieldKeys,
    const std::vector<std::string>& AAllowedBodyFieldKeys) {
  for (const auto& key : ABodyFieldKeys) {
    if (std::find(AAllowedBodyFieldKeys.begin(), AAllowedBodyFieldKeys.end(), key) ==
        AAllowedBodyFieldKeys.end())
      continue;
    if (std::find(FBodyFieldKeys.begin(), FBodyFieldKeys.end(), key) == FBodyFieldKeys.end())
      FBodyFieldKeys.push_back(key);
  }
}

int TSv2WEx2SvProcessor::Exec() {
  return Exec(platform::EncodeDateTime(100, 1, 1, 0, 0, 0, 0),
              platform::EncodeDateTime(9999, 12, 31, 23, 59, 59, 999));
}

bool TSv2WEx2SvProcessor::DoCompareBodyFields(const std::string& AExchangeJson,
                                              const std::string& ASvJson) const {
  if (FBodyFieldKeys.empty()) return true;
  auto read = [&](const std::string& AJson, const char* ASide) {
    auto fields = std::make_unique<TBodyFields>();
    fields->SetBodyFields(FBodyFieldKeys);
    if (AJson.empty()) return fields;
    try {
      fields->FromJson(AJson);
    } catch (const std::exception& e) {
      TLog::WriteError(kDataSyncDomain,
                       std::string("TSv2WEx2SvProcessor.DoCompareBodyFields reading ") + ASide, e);
      fields = std::make_unique<TBodyFields>();
      fields->SetBodyFields(FBodyFieldKeys);
    }
    return fields;
  };
  const auto exchange = read(AExchangeJson, "AExchangeJson");
  const auto sv = read(ASvJson, "ASvJson");
  for (const auto& key : FBodyFieldKeys)
    if (exchange->GetAsString(key) != sv->GetAsString(key)) return false;
  return true;
}

int TSv2WEx2SvProcessor::BringIntoSignageForm(ThxRow& ARow, TDateTime AUntil) const {
  TDateTime start = ARow.GetColumnAsDateTime("Start");
  TDateTime finish = ARow.GetColumnAsDateTime("Finish");
  if (MinutesBetween(start, finish) <= kDayMinutes) return 1;
  const TDateTime now = FClock->LocalNow();
  const TDateTime today = platform::DateOf(now);
  while (platform::DateOf(platform::IncMinute(start, kDayMinutes)) < today)
    start = platform::IncMinute(start, kDayMinutes);
  // A time that the spring clock change skips is written, and read back, as the valid time it
  // names.
  auto validLocal = [](TDateTime ALocal) {
    return platform::UtcToLocal(platform::LocalToUtc(ALocal));
  };
  start = validLocal(start);
  // The form is what writing the booking from this start and reading it back give: the day
  // pieces the writer makes, without those that start after the window, which no reading
  // brings back.
  std::vector<TDayPiece> pieces = DayPieces(start, finish, now);
  while (!pieces.empty() && !(pieces.back().Start < AUntil))
    pieces.pop_back();
  if (!pieces.empty()) finish = validLocal(pieces.back().Finish);
  ARow.SetColumnAsDateTime("Start", start);
  ARow.SetColumnAsDateTime("Finish", finish);
  return pieces.size() > 1 ? static_cast<int>(pieces.size()) : 1;
}

int TSv2WEx2SvProcessor::Exec(TDateTime AFrom, TDateTime AUntil) {
  FInserts->Clear();
  FUpdates->Clear();
  FDeletes->Clear();
  FUpdateColumns.clear();
  int changes = 0;

  // Only bookings in the window keep items there: nothing compares an item in the window with
  // a booking outside it, say one moved wholly into yesterday.
  std::unordered_set<std::string> primaryUids;
  for (const ThxRow& row : *FExRowset)
    if (InWindow(row, AFrom, AUntil)) primaryUids.insert(row.GetColumnAsString("UID"));

  // Pass 1: surplus and duplicate playlist items; of several, the last one stays.
  TUidList seen;
  std::unordered_map<std::string, std::vector<int64_t>> keptItems;
  for (int i = FSvRowset->Count() - 1; i >= 0; --i) {
    const ThxRow& row = FSvRowset->Row(i);
    if (!InWindow(row, AFrom, AUntil)) continue;
    const std::string uid = row.GetColumnAsString("UID");
    const bool known = primaryUids.count(uid) != 0;
    if (known && !seen.Contains(uid)) {
      seen.Add(uid);
      keptItems[uid] = ItemIds(row);
      continue;
    }
    // Another row of the kept items, such as a second projector of the content, is no duplicate:
    // deleting it would delete the kept booking.
    if (known && IdsWithin(ItemIds(row), keptItems[uid])) {
      FSvRowset->Delete(i);
      continue;
    }
    if (known && TLog::DebugWanted())
      TLog::WriteDebug(kDataSyncDomain, "Found duplicate EX-UID: " + uid + " in SV");
    // Every day piece of a long booking goes at once.
    for (int64_t id : ItemIds(row))
      FDeletes->AddRow({id, row.GetColumnAsDateTime("Start"), row.GetColumnAsDateTime("Finish"),
                        row.GetColumnAsString("Subject")});
    changes = 1;
    FSvRowset->Delete(i);
  }

  // The first remaining playlist item of every booking.
  std::unordered_map<std::string, int> svByUid;
  for (int i = 0; i < FSvRowset->Count(); ++i)
    svByUid.emplace(FSvRowset->Row(i).GetColumnAsString("UID"), i);

  // Pass 2: bookings without a playlist item; they are written in the form compared later.
  for (ThxRow& row : *FExRowset) {
    if (!InWindow(row, AFrom, AUntil)) continue;
    const std::string uid = row.GetColumnAsString("UID");
    if (svByUid.count(uid) != 0) continue;
    BringIntoSignageForm(row, AUntil);
    FInserts->AddRow({uid});
    changes = 1;
  }

  // Pass 3: bookings whose playlist item differs.
  for (int i = 0; i < FExRowset->Count(); ++i) {
    ThxRow& exRow = FExRowset->Row(i);
    if (!InWindow(exRow, AFrom, AUntil)) continue;
    const std::string uid = exRow.GetColumnAsString("UID");
    const auto sv = svByUid.find(uid);
    if (sv == svByUid.end()) continue;
    const ThxRow& svRow = FSvRowset->Row(sv->second);
    const int neededItems = BringIntoSignageForm(exRow, AUntil);
    auto addUpdate = [&](const std::string& AName, const std::string& APrimary,
                         const std::string& ASv) {
      const std::string svUid = svRow.GetColumnAsString("UID");
      if (TLog::DebugWanted()) {
        TLog::WriteDebug(kDataSyncDomain,
                         "TSv2WEx2SvProcessor.Exec: modification found. Uid " + svUid);
        TLog::WriteDebug(kDataSyncDomain, "Column: " + QuotedStr(AName) + " Primary: " +
                                              QuotedStr(APrimary) + " SV: " + QuotedStr(ASv));
      }
      FUpdates->AddRow({svUid, svRow.GetColumnAsInt64("plit_id")});
      FUpdateColumns.push_back(AName);
      changes = 1;
    };
    bool differs = false;
    for (const std::string& name : FFieldNames) {
      const ThxCol* exCol = exRow.FindColumn(name);
      const ThxCol* svCol = svRow.FindColumn(name);
      // A column one side does not have cannot differ.
      if (!exCol || !svCol) continue;
      if (SameColumn(name, *exCol, *svCol)) continue;
      addUpdate(name, exCol->AsString(), svCol->AsString());
      differs = true;
      break;
    }
    // The joined row hides a day piece that is missing, or one that a failed write left behind.
    if (!differs && svRow.FindColumn("plit_id_list") != nullptr) {
      const int items = static_cast<int>(ItemIds(svRow).size());
      if (items != neededItems || PiecesDisagree(svRow))
        addUpdate("plit_id_list", std::to_string(neededItems),
                  svRow.GetColumnAsString("plit_id_list"));
    }
  }
  return changes;
}

bool TSv2WEx2SvProcessor::SameColumn(const std::string& AName, const ThxCol& AExCol,
                                     const ThxCol& ASvCol) const {
  if (platform::SameText(AName, "BodyFields"))
    return DoCompareBodyFields(AExCol.AsString(), ASvCol.AsString());
  // A last modification up to 1970 is written as none and read back as the smallest date, or
  // written as it is: all these mean the same.
  if (platform::SameText(AName, "LastModified") && AExCol.DataType() == dtDatetime &&
      ASvCol.DataType() == dtDatetime && NoLastModified(AExCol) && NoLastModified(ASvCol))
    return true;
  return AExCol.Compare(ASvCol);
}
