#pragma once

// One room's comparison of its primary bookings with its playlist items in the signage
// product, within a time window: playlist items to delete, bookings to insert and items to
// update. Works on the tables it is given (callers pass copies): signage rows found surplus are
// deleted, multi-day primary rows are brought into the signage product's form.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "platform/Clock.h"

// The booking ids seen once, compared exactly.
class TUidList {
 public:
  void Add(const std::string& AUid) { FItems.insert(AUid); }
  bool Contains(const std::string& AUid) const { return FItems.count(AUid) != 0; }

 private:
  std::set<std::string> FItems;
};

class TSv2WEx2SvProcessor {
 public:
  // Raises for a missing table or missing columns. Null clock: the system clock (today's date
  // of the multi-day form).
  TSv2WEx2SvProcessor(std::shared_ptr<IhxRowset> AExRowset, std::shared_ptr<IhxRowset> ASvRowset,
                      std::shared_ptr<platform::IClock> AClock = nullptr);

  // "Protected" and "TempID" are never compared.
  void AddOrSetFieldNames(const std::vector<std::string>& AFieldNames);
  void RemoveFieldName(const std::string& AFieldName);
  // Keys of the first list that the second one holds too (exact case).
  void AddOrSetBodyFieldKeys(const std::vector<std::string>& ABodyFieldKeys,
                             const std::vector<std::string>& AAllowedBodyFieldKeys);

  // 1 when any list got a row, else 0.
  int Exec(TDateTime AFrom, TDateTime AUntil);
  int Exec();

  // True when every compared body-field key has the same value in both JSON texts.
  bool DoCompareBodyFields(const std::string& AExchangeJson, const std::string& ASvJson) const;

  const IhxRowset& Inserts() const { return *FInserts; }
  const IhxRowset& Updates() const { return *FUpdates; }
  const IhxRowset& Deletes() const { return *FDeletes; }
  // The column that differed first, for each row of Updates in order ("plit_id_list" when a
  // day piece is missing or surplus).
  const std::vector<std::string>& UpdateColumns() const { return FUpdateColumns; }
  const std::vector<std::string>& FieldNames() const { return FFieldNames; }

 private:
  // Changes a multi-day booking's start and finish into what writing it and reading it back
  // within the window give; the number of playlist items the booking needs.
  int BringIntoSignageForm(ThxRow& ARow, TDateTime AUntil) const;
  bool SameColumn(const std::string& AName, const ThxCol& AExCol, const ThxCol& ASvCol) const;

  std::shared_ptr<IhxRowset> FExRowset;
  std::shared_ptr<IhxRowset> FSvRowset;
  std::shared_ptr<IhxRowset> FInserts;
  std::shared_ptr<IhxRowset> FUpdates;
  std::shared_ptr<IhxRowset> FDeletes;
  std::vector<std::string> FUpdateColumns;
  std::vector<std::string> FFieldNames{"Start", "Finish"};
  std::vector<std::string> FBodyFieldKeys;
  std::shared_ptr<platform::IClock> FClock;
};
