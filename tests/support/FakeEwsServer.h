#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "support/FakeHttpServer.h"

namespace testsupport {

// A calendar item as the fake keeps it. Times are UTC.
struct FakeEwsItem {
  std::string Id;  // generated when empty
  std::string ChangeKey;
  std::string Mailbox;  // set by the fake
  std::string Subject;
  TDateTime StartUtc;
  TDateTime EndUtc;
  bool IsAllDayEvent = false;
  std::string CalendarItemType = "Single";
  TDateTime LastModifiedUtc = TDateTime(46000.0);
  std::string Sensitivity = "Normal";
  std::string OrganizerName;   // empty: none
  std::string OrganizerEmail;  // empty: none
  std::string Body;
  std::string BodyType = "Text";
  std::string Location;
  std::string StartTimeZoneId;
  std::string EndTimeZoneId;
  bool ReminderIsSet = true;
  // False: a message in the calendar folder; GetItem answers it as such.
  bool IsCalendarItem = true;
  // In every calendar view whatever its dates, as a faulty server may answer.
  bool InEveryView = false;
  // Sent as the start's text instead of StartUtc when set, as a faulty server may answer.
  std::string StartText;
};

// One request as the fake understood it.
struct FakeEwsCall {
  // "FindItem", "GetItem", "CreateItem", "UpdateItem", "GetServerTimeZones", "Autodiscover",
  // "Token", or the SOAP body's first element for anything else.
  std::string Operation;
  // The mailbox the operation works on (folder mailbox, else the impersonated one).
  std::string Mailbox;
  // ExchangeImpersonation's SmtpAddress; empty without impersonation.
  std::string Impersonated;
  std::string AnchorMailbox;  // X-AnchorMailbox
  std::string Authorization;  // the header as sent
  std::string Body;
  // FindItem: the calendar view as asked (UTC) and the properties asked for.
  TDateTime ViewStartUtc;
  TDateTime ViewEndUtc;
  int MaxEntries = 0;
  std::vector<std::string> FieldUris;
};

// A small Exchange Web Services server on 127.0.0.1 (FakeHttpServer): the five calendar
// operations over in-memory room calendars, an Autodiscover answer and an OAuth 2 token
// endpoint, with the checks and failures the client must cope with.
//
// Authentication: with no Basic user and no OAuth client set, every request is taken. With
// Basic users, EWS requests must carry one of them. With an OAuth client, the token endpoint
// issues tokens for it and EWS requests may carry one of them as "Bearer"; a bearer request
// must impersonate an existing mailbox (ExchangeImpersonation with the same X-AnchorMailbox).
// A request without valid credentials answers 401.
class FakeEwsServer {
 public:
  static constexpr const char* kEwsPath = "/EWS/Exchange.asmx";
  static constexpr const char* kAutodiscoverPath = "/autodiscover/autodiscover.xml";
  static constexpr const char* kTokenPath = "/oauth2/token";

  explicit FakeEwsServer(FakeScheme scheme = FakeScheme::Http);
  ~FakeEwsServer();
  FakeEwsServer(const FakeEwsServer&) = delete;
  FakeEwsServer& operator=(const FakeEwsServer&) = delete;

  // The server below, for delays (InjectDelay on "POST" kEwsPath), closes and the raw log.
  FakeHttpServer& Http();
  std::string EwsUrl() const;
  std::string AutodiscoverUrl() const;
  std::string TokenUrl() const;
  // HTTPS: the certificate to trust.
  std::string CaFile() const;

