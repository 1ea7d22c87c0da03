/*
 * Implements the account and session declared in EwsSession.h. An EwsAccount holds what every
 * session shares: the service URL, found once by Autodiscover; the OAuth client; a pool of
 * HttpClients; and, per user name, how the server last answered the login. An EwsSession builds
 * each SOAP request with the EwsSoap builders and passes it to Run. Run loops over Send until a
 * parser accepts the answer, the account's Timeout runs out, or a failure that is no back-off hint
 * is raised. Activate must succeed before the other operations, which check it, and Deactivate
 * signals cancel_ to end back-off waits.
 */
#include "platform/EwsSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>

#include "platform/EwsAutodiscover.h"
#include "platform/Text.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Retry-After in seconds or as an HTTP date, at most limit (the time left to the operation,
// clamped before any arithmetic so that no hint overflows); false when absent or unreadable.
bool TryRetryAfter(const std::string& value, Milliseconds limit, Milliseconds& wait) {
  std::string text = Trim(value);
  if (text.empty()) return false;
  // The limit in whole seconds plus one, so any hint at or beyond the limit maps to the limit
  // itself. For a limit of 5500 ms this is 6: "3" gives 3000 ms, while "120" gives the full 5500
  // ms. A negative limit counts as 0.
  const int64_t limitSeconds = std::max<int64_t>(0, limit.count()) / 1000 + 1;
  int64_t seconds = 0;
  if (TryStrToInt64(text, seconds)) {
    if (seconds < 0) return false;
  } else {
    // curl_getdate answers -1 for text it cannot read as a date.
    time_t at = curl_getdate(text.c_str(), nullptr);
    if (at < 0) return false;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t then = static_cast<int64_t>(at);
    // A date already past means no wait, and a far date is capped at limitSeconds, so the
    // multiplication below cannot overflow.
    seconds = then <= now ? 0 : then - now > limitSeconds ? limitSeconds : then - now;
  }
  wait = seconds >= limitSeconds ? limit : Milliseconds(seconds * 1000);
  return true;
}

// A server's back-off hint, at most limit.
Milliseconds ClampBackOff(Milliseconds hint, Milliseconds limit) {
  return hint > limit ? limit : hint;
}

// Without OAuth the login is Basic unless the server allows only Windows authentication.
HttpAuth HttpAuthOf(EwsAuth auth) {
  return auth == EwsAuth::Ntlm ? HttpAuth::Ntlm : HttpAuth::BasicOrNtlm;
}

}  // namespace

// --- EwsAccount ---

EwsAccount::EwsAccount(EwsAccountSettings settings) : settings_(std::move(settings)) {
  // The token client uses client credentials. When the OAuth settings leave CaFile or Cancel
  // unset, it takes the account's, so the token endpoint is verified and cancelled like EWS
  // itself.
  if (settings_.Auth == EwsAuth::OAuth2) {
    OAuth2Settings oauth = settings_.OAuth;
    if (oauth.CaFile.empty()) oauth.CaFile = settings_.CaFile;
    if (!oauth.Cancel) oauth.Cancel = settings_.Cancel;
    oauth_ = std::make_shared<OAuth2Client>(OAuth2Grant::ClientCredentials, std::move(oauth),
                                            settings_.Clock, settings_.Log);
  }
}

EwsAccount::~EwsAccount() = default;

void EwsAccount::Log(NetLogLevel level, const std::string& text) const {
  if (settings_.Log) settings_.Log(level, text);
}

std::string EwsAccount::ServiceUrl() {
  // A configured URL needs neither the lock nor Autodiscover.
  if (!settings_.ServiceUrl.empty()) return settings_.ServiceUrl;
  // The lock is held for the whole Autodiscover, so concurrent first callers wait and then reuse
  // its result. A failure leaves discoveredUrl_ empty, so the next call tries again.
  std::lock_guard lock(discoverMutex_);
  if (!discoveredUrl_.empty()) return discoveredUrl_;
  if (Trim(settings_.AutodiscoverEmail).empty())
    throw EEwsError("Neither an EWS URL nor an Autodiscover address is set", "");
  EwsAutodiscoverOptions options;
  options.Urls = settings_.AutodiscoverUrls;
  options.Log = settings_.Log;
  // Called by EwsAutodiscover before each of its requests, so every candidate URL and redirect
  // gets fresh credentials or the current token.
  options.Authorize = [this](HttpClient& http) {
    if (oauth_) {
      http.SetAuthorization(oauth_->AuthorizationValue());
    } else {
      http.SetCredentials(settings_.UserName, settings_.Password, HttpAuthOf(settings_.Auth));
    }
  };
  std::unique_ptr<HttpClient> http = TakeClient();
  http->SetTimeout(settings_.Timeout);
  std::string url;
  try {
    url = EwsAutodiscover(*http, Trim(settings_.AutodiscoverEmail), options);
  } catch (...) {
    ReturnClient(std::move(http));
    throw;
  }
  ReturnClient(std::move(http));
  discoveredUrl_ = url;
  return url;
}

