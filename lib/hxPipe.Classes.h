#pragma once

// Messages of the qPipe protocol between the configuration program and the service: a text
// header block in the manner of HTTP followed by a body of a stated length. Builders turn a
// message into bytes; parsers take bytes in chunks of any size and announce each message.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Exception.h"

enum class TAcceptEncodingType { aetDeflate, aetGzip };

// A set of TAcceptEncodingType.
class TAcceptEncoding {
 public:
  constexpr TAcceptEncoding() = default;
  constexpr TAcceptEncoding(std::initializer_list<TAcceptEncodingType> types) {
    for (TAcceptEncodingType t : types)
      Include(t);
  }
  constexpr bool Contains(TAcceptEncodingType t) const { return (bits_ & Bit(t)) != 0; }
  constexpr void Include(TAcceptEncodingType t) { bits_ |= Bit(t); }
  constexpr void Exclude(TAcceptEncodingType t) { bits_ &= static_cast<uint8_t>(~Bit(t)); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr bool operator==(const TAcceptEncoding&) const = default;

 private:
  static constexpr uint8_t Bit(TAcceptEncodingType t) {
    return static_cast<uint8_t>(1u << static_cast<int>(t));
  }
  uint8_t bits_ = 0;
};

// A received message that breaks the limits below (or states a negative length); nothing of
// it is kept. The receiver answers or drops the connection.
class EhxPipeMessageRejected : public Exception {
 public:
  using Exception::Exception;
};

// Limits of a received request.
inline constexpr size_t kMaxPipeRequestHeaderBytes = 64u << 10;
inline constexpr int64_t kMaxPipeRequestContentLength = int64_t{64} << 20;
// Limits of a received response; they also bound what a compressed body inflates to.
inline constexpr size_t kMaxPipeResponseHeaderBytes = kMaxPipeRequestHeaderBytes;
inline constexpr int64_t kMaxPipeResponseContentLength = kMaxPipeRequestContentLength;

class IhxPipeRequestHeaders {
 public:
  virtual ~IhxPipeRequestHeaders() = default;

  // The accepted encodings as on the Accept-Encoding line, or "".
  virtual std::string AcceptEncodingAsString() const = 0;
  // Collects raw header bytes while incomplete; empty bytes parse them and complete the block.
  virtual void AddBytes(std::string_view bytes) = 0;
  virtual void Assign(const IhxPipeRequestHeaders& other) = 0;
  virtual std::string GetBytesFromEnd(size_t maxCount) const = 0;
  virtual bool IsComplete() const = 0;
  virtual int QueryCount() const = 0;
  // The index-th query name in ascending ordinal order, URL-decoded.
  virtual std::string QueryName(int index) const = 0;
  virtual void Reset() = 0;
  virtual std::string ToBytes() const = 0;

  virtual TAcceptEncoding GetAcceptEncoding() const = 0;
  virtual std::string GetAuthorization() const = 0;
  virtual int64_t GetContentLength() const = 0;
  virtual std::string GetCookie(const std::string& name) const = 0;
  virtual std::string GetCookieRaw() const = 0;
  virtual std::string GetqPipeVersion() const = 0;
  virtual std::string GetMethod() const = 0;
  virtual std::string GetPassword() const = 0;
  virtual std::string GetQuery(const std::string& name) const = 0;
  virtual std::string GetQueryString() const = 0;
  virtual std::string GetUri() const = 0;
  virtual std::string GetUser() const = 0;

