#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/hxJson.h"
#include "support/FakeHttpServer.h"

namespace testsupport {

// Google Calendar and its token endpoint on 127.0.0.1, answering from memory.
//
// Token endpoint (TokenUrl()): the refresh-token grant with the configured client id, secret
// and refresh token in the form body; issues "tok-1", "tok-2", ... (type "Bearer"), each
// answer with an "id_token"; a wrong grant answers 400 "invalid_grant".
// Calendar API under CalendarUrl(): "calendars/{id}/events" lists (GET: the events that meet
// timeMin..timeMax, in pages of PageSize with "nextPageToken") and inserts (POST: a new id
// "evt-N", the calendar as organizer); "calendars/{id}/events/{eventId}" reads (GET) and
// replaces (PUT); unknown events answer 404. Every calendar request must carry
// "Authorization: Bearer" and the newest token, which ExpireToken() makes answer 401 until the
// next one is issued. Statuses and delays are injected on Http() by the paths of EventsPath
// and EventPath.
class FakeGoogleServer {
 public:
  FakeGoogleServer(std::string clientId, std::string clientSecret, std::string refreshToken);
  FakeGoogleServer(const FakeGoogleServer&) = delete;
  FakeGoogleServer& operator=(const FakeGoogleServer&) = delete;

  // Ends with "/".
  std::string CalendarUrl() const;
  std::string TokenUrl() const;
  // Paths as a correct client sends them (ids percent-encoded).
  std::string EventsPath(const std::string& calendarId) const;
  std::string EventPath(const std::string& calendarId, const std::string& eventId) const;
  static constexpr const char* kTokenPath = "/o/oauth2/token";
  FakeHttpServer& Http() { return http_; }

  // An event document as Google keeps it; its "id" must be set.
  void AddEvent(const std::string& calendarId, TJson event);
  // A timed event from the UTC texts: {"id","summary","start":{"dateTime"},"end":{"dateTime"}}.
  static TJson TimedEvent(const std::string& id, const std::string& summary,
                          const std::string& startUtc, const std::string& endUtc);
  std::optional<TJson> Event(const std::string& calendarId, const std::string& eventId) const;
  std::vector<TJson> Events(const std::string& calendarId) const;
  // Events per list answer; 250 unless set.
  void SetPageSize(int pageSize);
  // Every list answer holds all the calendar's events in the window, whatever the page size and
  // page token, and points to a next page: a server that never ends its list.
  void SetPagingIgnored(bool value);

  // The newest token ("" before the first) is refused from now on.
  void ExpireToken();
  std::string CurrentToken() const;
  // Sent as "refresh_token" with the next token answers; the old one stays valid too.
  void SetIssuedRefreshToken(std::string refreshToken);
  // The form fields of every token request, decoded, in arrival order.
  std::vector<FakeHeaders> TokenRequests() const;
  // Every calendar request as received (not the token requests).
  std::vector<FakeRequest> CalendarRequests() const;

 private:
  void RouteToken();
  void RouteCalendar();
  // False (401 set) when the request lacks the current token.
  bool Authorized(const FakeRequest& req, FakeResponse& res) const;

  const std::string clientId_;
  const std::string clientSecret_;
  mutable std::mutex lock_;
  std::vector<std::string> refreshTokens_;
  std::string issuedRefreshToken_;
  int tokenCount_ = 0;
  bool expired_ = false;
  int pageSize_ = 250;
  bool pagingIgnored_ = false;
  int eventCount_ = 0;
  std::map<std::string, std::vector<TJson>> calendars_;
  std::vector<FakeHeaders> tokenRequests_;
  FakeHttpServer http_;
};

}  // namespace testsupport
