/*
 * Implements the in-memory typed table: its column definitions, the rows of cells and the table
 * that owns them. A ThxRowset owns one ThxColDef whose owner_ points back at it, so each Add or
 * Assign on the definitions runs ColumnsChanged, which resizes the cells of live and deleted rows
 * alike. Rows are held by unique_ptr in rows_ (live) and deleted_ (kept after deletion), point
 * back to their table to resolve column names, and remember their last known position in
 * indexHint_. The Assign and AddRowset forms build all new rows first and only then change the
 * table, so an error partway leaves it as it was.
 */
#include "hxRowset.h"

#include <algorithm>
#include <deque>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "hxRowset.Internal.h"

using hxrowset_detail::NameMap;
using platform::Format;

namespace {

// Shared by the name lookups, so every unknown column name raises the same
// EArgumentOutOfRangeException text "NAME not found".
[[noreturn]] void RaiseColNotFound(std::string_view colName) {
  throw EArgumentOutOfRangeException(std::string(colName) + " not found");
}

// Filter, RowByFilter and the predicate form of Assign reject an empty std::function here, before
// any row is looked at.
void CheckPredicate(const std::function<bool(const ThxRow&)>& predicate) {
  if (!predicate) throw EArgumentException("The row predicate is empty");
}

// Three-way result from operator< alone; when neither side is less, as for two NaN doubles, it
// answers 0.
template <class T>
int Sign(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// One column of IhxRowset::GetColumn.
class ThxColMethods final : public IhxColMethods {
 public:
  // keepAlive holds the table's shared_ptr when there is one (empty otherwise), so table_ stays
  // valid for this object's life when the table is shared.
  ThxColMethods(std::shared_ptr<const void> keepAlive, IhxRowset& table, std::string colName)
      : keepAlive_(std::move(keepAlive)), table_(table), colName_(std::move(colName)) {}

  // Reads the column by name for each live row through the table's range-for; with distinct, the
  // first occurrence of each value is kept in row order, e.g. 3,1,3,2 gives 3,1,2.
  std::vector<int64_t> ToIntArray(bool distinct) const override {
    std::vector<int64_t> result;
    std::unordered_set<int64_t> seen;
    for (const ThxRow& row : table_) {
      int64_t v = row.Column(colName_).AsInt64();
      if (distinct && !seen.insert(v).second) continue;
      result.push_back(v);
    }
    return result;
  }

  // Same as ToIntArray but by AsString; seen keeps its own copies so the value can still be moved
  // into result.
  std::vector<std::string> ToStringArray(bool distinct) const override {
    std::vector<std::string> result;
    std::unordered_set<std::string> seen;
    for (const ThxRow& row : table_) {
      std::string v = row.Column(colName_).AsString();
      if (distinct && !seen.insert(v).second) continue;
      result.push_back(std::move(v));
    }
    return result;
  }

  // Pointers into the table's rows, valid only while those rows live.
  std::vector<ThxRow*> ToRowArray(int64_t filterValue) const override {
    std::vector<ThxRow*> result;
    for (ThxRow& row : table_)
      if (row.Column(colName_).AsInt64() == filterValue) result.push_back(&row);
    return result;
  }

  // Exact comparison by default; with ignoreCase, platform::SameText decides.
  std::vector<ThxRow*> ToRowArray(std::string_view filterValue, bool ignoreCase) const override {
    std::vector<ThxRow*> result;
    for (ThxRow& row : table_) {
      std::string v = row.Column(colName_).AsString();
      if (ignoreCase ? platform::SameText(v, filterValue) : v == filterValue)
        result.push_back(&row);
    }
    return result;
  }

 private:
  // Never read; it only extends the table's life.
  std::shared_ptr<const void> keepAlive_;
  IhxRowset& table_;
  std::string colName_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// ThxColDef

ThxColDef::ThxColDef(const ThxColDef& other) : defs_(other.defs_), index_(other.index_) {}

// Goes through Assign, so assigning to a table's definitions notifies that table, while the copy
// constructor leaves owner_ null.
ThxColDef& ThxColDef::operator=(const ThxColDef& other) {
  Assign(other);
  return *this;
}

int ThxColDef::Add(ThxDataType dataType, std::string_view colName) {
  std::string name(colName);
  // Only the six ordinals dtString to dtUnixTime pass.
  if (static_cast<unsigned>(dataType) > dtUnixTime)
    throw EArgumentException(
        Format("Unknown data type %d for column %s", static_cast<int>(dataType), name.c_str()));
  // index_ is the case-insensitive NameMap, so adding "Price" after "price" raises.
  if (index_.find(colName) != index_.end())
    throw EArgumentException(Format("Column %s exists already", name.c_str()));
  // The new column's index is the old count, e.g. 3 for a table with columns 0 to 2.
  int index = Count();
  defs_.push_back(TDefInfo{name, index, dataType});
  // defs_ and index_ must stay the same size; if the map insert throws, the vector entry is
  // removed again before the error passes on.
  try {
    index_.emplace(std::move(name), index);
  } catch (...) {
    defs_.pop_back();
    throw;
  }
  // Only once both containers agree are the rows told to grow a cell for the new column.
  if (owner_) owner_->ColumnsChanged();
  return index;
}

void ThxColDef::Assign(const ThxColDef& colDef) {
  // Assigning to itself changes nothing and fires no ColumnsChanged.
  if (&colDef == this) return;
  // Copies are made first and swapped in, so a failing copy leaves both containers untouched.
  std::vector<TDefInfo> defs = colDef.defs_;
  hxrowset_detail::NameMap<int> index = colDef.index_;
  defs_.swap(defs);
  index_.swap(index);
  if (owner_) owner_->ColumnsChanged();
}

int ThxColDef::ColIndex(std::string_view colName) const {
  auto it = index_.find(colName);
  return it == index_.end() ? -1 : it->second;
}

void ThxColDef::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EArgumentOutOfRangeException(
        Format("Column index %d out of range (%d columns)", index, Count()));
}

const std::string& ThxColDef::ColName(int index) const {
  CheckIndex(index);
  return defs_[index].ColName;
}

ThxDataType ThxColDef::ColDataType(int index) const {
  CheckIndex(index);
  return defs_[index].DataType;
}

// Names in column order, spelled as they were added.
std::vector<std::string> ThxColDef::ColNames() const {
  std::vector<std::string> names;
  names.reserve(defs_.size());
  for (const TDefInfo& d : defs_)
    names.push_back(d.ColName);
  return names;
}

// ---------------------------------------------------------------------------------------------
// ThxRow

ThxRow::ThxRow(ThxRowset* parent, const ThxColDef& colDef) : parent_(parent) {
  // One cell per definition, each taking that column's index and type.
  values_.reserve(colDef.Count());
  for (const TDefInfo& d : colDef)
    values_.emplace_back(d.ColIndex, d.DataType);
}

// Trims cells beyond the column count or appends cells for new columns, leaving existing cells
// untouched; e.g. 2 cells against 4 columns appends cells 2 and 3.
void ThxRow::SyncCells(const ThxColDef& colDef) {
  int count = colDef.Count();
  if (static_cast<int>(values_.size()) > count)
    values_.erase(values_.begin() + count, values_.end());
  for (int i = static_cast<int>(values_.size()); i < count; ++i)
    values_.emplace_back(i, colDef.ColDataType(i));
}

// The non-const forms reuse the const ones and cast away const, which holds because this row
// itself is not const here.
ThxCol& ThxRow::Column(int colIndex) {
  return const_cast<ThxCol&>(std::as_const(*this).Column(colIndex));
}

const ThxCol& ThxRow::Column(int colIndex) const {
  if (colIndex < 0 || colIndex >= static_cast<int>(values_.size()))
    throw EArgumentOutOfRangeException("Col with index " + std::to_string(colIndex) + " not found");
  return values_[colIndex];
}

ThxCol& ThxRow::Column(std::string_view colName) {
  return const_cast<ThxCol&>(std::as_const(*this).Column(colName));
}

const ThxCol& ThxRow::Column(std::string_view colName) const {
  const ThxCol* col = FindColumn(colName);
  if (!col) RaiseColNotFound(colName);
  return *col;
}

ThxCol* ThxRow::FindColumn(std::string_view colName) {
  return const_cast<ThxCol*>(std::as_const(*this).FindColumn(colName));
}

// The name is resolved through the table's definitions; an index past this row's cells also yields
// nullptr instead of reading beyond values_.
const ThxCol* ThxRow::FindColumn(std::string_view colName) const {
  int index = parent_->colDef_->ColIndex(colName);
  if (index < 0 || index >= static_cast<int>(values_.size())) return nullptr;
  return &values_[index];
}

std::string ThxRow::GetColumnAsString(std::string_view colName) const {
  return Column(colName).AsString();
}
bool ThxRow::GetColumnAsBoolean(std::string_view colName) const {
  return Column(colName).AsBoolean();
}
TDateTime ThxRow::GetColumnAsDateTime(std::string_view colName) const {
  return Column(colName).AsDateTime();
}
int64_t ThxRow::GetColumnAsInt64(std::string_view colName) const {
  return Column(colName).AsInt64();
}
double ThxRow::GetColumnAsFloat(std::string_view colName) const {
  return Column(colName).AsFloat();
}
int64_t ThxRow::GetColumnAsUnixTime(std::string_view colName) const {
  return Column(colName).AsUnixTime();
}

void ThxRow::SetColumnAsString(std::string_view colName, std::string_view value) {
  Column(colName).SetAsString(value);
}
void ThxRow::SetColumnAsBoolean(std::string_view colName, bool value) {
  Column(colName).SetAsBoolean(value);
}
void ThxRow::SetColumnAsDateTime(std::string_view colName, TDateTime value) {
  Column(colName).SetAsDateTime(value);
}
void ThxRow::SetColumnAsInt64(std::string_view colName, int64_t value) {
  Column(colName).SetAsInt64(value);
}
void ThxRow::SetColumAsFloat(std::string_view colName, double value) {
  Column(colName).SetAsFloat(value);
}
void ThxRow::SetColumnAsUnixTime(std::string_view colName, int64_t value) {
  Column(colName).SetAsUnixTime(value);
}

// The lookup is checked before the column, so a name with no lookup raises EArgumentException even
// if no such column exists.
std::string ThxRow::GetColumnAsLookup(std::string_view colName) const {
  const TLookupFunc* lookup = parent_->FindLookup(colName);
  if (!lookup) throw EArgumentException("No lookup function for column " + std::string(colName));
  return (*lookup)(Column(colName).AsInt64());
}

std::vector<std::string> ThxRow::ColNames() const {
  return parent_->colDef_->ColNames();
}

IhxRowset& ThxRow::Parent() {
  return *parent_;
}
const IhxRowset& ThxRow::Parent() const {
  return *parent_;
}

// Deleted rows answer -1 without a search; live rows go through the table's hinted search.
int ThxRow::Index() const {
  return IsDeleted() ? -1 : parent_->IndexOfRow(this);
}

void ThxRow::Delete() {
  // -1 (deleted or not found) leaves the table alone.
  int index = Index();
  if (index >= 0) parent_->Delete(index);
}

void ThxRow::CopyValuesFrom(const ThxRow& row) {
  int count = parent_->colDef_->Count();
  // This first pass touches every index of the source row, so a row with fewer cells raises before
  // any cell here is overwritten.
  for (int i = 0; i < count; ++i)
    row.Column(i);
  // Relies on this row having count cells, which SyncCells keeps.
  for (int i = 0; i < count; ++i)
    values_[i].Assign(row.values_[i]);
}

void ThxRow::CopyValuesFrom(const std::vector<std::string>& colNames, const ThxRow& row) {
  std::vector<std::pair<ThxCol*, const ThxCol*>> pairs;
  pairs.reserve(colNames.size());
  // All pairs are resolved first, so an unknown name on either side raises before any cell
  // changes.
  for (const std::string& name : colNames)
    pairs.emplace_back(&Column(name), &row.Column(name));
  for (auto& [to, from] : pairs)
    to->Assign(*from);
}

bool ThxRow::Compare(const ThxRow& row) const {
  const ThxColDef& a = *parent_->colDef_;
  const ThxColDef& b = *row.parent_->colDef_;
  // Definitions are compared column by column (names in exact case, then types), then cells by
  // ThxCol::Compare; the first difference stops the loop.
  if (a.Count() != b.Count()) return false;
  for (int i = 0; i < a.Count(); ++i) {
    if (a.ColName(i) != b.ColName(i) || a.ColDataType(i) != b.ColDataType(i)) return false;
    if (!Column(i).Compare(row.Column(i))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// ThxRowset

ThxRowset::ThxRowset() : colDef_(std::make_unique<ThxColDef>()) {
  // With owner_ set, later Add and Assign calls on the definitions resize this table's rows.
  colDef_->owner_ = this;
}

ThxRowset::~ThxRowset() = default;

std::shared_ptr<IhxRowset> ThxRowset::Create() {
  return std::make_shared<ThxRowset>();
}

std::shared_ptr<IhxRowset> ThxRowset::CreateFromRowset(const IhxRowset& source) {
  auto rowset = std::make_shared<ThxRowset>();
  // The new table has no rows yet, so the ColumnsChanged fired here touches nothing.
  rowset->colDef_->Assign(source.GetColDef());
  // Lookups come along only when the source is a ThxRowset.
  if (auto* src = dynamic_cast<const ThxRowset*>(&source)) rowset->lookups_ = src->lookups_;
  rowset->keepDeleted_ = source.GetKeepDeletedRows();
  return rowset;
}

std::unique_ptr<ThxRow> ThxRowset::NewRow(const ThxColDef& colDef) {
  // The row constructor is private and ThxRowset is its friend, so new is called here directly.
  return std::unique_ptr<ThxRow>(new ThxRow(this, colDef));
}

void ThxRowset::AppendRow(std::unique_ptr<ThxRow> row) {
  // The hint is the position the row is about to take, i.e. the count before the push.
  row->indexHint_ = Count();
  rows_.push_back(std::move(row));
}

void ThxRowset::AppendRows(RowList rows) {
  // Reserving first makes any failure to grow happen before a row is moved in.
  rows_.reserve(rows_.size() + rows.size());
  for (auto& row : rows)
    AppendRow(std::move(row));
}

void ThxRowset::FreeAllRows() {
  // The unique_ptr owners free the rows, so ThxRow pointers handed out earlier no longer refer to
  // live rows.
  rows_.clear();
  deleted_.clear();
}

void ThxRowset::ColumnsChanged() {
  for (auto& row : rows_)
    row->SyncCells(*colDef_);
  // Deleted rows are resized too, so they stay readable until purged.
  for (auto& row : deleted_)
    row->SyncCells(*colDef_);
}

void ThxRowset::CheckRowIndex(int index) const {
  if (index < 0 || index >= Count())
    throw EArgumentOutOfRangeException(
        Format("Row index %d out of range (%d rows)", index, Count()));
}

int ThxRowset::IndexOfRow(const ThxRow* row) const {
  int hint = row->indexHint_;
  // Fast path, right unless rows were removed or moved since the hint was set. E.g. rows A,B,C
  // with A deleted: B's hint 1 now points at C, so the scan runs, finds B at 0 and stores 0.
  if (hint >= 0 && hint < Count() && rows_[hint].get() == row) return hint;
  for (int i = 0; i < Count(); ++i) {
    if (rows_[i].get() == row) {
      row->indexHint_ = i;
      return i;
    }
  }
  return -1;
}

const TLookupFunc* ThxRowset::FindLookup(std::string_view colName) const {
  auto it = lookups_.find(colName);
  return it == lookups_.end() ? nullptr : &it->second;
}

void ThxRowset::CommitAssign(const IhxRowset& source, const ThxColDef& colDef,
                             NameMap<TLookupFunc> lookups, RowList rows) {
  // Revision and KeepDeletedRows are read first; the old rows are freed before the definitions
  // change, so ColumnsChanged has no rows to resize, and the prebuilt rows, already sized for
  // colDef, are appended last.
  revision_ = source.GetRevision();
  keepDeleted_ = source.GetKeepDeletedRows();
  FreeAllRows();
  colDef_->Assign(colDef);
  lookups_ = std::move(lookups);
  AppendRows(std::move(rows));
}

void ThxRowset::AssignFiltered(const IhxRowset& source, const TRowPredicate* predicate) {
  ThxColDef colDef(source.GetColDef());
  // Lookups start from this table's own and are overridden by the source's of the same name;
  // entries only this table has survive.
  NameMap<TLookupFunc> lookups = lookups_;
  if (auto* src = dynamic_cast<const ThxRowset*>(&source))
    for (const auto& [name, lookup] : src->lookups_)
      lookups.insert_or_assign(name, lookup);
  RowList rows;
  rows.reserve(source.Count());
  for (const ThxRow& from : source) {
    // A null predicate takes every row.
    if (predicate && !(*predicate)(from)) continue;
    auto row = NewRow(colDef);
    // colDef is a copy of the source's, so each source row has exactly colDef.Count() cells to
    // copy by index.
    for (int c = 0; c < colDef.Count(); ++c)
      row->values_[c].Assign(from.values_[c]);
    rows.push_back(std::move(row));
  }
  CommitAssign(source, colDef, std::move(lookups), std::move(rows));
}

void ThxRowset::Assign(const IhxRowset& source) {
  AssignFiltered(source, nullptr);
}

void ThxRowset::Assign(const IhxRowset& source, const TRowPredicate& predicate) {
  CheckPredicate(predicate);
  AssignFiltered(source, &predicate);
}

void ThxRowset::Assign(const IhxRowset& source, const std::vector<std::string>& colNames) {
  // Starts from this table's columns; Add raises on a name this table already has, before anything
  // changes.
  ThxColDef colDef(*colDef_);
  NameMap<TLookupFunc> lookups = lookups_;
  auto* src = dynamic_cast<const ThxRowset*>(&source);
  for (const TDefInfo& def : source.GetColDef()) {
    // Exact-case match against colNames, while CopyRowsByName resolves the same names ignoring
    // case.
    if (std::find(colNames.begin(), colNames.end(), def.ColName) == colNames.end()) continue;
    colDef.Add(def.DataType, def.ColName);
    if (const TLookupFunc* lookup = src ? src->FindLookup(def.ColName) : nullptr)
      lookups.insert_or_assign(def.ColName, *lookup);
  }
  // The new rows come only from the source, so the columns this table had before are null in every
  // row afterwards.
  CommitAssign(source, colDef, std::move(lookups), CopyRowsByName(colDef, colNames, source));
}

// Copied by the given names, ignoring case, as CopyValuesFrom does: a name that either table
// lacks raises once there is a row to copy.
ThxRowset::RowList ThxRowset::CopyRowsByName(const ThxColDef& colDef,
                                             const std::vector<std::string>& colNames,
                                             const IhxRowset& source) {
  RowList rows;
  if (source.Count() == 0) return rows;
  std::vector<std::pair<int, int>> columns;  // target index, source index
  for (const std::string& name : colNames) {
    // Indexes are resolved once for all rows; e.g. a name at index 4 here and 1 in the source
    // gives the pair (4, 1).
    int to = colDef.ColIndex(name);
    int at = source.GetColDef().ColIndex(name);
    if (to < 0 || at < 0) RaiseColNotFound(name);
    columns.emplace_back(to, at);
  }
  rows.reserve(source.Count());
  for (const ThxRow& from : source) {
    auto row = NewRow(colDef);
    for (auto [to, at] : columns)
      row->values_[to].Assign(from.values_[at]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::shared_ptr<IhxColMethods> ThxRowset::GetColumn(std::string_view colName) {
  // weak_from_this is empty when this table is not owned by a shared_ptr, and then the column
  // object keeps nothing alive.
  return std::make_shared<ThxColMethods>(weak_from_this().lock(), *this, std::string(colName));
}

ThxRow& ThxRowset::AddRow() {
  auto row = NewRow(*colDef_);
  ThxRow& added = *row;
  AppendRow(std::move(row));
  // The event fires after the row is in the table, so the handler already sees it counted.
  if (onAfterAddRow_) onAfterAddRow_(*this, added);
  return added;
}

ThxRow& ThxRowset::AddRow(const std::vector<ThxArg>& values) {
  auto row = NewRow(*colDef_);
  for (size_t i = 0; i < values.size(); ++i) {
    // A position beyond INT32_MAX becomes -1 so Column raises instead of wrapping; more values
    // than columns raise the same way.
    int index = i < static_cast<size_t>(INT32_MAX) ? static_cast<int>(i) : -1;
    ThxCol& cell = row->Column(index);
    const ThxArg& value = values[i];
    switch (value.GetKind()) {
      case ThxArg::akInteger:
        cell.SetAsInt64(value.IntValue());
        break;
      case ThxArg::akBoolean:
        cell.SetAsBoolean(value.BoolValue());
        break;
      case ThxArg::akFloat:
        // A floating-point value goes in as a date-time only in dtDatetime columns; each other
        // kind goes through its own setter and the cell decides whether it fits.
        if (colDef_->ColDataType(index) == dtDatetime)
          cell.SetAsDateTime(TDateTime(value.FloatValue()));
        else
          cell.SetAsFloat(value.FloatValue());
        break;
      case ThxArg::akText:
        cell.SetAsString(value.TextValue());
        break;
      case ThxArg::akNull:
        cell.SetNull();
        break;
    }
  }
  ThxRow& added = *row;
  // Appended only after every value was set; an error above frees the unfinished row through its
  // unique_ptr.
  AppendRow(std::move(row));
  if (onAfterAddRow_) onAfterAddRow_(*this, added);
  return added;
}

void ThxRowset::AddRowset(const std::vector<std::string>& colNames, const IhxRowset& source) {
  // An empty source returns before any name is checked.
  if (source.Count() == 0) return;
  AppendRows(CopyRowsByName(*colDef_, colNames, source));
}

void ThxRowset::AddRowset(const IhxRowset& source) {
  if (source.Count() == 0) return;
  int count = colDef_->Count();
  // A source with fewer columns raises before anything is appended.
  if (count > 0) source.Row(0).Column(count - 1);
  // Cells are copied by index; extra source columns are ignored.
  RowList rows;
  rows.reserve(source.Count());
  for (const ThxRow& from : source) {
    auto row = NewRow(*colDef_);
    for (int c = 0; c < count; ++c)
      row->values_[c].Assign(from.values_[c]);
    rows.push_back(std::move(row));
  }
  AppendRows(std::move(rows));
}

void ThxRowset::Clear() {
  // Without KeepDeletedRows everything, including rows deleted earlier, is freed.
  if (!keepDeleted_) {
    FreeAllRows();
    return;
  }
  // With room reserved, the pushes below cannot fail halfway.
  deleted_.reserve(deleted_.size() + rows_.size());
  // Walking backwards appends the last live row first, so A,B,C land in deleted_ as C,B,A.
  for (auto it = rows_.rbegin(); it != rows_.rend(); ++it) {
    (*it)->flags_ |= rfDeleted;
    deleted_.push_back(std::move(*it));
  }
  rows_.clear();
}

bool ThxRowset::Compare(const IhxRowset& other) const {
  if (Count() != other.Count()) return false;
  // Rows are paired by position; ThxRow::Compare also requires equal definitions.
  for (int i = 0; i < Count(); ++i)
    if (!rows_[i]->Compare(other.Row(i))) return false;
  return true;
}

void ThxRowset::Delete(int index) {
  CheckRowIndex(index);
  // Room is made before the row leaves rows_, so the push_back below cannot throw and lose the
  // row.
  if (keepDeleted_) deleted_.reserve(deleted_.size() + 1);
  std::unique_ptr<ThxRow> row = std::move(rows_[index]);
  // Hints of the rows after index are now off by one; IndexOfRow recovers by scanning. Without
  // KeepDeletedRows the row is freed when row goes out of scope.
  rows_.erase(rows_.begin() + index);
  if (keepDeleted_) {
    row->flags_ |= rfDeleted;
    deleted_.push_back(std::move(row));
  }
}

std::vector<ThxRow*> ThxRowset::Filter(const TRowPredicate& predicate) {
  CheckPredicate(predicate);
  std::vector<ThxRow*> result;
  for (auto& row : rows_)
    if (predicate(*row)) result.push_back(row.get());
  return result;
}

int ThxRowset::IndexByColValue(std::string_view colName, int64_t value) const {
  int col = colDef_->ColIndex(colName);
  for (int i = 0; i < Count(); ++i) {
    // The unknown-name check sits inside the loop, so an empty table answers -1 instead of
    // raising.
    if (col < 0) RaiseColNotFound(colName);
    if (rows_[i]->values_[col].AsInt64() == value) return i;
  }
  return -1;
}

int ThxRowset::IndexByColValue(std::string_view colName, std::string_view value) const {
  int col = colDef_->ColIndex(colName);
  // Receives the rendered text of non-string cells so TextView can still answer a view.
  std::string scratch;
  for (int i = 0; i < Count(); ++i) {
    if (col < 0) RaiseColNotFound(colName);
    if (rows_[i]->values_[col].TextView(scratch) == value) return i;
  }
  return -1;
}

int ThxRowset::IndexByColValue(const std::vector<ThxArg>& args) const {
  struct Condition {
    int col;
    ThxDataType type;
    const ThxArg* value;
  };
  std::vector<Condition> conditions;
  // Arguments are read as pairs; an odd last argument is ignored, e.g. 5 arguments give 2
  // conditions.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const ThxArg& column = args[i];
    int col = -1;
    // An integer column index is cut to 32 bits, e.g. 4294967297 becomes 1; a negative index
    // passes here and ColDataType raises EArgumentOutOfRangeException.
    if (column.GetKind() == ThxArg::akInteger)
      col = static_cast<int32_t>(static_cast<uint32_t>(column.IntValue()));
    else if (column.GetKind() == ThxArg::akText)
      col = colDef_->ColIndex(column.TextValue());
    // Unknown names, and arguments that are neither integer nor text, raise EArgumentException.
    if (col < 0 && column.GetKind() != ThxArg::akInteger)
      throw EArgumentException("Column index must be an integer or a valid column name");
    // Columns are resolved before the scan, so bad arguments raise even on an empty table.
    conditions.push_back({col, colDef_->ColDataType(col), &args[i + 1]});
  }
  std::string scratch;
  for (int i = 0; i < Count(); ++i) {
    const ThxRow& row = *rows_[i];
    // With no conditions the first row matches.
    bool match = true;
    for (const Condition& c : conditions) {
      const ThxCol& cell = row.Column(c.col);
      const ThxArg& v = *c.value;
      // The value is read by the column's type; a value of another kind reads as 0, false or "".
      switch (c.type) {
        case dtString:
          match = cell.TextView(scratch) == v.TextValue();
          break;
        case dtBoolean:
          match = cell.AsBoolean() == v.BoolValue();
          break;
        case dtDatetime:
          match = hxrowset_detail::SameDateTime(cell.AsDateTime().Value, v.FloatValue());
          break;
        case dtInteger:
          match = cell.AsInt64() == v.IntValue();
          break;
        case dtUnixTime:
          match = cell.AsUnixTime() == v.IntValue();
          break;
        case dtFloat:
          // Floats must be exactly equal.
          match = cell.AsFloat() == v.FloatValue();
          break;
      }
      if (!match) break;
    }
    if (match) return i;
  }
  return -1;
}

ThxRow& ThxRowset::Row(int index) {
  CheckRowIndex(index);
  return *rows_[index];
}

const ThxRow& ThxRowset::Row(int index) const {
  CheckRowIndex(index);
  return *rows_[index];
}

ThxRow* ThxRowset::RowByColValue(std::string_view colName, int64_t value) {
  int index = IndexByColValue(colName, value);
  // The pointer stays valid until that row is freed.
  return index < 0 ? nullptr : rows_[index].get();
}

ThxRow* ThxRowset::RowByColValue(std::string_view colName, std::string_view value) {
  int index = IndexByColValue(colName, value);
  return index < 0 ? nullptr : rows_[index].get();
}

ThxRow* ThxRowset::RowByFilter(const TRowPredicate& predicate) {
  CheckPredicate(predicate);
  for (auto& row : rows_)
    if (predicate(*row)) return row.get();
  return nullptr;
}

void ThxRowset::SetLookupFunction(std::string_view colName, TLookupFunc lookup) {
  // An existing entry is updated in place without building a key string; an empty function
  // removes, and removing an absent name does nothing.
  if (lookup) {
    auto it = lookups_.find(colName);
    if (it != lookups_.end())
      it->second = std::move(lookup);
    else
      lookups_.emplace(std::string(colName), std::move(lookup));
  } else if (auto it = lookups_.find(colName); it != lookups_.end()) {
    lookups_.erase(it);
  }
}

void ThxRowset::SetOnAfterAddRow(ThxAfterAddRowEvent handler) {
  onAfterAddRow_ = std::move(handler);
}

template <class Less>
void ThxRowset::SortRows(const Less& less) {
  const int count = Count();
  // With zero or one row the comparer is never called, so not even an unknown sort column raises.
  if (count < 2) return;
  // Sort positions and move the owners only when sorting has succeeded: a comparison that
  // raises leaves the table as it was. stable_sort also stays within the range when a
  // comparison is not a strict weak order (date-times equal within one millisecond).
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  // order is a permutation of 0..count-1; stable_sort keeps rows that compare equal in their
  // present order.
  std::stable_sort(order.begin(), order.end(), less);
  std::vector<ThxRow*> sorted(count);
  for (int i = 0; i < count; ++i)
    sorted[i] = rows_[order[i]].get();
  // Every owner lets go before any is reset, so no row is freed while its pointer waits in sorted;
  // being a permutation, each row gets exactly one owner again.
  for (auto& row : rows_)
    (void)row.release();
  for (int i = 0; i < count; ++i) {
    rows_[i].reset(sorted[i]);
    // Refreshed hints keep Index on the fast path after sorting.
    sorted[i]->indexHint_ = i;
  }
}

void ThxRowset::Sort(const std::vector<std::string>& colNames, bool ascending,
                     const TCompareFunc& compare) {
  if (Count() < 2) return;
  // The keys are read once into arrays, so that comparing does not chase every row.
  struct Key {
    int col;
    ThxDataType type;
    const std::string* name;
    std::vector<int64_t> ints;
    std::vector<double> reals;
    std::vector<std::string_view> texts;
  };
  std::vector<Key> keys;
  // A deque keeps its elements in place as it grows, so views into it stay valid.
  std::deque<std::string> rendered;  // texts of cells that are not strings
  for (const std::string& name : colNames) {
    int col = colDef_->ColIndex(name);
    // An unknown name still gets a key, typed dtString and without arrays, so the error can wait
    // until that key is compared.
    Key key{col, col >= 0 ? colDef_->ColDataType(col) : dtString, &name, {}, {}, {}};
    if (col >= 0) {
      // The key arrays are indexed by position in rows_, the same positions SortRows compares.
      for (const auto& row : rows_) {
        const ThxCol& cell = row->values_[col];
        switch (key.type) {
          case dtString:
            // A string column may hold a cell of another type; its text is rendered and kept in
            // rendered. A null string cell gives the empty view.
            if (cell.DataType() == dtString) {
              key.texts.push_back(cell.IsNull() ? std::string_view() : cell.value_.StringValue);
            } else {
              rendered.push_back(cell.AsString());
              key.texts.push_back(rendered.back());
            }
            break;
          case dtBoolean:
          // Booleans, integers and Unix times all compare as int64_t.
          case dtInteger:
          case dtUnixTime:
            key.ints.push_back(cell.AsInt64());
            break;
          case dtDatetime:
            key.reals.push_back(cell.AsDateTime().Value);
            break;
          case dtFloat:
            key.reals.push_back(cell.AsFloat());
            break;
        }
      }
    }
    keys.push_back(std::move(key));
  }
  SortRows([&](int a, int b) {
    for (const Key& key : keys) {
      // An unknown name raises only when a comparison gets that far.
      if (key.col < 0) RaiseColNotFound(*key.name);
      int r = 0;
      switch (key.type) {
        case dtString:
          // The caller's compare is used when given, else platform::CompareText.
          r = compare ? compare(key.texts[a], key.texts[b])
                      : platform::CompareText(key.texts[a], key.texts[b]);
          break;
        case dtBoolean:
        case dtInteger:
        case dtUnixTime:
          r = Sign(key.ints[a], key.ints[b]);
          break;
        case dtDatetime:
          // Date-times within one millisecond compare equal.
          r = hxrowset_detail::CompareDateTime(key.reals[a], key.reals[b]);
          break;
        case dtFloat:
          r = Sign(key.reals[a], key.reals[b]);
          break;
      }
      // The first key that differs decides, and descending flips the test; a full tie answers
      // false, so stable_sort keeps those rows in place.
      if (r != 0) return ascending ? r < 0 : r > 0;
    }
    return false;
  });
}

void ThxRowset::Sort(const TRowComparison& comparison) {
  if (!comparison) throw EArgumentException("The row comparison is empty");
  // rows_ is untouched while positions are sorted, so rows_[a] and rows_[b] are the rows as they
  // stood before sorting.
  SortRows([&](int a, int b) { return comparison(*rows_[a], *rows_[b]) < 0; });
}

void ThxRowset::PurgeDeletedRows() {
  // Live rows are unaffected.
  deleted_.clear();
}

void ThxRowset::SetColDef(std::unique_ptr<ThxColDef> value) {
  if (!value) throw EArgumentException("The column definitions are missing");
  // The rows are freed first because they are sized for the old definitions; the old ThxColDef is
  // destroyed by the move.
  FreeAllRows();
  value->owner_ = this;
  colDef_ = std::move(value);
}

void ThxRowset::SetKeepDeletedRows(bool value) {
  keepDeleted_ = value;
  if (!value) PurgeDeletedRows();
}

std::vector<ThxRow*> ThxRowset::ToArray() {
  std::vector<ThxRow*> result;
  result.reserve(rows_.size());
  for (auto& row : rows_)
    result.push_back(row.get());
  return result;
}