  virtual void SetAcceptEncoding(TAcceptEncoding value) = 0;
  virtual void SetAuthorization(const std::string& value) = 0;
  virtual void SetContentLength(int64_t value) = 0;
  virtual void SetCookie(const std::string& name, const std::string& value) = 0;
  virtual void SetCookieRaw(const std::string& value) = 0;
  virtual void SetqPipeVersion(const std::string& value) = 0;
  virtual void SetMethod(const std::string& value) = 0;
  virtual void SetPassword(const std::string& value) = 0;
  virtual void SetQuery(const std::string& name, const std::string& value) = 0;
  virtual void SetQueryString(const std::string& value) = 0;
  virtual void SetUri(const std::string& value) = 0;
  virtual void SetUser(const std::string& value) = 0;
};

class IhxPipeRequest;
using TOnPipeRequestCompleted = std::function<void(
    IhxPipeRequest& sender, const std::shared_ptr<IhxPipeRequestHeaders>& pipeRequestHeader,
    std::string payload)>;

class IhxPipeRequest {
 public:
  virtual ~IhxPipeRequest() = default;
  // Takes a chunk; bytesRemaining tells how many bytes at the chunk's end belong to the next
  // message: hand exactly those to AddBytes again.
  virtual void AddBytes(std::string_view bytes, size_t& bytesRemaining) = 0;
  virtual std::string GetPayload() const = 0;
  // Sets the body and its Content-Length.
  virtual void SetPayload(std::string bytes) = 0;
  virtual std::string ToBytes() const = 0;
  virtual TOnPipeRequestCompleted GetOnPipeRequestCompleted() const = 0;
  virtual void SetOnPipeRequestCompleted(TOnPipeRequestCompleted handler) = 0;
  // The request's own header block.
  virtual std::shared_ptr<IhxPipeRequestHeaders> GetHeaders() const = 0;
};

class IhxPipeResponseHeaders {
 public:
  virtual ~IhxPipeResponseHeaders() = default;

  virtual void AddBytes(std::string_view bytes) = 0;
  virtual void Assign(const IhxPipeResponseHeaders& other) = 0;
  virtual std::string GetBytesFromEnd(size_t maxCount) const = 0;
  virtual bool IsComplete() const = 0;
  virtual void Reset() = 0;
  virtual std::string ToBytes() const = 0;

  virtual std::string GetCharset() const = 0;
  virtual std::string GetContentEncoding() const = 0;
  virtual int64_t GetContentLength() const = 0;
  virtual std::string GetContentType() const = 0;
  virtual std::string GetCookie(const std::string& name) const = 0;
  virtual int GetCookieCount() const = 0;
  // The value of the index-th cookie in ascending ordinal order of the names.
  virtual std::string GetCookieRaw(int index) const = 0;
  virtual std::string GetQPipeVersion() const = 0;
  virtual std::string GetServer() const = 0;
  // The sender's time, UTC.
  virtual TDateTime GetServerDate() const = 0;
  virtual std::string GetStatus() const = 0;
  virtual int GetStatusCode() const = 0;

  virtual void SetCharset(const std::string& value) = 0;
  // Keeps "deflate", "gzip" or both ("deflate, gzip") of the value, or "".
  virtual void SetContentEncoding(const std::string& value) = 0;
  virtual void SetContentLength(int64_t value) = 0;
  virtual void SetContentType(const std::string& value) = 0;
  virtual void SetCookie(const std::string& name, const std::string& value) = 0;
  virtual void SetQPipeVersion(const std::string& value) = 0;
  virtual void SetServer(const std::string& value) = 0;
  virtual void SetStatus(const std::string& value) = 0;
  // Also sets Status from the table of status texts.
  virtual void SetStatusCode(int value) = 0;
};

class IhxPipeResponse;
using TOnPipeResponseCompleted = std::function<void(
    IhxPipeResponse& sender, const std::shared_ptr<IhxPipeResponseHeaders>& pipeResponseHeader,
    std::string payload)>;

class IhxPipeResponse {
 public:
  virtual ~IhxPipeResponse() = default;
  // As IhxPipeRequest::AddBytes; the event receives the inflated body. A message whose Date
  // cannot be read or whose body does not inflate raises once it is complete, with
  // bytesRemaining set: it is dropped and the rest parses as before.
  virtual void AddBytes(std::string_view bytes, size_t& bytesRemaining) = 0;
  virtual TOnPipeResponseCompleted GetOnPipeResponseCompleted() const = 0;
  virtual std::shared_ptr<IhxPipeResponseHeaders> GetHeaders() const = 0;
  virtual void SetOnPipeResponseCompleted(TOnPipeResponseCompleted handler) = 0;
  // Compresses the bytes as ContentEncoding says (set it first) and sets Content-Length.
  virtual void SetPayload(std::string bytes) = 0;
  virtual std::string ToBytes() const = 0;
};

// The state every header block shares: raw bytes collected until the blank line, then parsed.
class ThxPipeHeaderBlock {
 public:
  virtual ~ThxPipeHeaderBlock() = default;