int64_t EwsAccount::NowUnixMs() const {
  // Refusal waits follow the configured clock, which lets tests move time instead of sleeping.
  return DateTimeToUnixMs(settings_.Clock ? settings_.Clock->UtcNow() : GetSystemClock()->UtcNow());
}

HttpAuth EwsAccount::LoginAuth(const std::string& user) {
  std::lock_guard lock(loginMutex_);
  auto found = logins_.find(user);
  // NTLM is used only after a request of this user negotiated it; otherwise the configured scheme
  // applies (Basic and OAuth2 both map to BasicOrNtlm).
  return found != logins_.end() && found->second.Ntlm ? HttpAuth::Ntlm : HttpAuthOf(settings_.Auth);
}

void EwsAccount::CheckLoginAllowed(const std::string& user, const std::string& what) {
  const int64_t now = NowUnixMs();
  int64_t left = 0;
  {
    std::lock_guard lock(loginMutex_);
    auto found = logins_.find(user);
    // A user never refused, or accepted since, may always send.
    if (found == logins_.end() || found->second.Refusals == 0) return;
    left = found->second.RetryAtUnixMs - now;
  }
  if (left <= 0) return;
  HttpResponse refused;
  refused.Status = 401;
  // The remaining time is rounded up to whole seconds, so 1500 ms left reads "2 s". The throw
  // happens outside the lock.
  throw EEwsLoginWait(what + "the login was refused; it is tried again in " +
                          std::to_string((left + 999) / 1000) + " s",
                      std::move(refused));
}

void EwsAccount::NoteLoginAccepted(const std::string& user, HttpAuth negotiated) {
  std::lock_guard lock(loginMutex_);
  LoginState& state = logins_[user];
  // Acceptance ends any wait at once. Ntlm only turns on here and is turned off only by a refusal.
  state.Refusals = 0;
  if (negotiated == HttpAuth::Ntlm) state.Ntlm = true;
}

void EwsAccount::NoteLoginRefused(const std::string& user) {
  const int64_t now = NowUnixMs();
  Milliseconds wait = kLoginFirstWait;
  {
    std::lock_guard lock(loginMutex_);
    LoginState& state = logins_[user];
    // The server may have changed what it offers (a new front end, a fail-over): the next try
    // negotiates afresh from the configured scheme.
    state.Ntlm = false;
    // Requests already on the wire when the wait began do not lengthen it.
    if (state.Refusals > 0 && now < state.RetryAtUnixMs) return;
    // The wait doubles once per earlier refusal: 60 s, 120 s, 240 s and so on. From the sixth
    // refusal on, 1920 s is capped at 1800 s. Doubling stops once the cap is reached, so the count
    // cannot overflow the duration.
    for (int i = 0; i < state.Refusals && wait < kLoginLongestWait; ++i)
      wait *= 2;
    wait = std::min(wait, kLoginLongestWait);
    ++state.Refusals;
    state.RetryAtUnixMs = now + wait.count();
  }
  // Written after the lock is released. Nothing is logged for a refusal that arrived during a
  // running wait, because of the early return above.
  Log(NetLogLevel::Warning, "EWS login of " + user +
                                " refused with every scheme the server offers; its requests wait " +
                                std::to_string(wait.count() / 1000) + " s before the next try");
}

