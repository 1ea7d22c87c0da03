#include "hxPipe.Server.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "lib/hxJson.h"
#include "platform/Codec.h"
#include "platform/PipePath.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace {

// Chunks that fail for another reason than a full buffer are tried again this often.
constexpr int kMaxSendRetries = 3;
// Parts handed to one send at the most.
constexpr size_t kMaxGather = 8;

// A request whose body the service cannot hold now, as opposed to one that breaks the limits of
// every request.
class EPipeBodyBudgetExceeded : public EhxPipeMessageRejected {
 public:
  using EhxPipeMessageRejected::EhxPipeMessageRejected;
};

[[noreturn]] void RefuseOverBudget(const TPipeBodyBudget& budget) {
  throw EPipeBodyBudgetExceeded(
      platform::Format("Request bodies of all connections would exceed %zu bytes", budget.Limit()));
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The text of a body that is no valid UTF-8, each byte of no character replaced as SanitizeUtf8
// does. A replacement takes three bytes for one, so the text is built in steps, and grow(bytes)
// takes the room of each step before it is used.
template <typename Grow>
std::string SanitizedInSteps(std::string_view body, Grow&& grow) {
  constexpr size_t kStep = 1u << 20;
  std::string text;
  while (!body.empty()) {
    size_t cut = std::min(body.size(), kStep);
    // In front of a byte that continues no character, or behind three that continue one: no
    // character spans the cut, so the steps decode as the whole body would.
    while (cut < body.size() && IsContinuationByte(body[cut]) &&
           !(IsContinuationByte(body[cut - 1]) && IsContinuationByte(body[cut - 2]) &&
             IsContinuationByte(body[cut - 3])))
      ++cut;
    std::string piece = platform::SanitizeUtf8(body.substr(0, cut));
    if (text.size() + piece.size() > text.capacity()) {
      size_t room = std::max(text.size() + piece.size(), 2 * text.capacity());
      grow(room - text.capacity());
      text.reserve(room);
    }
    text += piece;
    body.remove_prefix(cut);
  }
  return text;
}

std::string ErrorJson(int code, const std::string& text) {
  TJson body;
  body["code"] = code;
  body["error"] = text;
  return JsonToText(body);
}

// A member name as written, escapes and all, read as its text; characters beyond ASCII only
// need to differ from the letters looked for.
std::string UnescapedName(std::string_view raw) {
  std::string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      name += raw[i];
      continue;
    }
    char e = raw[++i];
    if (e != 'u') {
      name += e;
      continue;
    }
    unsigned code = 0;
    size_t digits = 0;
    for (;
         digits < 4 && i + 1 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1]));
         ++digits) {
      char h = raw[++i];
      code = code * 16 +
             static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                       ? h - '0'
                                       : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
    }
    name += code < 0x80 ? static_cast<char>(code) : '?';
  }
  return name;
}

bool IsSecretName(std::string_view raw) {
  std::string lower = platform::LowerCase(UnescapedName(raw));
  return lower.find("password") != std::string::npos || lower.find("secret") != std::string::npos ||
         lower.ends_with("token");
}

bool IsJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Longer strings are no member names worth a look.
constexpr size_t kMaxNameLength = 256;
constexpr std::string_view kAuthorizationHeader = "authorization:";

// The text cut to at most maxShown bytes at a character boundary, with the whole size behind.
void CutShown(std::string& shown, size_t maxShown, size_t total) {
  if (shown.size() < maxShown && total <= maxShown) return;
  size_t keep = std::min(shown.size(), maxShown);
  while (keep > 0 && keep < shown.size() &&
         (static_cast<unsigned char>(shown[keep]) & 0xC0) == 0x80)
    --keep;
  shown.resize(keep);
  shown += " ... (" + std::to_string(total) + " bytes)";
}

}  // namespace

std::string MaskSecretValues(std::string_view text, size_t maxShown) {
  TSecretMasker masker;
  std::string out = masker.MaskAtMost(text, maxShown);
  // A secret value cut off at its opening quote still counts as set.
  if (masker.InUnshownValue()) out += "\"[set]\"";
  CutShown(out, maxShown, text.size());
  return out;
}

void TSecretMasker::Emit(std::string_view text) {
  if (out_->size() < limit_) out_->append(text.substr(0, limit_ - out_->size()));
}

std::string MaskedPayload(std::string_view payload, size_t maxShown) {
  if (payload.empty()) return {};
  if (!nlohmann::json::accept(payload))
    return "(" + std::to_string(payload.size()) + " bytes, no JSON document)";
  return MaskSecretValues(payload, maxShown);
}

std::string TSecretMasker::Mask(std::string_view piece, size_t maxShown) {
  std::string out = MaskAtMost(piece, maxShown);
  if (maxShown != SIZE_MAX) CutShown(out, maxShown, piece.size());
  return out;
}

