#include <cstring>
#include <istream>
#include <ostream>

#include "hxRowset.h"
#include "platform/Codec.h"
#include "platform/Files.h"

using platform::Format;

namespace {

constexpr char kMagic[4] = {'h', 'x', '0', '2'};
constexpr uint32_t kRevisionMark = 0xFFFF0000u;
// Smallest row: flags and value count.
constexpr size_t kMinRowBytes = 5;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Bytes(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Zeros(size_t count) { out_.append(count, '\0'); }
  void U32(uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i)
      b[i] = static_cast<char>(v >> (8 * i));
    Bytes(b, 4);
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void U64(uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i)
      b[i] = static_cast<char>(v >> (8 * i));
    Bytes(b, 8);
  }

  // Text length in bytes, then the text as UTF-16LE.
  void Text(const std::string& text) {
    bool ascii = true;
    for (char c : text)
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
      std::string utf16 = platform::Utf8ToUtf16LE(text);
      I32(static_cast<int32_t>(utf16.size()));
      out_ += utf16;
      return;
    }
    I32(static_cast<int32_t>(text.size() * 2));
    size_t at = out_.size();
    out_.resize(at + text.size() * 2);
    char* p = out_.data() + at;
    for (char c : text) {
      *p++ = c;
      *p++ = '\0';
    }
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  size_t Position() const { return pos_; }
  size_t Remaining() const { return data_.size() - pos_; }

  std::string_view Bytes(size_t count) {
    if (count > Remaining())
      throw EInvalidFileFormat(
          Format("Rowset data ends early: %zu bytes needed at offset %zu, %zu left", count, pos_,
                 Remaining()));
    std::string_view result = data_.substr(pos_, count);
    pos_ += count;
    return result;
  }
  uint8_t U8() { return static_cast<uint8_t>(Bytes(1)[0]); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() { return Unsigned(8); }

 private:
  uint64_t Unsigned(size_t width) {
    std::string_view b = Bytes(width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
      v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
    return v;
  }

  std::string_view data_;
  size_t pos_ = 0;
};

std::string TextFromUtf16LE(std::string_view bytes) {
  size_t chars = bytes.size() / 2;
  for (size_t i = 0; i < chars; ++i)
    if (static_cast<unsigned char>(bytes[2 * i]) >= 0x80 || bytes[2 * i + 1] != '\0')
      return platform::Utf16LEToUtf8(bytes);
  std::string text(chars, '\0');
  for (size_t i = 0; i < chars; ++i)
    text[i] = bytes[2 * i];
  return text;
}

}  // namespace

std::string ThxRowset::SaveToBytes(bool force64Bit) const {
  std::string out;
  size_t estimate = 16;
  for (const auto& row : rows_) {
    estimate += kMinRowBytes;
    for (const ThxCol& cell : row->values_)
      estimate += 20 + 2 * cell.value_.StringValue.size();
  }
  out.reserve(estimate);

  Writer w(out);
  w.Bytes(kMagic, sizeof kMagic);
  if (revision_ != 0) w.U32(kRevisionMark + revision_);
  w.I32(Count());
  for (const auto& row : rows_) {
    w.U8(row->flags_);
    w.I32(static_cast<int32_t>(row->values_.size()));
    for (const ThxCol& cell : row->values_) {
      const TColValue& v = cell.value_;
      w.Text(v.StringValue);
      w.U8(v.IsNull ? 1 : 0);
      w.U8(static_cast<uint8_t>(v.DataType));
      w.Zeros(force64Bit ? 6 : 2);
      switch (v.DataType) {
        case dtBoolean:
          w.U64(v.dt_boolean() ? 1 : 0);
          break;
        case dtString:
          w.U64(0);
          break;
        default:
          w.U64(v.Bits);
          break;
      }
    }
  }
  return out;
}

size_t ThxRowset::LoadFromBytes(std::string_view data, bool force64Bit) {
  Reader r(data);
  if (r.Bytes(sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
    throw EInvalidFileFormat("Unknown file format");
  uint32_t word = r.U32();
  int32_t rowCount = 0;
  if (word < kRevisionMark) {
    if (revision_ != 0)
      throw ERevisionMismatch(
          Format("Invalid revision: expected: %d, found: %d", static_cast<int>(revision_), 0));
    rowCount = static_cast<int32_t>(word);
  } else {
    int found = static_cast<int>(word & 0xFFFF);
    if (found != revision_)
      throw ERevisionMismatch(
          Format("Invalid revision: expected: %d, found: %d", static_cast<int>(revision_), found));
    rowCount = r.I32();
  }

  // Everything is read before the table changes, so a bad file leaves the table as it was.
  RowList rows;
  if (rowCount > 0) {
    rows.reserve(std::min(static_cast<size_t>(rowCount), r.Remaining() / kMinRowBytes));
    const int columns = colDef_->Count();
    for (int32_t i = 0; i < rowCount; ++i) {
      auto row = NewRow(*colDef_);
      row->flags_ = r.U8();
      int32_t valueCount = r.I32();
      if (valueCount > columns)
        throw EInvalidFileFormat(
            Format("Row %d holds %d values, the table has %d columns", i, valueCount, columns));
      for (int32_t c = 0; c < valueCount; ++c) {
        TColValue& v = row->values_[c].value_;
        int32_t length = r.I32();
        if (length < 0 || length % 2 != 0)
          throw EInvalidFileFormat(
              Format("Row %d, value %d: invalid text length %d", i, c, length));
        v.StringValue = TextFromUtf16LE(r.Bytes(static_cast<size_t>(length)));
        v.IsNull = r.U8() != 0;
        uint8_t type = r.U8();
        if (type > dtUnixTime)
          throw EInvalidFileFormat(Format("Row %d, value %d: unknown data type %d", i, c, type));
        v.DataType = static_cast<ThxDataType>(type);
        r.Bytes(force64Bit ? 6 : 2);
        v.Bits = r.U64();
      }
      rows.push_back(std::move(row));
    }
  }
  Clear();
  AppendRows(std::move(rows));
  return r.Position();
}

void ThxRowset::SaveToStream(std::ostream& stream, bool force64Bit) const {
  std::string bytes = SaveToBytes(force64Bit);
  stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw std::ios_base::failure("The rowset could not be written to the stream");
}

void ThxRowset::SaveToFile(const std::string& fileName, bool force64Bit) const {
  platform::ReplaceFileAtomically(fileName, SaveToBytes(force64Bit));
}

void ThxRowset::LoadFromStream(std::istream& stream, bool force64Bit) {
  std::streampos start = stream.tellg();
  std::string data;
  char buffer[65536];
  while (stream.read(buffer, sizeof buffer) || stream.gcount() > 0)
    data.append(buffer, static_cast<size_t>(stream.gcount()));
  size_t used = LoadFromBytes(data, force64Bit);
  if (start != std::streampos(-1)) {
    stream.clear();
    stream.seekg(start + static_cast<std::streamoff>(used));
  }
}

void ThxRowset::LoadFromFile(const std::string& fileName, bool force64Bit) {
  LoadFromBytes(platform::ReadFileBytes(fileName), force64Bit);
}