std::unique_ptr<HttpClient> EwsAccount::TakeClient() {
  std::unique_ptr<HttpClient> client;
  {
    std::lock_guard lock(poolMutex_);
    // The most recently returned client is reused first.
    if (!idle_.empty()) {
      client = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Each per-use setting is reset, because a pooled client still carries the settings of its last
  // use. The timeout is left to the caller, which always sets it.
  if (!client) client = std::make_unique<HttpClient>();
  client->SetCaFile(settings_.CaFile);
  client->SetConnectTimeout(settings_.ConnectTimeout);
  client->SetCancelToken(settings_.Cancel);
  // Send raises the grace for writes only; every other request starts from zero.
  client->SetCancelGrace(Milliseconds(0));
  client->ClearCredentials();
  return client;
}

void EwsAccount::ReturnClient(std::unique_ptr<HttpClient> client) {
  // Credentials do not wait in the pool.
  client->ClearCredentials();
  std::lock_guard lock(poolMutex_);
  // The pool has no limit: it grows to the largest number of clients that were out at one time.
  idle_.push_back(std::move(client));
}

// --- EwsSession ---

EwsSession::EwsSession(std::shared_ptr<EwsAccount> account, EwsSessionOptions options)
    : account_(std::move(account)), options_(std::move(options)) {
  // Every member function dereferences account_ without a check.
  if (!account_) throw EArgumentException("EwsSession needs an account");
}

EwsSession::~EwsSession() {
  // Signals cancel_, so any back-off wait in WaitBackOff ends.
  Deactivate();
}

EwsRequestHeader EwsSession::Header() const {
  EwsRequestHeader header;
  header.ServerVersion = account_->Settings().ServerVersion;
  // Only OAuth2 impersonates; with Basic and NTLM the login's own rights reach the mailbox named
  // in each request.
  if (account_->Settings().Auth == EwsAuth::OAuth2)
    header.ImpersonatedSmtpAddress = options_.Mailbox;
  return header;
}

std::string EwsSession::Url() const {
  // Activate writes url_ while other threads may be reading it.
  std::lock_guard lock(mutex_);
  return url_;
}

void EwsSession::CheckActive() const {
  if (!active_)
    throw EInvalidOperation("The EWS session of " + options_.Mailbox + " is not active");
}

std::shared_ptr<CancelToken> EwsSession::CancelTokenInUse() const {
  const auto& own = account_->Settings().Cancel;
  // The account's token takes precedence; otherwise the token from RunCancelToken is used, and
  // that one may be null (WaitBackOff checks it).
  return own ? own : RunCancelToken();
}

bool EwsSession::WaitBackOff(Milliseconds wait) {
  const auto& custom = account_->Settings().BackOffWait;
  // A custom hook replaces all waiting, including the reaction to Deactivate.
  if (custom) return custom(wait);
  // A stop ends the wait as Deactivate does.
  if (std::shared_ptr<CancelToken> token = CancelTokenInUse())
    return WaitForAny({&cancel_, &token->Signal()}, wait) == kWaitTimeout;
  // Event::Wait answers true when cancel_ was signalled, so a completed wait gives true here.
  return !cancel_.Wait(wait);
}

HttpResponse EwsSession::Send(const char* operation, const std::string& url,
                              const std::string& request, Milliseconds timeout,
                              std::string& authorization) {
  const EwsAccountSettings& settings = account_->Settings();
  HttpHeaders headers = {
      {"Content-Type", "text/xml; charset=utf-8"},
      {"Accept", "text/xml"},
      {"SOAPAction",
       std::string("\"http://schemas.microsoft.com/exchange/services/2006/messages/") + operation +
           "\""}};
  std::unique_ptr<HttpClient> http = account_->TakeClient();
  // Hands the client back on every exit from Send, including an EEwsLoginWait raised before
  // anything is sent and any exception from Post.
  struct Return {
    EwsAccount& account;
    std::unique_ptr<HttpClient>& http;
    ~Return() { account.ReturnClient(std::move(http)); }
  } giveBack{*account_, http};
  http->SetTimeout(timeout);
  const std::string_view name(operation);
  if (name == "CreateItem" || name == "UpdateItem") http->SetCancelGrace(kWriteCancelGrace);
  if (settings.Auth == EwsAuth::OAuth2) {
    // Returned through the out-parameter so that Run can pass the exact value the server refused
    // to InvalidateToken.
    authorization = account_->OAuth()->AuthorizationValue();
    http->SetAuthorization(authorization);
    headers.emplace_back("X-AnchorMailbox", options_.Mailbox);
    // OAuth requests bypass the per-user refusal bookkeeping entirely.
    return http->Post(url, request, headers);
  }
  // The session's own login counts only when both user name and password are set; otherwise the
  // account's pair is used.
  const bool own = !options_.UserName.empty() && !options_.Password.empty();
  const std::string& user = own ? options_.UserName : settings.UserName;
  // A refused login is not sent again from every room: a directory locks the account out.
  account_->CheckLoginAllowed(user,
                              std::string("EWS ") + operation + " for " + options_.Mailbox + ": ");
  // The refusal wait is tracked per user name, so sessions sharing the account login also share
  // its wait.
  http->SetCredentials(user, own ? options_.Password : settings.Password,
                       account_->LoginAuth(user));
  try {
    HttpResponse response = http->Post(url, request, headers);
    // A successful answer records the scheme the client actually negotiated, so later requests of
    // this user can start with NTLM.
    account_->NoteLoginAccepted(user, http->NegotiatedAuth());
    return response;
  } catch (const EHttpError& e) {
    if (e.Status() == 401)
      account_->NoteLoginRefused(user);
    else if (e.Status() != 0)
      account_->NoteLoginAccepted(user, http->NegotiatedAuth());
    throw;
  }
}

template <typename Parse>
auto EwsSession::Run(const char* operation, const std::string& request, Parse parse) {
  const EwsAccountSettings& settings = account_->Settings();
  // One deadline covers every attempt and wait of this operation; each attempt is given only the
  // time that remains.
  const auto deadline = SteadyClock::now() + settings.Timeout;
  // Read once, so a concurrent Activate cannot change the URL between retries.
  const std::string url = Url();
  bool tokenRenewed = false;
  int busyRetries = 0;
  for (;;) {
    auto left = std::chrono::duration_cast<Milliseconds>(deadline - SteadyClock::now());
    if (left <= Milliseconds(0))
      throw EEwsError(std::string("EWS ") + operation + " timed out", "");
    Milliseconds wait{0};
    std::exception_ptr failure;
    std::string authorization;
    try {
      HttpResponse response = Send(operation, url, request, left, authorization);
      return parse(std::move(response.Body));
    } catch (const EHttpError& e) {
      failure = std::current_exception();
      int status = e.Status();
      // Only one token renewal per operation. A second 401 falls through to the handling below,
      // and the renewal does not count against MaxBusyRetries.
      if (status == 401 && settings.Auth == EwsAuth::OAuth2 && !tokenRenewed) {
        // The token may have been revoked before its time: one new token, one more try.
        account_->Log(NetLogLevel::Warning, std::string("EWS ") + operation + " for " +
                                                options_.Mailbox +
                                                ": token refused, requesting a new one");
        account_->OAuth()->InvalidateToken(authorization);
        tokenRenewed = true;
        continue;
      }
      if (e.Cancelled()) throw;
      // Only 429 and 503 with a readable Retry-After are retried. A Retry-After of a past date
      // gives a wait of 0, which retries at once.
      if ((status == 429 || status == 503) &&
          TryRetryAfter(e.Response().Header("Retry-After"), left, wait)) {
        // waits below
      } else if (!e.Body().empty()) {
        try {
          // A rethrow from this inner handler leaves Run: the outer catch for EEwsError below
          // never sees it. Any fault other than a busy fault with a positive back-off therefore
          // surfaces as that EEwsError.
          EwsThrowIfSoapFault(e.Body());
        } catch (const EEwsError& fault) {
          if (fault.ResponseCode() != "ErrorServerBusy" || fault.BackOff() <= Milliseconds(0))
            throw;
          wait = ClampBackOff(fault.BackOff(), left);
          failure = std::current_exception();
        }
        // The body held no SOAP fault, so the original HTTP error is raised.
        if (wait <= Milliseconds(0)) throw;
      } else {
        throw;
      }
    } catch (const EEwsError& e) {
      // Reached for EEwsError from parse(), that is, an answer with HTTP success whose response
      // message is an error.
      if (e.ResponseCode() != "ErrorServerBusy" || e.BackOff() <= Milliseconds(0)) throw;
      wait = ClampBackOff(e.BackOff(), left);
      failure = std::current_exception();
    }
    // A hint clamped to the time left is one beyond the deadline.
    if (++busyRetries > settings.MaxBusyRetries || wait >= left ||
        SteadyClock::now() + wait >= deadline)
      std::rethrow_exception(failure);
    account_->Log(NetLogLevel::Warning, std::string("EWS ") + operation + " for " +
                                            options_.Mailbox + ": server busy, retrying in " +
                                            std::to_string(wait.count()) + " ms");
    const bool waited = WaitBackOff(wait);
    // A stop is no fault of the server: it is reported as the cancellation it is.
    if (std::shared_ptr<CancelToken> token = CancelTokenInUse(); token && token->Cancelled())
      throw EHttpCancelled(std::string("EWS ") + operation + " for " + options_.Mailbox +
                           ": cancelled");
    // The wait was ended by Deactivate or by a custom hook answering false.
    if (!waited) std::rethrow_exception(failure);
  }
}

void EwsSession::Activate() {
  // Concurrent activations run one at a time. Deactivate does not take this lock.
  std::lock_guard activation(activateMutex_);
  if (active_) return;
  // Clears a stop left by an earlier Deactivate, so this activation's back-off waits are not cut
  // short at once.
  cancel_.Reset();
  std::string url = account_->ServiceUrl();
  {
    std::lock_guard lock(mutex_);
    // Stored before Run, which reads the URL through Url().
    url_ = url;
  }
  std::vector<std::string> ids =
      Run("GetServerTimeZones", EwsBuildGetServerTimeZones(Header()), EwsParseGetServerTimeZones);
  {
    std::lock_guard lock(mutex_);
    timeZoneIds_ = std::move(ids);
  }
  // Set only after the time zones were read. A failure leaves the session inactive, with url_
  // already updated.
  active_ = true;
  account_->Log(NetLogLevel::Debug, "EWS session for " + options_.Mailbox + " active");
}

void EwsSession::Deactivate() {
  active_ = false;
  cancel_.Set();
}

EwsCalendarView EwsSession::FindCalendarView(TDateTime start, TDateTime end, int maxEntries) {
  CheckActive();
  // Zero, negative or excessive values become the maximum: a maxEntries of 0 asks for 1000 items.
  if (maxEntries < 1 || maxEntries > kMaxCalendarViewEntries) maxEntries = kMaxCalendarViewEntries;
  return Run("FindItem",
             EwsBuildFindCalendarView(Header(), options_.Mailbox, start, end, maxEntries),
             [maxEntries](std::string body) {
               return EwsParseFindCalendarView(std::move(body), static_cast<size_t>(maxEntries));
             });
}

bool EwsSession::TryGetCalendarItem(const EwsItemId& id, EwsCalendarItem& item) {
  CheckActive();
  EwsCalendarItem found;
  // The parser fills `found`; the caller's item changes only on success, so on false or an
  // exception it keeps its old value.
  bool ok = Run("GetItem", EwsBuildGetItem(Header(), id), [&found](std::string body) {
    return EwsParseGetCalendarItem(std::move(body), found);
  });
  if (ok) item = std::move(found);
  return ok;
}

EwsCalendarItem EwsSession::CreateCalendarItem(const EwsNewCalendarItem& item) {
  CheckActive();
  EwsItemId id = Run("CreateItem", EwsBuildCreateCalendarItem(Header(), options_.Mailbox, item),
                     EwsParseCreateItem);
  // The answer holds the id only; the organizer is the server's to set. The item exists
  // whatever the read-back does: raising now would report a booking that was made as failed.
  EwsCalendarItem created;
  std::string failure;
  try {
    // TryGetCalendarItem checks activity again. A Deactivate that came in between makes the
    // read-back fail, and the fallback below is used.
    if (TryGetCalendarItem(id, created)) return created;
    failure = "not found";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  account_->Log(NetLogLevel::Warning, "EWS CreateItem for " + options_.Mailbox +
                                          ": the new item cannot be read back (" + failure + ")");
  // Only the id and the values given are kept. Organizer, the UTC instants and every other field
  // keep their defaults.
  created = EwsCalendarItem{};
  created.ItemId = std::move(id);
  created.Subject = item.Subject;
  created.Start = item.Start;
  created.End = item.End;
  created.IsAllDayEvent = item.IsAllDayEvent;
  return created;
}

EwsItemId EwsSession::UpdateCalendarTimes(const EwsItemId& id, TDateTime start, TDateTime end) {
  // The local range is turned into instants here, so both overloads send the same request.
  return UpdateCalendarTimes(id, LocalRangeToUtc(start, end));
}

EwsItemId EwsSession::UpdateCalendarTimes(const EwsItemId& id, const TUtcRange& instants) {
  CheckActive();
  return Run("UpdateItem", EwsBuildUpdateCalendarTimes(Header(), id, instants),
             EwsParseUpdateItem);
}

std::vector<std::string> EwsSession::ServerTimeZoneIds() {
  CheckActive();
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so the caller holds no reference into the session.
  return timeZoneIds_;
}

}  // namespace platform