std::string TSecretMasker::MaskAtMost(std::string_view piece, size_t maxShown) {
  std::string out;
  out_ = &out;
  // A little beyond what is shown, so that the cut can fall on a character boundary.
  limit_ = maxShown == SIZE_MAX ? SIZE_MAX : maxShown + 4;
  out.reserve(std::min(piece.size(), limit_));
  size_t i = 0;
  // The next backslash at or after i, found once for all long strings of the piece.
  size_t backslash = 0;
  bool backslashFound = false;
  while (i < piece.size()) {
    // Long runs that change nothing (text between strings, a long string, the rest of a masked
    // value) are passed over at once: posted documents can be large.
    size_t stop = i;
    if (state_ == TState::Outside && !lineStart_) {
      stop = piece.find_first_of("\"\n", i);
    } else if (!escape_ && ((state_ == TState::InValue && valueShown_) ||
                            (state_ == TState::InString && longString_))) {
      if (!backslashFound || backslash < i) {
        backslash = piece.find('\\', i);
        backslashFound = true;
      }
      stop =
          std::min(state_ == TState::InValue ? piece.find('"', i) : piece.find_first_of("\"\n", i),
                   backslash);
    }
    if (stop == std::string_view::npos) stop = piece.size();
    if (state_ != TState::InValue) Emit(piece.substr(i, stop - i));
    i = stop;
    if (i < piece.size()) Step(piece[i++]);
  }
  out_ = nullptr;
  return out;
}

void TSecretMasker::Step(char c) {
  switch (state_) {
    case TState::InString:
      if (c == '\n') break;  // no JSON string holds a raw line break: this was no string
      Emit(c);
      if (!escape_ && c == '"') {
        state_ = !longString_ && IsSecretName(name_) ? TState::AfterString : TState::Outside;
        return;
      }
      escape_ = !escape_ && c == '\\';
      if (name_.size() < kMaxNameLength)
        name_ += c;
      else
        longString_ = true;
      return;
    case TState::AfterString:
      if (IsJsonBlank(c) || c == ':') {
        Emit(c);
        if (c == ':') state_ = TState::AfterColon;
        return;
      }
      break;
    case TState::AfterColon:
      if (IsJsonBlank(c)) {
        Emit(c);
        return;
      }
      if (c == '"') {
        state_ = TState::InValue;
        escape_ = false;
        valueShown_ = false;
        return;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        state_ = TState::InNumber;
        valueShown_ = true;
        Emit("\"[set]\"");
        return;
      }
      // Whatever the kind of the value, it is a secret's: an array or object hides its parts.
      if (c == '[' || c == '{') {
        state_ = TState::InCompound;
        depth_ = 1;
        compoundString_ = false;
        escape_ = false;
        valueShown_ = true;
        Emit("\"[set]\"");
        return;
      }
      if (c == 't' || c == 'f') {
        state_ = TState::InLiteral;
        valueShown_ = true;
        Emit("\"[set]\"");
        return;
      }
      break;
    case TState::InLiteral:
      if (c >= 'a' && c <= 'z') return;
      break;
    case TState::InCompound:
      if (compoundString_) {
        if (!escape_ && c == '"') compoundString_ = false;
        escape_ = !escape_ && c == '\\';
        return;
      }
      if (c == '"') {
        compoundString_ = true;
        escape_ = false;
      } else if (c == '[' || c == '{') {
        ++depth_;
      } else if ((c == ']' || c == '}') && --depth_ == 0) {
        state_ = TState::Outside;
      }
      return;
    case TState::InValue:
      if (!escape_ && c == '"') {
        if (!valueShown_) Emit("\"[not set]\"");
        state_ = TState::Outside;
        return;
      }
      escape_ = !escape_ && c == '\\';
      if (!valueShown_) Emit("\"[set]\"");
      valueShown_ = true;
      return;
    case TState::InNumber:
      if (IsNumberChar(c)) return;
      break;
    case TState::InHeaderValue:
      if (c == '\r' || c == '\n') break;
      if (!valueShown_ && (c == ' ' || c == '\t')) {
        Emit(c);
        return;
      }
      if (!valueShown_) Emit("[set]");
      valueShown_ = true;
      return;
    case TState::Outside:
      if (lineStart_ && c != '\n') {
        if (headerMatched_ < kAuthorizationHeader.size() &&
            std::tolower(static_cast<unsigned char>(c)) == kAuthorizationHeader[headerMatched_]) {
          Emit(c);
          if (++headerMatched_ == kAuthorizationHeader.size()) {
            lineStart_ = false;
            state_ = TState::InHeaderValue;
            valueShown_ = false;
          }
          return;
        }
        lineStart_ = false;
      }
      break;
  }
  // Outside a string, or what followed a secret name was no value of it.
  state_ = TState::Outside;
  Emit(c);
  if (c == '\n') {
    lineStart_ = true;
    headerMatched_ = 0;
  } else if (c == '"') {
    state_ = TState::InString;
    escape_ = false;
    name_.clear();
    longString_ = false;
  }
}

// ---------------------------------------------------------------------------------------------
// TCustomPipeWorker

