#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Text.h"

// A typed in-memory table: the booking tables of the service. Tables are shared as
// std::shared_ptr<IhxRowset>; rows (ThxRow) and cells (ThxCol) are owned by their table and
// handed out by reference. A table has no lock: one thread at a time; hand copies across.
//
// Texts are UTF-8. Cells shown as text use "yyyy-mm-dd", "hh:nn:ss" and "." as decimal point,
// whatever the machine's locale.

// Column types. The ordinal is stored in rowset files.
enum ThxDataType : uint8_t {
  dtString = 0,
  dtBoolean = 1,
  dtDatetime = 2,
  dtInteger = 3,
  dtFloat = 4,
  dtUnixTime = 5,
};

class EInvalidFileFormat : public Exception {
 public:
  using Exception::Exception;
};

class ERevisionMismatch : public Exception {
 public:
  using Exception::Exception;
};

class IhxRowset;
class ThxRowset;
class ThxRow;

namespace hxrowset_detail {
// Column names compare without regard to ASCII letter case.
template <class T>
using NameMap = std::unordered_map<std::string, T, platform::CaseInsensitiveHash,
                                   platform::CaseInsensitiveEqual>;
}  // namespace hxrowset_detail

// The value of one cell. The eight value bytes are kept as they are stored in files (little
// endian); their meaning follows DataType. A string cell keeps its text in StringValue only.
struct TColValue {
  std::string StringValue;
  bool IsNull = true;
  ThxDataType DataType = dtString;
  uint64_t Bits = 0;

  bool dt_boolean() const { return (Bits & 0xFF) != 0; }
  double dt_datetime() const { return std::bit_cast<double>(Bits); }
  int64_t dt_integer() const { return static_cast<int64_t>(Bits); }
  double dt_float() const { return std::bit_cast<double>(Bits); }
  int64_t dt_unixtime() const { return static_cast<int64_t>(Bits); }
};

// One cell. Readers of a null cell give "", false or 0; a reader or writer that does not fit
// the cell's type raises EInvalidCast; parsing a text that does not fit raises EConvertError.
class ThxCol {
 public:
  ThxCol(int colIndex, ThxDataType dataType);

  std::string AsString() const;
  bool AsBoolean() const;
  TDateTime AsDateTime() const;
  double AsFloat() const;
  int64_t AsInt64() const;
  int64_t AsUnixTime() const;

  void SetAsString(std::string_view value);
  void SetAsBoolean(bool value);
  void SetAsDateTime(TDateTime value);
  void SetAsFloat(double value);
  // Accepted by dtInteger and dtUnixTime cells.
  void SetAsInt64(int64_t value);
  void SetAsUnixTime(int64_t value);

  // Keeps the value bytes.
  void SetNull();
  bool IsNull() const { return value_.IsNull; }
  ThxDataType DataType() const { return value_.DataType; }
  // The column index.
  int Index() const { return colIndex_; }
  const TColValue& Value() const { return value_; }

  // Copies text, null state, type and value bytes.
  void Assign(const ThxCol& col);
  // Equal types and null states; then text exactly, date-times within one millisecond,
  // everything else by value.
  bool Compare(const ThxCol& col) const;

 private:
  friend class ThxRowset;
  friend class ThxRow;
  // The text of a string cell without a copy; other cells are rendered into scratch.
  std::string_view TextView(std::string& scratch) const;
  // AsInt64 and AsUnixTime read alike.
  int64_t IntegerValue(const char* castError) const;

  TColValue value_;
  int colIndex_;
};

struct TDefInfo {
  std::string ColName;
  int ColIndex = 0;
  ThxDataType DataType = dtString;
};

// The column definitions of a table. Names are unique ignoring ASCII case. Adding columns to
// a table's definitions gives every row of that table a null cell of the new column at once.
class ThxColDef {
 public:
  ThxColDef() = default;
  // A copy belongs to no table.
  ThxColDef(const ThxColDef& other);
  // Same as Assign.
  ThxColDef& operator=(const ThxColDef& other);

