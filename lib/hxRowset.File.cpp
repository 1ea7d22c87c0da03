#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <vector>

#include "hxRowset.h"
#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Files.h"

using platform::Format;

namespace {

constexpr char kMagic[4] = {'h', 'x', '0', '2'};
constexpr uint32_t kRevisionMark = 0xFFFF0000u;

// Pieces of about this size go to the file, so that large tables need no buffer of their
// whole size.
constexpr size_t kChunk = 64 * 1024;

// The least a row takes in the file: its flags and its value count.
constexpr size_t kMinRowBytes = 5;
constexpr size_t kUnknownSize = std::numeric_limits<size_t>::max();

class Writer {
 public:
  explicit Writer(const std::function<void(std::string_view)>& sink) : sink_(sink) {
    out_.reserve(kChunk + 1024);
  }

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

  void MaybeFlush() {
    if (out_.size() >= kChunk) Flush();
  }
  void Flush() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

 private:
  const std::function<void(std::string_view)>& sink_;
  std::string out_;
};

// Reads from a source in pieces and counts the bytes it hands out.
class Reader {
 public:
  using Source = std::function<size_t(char* buffer, size_t size)>;

  // size: the bytes the source holds, when known.
  explicit Reader(Source source, size_t size = kUnknownSize)
      : source_(std::move(source)), buffer_(kChunk), size_(size) {}

  // Bytes handed out so far.
  size_t Position() const { return base_ + pos_; }
  // Bytes the source still holds; kUnknownSize when its size is not known.
  size_t BytesLeft() const {
    if (size_ == kUnknownSize) return kUnknownSize;
    return size_ > Position() ? size_ - Position() : 0;
  }

  uint8_t U8() { return static_cast<uint8_t>(*Take(1)); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  uint64_t U64() { return Unsigned(8); }
  std::string_view Bytes(size_t count) { return std::string_view(Take(count), count); }

  // count bytes; a long run is gathered into scratch as far as the source goes, so a
  // length that the data does not hold costs no memory of its own size.
  std::string_view Run(size_t count, std::string& scratch) {
    if (count <= buffer_.size()) return Bytes(count);
    scratch.clear();
    while (scratch.size() < count) {
      if (pos_ == end_) Fill(1);
      size_t n = std::min(count - scratch.size(), end_ - pos_);
      scratch.append(buffer_.data() + pos_, n);
      pos_ += n;
    }
    return scratch;
  }

 private:
  // count is at most the buffer's size.
  const char* Take(size_t count) {
    if (end_ - pos_ < count) Fill(count);
    const char* p = buffer_.data() + pos_;
    pos_ += count;
    return p;
  }

  uint64_t Unsigned(size_t width) {
    const char* b = Take(width);
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i)
      v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
    return v;
  }

  void Fill(size_t count) {
    size_t rest = end_ - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
    base_ += pos_;
    pos_ = 0;
    end_ = rest;
    while (end_ < count) {
      size_t n = atEnd_ ? 0 : source_(buffer_.data() + end_, buffer_.size() - end_);
      if (n == 0) {
        atEnd_ = true;
        throw EInvalidFileFormat(
            Format("Rowset data ends early: %zu bytes needed at offset %zu, %zu left", count, base_,
                   end_));
      }
      end_ += n;
    }
  }

  Source source_;
  std::vector<char> buffer_;
  size_t base_ = 0;  // offset of buffer_[0] in the data
  size_t pos_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
  size_t size_;
};

// A file read through its own descriptor, so that its size is that of the file being read.
class FileSource {
 public:
  explicit FileSource(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) platform::ThrowErrno("Cannot open file", path);
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<size_t>(st.st_size);
  }
  ~FileSource() { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  size_t Size() const { return size_; }
  size_t Read(char* buffer, size_t size) {
    while (true) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) platform::ThrowErrno("Cannot read file", path_);
    }
  }

 private:
  std::string path_;
  int fd_;
  size_t size_ = kUnknownSize;
};

// The bytes from the stream's position to its end; kUnknownSize when it cannot seek.
size_t StreamBytesLeft(std::istream& stream) {
  std::streampos start = stream.tellg();
  if (start == std::streampos(-1)) return kUnknownSize;
  stream.seekg(0, std::ios::end);
  std::streampos end = stream.tellg();
  stream.clear();
  stream.seekg(start);
  if (end == std::streampos(-1) || end < start) return kUnknownSize;
  return static_cast<size_t>(end - start);
}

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

void ThxRowset::WriteRowset(bool force64Bit,
                            const std::function<void(std::string_view)>& sink) const {
  Writer w(sink);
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
    w.MaybeFlush();
  }
  w.Flush();
}

template <class ReaderT>
size_t ThxRowset::ReadRowset(ReaderT& r, bool force64Bit) {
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
  // A row count that the bytes left cannot hold is refused before any row is built: rows are
  // far larger in memory than the few bytes an empty one takes in the file.
  if (rowCount > 0 && static_cast<size_t>(rowCount) > r.BytesLeft() / kMinRowBytes)
    throw EInvalidFileFormat(
        Format("Rowset data ends early: %d rows claimed, %zu bytes left", rowCount, r.BytesLeft()));
  RowList rows;
  if (rowCount > 0) {
    rows.reserve(std::min(rowCount, 1 << 16));
    const int columns = colDef_->Count();
    std::string scratch;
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
        if (length > 0) v.StringValue = TextFromUtf16LE(r.Run(length, scratch));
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
  WriteRowset(force64Bit, [&stream](std::string_view piece) {
    stream.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!stream) throw std::ios_base::failure("The rowset could not be written to the stream");
  });
}

void ThxRowset::SaveToFile(const std::string& fileName, bool force64Bit) const {
  platform::ReplaceFileAtomically(
      fileName, [&](const platform::FileContentWriter& write) { WriteRowset(force64Bit, write); });
}

void ThxRowset::LoadFromStream(std::istream& stream, bool force64Bit) {
  std::streampos start = stream.tellg();
  Reader r(
      [&stream](char* buffer, size_t size) {
        stream.read(buffer, static_cast<std::streamsize>(size));
        return static_cast<size_t>(stream.gcount());
      },
      StreamBytesLeft(stream));
  size_t used = ReadRowset(r, force64Bit);
  // The reader reads ahead; a seekable stream is put back right after the rowset.
  if (start != std::streampos(-1)) {
    stream.clear();
    stream.seekg(start + static_cast<std::streamoff>(used));
  }
}

void ThxRowset::LoadFromFile(const std::string& fileName, bool force64Bit) {
  FileSource file(fileName);
  Reader r([&file](char* buffer, size_t size) { return file.Read(buffer, size); }, file.Size());
  ReadRowset(r, force64Bit);
}