 protected:
  explicit ThxPipeHeaderBlock(std::shared_ptr<platform::IClock> clock);

  void CollectBytes(std::string_view bytes);
  std::string BytesFromEnd(size_t maxCount) const;
  // The current time as the Date line writes it.
  std::string DateText() const;
  // The raw bytes split into trimmed lines, blank lines left out; bytes that are no UTF-8 stay.
  std::vector<std::string> RawLines() const;

  virtual void ParseRaw() = 0;
  virtual int64_t BlockContentLength() const = 0;
  // A request with a method, a response with a status code.
  virtual bool HasStartLine() const = 0;

  std::string raw_;
  bool complete_ = false;
  std::shared_ptr<platform::IClock> clock_;
  // The first header line that could not be read; the block is complete all the same.
  std::exception_ptr parseError_;

  friend class ThxPipeMessageFramer;
};

// The incremental framing that requests and responses share.
class ThxPipeMessageFramer {
 public:
  // A limit of 0 (header) or below 0 (content) is no limit. A body gets room for at most
  // reserveLimit bytes at once; more as they arrive, at most twice what has arrived.
  ThxPipeMessageFramer(size_t maxHeaderBytes, int64_t maxContentLength,
                       size_t reserveLimit = SIZE_MAX)
      : maxHeaderBytes_(maxHeaderBytes),
        maxContentLength_(maxContentLength),
        reserveLimit_(reserveLimit) {}
  // True when the chunk completed the message; TakeBody then gives its body.
  bool AddBytes(ThxPipeHeaderBlock& block, std::string_view bytes, size_t& bytesRemaining);
  // The received body, and the framer ready for the next message.
  std::string TakeBody();
  // The body of a message being built.
  std::string& Body() { return body_; }
  const std::string& Body() const { return body_; }
  // Body bytes the message still lacks once its header block is complete, else 0.
  size_t BodyMissing(const ThxPipeHeaderBlock& block) const;
  // Lets `read` put up to `window` of the missing bytes straight behind the body (it answers
  // how many it put); true when that completed the message.
  bool ReadIntoBody(const ThxPipeHeaderBlock& block, size_t window,
                    const std::function<size_t(char*, size_t)>& read);
  // A buffer of a body the receiver is done with: a later large body of about its size is
  // received into it instead of into new memory that would be cleared first.
  void Recycle(std::string buffer);

 private:
  void CheckHeaderSize(size_t size) const;
  void CheckContentLength(const ThxPipeHeaderBlock& block) const;
  void PrepareBody(size_t length);
  void Put(std::string_view bytes);
  const size_t maxHeaderBytes_;
  const int64_t maxContentLength_;
  const size_t reserveLimit_;
  size_t length_ = 0;  // the announced length of the body being received
  std::string body_;
  // The bytes of body_ received so far; behind them a recycled buffer holds stale bytes.
  size_t received_ = 0;
  std::string spare_;
};

class ThxPipeRequestHeaders : public IhxPipeRequestHeaders, public ThxPipeHeaderBlock {
 public:
  explicit ThxPipeRequestHeaders(std::shared_ptr<platform::IClock> clock = nullptr);
  static std::shared_ptr<IhxPipeRequestHeaders> Construct(
      std::shared_ptr<platform::IClock> clock = nullptr);

