/*
 * Turns rows into delimited text lines and parses delimited text back into new rows. LineBuilder
 * joins fields and quotes the text ones. ToString renders one row with ';' and '"', while AsCSV
 * takes the delimiter, the quote and an optional header. Both add a quoted field with the
 * looked-up text after each integer cell whose column has a lookup. ParseCSV walks the input one
 * character at a time through a small state machine, appending a row per line and offering each
 * field to an optional transformer before storing it as text.
 */
#include "hxRowset.h"

namespace {

// Builds one line of fields joined by a delimiter.
class LineBuilder {
 public:
  explicit LineBuilder(char delim) : delim_(delim) {}

  void Field(std::string_view text) {
    Next();
    line_ += text;
  }

  // The text between quote characters, every quote character in it doubled.
  void QuotedField(std::string_view text, char quote) {
    Next();
    line_ += quote;
    for (char c : text) {
      // A quote inside the text is doubled: a"b with '"' becomes "a""b".
      if (c == quote) line_ += quote;
      line_ += c;
    }
    line_ += quote;
  }

  std::string Take() { return std::move(line_); }

 private:
  void Next() {
    // The delimiter goes before each field but the first, so empty fields still take a place:
    // three empty fields give ";;".
    if (!first_) line_ += delim_;
    first_ = false;
  }

  char delim_;
  bool first_ = true;
  std::string line_;
};

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

}  // namespace

std::string ThxRow::ToString() const {
  LineBuilder line(';');
  for (const ThxCol& cell : values_) {
    // A null cell is one empty field, with no lookup field after it.
    if (cell.IsNull()) {
      line.Field({});
      continue;
    }
    switch (cell.DataType()) {
      case dtString:
        line.QuotedField(cell.Value().StringValue, '"');
        break;
      case dtInteger:
        line.Field(cell.AsString());
        // The lookup is found through the parent rowset, by the name of the cell's column.
        if (const TLookupFunc* lookup =
                parent_->FindLookup(parent_->colDef_->ColName(cell.Index())))
          line.QuotedField((*lookup)(cell.AsInt64()), '"');
        break;
      default:
        line.Field(cell.AsString());
        break;
    }
  }
  return line.Take();
}

std::vector<std::string> ThxRowset::AsCSV(char delim, char quoteChar, bool includeHeader) const {
  std::vector<const TLookupFunc*> lookups;
  // Filled in column-definition order but later read by ColIndex and cell.Index(), so these must
  // agree.
  for (const TDefInfo& def : *colDef_)
    lookups.push_back(FindLookup(def.ColName));

  std::vector<std::string> lines;
  lines.reserve(rows_.size() + 1);
  if (includeHeader) {
    LineBuilder line(delim);
    for (const TDefInfo& def : *colDef_) {
      line.Field(def.ColName);
      if (!lookups[def.ColIndex]) continue;
      const std::string& name = def.ColName;
      // A name ending in _id has that ending swapped for _lu, so user_id gives user_lu. Other
      // names, and _id itself, which is too short, get _lu appended.
      if (name.size() >= 4 && platform::EndsText("_id", name))
        line.Field(name.substr(0, name.size() - 3) + "_lu");
      else
        line.Field(name + "_lu");
    }
    lines.push_back(line.Take());
  }

  for (const auto& row : rows_) {
    LineBuilder line(delim);
    for (const ThxCol& cell : row->values_) {
      // Cleared once the lookup field is written, so a lookup still set further down means a
      // filler field is owed.
      const TLookupFunc* lookup = lookups[cell.Index()];
      if (cell.IsNull()) {
        line.Field({});
      } else {
        // The type comes from the column definition, not from the cell.
        switch (colDef_->ColDataType(cell.Index())) {
          case dtString:
            line.QuotedField(cell.AsString(), quoteChar);
            break;
          case dtInteger:
            line.Field(cell.AsString());
            if (lookup) {
              line.QuotedField((*lookup)(cell.AsInt64()), quoteChar);
              lookup = nullptr;
            }
            break;
          default:
            line.Field(cell.AsString());
            break;
        }
      }
      // Keeps every line as wide as the header.
      if (lookup) line.Field({});
    }
    lines.push_back(line.Take());
  }
  return lines;
}