TCustomPipeWorker::TCustomPipeWorker(std::shared_ptr<ISessionToken> sessionToken,
                                     TSendDataCallback sendDataCallback)
    : sessionToken_(std::move(sessionToken)),
      sendDataCallback_(std::move(sendDataCallback)),
      pipeRequest_(ThxPipeRequest::Construct()) {
  pipeRequest_->SetOnPipeRequestCompleted(
      [this](IhxPipeRequest& sender, const std::shared_ptr<IhxPipeRequestHeaders>& headers,
             std::string payload) { PipeRequestCompleted(sender, headers, std::move(payload)); });
}

bool TPipeBodyBudget::TryClaim(const Peer& peer, size_t bytes) {
  if (bytes == 0) return true;
  std::lock_guard lock(mutex_);
  if (used_ + bytes > limit_ || used_ + bytes < used_) return false;
  used_ += bytes;
  byUser_[peer.Uid] += bytes;
  byProcess_[{peer.Uid, peer.Pid}] += bytes;
  return true;
}

void TPipeBodyBudget::Release(const Peer& peer, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  used_ -= bytes;
  if ((byUser_[peer.Uid] -= bytes) == 0) byUser_.erase(peer.Uid);
  if ((byProcess_[{peer.Uid, peer.Pid}] -= bytes) == 0) byProcess_.erase({peer.Uid, peer.Pid});
}

size_t TPipeBodyBudget::Used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

size_t TPipeBodyBudget::UsedByUser(uid_t uid) const {
  std::lock_guard lock(mutex_);
  auto it = byUser_.find(uid);
  return it == byUser_.end() ? 0 : it->second;
}

size_t TPipeBodyBudget::UsedByProcess(const Peer& peer) const {
  std::lock_guard lock(mutex_);
  auto it = byProcess_.find({peer.Uid, peer.Pid});
  return it == byProcess_.end() ? 0 : it->second;
}