  std::string AcceptEncodingAsString() const override;
  void AddBytes(std::string_view bytes) override;
  void Assign(const IhxPipeRequestHeaders& other) override;
  std::string GetBytesFromEnd(size_t maxCount) const override { return BytesFromEnd(maxCount); }
  bool IsComplete() const override { return complete_; }
  int QueryCount() const override { return static_cast<int>(queries_.size()); }
  std::string QueryName(int index) const override;
  void Reset() override;
  std::string ToBytes() const override;

  TAcceptEncoding GetAcceptEncoding() const override { return acceptEncoding_; }
  std::string GetAuthorization() const override { return authorization_; }
  int64_t GetContentLength() const override { return contentLength_; }
  std::string GetCookie(const std::string& name) const override;
  std::string GetCookieRaw() const override;
  std::string GetqPipeVersion() const override { return qPipeVersion_; }
  std::string GetMethod() const override { return method_; }
  std::string GetPassword() const override { return password_; }
  std::string GetQuery(const std::string& name) const override;
  std::string GetQueryString() const override { return queryString_; }
  std::string GetUri() const override { return uri_; }
  std::string GetUser() const override { return user_; }

  void SetAcceptEncoding(TAcceptEncoding value) override { acceptEncoding_ = value; }
  void SetAuthorization(const std::string& value) override;
  void SetContentLength(int64_t value) override { contentLength_ = value; }
  void SetCookie(const std::string& name, const std::string& value) override;
  void SetCookieRaw(const std::string& value) override;
  void SetqPipeVersion(const std::string& value) override { qPipeVersion_ = value; }
  void SetMethod(const std::string& value) override { method_ = value; }
  void SetPassword(const std::string& value) override;
  void SetQuery(const std::string& name, const std::string& value) override;
  void SetQueryString(const std::string& value) override;
  void SetUri(const std::string& value) override;
  void SetUser(const std::string& value) override;

  // Not part of the interface: only the sender sets it and only the wire carries it.
  std::string GetContentType() const { return contentType_; }
  void SetContentType(const std::string& value) { contentType_ = value; }
  // The query pairs as received (URL-encoded), in ascending ordinal order of the names.
  const std::map<std::string, std::string>& QueryPairs() const { return queries_; }

 protected:
  void ParseRaw() override;
  int64_t BlockContentLength() const override { return contentLength_; }
  bool HasStartLine() const override { return !method_.empty(); }

 private:
  void ParseStartLine(const std::string& line);
  void UpdateBasicAuthorization();

  std::string method_, uri_, queryString_;
  std::map<std::string, std::string> queries_;
  std::map<std::string, std::string> cookies_;
  TAcceptEncoding acceptEncoding_;
  std::string authorization_, user_, password_, contentType_;
  int64_t contentLength_ = 0;
  std::string qPipeVersion_ = "1.0";
};

class ThxPipeRequest : public IhxPipeRequest {
 public:
  explicit ThxPipeRequest(std::shared_ptr<platform::IClock> clock = nullptr);
  static std::shared_ptr<IhxPipeRequest> Construct(
      std::shared_ptr<platform::IClock> clock = nullptr);

  void AddBytes(std::string_view bytes, size_t& bytesRemaining) override;
  std::string GetPayload() const override { return framer_.Body(); }
  void SetPayload(std::string bytes) override;
  std::string ToBytes() const override;
  TOnPipeRequestCompleted GetOnPipeRequestCompleted() const override { return onCompleted_; }
  void SetOnPipeRequestCompleted(TOnPipeRequestCompleted handler) override {
    onCompleted_ = std::move(handler);
  }
  std::shared_ptr<IhxPipeRequestHeaders> GetHeaders() const override { return headers_; }