  // Calendars. A mailbox exists once added or once it holds an item.
  void AddMailbox(const std::string& smtp, const std::string& displayName = {});
  // Answers the item's id.
  std::string AddItem(const std::string& mailbox, FakeEwsItem item);
  // In start order.
  std::vector<FakeEwsItem> Items(const std::string& mailbox) const;
  bool TryGetItem(const std::string& id, FakeEwsItem& item) const;
  void RemoveItem(const std::string& id);
  // Default: "W. Europe Standard Time", "GMT Standard Time", "Pacific Standard Time", "UTC".
  void SetTimeZoneIds(std::vector<std::string> ids);
  // The calendar view answers every item it finds, more than MaxEntriesReturned asked for, as a
  // faulty server may.
  void SetViewIgnoresMaxEntries(bool ignores);
  // The prefix of the types namespace in answers; default "t".
  void SetTypesPrefix(std::string prefix);
  // Creates and updates stamp this last modification instead of the time of the request, as
  // when they fall into the second of an item's last reading.
  void SetModificationTime(TDateTime utc);

  // Basic users; `mailboxes` limits what the user may open (empty: every mailbox).
  void AddBasicUser(std::string user, std::string password,
                    std::vector<std::string> mailboxes = {});
  // Every EWS request must bring an NTLM handshake of its own (as a server that authenticates
  // each request): other requests get 401 offering NTLM only, the first NTLM message a
  // challenge, and the last one is taken when it names the user (its password is not checked).
  // An empty user ends it: the server offers Basic only again.
  void RequireNtlm(std::string user);
  void SetOAuthClient(std::string clientId, std::string clientSecret, std::string scope = {});
  // Lifetime the token endpoint states (expires_in); default 3600 s.
  void SetTokenLifetime(int seconds);
  // A refresh token the endpoint takes for the refresh-token grant; each grant rotates it when
  // rotate is set.
  void SetRefreshToken(std::string refreshToken, bool rotate = false);
  std::string CurrentRefreshToken() const;
  // Every token issued so far is refused from now on.
  void RevokeTokens();
  int TokensIssued() const;
  std::string LastIssuedToken() const;
  // The next `times` token requests answer this OAuth error.
  void InjectTokenError(int status, std::string error, std::string description, int times = 1);
  void DenyImpersonation(const std::string& mailbox);

  // Autodiscover: by default, "settings" with EwsUrl() for any address. A handler replaces it.
  void SetAutodiscoverHandler(FakeHandler handler);
  // The Autodiscover answer that names this EWS URL.
  static std::string AutodiscoverSettingsAnswer(const std::string& ewsUrl);

  // The next `times` requests of the operation answer a SOAP fault with this response code
  // (HTTP 500).
  void InjectFault(std::string operation, std::string responseCode, std::string message,
                   int times = 1);
  // ErrorServerBusy as a SOAP fault with BackOffMilliseconds.
  void InjectServerBusy(std::string operation, int backOffMs, int times = 1);
  // A response message of the class "Error" (HTTP 200).
  void InjectErrorResponse(std::string operation, std::string responseCode, int times = 1);
  // The next `times` EWS requests answer this status (a Retry-After header when not empty).
  void InjectHttpStatus(int status, std::string retryAfter = {}, int times = 1);
  // The next `times` EWS requests are answered after the delay.
  void InjectDelay(std::chrono::milliseconds delay, int times = 1);
  // The next `times` requests of the operation are in the call log at once and answered after
  // the delay, or at once when the fake goes: a slow server, for a test that cannot see the
  // client wait; one that can holds the answer (InjectHold) and lets it go itself.
  void InjectSlowAnswer(std::string operation, std::chrono::milliseconds delay, int times = 1);
  // The next `times` requests of the operation are carried out and in the call log, and their
  // answers held until Http().ReleaseHeld (Http().AwaitHeld waits for them).
  void InjectHold(std::string operation, int times = 1);
  // Waits until the log holds `count` calls of the operation; false after the time-out.
  bool WaitForCalls(const std::string& operation, size_t count,
                    std::chrono::milliseconds timeout) const;

  std::vector<FakeEwsCall> Calls() const;
  // The calls of one operation.
  std::vector<FakeEwsCall> Calls(const std::string& operation) const;
  void ClearCalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// UTC "yyyy-mm-ddThh:nn:ssZ".
std::string FakeEwsTimeText(TDateTime utc);

}  // namespace testsupport