  // Appends a column and answers its index; an existing name raises EArgumentException.
  int Add(ThxDataType dataType, std::string_view colName);
  void Assign(const ThxColDef& colDef);
  // -1 for an unknown name.
  int ColIndex(std::string_view colName) const;
  // Raise EArgumentOutOfRangeException for an index outside 0..Count-1.
  const std::string& ColName(int index) const;
  ThxDataType ColDataType(int index) const;
  std::vector<std::string> ColNames() const;
  int Count() const { return static_cast<int>(defs_.size()); }

  std::vector<TDefInfo>::const_iterator begin() const { return defs_.begin(); }
  std::vector<TDefInfo>::const_iterator end() const { return defs_.end(); }

 private:
  friend class ThxRowset;
  void CheckIndex(int index) const;

  std::vector<TDefInfo> defs_;
  hxrowset_detail::NameMap<int> index_;
  ThxRowset* owner_ = nullptr;
};

using TRowFlags = uint8_t;
// Bit of TRowFlags.
enum TRowFlag : uint8_t { rfDeleted = 0x01 };

// One row. Rows stay at their address for their whole life, also across sorting; a row
// deleted while the table keeps deleted rows stays valid until PurgeDeletedRows.
class ThxRow {
 public:
  ThxRow(const ThxRow&) = delete;
  ThxRow& operator=(const ThxRow&) = delete;

  // Raise EArgumentOutOfRangeException: "Col with index N not found" / "NAME not found".
  ThxCol& Column(int colIndex);
  const ThxCol& Column(int colIndex) const;
  ThxCol& Column(std::string_view colName);
  const ThxCol& Column(std::string_view colName) const;
  // nullptr for an unknown name.
  ThxCol* FindColumn(std::string_view colName);
  const ThxCol* FindColumn(std::string_view colName) const;

  std::string GetColumnAsString(std::string_view colName) const;
  bool GetColumnAsBoolean(std::string_view colName) const;
  TDateTime GetColumnAsDateTime(std::string_view colName) const;
  int64_t GetColumnAsInt64(std::string_view colName) const;
  double GetColumnAsFloat(std::string_view colName) const;
  int64_t GetColumnAsUnixTime(std::string_view colName) const;
  void SetColumnAsString(std::string_view colName, std::string_view value);
  void SetColumnAsBoolean(std::string_view colName, bool value);
  void SetColumnAsDateTime(std::string_view colName, TDateTime value);
  void SetColumnAsInt64(std::string_view colName, int64_t value);
  void SetColumAsFloat(std::string_view colName, double value);
  void SetColumnAsUnixTime(std::string_view colName, int64_t value);
  // The column's lookup function applied to the cell's AsInt64; raises EArgumentException
  // when the column has none.
  std::string GetColumnAsLookup(std::string_view colName) const;

  std::vector<std::string> ColNames() const;
  IhxRowset& Parent();
  const IhxRowset& Parent() const;
  bool IsDeleted() const { return (flags_ & rfDeleted) != 0; }
  TRowFlags RowFlags() const { return flags_; }
  // Position among the live rows; -1 for a deleted row.
  int Index() const;
  // Removes the row from its table (nothing for a deleted row). Without KeepDeletedRows the
  // row is freed: do not touch it afterwards.
  void Delete();

  // Every column of this row's table from the other row's cell of the same index.
  void CopyValuesFrom(const ThxRow& row);
  // The named columns from the other row's cells of the same names.
  void CopyValuesFrom(const std::vector<std::string>& colNames, const ThxRow& row);
  // Same column names (exact case) and types, equal cells.
  bool Compare(const ThxRow& row) const;
  // The cells joined by ";": strings in double quotes, looked-up texts after their ids.
  std::string ToString() const;

 private:
  friend class ThxRowset;
  ThxRow(ThxRowset* parent, const ThxColDef& colDef);
  void SyncCells(const ThxColDef& colDef);

  ThxRowset* parent_;
  std::vector<ThxCol> values_;
  TRowFlags flags_ = 0;
  mutable int indexHint_ = -1;
};

