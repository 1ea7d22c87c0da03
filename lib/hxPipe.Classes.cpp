/*
 * Parses and builds qPipe messages, each a header block ended by a blank line and then a
 * Content-Length body. Incoming chunks go to ThxPipeRequest or ThxPipeResponse AddBytes, which
 * pass them to ThxPipeMessageFramer. The framer finds the block's end, even across chunks, and
 * checks the header size and the claimed length against its limits. It hands the header bytes to
 * the block, which parses them when given an empty chunk, and then gathers the body, possibly in a
 * recycled spare buffer. Once the body is whole, the message copies its headers, takes the body
 * and resets its own block for the next message, then calls onCompleted_. ToBytes goes the other
 * way and writes a fresh Date line from the clock each time; TTaskData keeps a request's fields.
 */
#include "hxPipe.Classes.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/Codec.h"
#include "platform/DateTime.h"
#include "platform/IsoDateTime.h"
#include "platform/NetCode.h"
#include "platform/Text.h"
#include "platform/Zlib.h"

using platform::LowerCase;
using platform::StartsText;
using platform::Trim;

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Only CR LF CR LF ends a block; a bare LF LF does not.
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Lets every constructor take nullptr and still read time from the platform's system clock.
std::shared_ptr<platform::IClock> OrSystemClock(std::shared_ptr<platform::IClock> clock) {
  return clock ? std::move(clock) : platform::GetSystemClock();
}

// The trimmed text after the first colon of a header line.
std::string HeaderValue(const std::string& line) {
  size_t colon = line.find(':');
  // A line without a colon yields "".
  return colon == std::string::npos ? std::string()
                                    : Trim(std::string_view(line).substr(colon + 1));
}