TCustomPipeWorker::~TCustomPipeWorker() {
  if (bodyBudget_) bodyBudget_->Release(peer_, parsedBodyClaim_);
  if (!thread_.joinable()) return;
  Terminate();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

void TCustomPipeWorker::LogMessage(int, const std::string&) {}

void TCustomPipeWorker::ProcessTask(const std::shared_ptr<ITaskData>&) {}

void TCustomPipeWorker::PipeRequestCompleted(IhxPipeRequest&,
                                             const std::shared_ptr<IhxPipeRequestHeaders>& headers,
                                             std::string payload) {
  if (headers->GetMethod().empty()) {
    // Noise, a lower-case method, a greeting: answered at once, and the connection goes on with
    // whatever follows.
    QueueItem bad;
    bad.Task = TTaskData::Construct(*headers, "");
    bad.Rejection = "Request without a valid start line";
    Enqueue(std::move(bad));
    return;
  }
  // The body moves into the queue with its share of the budget; a request without one claims
  // nothing.
  const size_t held =
      payload.empty() ? parsedBodyClaim_ : std::max(parsedBodyClaim_, payload.capacity());
  QueueItem item;
  if (bodyBudget_) {
    // A body that came whole with one read was never claimed while it was parsed.
    if (!TryClaimBody(held - parsedBodyClaim_)) RefuseOverBudget(*bodyBudget_);
    parsedBodyClaim_ = 0;
    item.Claim = std::make_shared<BodyClaim>(bodyBudget_, peer_, held);
  }
  // The body is read as UTF-8 text. A valid one, the rule, is taken as it is: it may be as large
  // as the budget, and a copy would double it.
  if (!platform::IsValidUtf8(payload)) {
    {
      std::string text = SanitizedInSteps(payload, [&](size_t bytes) {
        if (!item.Claim) return;
        if (!TryClaimBody(bytes)) RefuseOverBudget(*bodyBudget_);
        item.Claim->Bytes += bytes;
      });
      payload.swap(text);
    }
    if (item.Claim) {
      item.Claim->Budget->Release(peer_, held);
      item.Claim->Bytes -= held;
    }
  }
  item.Task = TTaskData::Construct(*headers, std::move(payload));
  Enqueue(std::move(item));
}

platform::RequestPart TCustomPipeWorker::AwaitedPart() const {
  if (ReadingBlocked()) return platform::RequestPart::None;
  // The parser's header block is complete from the end of a request's header until its body is.
  auto headers = pipeRequest_->GetHeaders();
  if (headers->IsComplete()) return platform::RequestPart::Body;
  return headers->GetBytesFromEnd(1).empty() ? platform::RequestPart::None
                                             : platform::RequestPart::Header;
}

bool TCustomPipeWorker::HoldsRequest() const {
  // The parser's header block holds bytes from a request's first byte until it is complete.
  return unanswered_.load() > 0 || !held_.empty() || !pending_.empty() ||
         !pipeRequest_->GetHeaders()->GetBytesFromEnd(1).empty();
}

void TCustomPipeWorker::ClaimParsedBody() {
  if (!bodyBudget_) return;
  auto* request = dynamic_cast<const ThxPipeRequest*>(pipeRequest_.get());
  if (!request) return;
  const size_t held = request->BufferedBodyBytes();
  if (held <= parsedBodyClaim_) return;
  if (!TryClaimBody(held - parsedBodyClaim_)) RefuseOverBudget(*bodyBudget_);
  parsedBodyClaim_ = held;
}

bool TCustomPipeWorker::TryClaimBody(size_t bytes) {
  if (bodyBudget_->TryClaim(peer_, bytes)) return true;
  return makeBodyRoom_ && makeBodyRoom_(*this, bytes);
}

void TCustomPipeWorker::GiveUpBody() {
  if (auto* task = dynamic_cast<TTaskData*>(answering_.get())) task->ReleasePayload();
  answering_.reset();
  answeringClaim_.reset();
}

void TCustomPipeWorker::CountAnswered() {
  if (!owesAnswer_) return;
  owesAnswer_ = false;
  --unanswered_;
}

std::string TCustomPipeWorker::ClassName() const {
  return platform::ClassNameOf(typeid(*this));
}

void TCustomPipeWorker::Terminate() {
  terminated_.store(true);
  terminateEvent_.Set();
  queue_.ShutDown();
}

void TCustomPipeWorker::Enqueue(QueueItem item) {
  if (!item.End) ++unanswered_;
  if (!held_.empty()) {
    held_.push_back(std::move(item));
    return;
  }
  // Announce the wait before trying, so that a pop between a failed push and the
  // announcement cannot go unnoticed.
  wantsRoom_.store(true);
  if (queue_.Push(item, platform::Milliseconds(0)) == platform::WaitResult::Timeout) {
    held_.push_back(std::move(item));
    return;
  }
  wantsRoom_.store(false);
}

void TCustomPipeWorker::AddData(std::string_view data) {
  if (rejected_) return;
  if (!held_.empty()) {
    pending_.append(data);
    return;
  }
  Feed(data);
}

void TCustomPipeWorker::Feed(std::string_view data) {
  try {
    size_t remaining = 0;
    pipeRequest_->AddBytes(data, remaining);
    ClaimParsedBody();
    while (remaining > 0) {
      std::string_view rest = data.substr(data.size() - remaining);
      if (!held_.empty()) {
        // The queue is full: keep the rest until the worker has taken a task.
        pending_.assign(rest);
        return;
      }
      pipeRequest_->AddBytes(rest, remaining);
      ClaimParsedBody();
    }
  } catch (const EhxPipeMessageRejected& e) {
    const bool overBudget = dynamic_cast<const EPipeBodyBudgetExceeded*>(&e) != nullptr;
    Refuse(e.what(), overBudget ? 413 : 400);
  }
}

void TCustomPipeWorker::Refuse(const std::string& reason, int status) {
  rejected_ = true;
  pending_.clear();
  // Nothing more is parsed on this connection: its buffers go now.
  pipeRequest_ = ThxPipeRequest::Construct();
  if (bodyBudget_) bodyBudget_->Release(peer_, parsedBodyClaim_);
  parsedBodyClaim_ = 0;
  std::string line = "Pipe request of connection " + std::to_string(sessionToken_->ConnectionId()) +
                     " refused: " + reason;
  // A crowd of peers over the budget is refused at one moment: counted, not line by line.
  if (status == 413 && countedWarning_)
    countedWarning_("body budget", std::move(line));
  else if (serverLog_)
    serverLog_(2, line);
  QueueItem refusal;
  refusal.Rejection = reason;
  refusal.RejectionStatus = status;
  Enqueue(std::move(refusal));
}

bool TCustomPipeWorker::DrainHeld() {
  while (!held_.empty()) {
    wantsRoom_.store(true);
    if (queue_.Push(held_.front(), platform::Milliseconds(0)) == platform::WaitResult::Timeout)
      return false;
    wantsRoom_.store(false);
    held_.pop_front();
  }
  if (!pending_.empty() && !rejected_) {
    std::string bytes;
    bytes.swap(pending_);
    Feed(bytes);
  }
  QueueEndOfInput();
  return !ReadingBlocked();
}

void TCustomPipeWorker::EndOfInput() {
  inputEnded_ = true;
  QueueEndOfInput();
}

void TCustomPipeWorker::QueueEndOfInput() {
  // Behind every request that arrived before it, also those still held or unparsed.
  if (!inputEnded_ || endQueued_ || !held_.empty() || !pending_.empty()) return;
  endQueued_ = true;
  QueueItem end;
  end.End = true;
  Enqueue(std::move(end));
}

namespace {
// The worker whose thread this is.
thread_local TCustomPipeWorker* tWorkerOfThread = nullptr;
}  // namespace

void TCustomPipeWorker::SendData(std::string bytes) {
  if (tWorkerOfThread == this) GiveUpBody();
  if (!Terminated() && sendDataCallback_)
    sendDataCallback_(*this, sessionToken_->ConnectionId(), std::move(bytes));
}

void TCustomPipeWorker::SendResponse(const std::shared_ptr<IhxPipeResponse>& response) {
  auto* own = dynamic_cast<const ThxPipeResponse*>(response.get());
  if (!own || !sendParts_) {
    SendData(response->ToBytes());
    return;
  }
  if (tWorkerOfThread == this) GiveUpBody();
  if (Terminated()) return;
  std::string head = own->GetHeaders()->ToBytes();
  std::string_view parts[] = {head, own->SentBody()};
  sendParts_(*this, parts);
}

void TCustomPipeWorker::BuildJsonResponse(int statusCode, std::string jsonText,
                                          std::shared_ptr<IhxPipeResponse>& response,
                                          const std::shared_ptr<ITaskData>& taskData) {
  response = ThxPipeResponse::Construct();
  std::shared_ptr<IhxPipeResponseHeaders> headers = response->GetHeaders();
  headers->SetServer("hxPipeServer/1.0.0");
  headers->SetQPipeVersion("1.0");
  headers->SetStatusCode(statusCode);
  // The client routes answers by the cookies of its request.
  for (const auto& [name, value] : hxPipeParseCookies(taskData->CookieRaw()))
    headers->SetCookie(name, value);
  std::string accepted = platform::LowerCase(taskData->AcceptEncoding());
  if (accepted.find("deflate") != std::string::npos)
    headers->SetContentEncoding("deflate");
  else if (accepted.find("gzip") != std::string::npos)
    headers->SetContentEncoding("gzip");
  headers->SetContentType("application/json");
  headers->SetCharset("utf-8");
  response->SetPayload(std::move(jsonText));
}

void TCustomPipeWorker::Answer(int statusCode, const std::string& error,
                               const std::shared_ptr<ITaskData>& task) {
  try {
    std::shared_ptr<IhxPipeResponse> response;
    BuildJsonResponse(statusCode, ErrorJson(statusCode, error), response,
                      task ? task : TTaskData::Construct("", "", "", "", "", ""));
    SendResponse(response);
  } catch (const std::exception& e) {
    LogMessage(3, ClassName() + ".Answer " + platform::ExceptionMsgLine(e));
  }
}

void TCustomPipeWorker::Execute() {
  platform::SetCurrentThreadName("TCustomPipeWorker");
  tWorkerOfThread = this;
  bool closeConnection = false;
  std::shared_ptr<ITaskData> current;
  try {
    while (true) {
      QueueItem item;
      if (queue_.Pop(item) != platform::WaitResult::Signaled || Terminated()) break;
      if (wantsRoom_.exchange(false) && onRoom_) onRoom_(*this);
      if (item.End) {
        // The client sends no more and every answer has gone out: part.
        closeConnection = true;
        break;
      }
      if (!item.Task) {
        Answer(item.RejectionStatus, item.Rejection, nullptr);
        closeConnection = true;
        break;
      }
      if (!item.Rejection.empty()) {
        LogMessage(2, ClassName() + "- " + item.Rejection);
        owesAnswer_ = true;
        Answer(400, item.Rejection, item.Task);
        CountAnswered();
        continue;
      }
      current = item.Task;
      if (WantsDebugLines()) {
        std::string name = ClassName();
        LogMessage(0, name + "- Processing item");
        std::string command = name + "- CMD: " + current->Method() + " " + current->Uri();
        if (!current->QueryString().empty()) command += "?" + current->QueryString();
        LogMessage(0, command);
        LogMessage(0, name + "- Payload: " + MaskedPayload(current->Payload(), kPipeLogPreview));
      }
      answering_ = current;
      answeringClaim_ = std::move(item.Claim);
      owesAnswer_ = true;
      ProcessTask(current);
      GiveUpBody();
      current.reset();
      // Counted as its answer went; a handler that sent none has answered all the same.
      CountAnswered();
      if (Terminated()) break;
    }
  } catch (const std::exception& e) {
    LogMessage(3, ClassName() + ".Execute " + platform::ExceptionMsgLine(e));
    // A client waits for every answer in turn: tell it, then part, so that no later answer
    // on this connection can be taken for this one.
    Answer(500, e.what(), current);
    closeConnection = true;
  }
  if (onEnded_) onEnded_(*this, closeConnection);
}

// ---------------------------------------------------------------------------------------------
// TCustomPipeDaemonBase

TCustomPipeDaemonBase::TCustomPipeDaemonBase(std::string pipeName)
    : pipeName_(std::move(pipeName)), socketPath_(platform::PipeSocketPath(pipeName_)) {}

TCustomPipeDaemonBase::~TCustomPipeDaemonBase() {
  // The thread calls CreateWorker and the log handler, which a subclass has taken away by now:
  // its owner must have stopped it.
  if (thread_.joinable()) {
    std::fputs("TCustomPipeDaemon destroyed while its thread runs: Terminate and WaitFor first\n",
               stderr);
    std::abort();
  }
}

std::string TCustomPipeDaemonBase::ClassName() const {
  return platform::ClassNameOf(typeid(*this));
}

void TCustomPipeDaemonBase::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Execute(); });
}