// One argument of AddRow and of the multi-column IndexByColValue: an integer, a Boolean, a
// floating-point number (TDateTime is one), a text, or nullptr.
class ThxArg {
 public:
  enum Kind : uint8_t { akNull, akInteger, akBoolean, akFloat, akText };

  ThxArg(std::nullptr_t) {}
  ThxArg(bool value) : kind_(akBoolean), bool_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
      ThxArg(T value)
      : kind_(akInteger), int_(static_cast<int64_t>(value)) {}
  template <std::floating_point T>
  ThxArg(T value) : kind_(akFloat), float_(static_cast<double>(value)) {}
  ThxArg(TDateTime value) : kind_(akFloat), float_(value.Value) {}
  ThxArg(char value) : kind_(akText), text_(1, value) {}
  ThxArg(char16_t value);
  // A null character pointer is the empty text.
  ThxArg(const char* value) : kind_(akText), text_(value ? value : "") {}
  ThxArg(std::string_view value) : kind_(akText), text_(value) {}
  ThxArg(const std::string& value) : kind_(akText), text_(value) {}
  ThxArg(std::string&& value) : kind_(akText), text_(std::move(value)) {}
  ThxArg(const char16_t* value);
  ThxArg(std::u16string_view value);
  ThxArg(const std::u16string& value) : ThxArg(std::u16string_view(value)) {}

  Kind GetKind() const { return kind_; }
  // The readings of the other kinds are 0, false and "".
  int64_t IntValue() const { return int_; }
  bool BoolValue() const { return bool_; }
  double FloatValue() const { return float_; }
  const std::string& TextValue() const { return text_; }

 private:
  Kind kind_ = akNull;
  bool bool_ = false;
  int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
};

// Turns an id stored in a column into a display text.
using TLookupFunc = std::function<std::string(int64_t id)>;
// Negative, zero or positive, like strcmp.
using TCompareFunc = std::function<int(std::string_view s1, std::string_view s2)>;
using ThxAfterAddRowEvent = std::function<void(IhxRowset& sender, ThxRow& row)>;
using TRowPredicate = std::function<bool(const ThxRow& row)>;
// Negative, zero or positive, like strcmp.
using TRowComparison = std::function<int(const ThxRow& left, const ThxRow& right)>;
// Takes a parsed field into the cell itself (true) or leaves it to SetAsString (false).
using TColTransformerFunc = std::function<bool(ThxCol& col, const std::string& value)>;

// Reads one column over all live rows.
class IhxColMethods {
 public:
  virtual ~IhxColMethods() = default;
  virtual std::vector<int64_t> ToIntArray(bool distinct) const = 0;
  // distinct compares exact case.
  virtual std::vector<std::string> ToStringArray(bool distinct) const = 0;
  virtual std::vector<ThxRow*> ToRowArray(int64_t filterValue) const = 0;
  // ignoreCase ignores the case of A to Z only.
  virtual std::vector<ThxRow*> ToRowArray(std::string_view filterValue, bool ignoreCase) const = 0;
};

// Enumerates the live rows as they are at each step: MoveNext, then Current.
class TRowEnumerator {
 public:
  explicit TRowEnumerator(IhxRowset& owner) : owner_(&owner) {}
  bool MoveNext();
  ThxRow& Current() const;

 private:
  IhxRowset* owner_;
  int index_ = -1;
};

struct ThxRowEnd {};

// Range-for over the live rows as they are at each step.
template <class TableT, class RowT>
class ThxRowIterator {
 public:
  explicit ThxRowIterator(TableT* table) : table_(table) {}
  RowT& operator*() const { return table_->Row(index_); }
  ThxRowIterator& operator++() {
    ++index_;
    return *this;
  }
  bool operator==(ThxRowEnd) const { return index_ >= table_->Count(); }

 private:
  TableT* table_;
  int index_ = 0;
};

class IhxRowset {
 public:
  virtual ~IhxRowset() = default;