std::string ThxRowset::AsCSVText(char delim, char quoteChar, bool includeHeader) const {
  std::string text;
  for (const std::string& line : AsCSV(delim, quoteChar, includeHeader)) {
    text += line;
    // Every line ends in CR LF, the last one included.
    text += "\r\n";
  }
  return text;
}

void ThxRowset::ParseCSV(std::string_view csvData, bool hasColHeaders,
                         const TColTransformerFunc& colTransformer, char enclosure,
                         char delimiter) {
  // Characters are compared byte by byte, so both must be single-byte characters.
  if (static_cast<unsigned char>(enclosure) >= 0x80 ||
      static_cast<unsigned char>(delimiter) >= 0x80)
    throw EArgumentException("Delimiter and enclosure must be ASCII characters");
  const size_t n = csvData.size();
  size_t i = 0;
  // Skips the header up to its first line break outside enclosures, with each enclosure toggling
  // the quoted state. CR LF is consumed as one break.
  if (hasColHeaders) {
    bool quoted = false;
    while (i < n) {
      char c = csvData[i++];
      if (c == enclosure) {
        quoted = !quoted;
      } else if (!quoted && c == '\r') {
        if (i < n && csvData[i] == '\n') ++i;
        break;
      } else if (!quoted && c == '\n') {
        break;
      }
    }
  }
  // Empty data, or a header with nothing after it, adds no row.
  if (i >= n) return;

  enum class State { kLineStart, kLineBreak, kAfterDelimiter, kInField };
  State state = State::kLineStart;
  ThxRow* row = &AddRow();
  int col = 0;
  std::string field;
  bool quoted = false;

  // The transformer may claim the field by returning true; otherwise the field is stored as text.
  // Either way, the next column is started.
  auto store = [&] {
    bool taken = colTransformer && colTransformer(row->Column(col), field);
    if (!taken) row->Column(col).SetAsString(field);
    field.clear();
    ++col;
    quoted = false;
    state = State::kAfterDelimiter;
  };
  // Stores the pending field even when it is empty, so a line's last field is always stored.
  auto endLine = [&] {
    store();
    col = 0;
    state = State::kLineBreak;
  };

  while (i < n) {
    char c = csvData[i];
    switch (state) {
      case State::kLineStart:
        if (IsLineBreak(c)) {
          // Only reached by a line break at the very start of the data, which stores empty text in
          // the first cell.
          endLine();
        } else if (c == delimiter) {
          ++col;  // the cell stays null
          state = State::kAfterDelimiter;
        } else if (c == enclosure) {
          quoted = true;
          state = State::kInField;
        } else {
          field.assign(1, c);
          state = State::kInField;
        }
        ++i;
        break;
      case State::kLineBreak:
        // Runs of breaks, CR LF and blank lines alike, are swallowed. A row is added only when
        // more content follows, so trailing breaks add no row.
        if (IsLineBreak(c)) {
          ++i;
        } else {
          row = &AddRow();
          state = State::kLineStart;  // the character is read again there
        }
        break;
      case State::kAfterDelimiter:
        if (IsLineBreak(c)) {
          endLine();
        } else if (c == enclosure) {
          quoted = true;
          field.clear();
          state = State::kInField;
        } else if (c == delimiter) {
          // Unlike a delimiter at line start, which leaves its cell null, this stores empty text:
          // ";;b" gives null, empty text, then b.
          store();
        } else {
          field.assign(1, c);
          state = State::kInField;
        }
        ++i;
        break;
      case State::kInField:
        // Inside enclosures, line breaks are kept as part of the field.
        if (IsLineBreak(c) && !quoted) {
          endLine();
          ++i;
        } else if (c == enclosure && i + 1 < n) {
          char next = csvData[i + 1];
          i += 2;
          if (next == enclosure)
            field += enclosure;
          else if (next == delimiter)
            store();
          else if (IsLineBreak(next))
            endLine();
          // any other character after a closing enclosure is dropped
        } else if (c == delimiter && !quoted) {
          store();
          ++i;
        } else {
          field += c;
          ++i;
        }
        break;
    }
  }
  // A field that no delimiter or line break closed is not stored.
}