void TCustomPipeDaemonBase::Terminate() {
  std::lock_guard lock(serverMutex_);
  terminateEvent_.Set();
  if (server_) server_->Stop();
}

void TCustomPipeDaemonBase::WaitFor() {
  if (thread_.joinable()) thread_.join();
}

bool TCustomPipeDaemonBase::WaitForListening(platform::Milliseconds timeout) {
  return startedEvent_.Wait(timeout) && listening_.load();
}

std::string TCustomPipeDaemonBase::ListenError() const {
  std::lock_guard lock(listenErrorMutex_);
  return listenError_;
}

void TCustomPipeDaemonBase::LogMsg(int logType, const std::string& text) {
  if (onLogMsg_) onLogMsg_(this, logType, text);
}

void TCustomPipeDaemonBase::Execute() {
  platform::SetCurrentThreadName("TCustomPipeDaemon");
  LogMsg(1, ClassName() + ".Execute - PipeName: " + pipeName_);
  try {
    platform::LocalSocketServer* server = nullptr;
    {
      std::lock_guard lock(serverMutex_);
      if (!terminateEvent_.IsSet()) {
        platform::LocalSocketOptions options;
        options.Path = socketPath_;
        options.OutgoingLimit = outgoingLimit_;
        options.MaxConnections = maxConnections_;
        options.IdleTimeout = idleTimeout_;
        options.RequestTimeout = requestTimeout_;
        bodyBudget_ = std::make_shared<TPipeBodyBudget>(bodyBudgetLimit_);
        platform::ILocalSocketEvents& events = *this;
        server_ = std::make_unique<platform::LocalSocketServer>(events, options);
        server = server_.get();
      }
    }
    if (server) {
      server->Listen();
      listening_.store(true);
      startedEvent_.Set();
      server->Run();
    }
  } catch (const std::exception& e) {
    if (!listening_.load()) {
      std::lock_guard lock(listenErrorMutex_);
      listenError_ = e.what();
    }
    LogMsg(3, ClassName() + ".Execute");
    LogMsg(3, platform::ExceptionText(e));
  }
  startedEvent_.Set();
  StopWorkers();
  std::lock_guard lock(serverMutex_);
  server_.reset();
}