  // Copies revision, KeepDeletedRows, columns, lookup functions and the live rows (all
  // matching the predicate, in the third form); every former row is freed. The second form
  // keeps this table's columns and appends the source's columns named in colNames (exact
  // case; a name this table has raises), then copies the rows by those names, ignoring case (a
  // name that either table lacks raises).
  virtual void Assign(const IhxRowset& source) = 0;
  virtual void Assign(const IhxRowset& source, const std::vector<std::string>& colNames) = 0;
  virtual void Assign(const IhxRowset& source, const TRowPredicate& predicate) = 0;
  // The table keeps owning its definitions.
  virtual ThxColDef& GetColDef() = 0;
  virtual const ThxColDef& GetColDef() const = 0;
  // Holds the table alive when the table is owned by a std::shared_ptr.
  virtual std::shared_ptr<IhxColMethods> GetColumn(std::string_view colName) = 0;
  virtual bool GetKeepDeletedRows() const = 0;
  virtual const ThxAfterAddRowEvent& GetOnAfterAddRow() const = 0;
  // Appends a row of null cells and fires OnAfterAddRow.
  virtual ThxRow& AddRow() = 0;
  // Fills columns 0, 1, 2... from the values (integers through SetAsInt64, Booleans,
  // floating-point values through SetAsDateTime in dtDatetime columns and SetAsFloat else,
  // texts, nullptr as null), then appends and fires OnAfterAddRow. When a value does not fit,
  // nothing is appended and the error passes on.
  virtual ThxRow& AddRow(const std::vector<ThxArg>& values) = 0;
  // Appends a copy of every live source row (no event), by the given names or by index.
  virtual void AddRowset(const std::vector<std::string>& colNames, const IhxRowset& source) = 0;
  virtual void AddRowset(const IhxRowset& source) = 0;
  // With KeepDeletedRows the live rows become deleted rows; else all rows are freed.
  virtual void Clear() = 0;
  // Same number of live rows and rows of equal index equal (ThxRow::Compare).
  virtual bool Compare(const IhxRowset& other) const = 0;
  // The number of live rows.
  virtual int Count() const = 0;
  // Raises EArgumentOutOfRangeException for an index outside the live rows.
  virtual void Delete(int index) = 0;
  // The rows that match now.
  virtual std::vector<ThxRow*> Filter(const TRowPredicate& predicate) = 0;
  virtual TRowEnumerator GetRowEnumerator() = 0;
  // The first live row whose cell AsInt64 equals / AsString equals exactly; -1 or nullptr.
  virtual int IndexByColValue(std::string_view colName, int64_t value) const = 0;
  virtual int IndexByColValue(std::string_view colName, std::string_view value) const = 0;
  // Pairs of column (index or name) and value; the first live row that matches every pair,
  // compared by the column's type (date-times within one millisecond, texts exactly).
  // Raises EArgumentException "Column index must be an integer or a valid column name".
  virtual int IndexByColValue(const std::vector<ThxArg>& args) const = 0;
  // Appends the rows of a delimited text; the columns must be defined. Without a
  // transformer, or when it answers false, a field goes in through SetAsString. Delimiter and
  // enclosure are ASCII characters.
  virtual void ParseCSV(std::string_view csvData, bool hasColHeaders,
                        const TColTransformerFunc& colTransformer, char enclosure,
                        char delimiter) = 0;
  // Raises EArgumentOutOfRangeException for an index outside the live rows.
  virtual ThxRow& Row(int index) = 0;
  virtual const ThxRow& Row(int index) const = 0;
  virtual ThxRow* RowByColValue(std::string_view colName, int64_t value) = 0;
  virtual ThxRow* RowByColValue(std::string_view colName, std::string_view value) = 0;
  virtual ThxRow* RowByFilter(const TRowPredicate& predicate) = 0;
  // Adds or replaces (an empty function removes) the column's lookup function; the column
  // need not exist.
  virtual void SetLookupFunction(std::string_view colName, TLookupFunc lookup) = 0;
  virtual void SetOnAfterAddRow(ThxAfterAddRowEvent handler) = 0;
  // Sorts the live rows by the columns in order, each by its type; texts by the compare
  // function, by default ignoring the case of A to Z. On error the order is unchanged.
  virtual void Sort(const std::vector<std::string>& colNames, bool ascending,
                    const TCompareFunc& compare) = 0;
  void Sort(const std::vector<std::string>& colNames, bool ascending) {
    Sort(colNames, ascending, nullptr);
  }
  virtual void Sort(const TRowComparison& comparison) = 0;
  // One line per live row, with a header line of the column names when asked.
  virtual std::vector<std::string> AsCSV(char delim, char quoteChar, bool includeHeader) const = 0;
  // The lines of AsCSV, each followed by CR LF.
  virtual std::string AsCSVText(char delim, char quoteChar, bool includeHeader) const = 0;
  // Replace the live rows by those of a rowset file. A file that does not fit this table
  // (magic, revision, columns, length) raises EInvalidFileFormat or ERevisionMismatch and
  // leaves the table as it was; file system errors raise std::system_error.
  virtual void LoadFromFile(const std::string& fileName, bool force64Bit) = 0;
  // Reads the rest of the stream; on success a seekable stream stands after the rowset.
  virtual void LoadFromStream(std::istream& stream, bool force64Bit) = 0;
  virtual void PurgeDeletedRows() = 0;
  // Replaces the file atomically.
  virtual void SaveToFile(const std::string& fileName, bool force64Bit) const = 0;
  virtual void SaveToStream(std::ostream& stream, bool force64Bit) const = 0;
  // Frees all rows and takes the definitions.
  virtual void SetColDef(std::unique_ptr<ThxColDef> value) = 0;
  // Switching it off frees the deleted rows.
  virtual void SetKeepDeletedRows(bool value) = 0;
  // 0 means none; a file written with a revision is read only by a table with the same one.
  virtual uint16_t GetRevision() const = 0;
  virtual void SetRevision(uint16_t value) = 0;
  virtual std::vector<ThxRow*> ToArray() = 0;