// An optional sign, then at least one digit and nothing else: "-12" passes, while "+", "" and
// "1e3" fail.
bool IsDecimalNumber(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A Content-Length value: a decimal number, 0 for any other text. A number beyond the 64-bit
// range is kept as the largest value of its sign, so that the limits refuse it.
int64_t ContentLengthValue(const std::string& text) {
  int64_t value = 0;
  // Example: "-5" parses and is rejected later as negative, and "abc" gives 0. An all-digit text
  // that TryStrToInt64 refuses becomes INT64_MAX, which any set limit refuses.
  if (platform::TryStrToInt64(text, value)) return value;
  if (!IsDecimalNumber(text)) return 0;
  return text[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// "name=value" with at least one character before the first "=".
bool TrySplitPair(std::string_view part, std::string& name, std::string& value) {
  size_t eq = part.find('=');
  // A leading "=" has no name and is refused. Only the first "=" splits, so "a=b=c" gives name "a"
  // and value "b=c", and "a=" gives an empty value.
  if (eq == std::string_view::npos || eq == 0) return false;
  name = std::string(part.substr(0, eq));
  value = std::string(part.substr(eq + 1));
  return true;
}

// The encodings a header value names, in any letter case.
TAcceptEncoding EncodingsNamedIn(const std::string& text) {
  // A substring search on the lower-cased text, so "x-gzip" counts as gzip; no other token or
  // weight is read.
  std::string lower = LowerCase(text);
  TAcceptEncoding encodings;
  if (lower.find("deflate") != std::string::npos)
    encodings.Include(TAcceptEncodingType::aetDeflate);
  if (lower.find("gzip") != std::string::npos) encodings.Include(TAcceptEncodingType::aetGzip);
  return encodings;
}

// "deflate", "gzip", "deflate, gzip" or "".
std::string EncodingsText(TAcceptEncoding encodings) {
  // Always deflate first, whatever order the header named them in.
  std::string text;
  if (encodings.Contains(TAcceptEncodingType::aetDeflate)) text = "deflate";
  if (encodings.Contains(TAcceptEncodingType::aetGzip)) text += text.empty() ? "gzip" : ", gzip";
  return text;
}

// Any encoding text without "gzip" is treated as raw deflate.
platform::ZlibFormat BodyFormat(const std::string& contentEncoding) {
  return LowerCase(contentEncoding).find("gzip") != std::string::npos
             ? platform::ZlibFormat::Gzip
             : platform::ZlibFormat::RawDeflate;
}

std::string StatusText(int code) {
  switch (code) {
    case 200:
      return "200 OK";
    case 201:
      return "201 Created";
    case 400:
      return "400 Bad Request";
    case 404:
      return "404 Not Found";
    case 500:
      return "500 Internal Server Error";
    // A code outside the table is sent as the bare number, e.g. 302 gives "302".
    default:
      return std::to_string(code);
  }
}

template <typename Map>
std::string ValueOrEmpty(const Map& map, const std::string& key) {
  auto it = map.find(key);
  // A missing key and an empty value both read as "".
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

std::string hxPipeUrlEncode(const std::string& text) {
  // Query keys are stored in this encoded form, so lookups encode the name the same way before
  // searching.
  std::string trimmed = Trim(text);
  return trimmed.empty() ? std::string() : platform::UrlEncodeQueryValue(trimmed);
}

// The bytes as sent, also when they are no UTF-8: a file name mapped onto U+FFFD would name
// another file.
std::string hxPipeUrlDecode(const std::string& text) {
  std::string trimmed = Trim(text);
  return trimmed.empty() ? std::string() : platform::UrlDecodeQueryValue(trimmed);
}

// Each part is trimmed and split at its first "="; a part without a name is skipped. A later
// duplicate overwrites an earlier one, so "a=1; b=2; a=3" gives a=3 and b=2.
std::map<std::string, std::string> hxPipeParseCookies(const std::string& cookieRaw) {
  std::map<std::string, std::string> cookies;
  for (const std::string& part : platform::Split(cookieRaw, ';')) {
    std::string name, value;
    if (TrySplitPair(Trim(part), name, value)) cookies[name] = value;
  }
  return cookies;
}

// ---------------------------------------------------------------------------------------------
// ThxPipeHeaderBlock, ThxPipeMessageFramer

ThxPipeHeaderBlock::ThxPipeHeaderBlock(std::shared_ptr<platform::IClock> clock)
    : clock_(OrSystemClock(std::move(clock))) {}

void ThxPipeHeaderBlock::CollectBytes(std::string_view bytes) {
  // Once complete, further bytes are ignored until a Reset clears complete_.
  if (complete_) return;
  // An empty chunk is the end marker: the collected bytes are parsed once here.
  if (bytes.empty()) {
    ParseRaw();
    complete_ = true;
  } else {
    raw_.append(bytes);
  }
}

std::string ThxPipeHeaderBlock::BytesFromEnd(size_t maxCount) const {
  // The whole raw text when maxCount reaches its size.
  return maxCount >= raw_.size() ? raw_ : raw_.substr(raw_.size() - maxCount);
}

std::string ThxPipeHeaderBlock::DateText() const {
  // UTC from the block's clock, formatted with milliseconds, so two ToBytes calls rarely give the
  // same bytes.
  platform::DateTimeFields f = platform::DecodeDateTime(clock_->UtcNow());
  return platform::Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second, f.MSec);
}

std::vector<std::string> ThxPipeHeaderBlock::RawLines() const {
  std::vector<std::string> lines;
  // Splitting on LF and trimming drops the CR of each CR LF, and also any blank line.
  for (std::string& part : platform::Split(raw_, '\n')) {
    std::string line = Trim(part);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  return lines;
}

void ThxPipeMessageFramer::CheckHeaderSize(size_t size) const {
  // A limit of 0 turns the check off.
  if (maxHeaderBytes_ > 0 && size > maxHeaderBytes_)
    throw EhxPipeMessageRejected("Header block exceeds " + std::to_string(maxHeaderBytes_) +
                                 " bytes");
}

void ThxPipeMessageFramer::CheckContentLength(const ThxPipeHeaderBlock& block) const {
  int64_t length = block.BlockContentLength();
  // A negative length is always refused; a negative maxContentLength_ means no upper limit.
  if (length < 0 || (maxContentLength_ >= 0 && length > maxContentLength_))
    throw EhxPipeMessageRejected("Content-Length " + std::to_string(length) + " out of range");
}

bool ThxPipeMessageFramer::AddBytes(ThxPipeHeaderBlock& block, std::string_view bytes,
                                    size_t& bytesRemaining) {
  // On return, bytesRemaining counts the trailing bytes past this message's end, which begin the
  // next one.
  bytesRemaining = 0;
  // A read of no bytes says nothing about the message: it neither ends a header block nor
  // completes a message, so a stream means the same however it was cut.
  if (bytes.empty()) return false;
  if (!block.complete_) {
    // The blank line may straddle the previous chunk: join the last three header bytes with the
    // first three new ones, then search the new bytes alone.
    std::string& raw = block.raw_;
    size_t dropFromRaw = 0, takeFromBytes = 0, bodyStart = std::string_view::npos;
    // Example: raw ends "X\r\n" and bytes start "\r\nBODY". Joined is "X\r\n\r\nB" and p=1, so
    // p+2=3 reaches tail. Nothing is taken from bytes and the body starts at 1+4-3=2. If raw ends
    // "X\r\n\r" and bytes start "\nBODY", then p=0, one byte is dropped from raw and the body
    // starts at 1.
    size_t tail = std::min<size_t>(3, raw.size());
    if (tail > 0) {
      std::string joined = raw.substr(raw.size() - tail);
      joined.append(bytes.substr(0, 3));
      size_t p = joined.find(kHeaderEnd);
      // A match starting inside the new bytes is left to the plain search below.
      if (p != std::string::npos && p < tail) {
        // The block ends with the first CR LF of the blank line.
        if (p + 2 >= tail)
          takeFromBytes = p + 2 - tail;
        else
          dropFromRaw = tail - (p + 2);
        bodyStart = p + 4 - tail;
      }
    }
    if (bodyStart == std::string_view::npos) {
      size_t p = bytes.find(kHeaderEnd);
      if (p == std::string_view::npos) {
        // Checked before collecting, so a block that never ends raises as soon as it passes the
        // limit.
        CheckHeaderSize(raw.size() + bytes.size());
        block.CollectBytes(bytes);
        return false;
      }
      // The first CR LF stays as the end of the last header line; the body follows the second.
      takeFromBytes = p + 2;
      bodyStart = p + 4;
    }
    CheckHeaderSize(raw.size() - dropFromRaw + takeFromBytes);
    raw.resize(raw.size() - dropFromRaw);
    if (takeFromBytes > 0) block.CollectBytes(bytes.substr(0, takeFromBytes));
    // Parses the block. A response's bad Date is only stored here and is rethrown in Complete.
    block.CollectBytes({});
    // The claimed length is checked before PrepareBody reserves memory for it.
    CheckContentLength(block);
    PrepareBody(static_cast<size_t>(block.BlockContentLength()));
    bytes = bytes.substr(bodyStart);
    // A chunk that ends exactly at the blank line completes only a bodiless message that has a
    // start line.
    if (bytes.empty()) return block.BlockContentLength() == 0 && block.HasStartLine();
  }
  size_t missing = BodyMissing(block);
  size_t take = std::min(missing, bytes.size());
  Put(bytes.substr(0, take));
  bytesRemaining = bytes.size() - take;
  // A message with no body returns true at once and leaves every following byte in bytesRemaining.
  return take == missing;
}

// A recycled buffer too large for the body would stay with it, held by whoever keeps the body.
constexpr size_t kMinRecycledBody = 64u << 10;

namespace {

// The library may round a growth up to twice the old capacity, past the announced length that
// the body budget counts: room is made exactly.
void ReserveExactly(std::string& AText, size_t ACapacity) {
  // Copying into a fresh string reserved to the target size keeps the growth from being rounded up
  // further.
  if (ACapacity <= AText.capacity()) return;
  std::string grown;
  grown.reserve(ACapacity);
  grown.append(AText);
  AText.swap(grown);
}

}  // namespace

void ThxPipeMessageFramer::PrepareBody(size_t length) {
  // The spare is reused only for a large body that it fits without being more than twice as big.
  // Example: a 1 MiB spare is taken for 600 KiB, but not for 400 KiB, since 512 KiB exceeds 400
  // KiB.
  if (body_.empty() && length >= kMinRecycledBody && spare_.capacity() >= length &&
      spare_.capacity() / 2 <= length) {
    body_ = std::move(spare_);
    spare_ = std::string();
  }
  // Kept so that Put never grows the buffer past the announced length.
  length_ = length;
  // Room for the body at once, as far as the claim alone may buy it.
  ReserveExactly(body_, std::min(length, reserveLimit_));
}

void ThxPipeMessageFramer::Put(std::string_view bytes) {
  // Room beyond received_ can be stale bytes of a recycled buffer or room opened by ReadIntoBody;
  // it is written over in place.
  if (body_.size() - received_ >= bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), body_.begin() + static_cast<ptrdiff_t>(received_));
  } else {
    // Cut back first so that the append lands right after the bytes received so far.
    body_.resize(received_);
    // Grown by halves of what it holds, never beyond the announced length: the memory follows
    // what has arrived, and a large body is copied only a few times on its way in.
    const size_t needed = received_ + bytes.size();
    // Example: capacity 100, received 100, 10 new bytes and length_ 1000 give needed 110. The new
    // capacity is min(max(1000,110), max(110,200)) = 200.
    if (needed > body_.capacity())
      ReserveExactly(body_,
                     std::min(std::max(length_, needed), std::max(needed, 2 * body_.capacity())));
    body_.append(bytes);
  }
  received_ += bytes.size();
}

std::string ThxPipeMessageFramer::TakeBody() {
  // Cuts off stale room past the received bytes, and leaves body_ empty and received_ 0 for the
  // next message.
  body_.resize(received_);
  received_ = 0;
  return std::exchange(body_, std::string());
}

void ThxPipeMessageFramer::Recycle(std::string buffer) {
  // Smaller buffers are dropped; the one kept also carries its old bytes, which later writes
  // overwrite.
  if (buffer.capacity() >= kMinRecycledBody) spare_ = std::move(buffer);
}

size_t ThxPipeMessageFramer::BodyMissing(const ThxPipeHeaderBlock& block) const {
  // Nothing is missing before the block is complete. After that, CheckContentLength has made the
  // length non-negative.
  if (!block.complete_) return 0;
  return static_cast<size_t>(block.BlockContentLength()) - received_;
}

bool ThxPipeMessageFramer::ReadIntoBody(const ThxPipeHeaderBlock& block, size_t window,
                                        const std::function<size_t(char*, size_t)>& read) {
  // Lets the caller read straight into the body buffer, at most window bytes. It returns true once
  // the body is whole and false when nothing is wanted.
  size_t want = std::min(window, BodyMissing(block));
  if (want == 0) return false;
  // Only room beyond the buffer's length is cleared; stale bytes of a recycled one are read over.
  if (body_.size() < received_ + want) body_.resize(received_ + want);
  size_t got = read(body_.data() + received_, want);
  // A read claiming more than it was offered counts only what was offered; a read of 0 changes
  // nothing.
  received_ += std::min(got, want);
  return BodyMissing(block) == 0;
}

// ---------------------------------------------------------------------------------------------
// ThxPipeRequestHeaders

ThxPipeRequestHeaders::ThxPipeRequestHeaders(std::shared_ptr<platform::IClock> clock)
    : ThxPipeHeaderBlock(std::move(clock)) {}

std::shared_ptr<IhxPipeRequestHeaders> ThxPipeRequestHeaders::Construct(
    std::shared_ptr<platform::IClock> clock) {
  return std::make_shared<ThxPipeRequestHeaders>(std::move(clock));
}

std::string ThxPipeRequestHeaders::AcceptEncodingAsString() const {
  return EncodingsText(acceptEncoding_);
}

void ThxPipeRequestHeaders::AddBytes(std::string_view bytes) {
  // An empty chunk ends the block and parses it.
  CollectBytes(bytes);
}

void ThxPipeRequestHeaders::Assign(const IhxPipeRequestHeaders& other) {
  // The copy is rebuilt from what other.ToBytes writes, so it gets a fresh Date line, and a field
  // that ToBytes leaves out stays at its reset value.
  Reset();
  raw_ = other.ToBytes();
  if (other.IsComplete()) AddBytes({});
}

std::string ThxPipeRequestHeaders::QueryName(int index) const {
  // Keys sit in the map's order of encoded names, not in arrival order, and reaching index i walks
  // i entries.
  if (index < 0 || index >= QueryCount())
    throw EArgumentOutOfRangeException("Query index " + std::to_string(index) + " out of range");
  auto it = queries_.begin();
  std::advance(it, index);
  return hxPipeUrlDecode(it->first);
}

void ThxPipeRequestHeaders::Reset() {
  raw_.clear();
  complete_ = false;
  method_.clear();
  uri_.clear();
  queryString_.clear();
  queries_.clear();
  cookies_.clear();
  acceptEncoding_ = {};
  contentLength_ = 0;
  authorization_.clear();
  user_.clear();
  password_.clear();
  contentType_.clear();
  // A block that names no version writes "1.0".
  qPipeVersion_ = "1.0";
}

std::string ThxPipeRequestHeaders::ToBytes() const {
  // Example: method "get", uri "/a" and query "x=1" give "GET /a?x=1 qPipe/1.0", a Date line, then
  // only the headers that are set, and a blank line.
  std::string out = platform::UpperCase(method_) + " " + uri_;
  std::string query = Trim(queryString_);
  if (!query.empty()) out += "?" + query;
  out += " qPipe/" + qPipeVersion_;
  out += kCrLf;
  out += "Date: " + DateText();
  out += kCrLf;
  if (!authorization_.empty()) (out += "Authorization: " + authorization_) += kCrLf;
  if (!acceptEncoding_.Empty()) (out += "Accept-Encoding: " + AcceptEncodingAsString()) += kCrLf;
  if (!cookies_.empty()) (out += "Cookie: " + GetCookieRaw()) += kCrLf;
  if (!contentType_.empty()) (out += "Content-Type: " + contentType_) += kCrLf;
  // A zero Content-Length is left out, and a reader then takes it as 0.
  if (contentLength_ > 0) (out += "Content-Length: " + std::to_string(contentLength_)) += kCrLf;
  out += kCrLf;
  return out;
}

std::string ThxPipeRequestHeaders::GetCookie(const std::string& name) const {
  return ValueOrEmpty(cookies_, name);
}

std::string ThxPipeRequestHeaders::GetCookieRaw() const {
  std::string text;
  for (const auto& [name, value] : cookies_)
    text += name + "=" + value + "; ";
  // Keys come in name order, and trimming keeps the final ";", which hxPipeParseCookies skips as
  // an empty part.
  return Trim(text);
}

std::string ThxPipeRequestHeaders::GetQuery(const std::string& name) const {
  // The name is encoded to match the stored key; the stored value is decoded on the way out.
  auto it = queries_.find(hxPipeUrlEncode(name));
  return it == queries_.end() ? std::string() : hxPipeUrlDecode(it->second);
}

void ThxPipeRequestHeaders::SetAuthorization(const std::string& value) {
  authorization_ = value;
  user_.clear();
  password_.clear();
  // Values of other schemes are kept as they are, with no user or password.
  if (!StartsText("Basic", value)) return;
  std::string decoded;
  // Text that is not valid base64 decodes to "", which has no colon and so clears the header.
  if (!platform::TryBase64Decode(Trim(std::string_view(value).substr(5)), decoded)) decoded.clear();
  std::string text = platform::SanitizeUtf8(decoded);
  size_t colon = text.find(':');
  // An empty user (colon first) clears the header. The split is at the first colon, so a password
  // may hold colons.
  if (colon == std::string::npos || colon == 0) {
    authorization_.clear();
    return;
  }
  user_ = text.substr(0, colon);
  password_ = text.substr(colon + 1);
}

void ThxPipeRequestHeaders::SetCookie(const std::string& name, const std::string& value) {
  cookies_[name] = value;
}

void ThxPipeRequestHeaders::SetCookieRaw(const std::string& value) {
  cookies_ = hxPipeParseCookies(value);
}

void ThxPipeRequestHeaders::SetPassword(const std::string& value) {
  // Both this and SetUser rebuild the header, which exists only while user and password are both
  // non-empty.
  password_ = Trim(value);
  UpdateBasicAuthorization();
}

void ThxPipeRequestHeaders::SetUser(const std::string& value) {
  user_ = Trim(value);
  UpdateBasicAuthorization();
}

void ThxPipeRequestHeaders::UpdateBasicAuthorization() {
  if (!user_.empty() && !password_.empty())
    authorization_ = "Basic " + platform::Base64Encode(user_ + ":" + password_);
  else
    authorization_.clear();
}

void ThxPipeRequestHeaders::SetQuery(const std::string& name, const std::string& value) {
  // The query string is rebuilt from the whole map in key order, so the order of an earlier string
  // is lost.
  queries_[hxPipeUrlEncode(name)] = hxPipeUrlEncode(value);
  std::string text;
  for (const auto& [n, v] : queries_) {
    if (!text.empty()) text += '&';
    text += n + "=" + v;
  }
  queryString_ = std::move(text);
}

void ThxPipeRequestHeaders::SetQueryString(const std::string& value) {
  queries_.clear();
  std::string_view text = value;
  // A leading "?" is dropped; pairs stay encoded as received. A part without "=" gets an empty
  // value, and a later duplicate name wins.
  if (!text.empty() && text[0] == '?') text.remove_prefix(1);
  queryString_ = std::string(text);
  if (text.empty()) return;
  for (const std::string& part : platform::Split(text, '&')) {
    size_t eq = part.find('=');
    if (eq == std::string::npos)
      queries_[part] = "";
    else
      queries_[part.substr(0, eq)] = part.substr(eq + 1);
  }
}

void ThxPipeRequestHeaders::SetUri(const std::string& value) {
  // "" becomes "/".
  uri_ = (!value.empty() && value[0] == '/') ? value : "/" + value;
}

void ThxPipeRequestHeaders::ParseStartLine(const std::string& line) {
  // Method, target and version are separated by single spaces. The method keeps its letter case
  // and the target is split at its first "?".
  std::vector<std::string> parts = platform::Split(line, ' ');
  method_ = parts[0];
  if (parts.size() > 1) {
    size_t question = parts[1].find('?');
    uri_ = parts[1].substr(0, question);
    SetQueryString(question == std::string::npos ? std::string() : parts[1].substr(question + 1));
  }
  if (parts.size() > 2) {
    // The block writes its version after "qPipe/"; keep the number alone, or every copy of a
    // received block would grow another "qPipe/".
    std::string version = parts[2];
    if (StartsText("qPipe/", version)) version.erase(0, 6);
    qPipeVersion_ = version;
  }
}

void ThxPipeRequestHeaders::ParseRaw() {
  // A later line of the same header overwrites an earlier one; headers not listed here are
  // ignored.
  for (const std::string& raw : RawLines()) {
    // The start line keeps its bytes, as its query's percent-decoded values do.
    if (raw.starts_with("GET ") || raw.starts_with("POST ") || raw.starts_with("PUT ") ||
        raw.starts_with("DELETE ")) {
      ParseStartLine(raw);
      continue;
    }
    // Header lines are sanitized to UTF-8 before they are read.
    const std::string line = platform::SanitizeUtf8(raw);
    if (StartsText("Accept-Encoding:", line)) {
      acceptEncoding_ = EncodingsNamedIn(HeaderValue(line));
    } else if (StartsText("Content-Length:", line)) {
      contentLength_ = ContentLengthValue(HeaderValue(line));
    } else if (StartsText("Cookie:", line)) {
      SetCookieRaw(HeaderValue(line));
    } else if (StartsText("Content-Type:", line)) {
      contentType_ = HeaderValue(line);
    } else if (StartsText("Authorization:", line)) {
      SetAuthorization(HeaderValue(line));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ThxPipeRequest

ThxPipeRequest::ThxPipeRequest(std::shared_ptr<platform::IClock> clock)
    : headers_(std::make_shared<ThxPipeRequestHeaders>(std::move(clock))),
      // A client's claim alone buys none of the service's memory: a body takes room as it
      // arrives.
      framer_(kMaxPipeRequestHeaderBytes, kMaxPipeRequestContentLength, 0) {}

// A fresh request with its own header block; a null clock selects the system clock.
std::shared_ptr<IhxPipeRequest> ThxPipeRequest::Construct(std::shared_ptr<platform::IClock> clock) {
  return std::make_shared<ThxPipeRequest>(std::move(clock));
}

void ThxPipeRequest::AddBytes(std::string_view bytes, size_t& bytesRemaining) {
  // The caller feeds the bytesRemaining tail back in as the start of the next message.
  bool done = framer_.AddBytes(*headers_, bytes, bytesRemaining);
  // A whole block without a start line is a message all the same: its receiver answers it as a
  // bad one instead of holding it until the next bytes come.
  if (!done && headers_->IsComplete() && headers_->GetMethod().empty())
    done = framer_.BodyMissing(*headers_) == 0;
  if (!done) return;
  // The callback gets a copy, because the block is reset here so that this object can parse the
  // next message at once.
  auto copy = std::make_shared<ThxPipeRequestHeaders>(*headers_);
  std::string payload = framer_.TakeBody();
  headers_->Reset();
  if (onCompleted_) onCompleted_(*this, copy, std::move(payload));
}

void ThxPipeRequest::SetPayload(std::string bytes) {
  // Content-Length follows the payload; received_ is not changed.
  framer_.Body() = std::move(bytes);
  headers_->SetContentLength(static_cast<int64_t>(framer_.Body().size()));
}

std::string ThxPipeRequest::ToBytes() const {
  std::string out = headers_->ToBytes();
  // The body is sent only with a positive Content-Length.
  if (headers_->GetContentLength() > 0) {
    out.reserve(out.size() + framer_.Body().size());
    out += framer_.Body();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ThxPipeResponseHeaders

ThxPipeResponseHeaders::ThxPipeResponseHeaders(std::shared_ptr<platform::IClock> clock)
    : ThxPipeHeaderBlock(std::move(clock)) {}

std::shared_ptr<IhxPipeResponseHeaders> ThxPipeResponseHeaders::Construct(
    std::shared_ptr<platform::IClock> clock) {
  return std::make_shared<ThxPipeResponseHeaders>(std::move(clock));
}

void ThxPipeResponseHeaders::AddBytes(std::string_view bytes) {
  // The stored Date error is thrown once, at the call that completes the block.
  bool wasComplete = complete_;
  CollectBytes(bytes);
  if (!wasComplete && complete_ && parseError_) std::rethrow_exception(parseError_);
}

void ThxPipeResponseHeaders::Assign(const IhxPipeResponseHeaders& other) {
  Reset();
  raw_ = other.ToBytes();
  if (!other.IsComplete()) return;
  // Parsing the copy may store an error from a bad Date; it is thrown here, and serverDate_ is
  // then not set.
  AddBytes({});
  // The copy's Date line carries the time of copying; keep the sender's time.
  serverDate_ = other.GetServerDate();
}

void ThxPipeResponseHeaders::Reset() {
  raw_.clear();
  complete_ = false;
  cookies_.clear();
  contentEncoding_.clear();
  contentLength_ = 0;
  contentType_.clear();
  charset_.clear();
  server_.clear();
  statusCode_ = 0;
  status_.clear();
  serverDate_ = TDateTime();
  qPipeVersion_ = "1.0";
  // Clearing it means an error belongs to one message only.
  parseError_ = nullptr;
}

// Unlike a request, the Content-Length line is always written, even for 0.
std::string ThxPipeResponseHeaders::ToBytes() const {
  std::string out = "qPipe/" + qPipeVersion_ + " " + status_;
  out += kCrLf;
  out += "Date: " + DateText();
  out += kCrLf;
  if (!server_.empty()) (out += "Server: " + server_) += kCrLf;
  for (const auto& [name, value] : cookies_)
    (out += "Set-Cookie: " + name + "=" + value) += kCrLf;
  if (!contentEncoding_.empty()) (out += "Content-Encoding: " + contentEncoding_) += kCrLf;
  if (!contentType_.empty()) {
    out += "Content-Type: " + contentType_;
    if (!charset_.empty()) out += "; charset=" + charset_;
    out += kCrLf;
  }
  (out += "Content-Length: " + std::to_string(contentLength_)) += kCrLf;
  out += kCrLf;
  return out;
}

std::string ThxPipeResponseHeaders::GetCookie(const std::string& name) const {
  return ValueOrEmpty(cookies_, name);
}

std::string ThxPipeResponseHeaders::GetCookieRaw(int index) const {
  // The index follows cookie-name order, and only the value is returned.
  if (index < 0 || index >= GetCookieCount())
    throw EArgumentOutOfRangeException("Cookie index " + std::to_string(index) + " out of range");
  auto it = cookies_.begin();
  std::advance(it, index);
  return it->second;
}

void ThxPipeResponseHeaders::SetContentEncoding(const std::string& value) {
  // Normalized: "GZIP" becomes "gzip", and a name of neither encoding becomes "", so the body is
  // then sent as is.
  contentEncoding_ = EncodingsText(EncodingsNamedIn(value));
}

void ThxPipeResponseHeaders::SetCookie(const std::string& name, const std::string& value) {
  cookies_[name] = value;
}

void ThxPipeResponseHeaders::SetStatusCode(int value) {
  statusCode_ = value;
  // status_ is what ToBytes writes, so a code set here replaces any parsed reason text.
  status_ = StatusText(value);
}

void ThxPipeResponseHeaders::ParseStatusLine(const std::string& line) {
  // Example: "qPipe/1.0 404 Not Found" gives version "1.0", code 404 and status "404 Not Found".
  // "qPipe/1.0 200" has no second blank, so the code keeps its value and the status is "200".
  size_t blank = line.find(' ');
  if (blank == std::string::npos) {
    // Without a blank, the whole line, prefix included, becomes the version.
    qPipeVersion_ = line;
    return;
  }
  std::string version = line.substr(0, blank);
  if (StartsText("qPipe/", version)) version.erase(0, 6);
  qPipeVersion_ = Trim(version);
  size_t second = line.find(' ', blank + 1);
  if (second != std::string::npos) {
    int code = 0;
    statusCode_ =
        platform::TryStrToInt(line.substr(blank + 1, second - blank - 1), code) ? code : 0;
  }
  status_ = Trim(std::string_view(line).substr(blank + 1));
}

void ThxPipeResponseHeaders::ParseRaw() {
  size_t lastLf = raw_.rfind('\n');
  // Drops a partial line after the last LF, so raw_ keeps whole lines only.
  raw_.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
  for (const std::string& raw : RawLines()) {
    const std::string line = platform::SanitizeUtf8(raw);
    if (line.starts_with("qPipe/")) {
      ParseStatusLine(line);
    } else if (StartsText("Content-Type:", line)) {
      // Only the part after the first ";" is read, as the charset.
      std::vector<std::string> parts = platform::Split(HeaderValue(line), ';');
      contentType_ = Trim(parts[0]);
      if (parts.size() > 1) {
        std::string charset = Trim(parts[1]);
        if (StartsText("charset=", charset)) charset.erase(0, 8);
        charset_ = Trim(charset);
      }
    } else if (StartsText("Content-Encoding:", line)) {
      SetContentEncoding(HeaderValue(line));
    } else if (StartsText("Content-Length:", line)) {
      contentLength_ = ContentLengthValue(HeaderValue(line));
    } else if (StartsText("Server:", line)) {
      server_ = HeaderValue(line);
    } else if (StartsText("Set-Cookie:", line)) {
      std::string name, value;
      if (TrySplitPair(HeaderValue(line), name, value)) cookies_[name] = value;
    } else if (line.starts_with("Date:")) {
      // A bad date spoils this message only: the rest of the block is read, so that its body
      // can be passed over and the next message still parses.
      try {
        serverDate_ = platform::IsoToDateTime(HeaderValue(line),
                                              platform::DecodeDateTime(clock_->LocalNow()).Year);
      } catch (...) {
        if (!parseError_) parseError_ = std::current_exception();
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ThxPipeResponse

ThxPipeResponse::ThxPipeResponse(std::shared_ptr<platform::IClock> clock)
    : headers_(std::make_shared<ThxPipeResponseHeaders>(std::move(clock))),
      framer_(kMaxPipeResponseHeaderBytes, kMaxPipeResponseContentLength) {}

std::shared_ptr<IhxPipeResponse> ThxPipeResponse::Construct(
    std::shared_ptr<platform::IClock> clock) {
  // A fresh response with its own header block; a null clock selects the system clock.
  return std::make_shared<ThxPipeResponse>(std::move(clock));
}

void ThxPipeResponse::AddBytes(std::string_view bytes, size_t& bytesRemaining) {
  // Complete may throw a stored Date error; the parser has been reset by then.
  if (framer_.AddBytes(*headers_, bytes, bytesRemaining)) Complete();
}

void ThxPipeResponse::ReadBody(size_t window, const std::function<size_t(char*, size_t)>& read) {
  // The read callback fills the body buffer directly; a finished body completes the message just
  // as AddBytes does.
  if (framer_.ReadIntoBody(*headers_, window, read)) Complete();
}

void ThxPipeResponse::Complete() {
  // Copy, take and reset come before the rethrow, so even a dropped message leaves the parser
  // ready.
  auto copy = std::make_shared<ThxPipeResponseHeaders>(*headers_);
  std::string payload = framer_.TakeBody();
  headers_->Reset();
  // The message is dropped; the parser is ready for the next one.
  if (std::exception_ptr error = copy->ParseError()) std::rethrow_exception(error);
  std::string encoding = copy->GetContentEncoding();
  // Decoded output is capped at kMaxPipeResponseContentLength; the callback gets the inflated
  // bytes.
  if (!encoding.empty())
    payload = platform::ZlibInflate(payload, BodyFormat(encoding),
                                    static_cast<size_t>(kMaxPipeResponseContentLength));
  if (onCompleted_) onCompleted_(*this, copy, std::move(payload));
}

void ThxPipeResponse::SetPayload(std::string bytes) {
  // Set the encoding before the payload: the body is compressed with it, and Content-Length is the
  // compressed size.
  std::string encoding = headers_->GetContentEncoding();
  std::string& body = framer_.Body();
  body = encoding.empty() ? std::move(bytes) : platform::ZlibCompress(bytes, BodyFormat(encoding));
  headers_->SetContentLength(static_cast<int64_t>(body.size()));
}

std::string ThxPipeResponse::ToBytes() const {
  std::string out = headers_->ToBytes();
  // The body is always appended, matching the Content-Length that ToBytes always writes.
  out.reserve(out.size() + framer_.Body().size());
  return out += framer_.Body();
}

// ---------------------------------------------------------------------------------------------
// TSessionToken, TTaskData

TSessionToken::TSessionToken(int connectionId, const platform::IClock& clock)
    : connectionId_(connectionId), createdUtc_(clock.UtcNow()) {}

std::shared_ptr<ITaskData> TTaskData::Construct(const std::string& method, const std::string& uri,
                                                const std::string& queryString,
                                                const std::string& acceptEncoding,
                                                const std::string& cookieRaw,
                                                const std::string& payload) {
  // Fields are stored as given, and hasPairs_ stays false, so Query decodes queryString_ when
  // asked.
  std::shared_ptr<TTaskData> task(new TTaskData());
  task->method_ = method;
  task->uri_ = uri;
  task->queryString_ = queryString;
  task->acceptEncoding_ = acceptEncoding;
  task->cookieRaw_ = cookieRaw;
  task->payload_ = payload;
  return task;
}

std::shared_ptr<ITaskData> TTaskData::Construct(const ITaskData& other) {
  // The same type is copied whole, pairs included; another implementation is rebuilt from its
  // getters and loses them.
  if (auto* same = dynamic_cast<const TTaskData*>(&other))
    return std::shared_ptr<TTaskData>(new TTaskData(*same));
  return Construct(other.Method(), other.Uri(), other.QueryString(), other.AcceptEncoding(),
                   other.CookieRaw(), other.Payload());
}

std::shared_ptr<ITaskData> TTaskData::Construct(const IhxPipeRequestHeaders& headers,
                                                std::string payload) {
  std::shared_ptr<TTaskData> task(new TTaskData());
  task->method_ = headers.GetMethod();
  task->uri_ = headers.GetUri();
  task->acceptEncoding_ = headers.AcceptEncodingAsString();
  task->cookieRaw_ = headers.GetCookieRaw();
  task->payload_ = std::move(payload);
  task->hasPairs_ = true;
  if (auto* block = dynamic_cast<const ThxPipeRequestHeaders*>(&headers)) {
    // Reading the map directly avoids the walk that each QueryName index makes.
    for (const auto& [name, value] : block->QueryPairs())
      task->pairs_.emplace_back(hxPipeUrlDecode(name), hxPipeUrlDecode(value));
  } else {
    for (int i = 0; i < headers.QueryCount(); ++i) {
      std::string name = headers.QueryName(i);
      task->pairs_.emplace_back(name, headers.GetQuery(name));
    }
  }
  for (const auto& [name, value] : task->pairs_) {
    if (!task->queryString_.empty()) task->queryString_ += '&';
    task->queryString_ += name + "=" + value;
  }
  return task;
}

std::string TTaskData::Query(const std::string& name) const {
  // Pairs taken from a header block are decoded already; decoding them again would change
  // values holding "%" or "+".
  if (hasPairs_) {
    // The first matching name wins.
    for (const auto& [n, v] : pairs_)
      if (platform::SameText(n, name)) return v;
    return std::string();
  }
  // Empty pieces are dropped, so only parts with exactly two non-empty pieces count: "a=" and
  // "a=b=c" never match.
  for (const std::string& part : platform::Split(queryString_, '&')) {
    std::vector<std::string> pieces;
    for (std::string& piece : platform::Split(part, '='))
      if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() == 2 && platform::SameText(hxPipeUrlDecode(pieces[0]), name))
      return hxPipeUrlDecode(pieces[1]);
  }
  return std::string();
}