void TCustomPipeDaemonBase::StopWorkers() {
  for (auto& worker : running_)
    worker->Terminate();
  for (auto& worker : running_) {
    if (worker->thread_.joinable()) worker->thread_.join();
  }
  running_.clear();
  workers_.clear();
}

std::shared_ptr<TCustomPipeWorker> TCustomPipeDaemonBase::FindWorker(int connectionId) const {
  auto it = workers_.find(connectionId);
  return it == workers_.end() ? nullptr : it->second;
}

void TCustomPipeDaemonBase::OnConnected(int connectionId) {
  LogMsg(0, "iipPipeServerConnected cid: " + std::to_string(connectionId));
  std::shared_ptr<TCustomPipeWorker> worker;
  try {
    worker = CreateWorker(std::make_shared<TSessionToken>(connectionId),
                          [this](TCustomPipeWorker& sender, int id, std::string bytes) {
                            SendDataCallback(sender, id, std::move(bytes));
                          });
    if (!worker) throw EInvalidOperation(ClassName() + ".CreateWorker gave no worker");
    worker->bodyBudget_ = bodyBudget_;
    uid_t uid = 0;
    pid_t pid = 0;
    if (server_->TryGetPeer(connectionId, uid, pid)) worker->peer_ = {uid, pid};
    worker->countedWarning_ = [this](const std::string& kind, std::string text) {
      server_->CountedWarning(kind, "refused", std::move(text));
    };
    worker->makeBodyRoom_ = [this](TCustomPipeWorker& w, size_t bytes) {
      return MakeBodyRoom(w, bytes);
    };
    // Both hooks run in the worker's thread and pass on to this thread.
    worker->serverLog_ = [this](int logType, const std::string& text) { LogMsg(logType, text); };
    worker->onEnded_ = [this](TCustomPipeWorker& w, bool closeConnection) {
      TCustomPipeWorker* ended = &w;
      server_->Post([this, ended, closeConnection] { WorkerEnded(ended, closeConnection); });
    };
    worker->sendParts_ = [this](TCustomPipeWorker& w, std::span<const std::string_view> parts) {
      SendParts(w, w.SessionToken()->ConnectionId(), parts);
    };
    worker->onRoom_ = [this](TCustomPipeWorker& w) {
      TCustomPipeWorker* waiting = &w;
      server_->Post([this, waiting] { WorkerHasRoom(waiting); });
    };
    worker->thread_ = std::thread([w = worker.get()] { w->Execute(); });
  } catch (const std::exception& e) {
    LogMsg(3, ClassName() + ".OnConnected");
    LogMsg(3, platform::ExceptionText(e));
    server_->Close(connectionId);
    return;
  }
  // Connection ids are never reused while the server runs.
  workers_[connectionId] = worker;
  running_.push_back(worker);
}