  ThxRowIterator<IhxRowset, ThxRow> begin() { return ThxRowIterator<IhxRowset, ThxRow>(this); }
  ThxRowEnd end() { return {}; }
  ThxRowIterator<const IhxRowset, const ThxRow> begin() const {
    return ThxRowIterator<const IhxRowset, const ThxRow>(this);
  }
  ThxRowEnd end() const { return {}; }
};

inline bool TRowEnumerator::MoveNext() {
  if (index_ >= owner_->Count() - 1) return false;
  ++index_;
  return true;
}

inline ThxRow& TRowEnumerator::Current() const {
  return owner_->Row(index_);
}

class ThxRowset final : public IhxRowset, public std::enable_shared_from_this<ThxRowset> {
 public:
  // No columns, no rows, KeepDeletedRows on, Revision 0.
  ThxRowset();
  ~ThxRowset() override;
  ThxRowset(const ThxRowset&) = delete;
  ThxRowset& operator=(const ThxRowset&) = delete;

  static std::shared_ptr<IhxRowset> Create();
  // The source's columns, lookup functions and KeepDeletedRows; no rows, Revision 0.
  static std::shared_ptr<IhxRowset> CreateFromRowset(const IhxRowset& source);

  void Assign(const IhxRowset& source) override;
  void Assign(const IhxRowset& source, const std::vector<std::string>& colNames) override;
  void Assign(const IhxRowset& source, const TRowPredicate& predicate) override;
  ThxColDef& GetColDef() override { return *colDef_; }
  const ThxColDef& GetColDef() const override { return *colDef_; }
  std::shared_ptr<IhxColMethods> GetColumn(std::string_view colName) override;
  bool GetKeepDeletedRows() const override { return keepDeleted_; }
  const ThxAfterAddRowEvent& GetOnAfterAddRow() const override { return onAfterAddRow_; }
  ThxRow& AddRow() override;
  ThxRow& AddRow(const std::vector<ThxArg>& values) override;
  void AddRowset(const std::vector<std::string>& colNames, const IhxRowset& source) override;
  void AddRowset(const IhxRowset& source) override;
  void Clear() override;
  bool Compare(const IhxRowset& other) const override;
  int Count() const override { return static_cast<int>(rows_.size()); }
  void Delete(int index) override;
  std::vector<ThxRow*> Filter(const TRowPredicate& predicate) override;
  TRowEnumerator GetRowEnumerator() override { return TRowEnumerator(*this); }
  int IndexByColValue(std::string_view colName, int64_t value) const override;
  int IndexByColValue(std::string_view colName, std::string_view value) const override;
  int IndexByColValue(const std::vector<ThxArg>& args) const override;
  void ParseCSV(std::string_view csvData, bool hasColHeaders,
                const TColTransformerFunc& colTransformer, char enclosure, char delimiter) override;
  ThxRow& Row(int index) override;
  const ThxRow& Row(int index) const override;
  ThxRow* RowByColValue(std::string_view colName, int64_t value) override;
  ThxRow* RowByColValue(std::string_view colName, std::string_view value) override;
  ThxRow* RowByFilter(const TRowPredicate& predicate) override;
  void SetLookupFunction(std::string_view colName, TLookupFunc lookup) override;
  void SetOnAfterAddRow(ThxAfterAddRowEvent handler) override;
  using IhxRowset::Sort;
  void Sort(const std::vector<std::string>& colNames, bool ascending,
            const TCompareFunc& compare) override;
  void Sort(const TRowComparison& comparison) override;
  std::vector<std::string> AsCSV(char delim, char quoteChar, bool includeHeader) const override;
  std::string AsCSVText(char delim, char quoteChar, bool includeHeader) const override;
  void LoadFromFile(const std::string& fileName, bool force64Bit) override;
  void LoadFromStream(std::istream& stream, bool force64Bit) override;
  void PurgeDeletedRows() override;
  void SaveToFile(const std::string& fileName, bool force64Bit) const override;
  void SaveToStream(std::ostream& stream, bool force64Bit) const override;
  void SetColDef(std::unique_ptr<ThxColDef> value) override;
  void SetKeepDeletedRows(bool value) override;
  uint16_t GetRevision() const override { return revision_; }
  void SetRevision(uint16_t value) override { revision_ = value; }
  std::vector<ThxRow*> ToArray() override;

