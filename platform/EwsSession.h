#pragma once

// Exchange Web Services client: an account (service URL, authentication, connections) and one
// session per room mailbox on it.
//
//   auto account = std::make_shared<platform::EwsAccount>(settings);
//   platform::EwsSession session(account, {"room1@example.com"});
//   session.Activate();                          // raises when it cannot work
//   auto view = session.FindCalendarView(from, to);
//
// Certificates and host names are always verified; CaFile may name further authorities.
// Neither passwords nor secrets nor tokens appear in a log line or an exception text.
//
// Errors: EEwsError (EwsSoap.h) for EWS errors and SOAP faults, EHttpError (HttpClient.h) for
// HTTP failures and transport failures, EOAuth2Error for a token that cannot be had.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "platform/Event.h"
#include "platform/EwsSoap.h"
#include "platform/HttpClient.h"
#include "platform/OAuth2Client.h"

namespace platform {

enum class EwsAuth {
  // User name and password, sent with each request; a server that refuses them offering NTLM
  // gets them through NTLM instead.
  Basic,
  // User name and password, negotiated.
  Ntlm,
  // OAuth 2 client credentials; each session impersonates its mailbox (ExchangeImpersonation
  // and the X-AnchorMailbox header).
  OAuth2,
};

struct EwsAccountSettings {
  // The EWS endpoint ("https://mail.example.com/EWS/Exchange.asmx"); empty: found by Autodiscover
  // for AutodiscoverEmail, once per account.
  std::string ServiceUrl;
  std::string AutodiscoverEmail;
  // Replaces the documented Autodiscover URLs of the address's domain.
  std::vector<std::string> AutodiscoverUrls;

  EwsAuth Auth = EwsAuth::Basic;
  // Basic and NTLM: the account's login; a session may bring its own.
  std::string UserName;
  std::string Password;
  // OAuth2: TokenEndpoint, ClientId, ClientSecret, Scope (CaFile below serves it too).
  OAuth2Settings OAuth;

  // A PEM file of further certificate authorities to trust; empty: the system's only.
  std::string CaFile;
  // Time allowed for one operation, back-off waits and retries included.
  Milliseconds Timeout{100000};
  Milliseconds ConnectTimeout{30000};
  // RequestServerVersion of every request.
  std::string ServerVersion = "Exchange2013";
  // How often one operation follows a back-off hint (ErrorServerBusy, HTTP 429 or 503 with
  // Retry-After) before it gives up with the server's error.
  int MaxBusyRetries = 3;
  // Waits out a back-off hint; answers false when the wait was cancelled. Empty: waits on the
  // session, which Deactivate cancels. Tests put a recorder here.
  std::function<bool(Milliseconds)> BackOffWait;
  // Ends the account's requests and back-off waits under way (EHttpCancelled); null: the
  // run's token.
  std::shared_ptr<CancelToken> Cancel;

  // Token expiry; null: the system clock.
  std::shared_ptr<IClock> Clock;
  NetLogSink Log;
};

class EwsSession;

// A request not sent: its login was refused a short while ago and waits (Status 401).
class EEwsLoginWait : public EHttpError {
 public:
  using EHttpError::EHttpError;
};

// What the sessions of one Exchange account share: the settings, the service URL found by
// Autodiscover, the OAuth 2 token and a pool of connections. Thread-safe.
class EwsAccount {
 public:
  // A login the server refused with every scheme it offered is not sent again for this long,
  // doubled with each further refusal up to the longest wait, for all sessions that use it.
  static constexpr Milliseconds kLoginFirstWait{60000};
  static constexpr Milliseconds kLoginLongestWait{1800000};

  explicit EwsAccount(EwsAccountSettings settings);
  ~EwsAccount();
  EwsAccount(const EwsAccount&) = delete;
  EwsAccount& operator=(const EwsAccount&) = delete;

  const EwsAccountSettings& Settings() const { return settings_; }
  // The configured URL, else the one Autodiscover found; a failed Autodiscover raises and is
  // tried again at the next call.
  std::string ServiceUrl();
  // OAuth2 only, else null.
  const std::shared_ptr<OAuth2Client>& OAuth() const { return oauth_; }

 private:
  friend class EwsSession;
  std::unique_ptr<HttpClient> TakeClient();
  void ReturnClient(std::unique_ptr<HttpClient> client);
  void Log(NetLogLevel level, const std::string& text) const;