bool TCustomPipeDaemonBase::MakeBodyRoom(TCustomPipeWorker& claimant, size_t bytes) {
  const TPipeBodyBudget& budget = *bodyBudget_;
  const TPipeBodyBudget::Peer mine = claimant.peer_;
  while (true) {
    // What the claimant's user and process would hold with the bytes.
    const size_t user = budget.UsedByUser(mine.Uid) + bytes;
    const size_t process = budget.UsedByProcess(mine) + bytes;
    // Only a body still arriving can be refused; one complete waits for its answer. Of the
    // peers that hold more, the user, then the process, that holds the most gives up its
    // largest, as the places are shared.
    using Rank = std::tuple<size_t, size_t, size_t, int>;
    std::shared_ptr<TCustomPipeWorker> victim;
    Rank victimRank{};
    for (const auto& [connectionId, w] : workers_) {
      if (w.get() == &claimant || w->rejected_ || w->parsedBodyClaim_ == 0) continue;
      const TPipeBodyBudget::Peer theirs = w->peer_;
      const size_t theirUser = budget.UsedByUser(theirs.Uid);
      const size_t theirProcess = budget.UsedByProcess(theirs);
      const bool holdsMore = theirs.Uid != mine.Uid   ? theirUser > user
                             : theirs.Pid != mine.Pid ? theirProcess > process
                                                      : false;
      if (!holdsMore) continue;
      const Rank rank{theirUser, theirProcess, w->parsedBodyClaim_, -connectionId};
      if (!victim || rank > victimRank) {
        victim = w;
        victimRank = rank;
      }
    }
    if (!victim) return false;
    const int victimId = victim->SessionToken()->ConnectionId();
    victim->Refuse(
        platform::Format("Request bodies of all connections would exceed %zu bytes, and this "
                         "peer holds more of them than another that needs room",
                         budget.Limit()),
        413);
    server_->PauseReading(victimId);
    server_->SetRequestPending(victimId, victim->AwaitedPart());
    if (bodyBudget_->TryClaim(mine, bytes)) return true;
  }
}

void TCustomPipeDaemonBase::OnDataIn(int connectionId, std::string_view data) {
  std::shared_ptr<TCustomPipeWorker> worker = FindWorker(connectionId);
  // The bytes themselves may be any part of a body, one that is no JSON document too: the
  // request's own lines show what it was.
  if (onLogMsg_) LogMsg(0, "iipPipeServerDataIn: \r\n(" + std::to_string(data.size()) + " bytes)");
  if (!worker) {
    LogMsg(3, "iipPipeServerDataIn - worker for ConnectionId " + std::to_string(connectionId) +
                  " not found");
    return;
  }
  worker->AddData(data);
  // A full queue holds the connection back instead of this thread; the peer is not late then.
  if (worker->ReadingBlocked()) server_->PauseReading(connectionId);
  server_->SetRequestPending(connectionId, worker->AwaitedPart());
}

void TCustomPipeDaemonBase::OnEndOfInput(int connectionId) {
  std::shared_ptr<TCustomPipeWorker> worker = FindWorker(connectionId);
  if (!worker) {
    server_->CloseAfterSend(connectionId);
    return;
  }
  worker->EndOfInput();
}

void TCustomPipeDaemonBase::OnWarning(int, const std::string& text) {
  LogMsg(2, text);
}

void TCustomPipeDaemonBase::OnDisconnected(int connectionId) {
  LogMsg(0, "iipPipeServerDisconnected cid: " + std::to_string(connectionId));
  auto it = workers_.find(connectionId);
  if (it == workers_.end()) return;
  std::shared_ptr<TCustomPipeWorker> worker = it->second;
  workers_.erase(it);
  worker->Terminate();
}

void TCustomPipeDaemonBase::OnError(int connectionId, int, const std::string& description) {
  LogMsg(2, "iipPipeServerError cid: " + std::to_string(connectionId) + " - " + description);
}

void TCustomPipeDaemonBase::OnReadyToSend(int connectionId) {
  LogMsg(0, "Event iipPipeServerReadyToSend ConnectionId: " + std::to_string(connectionId));
  if (auto worker = FindWorker(connectionId)) worker->readyToSendEvent_.Set();
}

void TCustomPipeDaemonBase::OnPeerRefused(const platform::PeerCredentials& peer) {
  LogMsg(2, platform::Format("Pipe connection refused: peer uid %u, gid %u, pid %d may not use "
                             "the service's pipe",
                             static_cast<unsigned>(peer.Uid), static_cast<unsigned>(peer.Gid),
                             static_cast<int>(peer.Pid)));
}

bool TCustomPipeDaemonBase::HoldsRequest(int connectionId) {
  std::shared_ptr<TCustomPipeWorker> worker = FindWorker(connectionId);
  return worker && worker->HoldsRequest();
}