 private:
  friend class ThxRow;
  friend class ThxColDef;
  using RowList = std::vector<std::unique_ptr<ThxRow>>;

  std::unique_ptr<ThxRow> NewRow(const ThxColDef& colDef);
  RowList CopyRowsByName(const ThxColDef& colDef, const std::vector<std::string>& colNames,
                         const IhxRowset& source);
  void AppendRow(std::unique_ptr<ThxRow> row);
  void AppendRows(RowList rows);
  void FreeAllRows();
  void ColumnsChanged();
  void CheckRowIndex(int index) const;
  int IndexOfRow(const ThxRow* row) const;
  const TLookupFunc* FindLookup(std::string_view colName) const;
  // The Assign forms build the new state first, so an error leaves the table as it was.
  void AssignFiltered(const IhxRowset& source, const TRowPredicate* predicate);
  void CommitAssign(const IhxRowset& source, const ThxColDef& colDef,
                    hxrowset_detail::NameMap<TLookupFunc> lookups, RowList rows);
  // less compares two positions in rows_.
  template <class Less>
  void SortRows(const Less& less);
  void WriteRowset(bool force64Bit, const std::function<void(std::string_view)>& sink) const;
  // Answers the number of bytes the rowset took.
  template <class ReaderT>
  size_t ReadRowset(ReaderT& reader, bool force64Bit);

  std::unique_ptr<ThxColDef> colDef_;
  RowList rows_;
  RowList deleted_;
  bool keepDeleted_ = true;
  hxrowset_detail::NameMap<TLookupFunc> lookups_;
  uint16_t revision_ = 0;
  ThxAfterAddRowEvent onAfterAddRow_;
};