  // Memory the body of the request being received takes at the moment: it grows with what has
  // arrived, not with what the header announced.
  size_t BufferedBodyBytes() const {
    return headers_->IsComplete() && !framer_.Body().empty() ? framer_.Body().capacity() : 0;
  }

 private:
  std::shared_ptr<ThxPipeRequestHeaders> headers_;
  ThxPipeMessageFramer framer_;  // also holds the body of a request being built
  TOnPipeRequestCompleted onCompleted_;
};

class ThxPipeResponseHeaders : public IhxPipeResponseHeaders, public ThxPipeHeaderBlock {
 public:
  explicit ThxPipeResponseHeaders(std::shared_ptr<platform::IClock> clock = nullptr);
  static std::shared_ptr<IhxPipeResponseHeaders> Construct(
      std::shared_ptr<platform::IClock> clock = nullptr);

  void AddBytes(std::string_view bytes) override;
  void Assign(const IhxPipeResponseHeaders& other) override;
  std::string GetBytesFromEnd(size_t maxCount) const override { return BytesFromEnd(maxCount); }
  bool IsComplete() const override { return complete_; }
  void Reset() override;
  std::string ToBytes() const override;

  std::string GetCharset() const override { return charset_; }
  std::string GetContentEncoding() const override { return contentEncoding_; }
  int64_t GetContentLength() const override { return contentLength_; }
  std::string GetContentType() const override { return contentType_; }
  std::string GetCookie(const std::string& name) const override;
  int GetCookieCount() const override { return static_cast<int>(cookies_.size()); }
  std::string GetCookieRaw(int index) const override;
  std::string GetQPipeVersion() const override { return qPipeVersion_; }
  std::string GetServer() const override { return server_; }
  TDateTime GetServerDate() const override { return serverDate_; }
  std::string GetStatus() const override { return status_; }
  int GetStatusCode() const override { return statusCode_; }

  void SetCharset(const std::string& value) override { charset_ = value; }
  void SetContentEncoding(const std::string& value) override;
  void SetContentLength(int64_t value) override { contentLength_ = value; }
  void SetContentType(const std::string& value) override { contentType_ = value; }
  void SetCookie(const std::string& name, const std::string& value) override;
  void SetQPipeVersion(const std::string& value) override { qPipeVersion_ = value; }
  void SetServer(const std::string& value) override { server_ = value; }
  void SetStatus(const std::string& value) override { status_ = value; }
  void SetStatusCode(int value) override;

  // Set when a header line of the completed block could not be read (AddBytes raised it).
  std::exception_ptr ParseError() const { return parseError_; }

 protected:
  void ParseRaw() override;
  int64_t BlockContentLength() const override { return contentLength_; }
  bool HasStartLine() const override { return statusCode_ > 0; }

 private:
  void ParseStatusLine(const std::string& line);

  std::string qPipeVersion_ = "1.0";
  int statusCode_ = 0;
  std::string status_;
  TDateTime serverDate_;
  std::string server_;
  std::map<std::string, std::string> cookies_;
  std::string contentEncoding_, contentType_, charset_;
  int64_t contentLength_ = 0;
};

class ThxPipeResponse : public IhxPipeResponse {
 public:
  explicit ThxPipeResponse(std::shared_ptr<platform::IClock> clock = nullptr);
  static std::shared_ptr<IhxPipeResponse> Construct(
      std::shared_ptr<platform::IClock> clock = nullptr);

  void AddBytes(std::string_view bytes, size_t& bytesRemaining) override;
  TOnPipeResponseCompleted GetOnPipeResponseCompleted() const override { return onCompleted_; }
  std::shared_ptr<IhxPipeResponseHeaders> GetHeaders() const override { return headers_; }
  void SetOnPipeResponseCompleted(TOnPipeResponseCompleted handler) override {
    onCompleted_ = std::move(handler);
  }
  void SetPayload(std::string bytes) override;
  std::string ToBytes() const override;