void TCustomPipeDaemonBase::WorkerEnded(TCustomPipeWorker* worker, bool closeConnection) {
  auto it = std::find_if(running_.begin(), running_.end(),
                         [worker](const auto& w) { return w.get() == worker; });
  if (it == running_.end()) return;
  std::shared_ptr<TCustomPipeWorker> ended = *it;
  running_.erase(it);
  int connectionId = ended->SessionToken()->ConnectionId();
  auto entry = workers_.find(connectionId);
  if (entry != workers_.end() && entry->second == ended) workers_.erase(entry);
  if (closeConnection) server_->CloseAfterSend(connectionId);
  // The worker posted this as its last act; the join is at once.
  if (ended->thread_.joinable()) ended->thread_.join();
}

void TCustomPipeDaemonBase::WorkerHasRoom(TCustomPipeWorker* worker) {
  for (auto& [connectionId, w] : workers_) {
    if (w.get() != worker) continue;
    if (w->DrainHeld()) {
      server_->ResumeReading(connectionId);
      server_->SetRequestPending(connectionId, w->AwaitedPart());
    }
    return;
  }
}

void TCustomPipeDaemonBase::CutOff(TCustomPipeWorker& sender, int connectionId, size_t sent,
                                   size_t total) {
  LogMsg(2, platform::Format("Pipe answer to connection %d cut off after %zu of %zu bytes; the "
                             "connection is closed",
                             connectionId, sent, total));
  // The rest of the answer is lost; a later answer must not be read in its place.
  sender.Terminate();
  server_->Close(connectionId);
}

void TCustomPipeDaemonBase::SendDataCallback(TCustomPipeWorker& sender, int connectionId,
                                             std::string bytes) {
  std::string_view whole = bytes;
  SendParts(sender, connectionId, {&whole, 1});
}

void TCustomPipeDaemonBase::SendParts(TCustomPipeWorker& sender, int connectionId,
                                      std::span<const std::string_view> parts) {
  size_t total = 0;
  for (std::string_view part : parts)
    total += part.size();
  LogMsg(0, ClassName() + ".SendDataCallback cid: " + std::to_string(connectionId) +
                " datasize: " + std::to_string(total));
  platform::Event& ready = sender.readyToSendEvent_;
  ready.Set();
  size_t sent = 0, part = 0, offset = 0;
  while (part + 1 < parts.size() && parts[part].empty())
    ++part;
  int failures = 0;
  while (sent < total) {
    int signalled =
        platform::WaitForAny({&ready, &terminateEvent_, &sender.terminateEvent_}, sendTimeout_);
    if (signalled != 0) {
      CutOff(sender, connectionId, sent, total);
      return;
    }
    // The next chunk, gathered across the parts: head and body go out in one write.
    std::string_view chunkParts[kMaxGather];
    size_t count = 0, chunk = 0;
    for (size_t p = part, o = offset;
         p < parts.size() && count < kMaxGather && chunk < kPipeSendChunk; ++p, o = 0) {
      std::string_view piece = parts[p].substr(o, kPipeSendChunk - chunk);
      if (piece.empty()) continue;
      chunkParts[count++] = piece;
      chunk += piece.size();
    }
    LogMsg(0, "Before SetDataToSend iChunkSize: " + std::to_string(chunk));
    LogMsg(0, "Before SetDataToSend iTransferred: " + std::to_string(sent));
    size_t taken = 0;
    // Cleared before the attempt: a refusal's ready event can only come after it.
    ready.Reset();
    // The last bytes of the answer: the request counts as answered as the socket takes them,
    // before the client can see them.
    std::function<void()> allTaken;
    if (sent + chunk == total && tWorkerOfThread == &sender)
      allTaken = [&sender] { sender.CountAnswered(); };
    try {
      taken = server_->Send(connectionId, std::span<const std::string_view>(chunkParts, count),
                            allTaken);
      ready.Set();
      LogMsg(0, "After SetDataToSend BytesSent: " + std::to_string(taken));
    } catch (const platform::ELocalSocketError& e) {
      if (e.Code() != platform::kSocketCannotTakeMore) {
        ready.Set();
        LogMsg(3, "EiipPipeServer send error. Code: " + std::to_string(e.Code()));
        LogMsg(3, platform::ExceptionMsgLine(e));
        if (++failures > kMaxSendRetries) {
          CutOff(sender, connectionId, sent, total);
          return;
        }
      }
    } catch (const std::exception& e) {
      LogMsg(3, "PipeServer send error " + platform::ExceptionMsgLine(e));
      CutOff(sender, connectionId, sent, total);
      return;
    }
    sent += taken;
    for (size_t left = taken; left > 0;) {
      size_t step = std::min(left, parts[part].size() - offset);
      offset += step;
      left -= step;
      if (offset == parts[part].size() && part + 1 < parts.size()) {
        ++part;
        offset = 0;
      }
    }
    LogMsg(0, "Total sent: " + std::to_string(sent));
  }
}