  // The scheme to start a request of this login with: NTLM once the server negotiated it, the
  // configured one again after a refusal.
  HttpAuth LoginAuth(const std::string& user);
  // Raises EEwsLoginWait while the login waits after a refusal; `what` starts its message.
  void CheckLoginAllowed(const std::string& user, const std::string& what);
  void NoteLoginAccepted(const std::string& user, HttpAuth negotiated);
  void NoteLoginRefused(const std::string& user);
  int64_t NowUnixMs() const;

  // What the server told of one login (user name).
  struct LoginState {
    bool Ntlm = false;
    int Refusals = 0;
    int64_t RetryAtUnixMs = 0;
  };

  const EwsAccountSettings settings_;
  std::shared_ptr<OAuth2Client> oauth_;
  std::mutex discoverMutex_;
  std::string discoveredUrl_;
  std::mutex poolMutex_;
  std::vector<std::unique_ptr<HttpClient>> idle_;
  std::mutex loginMutex_;
  // One entry per login of the account's sessions.
  std::map<std::string, LoginState> logins_;
};

struct EwsSessionOptions {
  // The room mailbox's SMTP address: the calendar meant, and the impersonated user with OAuth2.
  std::string Mailbox;
  // Basic and NTLM: a login of this mailbox's own; empty: the account's.
  std::string UserName;
  std::string Password;
};

// One mailbox's session. It is created inactive; Activate makes it usable and may be called
// again after a failure. Several threads may use one session at once.
class EwsSession {
 public:
  static constexpr int kMaxCalendarViewEntries = 1000;
  // A write (CreateItem, UpdateItem) on the wire when a stop comes may finish this long, so
  // that a change the server makes is not reported as failed.
  static constexpr Milliseconds kWriteCancelGrace{2000};

  EwsSession(std::shared_ptr<EwsAccount> account, EwsSessionOptions options);
  ~EwsSession();
  EwsSession(const EwsSession&) = delete;
  EwsSession& operator=(const EwsSession&) = delete;

  const std::string& Mailbox() const { return options_.Mailbox; }
  bool Active() const { return active_; }
  // Resolves the service URL, authenticates and reads the server's time zones (which proves
  // login and impersonation). Raises on failure; the session stays inactive then.
  void Activate();
  // Inactive again; cancels running back-off waits.
  void Deactivate();

  // The mailbox's calendar items overlapping [start, end) (local times), occurrences of
  // recurring series expanded, at most maxEntries (up to 1000) in the server's order. A server
  // that answers more has them counted in Answered, not read.
  EwsCalendarView FindCalendarView(TDateTime start, TDateTime end,
                                   int maxEntries = kMaxCalendarViewEntries);
  // The full item (organizer, sensitivity, body with its type). False when the server does not
  // know the id or it is no calendar item.
  bool TryGetCalendarItem(const EwsItemId& id, EwsCalendarItem& item);
  // Creates the item in the mailbox's calendar without sending invitations, and reads it back
  // (its id and organizer). When only the read-back fails (logged), the answer holds the new id
  // and the given values, without organizer.
  EwsCalendarItem CreateCalendarItem(const EwsNewCalendarItem& item);
  // Sets start and end (local times), conflicts resolved automatically, nobody notified. An
  // empty change key updates the current version. Answers the item's new id and change key.
  EwsItemId UpdateCalendarTimes(const EwsItemId& id, TDateTime start, TDateTime end);
  // The same with the instants to set.
  EwsItemId UpdateCalendarTimes(const EwsItemId& id, const TUtcRange& instants);
  // The ids of the server's time zones ("W. Europe Standard Time", ...), read at activation.
  std::vector<std::string> ServerTimeZoneIds();

 private:
  template <typename Parse>
  auto Run(const char* operation, const std::string& request, Parse parse);
  HttpResponse Send(const char* operation, const std::string& url, const std::string& request,
                    Milliseconds timeout, std::string& authorization);
  bool WaitBackOff(Milliseconds wait);
  std::shared_ptr<CancelToken> CancelTokenInUse() const;
  EwsRequestHeader Header() const;
  std::string Url() const;
  void CheckActive() const;

  const std::shared_ptr<EwsAccount> account_;
  const EwsSessionOptions options_;
  std::atomic<bool> active_{false};
  Event cancel_{true};
  std::mutex activateMutex_;
  mutable std::mutex mutex_;
  std::string url_;
  std::vector<std::string> timeZoneIds_;
};

}  // namespace platform