  // For a reader that can put body bytes in place, which saves copying a large body: how many
  // the answer lacks, and a read of at most `window` of them, which may complete the answer.
  size_t BodyBytesMissing() const { return framer_.BodyMissing(*headers_); }
  // The body of a response being built, as ToBytes sends it (compressed).
  const std::string& SentBody() const { return framer_.Body(); }
  void ReadBody(size_t window, const std::function<size_t(char*, size_t)>& read);
  // A payload the receiver is done with, whose memory a later large body may take.
  void RecycleBody(std::string payload) { framer_.Recycle(std::move(payload)); }

 private:
  void Complete();

  std::shared_ptr<ThxPipeResponseHeaders> headers_;
  ThxPipeMessageFramer framer_;  // also holds the body of a response being built, as sent
  TOnPipeResponseCompleted onCompleted_;
};

// One pipe connection of the server.
class ISessionToken {
 public:
  virtual ~ISessionToken() = default;
  virtual int ConnectionId() const = 0;
  virtual void Expire() = 0;
  virtual bool Expired() const = 0;
};

class TSessionToken : public ISessionToken {
 public:
  explicit TSessionToken(int connectionId,
                         const platform::IClock& clock = *platform::GetSystemClock());
  int ConnectionId() const override { return connectionId_; }
  void Expire() override { expired_.store(true); }
  bool Expired() const override { return expired_.load(); }
  TDateTime CreatedUtc() const { return createdUtc_; }

 private:
  const int connectionId_;
  const TDateTime createdUtc_;
  std::atomic<bool> expired_{false};
};

// One finished request as texts.
class ITaskData {
 public:
  virtual ~ITaskData() = default;
  virtual std::string AcceptEncoding() const = 0;
  virtual std::string CookieRaw() const = 0;
  virtual std::string Method() const = 0;
  // A reference: bodies can be large, and routes read them more than once.
  virtual const std::string& Payload() const = 0;
  // The value of the query name (letter case ignored), or "".
  virtual std::string Query(const std::string& name) const = 0;
  virtual std::string QueryString() const = 0;
  virtual std::string Uri() const = 0;
};

class TTaskData : public ITaskData {
 public:
  static std::shared_ptr<ITaskData> Construct(const std::string& method, const std::string& uri,
                                              const std::string& queryString,
                                              const std::string& acceptEncoding,
                                              const std::string& cookieRaw,
                                              const std::string& payload);
  static std::shared_ptr<ITaskData> Construct(const ITaskData& other);
  // QueryString holds the URL-decoded names and values; Query finds them as received.
  static std::shared_ptr<ITaskData> Construct(const IhxPipeRequestHeaders& headers,
                                              std::string payload);

  std::string AcceptEncoding() const override { return acceptEncoding_; }
  std::string CookieRaw() const override { return cookieRaw_; }
  std::string Method() const override { return method_; }
  const std::string& Payload() const override { return payload_; }
  // The body's memory goes; Payload() is empty from then on.
  void ReleasePayload() { std::string().swap(payload_); }
  std::string Query(const std::string& name) const override;
  std::string QueryString() const override { return queryString_; }
  std::string Uri() const override { return uri_; }

 private:
  TTaskData() = default;
  std::string method_, uri_, queryString_, acceptEncoding_, cookieRaw_, payload_;
  // Decoded pairs of a task built from a header block; empty otherwise.
  bool hasPairs_ = false;
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// URL coding of query names and values as the pipe messages use it: the text is trimmed first
// and a blank text gives "".
std::string hxPipeUrlEncode(const std::string& text);
std::string hxPipeUrlDecode(const std::string& text);

// The pairs of a Cookie text: parts between ";" trimmed, split at the first "=", a part without
// a name or without "=" left out; a later pair of the same name wins.
std::map<std::string, std::string> hxPipeParseCookies(const std::string& cookieRaw);
