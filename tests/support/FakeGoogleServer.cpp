/*
 * Serves a fake Google Calendar API and its OAuth token endpoint from memory over a
 * FakeHttpServer. The constructor registers an exact route for the token path and regex routes for
 * the events collection and for single events, and every handler takes lock_ before it touches the
 * calendars, the token counter or the request list. A refresh-token grant that succeeds bumps
 * tokenCount_, and Authorized accepts only the bearer text built from that newest count, so tests
 * drive expiry and renewal through ExpireToken and the token endpoint. Listing filters events by
 * the time window on text instants and pages them with offsets carried in page tokens.
 */
#include "support/FakeGoogleServer.h"

#include <algorithm>
#include <utility>

#include "platform/NetCode.h"
#include "platform/Text.h"

namespace testsupport {

namespace {

constexpr const char* kCalendarPrefix = "/calendar/v3/";

// "yyyy-mm-ddThh:nn:ss" of a UTC date-time text or a date, so that texts compare as instants.
std::string Instant(const TJson& value) {
  // Any non-string value, such as an absent query parameter, becomes the empty text, which sorts
  // before every real instant.
  const std::string text = value.is_string() ? value.get<std::string>() : "";
  // A 10-character all-day date is widened to midnight, so a date and a date-time compare in the
  // same 19-character form.
  if (text.size() == 10) return text + "T00:00:00";
  // Only the first 19 characters are kept, so a trailing "Z" or offset is dropped and the texts
  // compare as plain strings.
  return text.substr(0, 19);
}

std::string EventInstant(const TJson& event, const char* member) {
  const TJson* part = JsonFind(event, member);
  // An event without the member, or with a non-object there, yields the empty text, which counts
  // as earlier than any non-empty bound.
  if (!part || !part->is_object()) return {};
  if (part->contains("dateTime")) return Instant((*part)["dateTime"]);
  if (part->contains("date")) return Instant((*part)["date"]);
  return {};
}

// A page token with characters that only survive when the client encodes them.
std::string PageToken(size_t offset) {
  // Offset 12 gives "p+12/&="; TryPageOffset reads it back.
  return "p+" + std::to_string(offset) + "/&=";
}

bool TryPageOffset(const std::string& token, size_t& offset) {
  // Six characters is the shortest valid form: the prefix, one digit and the suffix. Any other
  // shape fails, and the list then answers 400.
  if (token.size() < 6 || token.rfind("p+", 0) != 0 || !token.ends_with("/&=")) return false;
  int64_t value = 0;
  // The digits sit between the two-character prefix and the three-character suffix: "p+12/&=" has
  // size 7, so substr(2, 2) is "12". A negative or non-numeric middle fails.
  if (!platform::TryStrToInt64(token.substr(2, token.size() - 5), value) || value < 0) return false;
  offset = static_cast<size_t>(value);
  return true;
}

// Splits a form-encoded body on '&' and '=' and decodes both sides; pairs without '=' are skipped,
// and repeated keys are all kept in order.
FakeHeaders DecodeForm(const std::string& body) {
  FakeHeaders fields;
  for (const std::string& pair : platform::Split(body, '&')) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    fields.emplace_back(platform::UrlDecodeQueryValue(pair.substr(0, eq)),
                        platform::UrlDecodeQueryValue(pair.substr(eq + 1)));
  }
  return fields;
}

std::string Field(const FakeHeaders& fields, const std::string& name) {
  for (const auto& [key, value] : fields)
    if (key == name) return value;
  return {};
}

void Answer(FakeResponse& res, int status, const TJson& body) {
  res.Status = status;
  res.Body = JsonToText(body);
}

void NotFound(FakeResponse& res) {
  Answer(res, 404, {{"error", {{"code", 404}, {"message", "Not Found"}}}});
}

}  // namespace

// The routes capture this; http_ is the last member, so it is destroyed first and its handler
// threads stop before the state they use goes. The starting refresh token is the only one the
// endpoint knows until SetIssuedRefreshToken adds more.
FakeGoogleServer::FakeGoogleServer(std::string clientId, std::string clientSecret,
                                   std::string refreshToken)
    : clientId_(std::move(clientId)),
      clientSecret_(std::move(clientSecret)),
      refreshTokens_{std::move(refreshToken)} {
  RouteToken();
  RouteCalendar();
}

std::string FakeGoogleServer::CalendarUrl() const {
  return http_.Url(kCalendarPrefix);
}

std::string FakeGoogleServer::TokenUrl() const {
  return http_.Url(kTokenPath);
}

std::string FakeGoogleServer::EventsPath(const std::string& calendarId) const {
  // Encodes the calendar id as one path segment; the router decodes its regex captures, so a
  // handler sees the id as it was added.
  return std::string(kCalendarPrefix) + "calendars/" + platform::UrlEncodePathSegment(calendarId) +
         "/events";
}

std::string FakeGoogleServer::EventPath(const std::string& calendarId,
                                        const std::string& eventId) const {
  return EventsPath(calendarId) + "/" + platform::UrlEncodePathSegment(eventId);
}

void FakeGoogleServer::AddEvent(const std::string& calendarId, TJson event) {
  std::lock_guard lock(lock_);
  calendars_[calendarId].push_back(std::move(event));
}

TJson FakeGoogleServer::TimedEvent(const std::string& id, const std::string& summary,
                                   const std::string& startUtc, const std::string& endUtc) {
  return TJson{{"id", id},
               {"summary", summary},
               {"start", {{"dateTime", startUtc}}},
               {"end", {{"dateTime", endUtc}}}};
}

std::optional<TJson> FakeGoogleServer::Event(const std::string& calendarId,
                                             const std::string& eventId) const {
  std::lock_guard lock(lock_);
  auto calendar = calendars_.find(calendarId);
  if (calendar == calendars_.end()) return std::nullopt;
  for (const TJson& event : calendar->second)
    if (JsonGetString(event, "id") == eventId) return event;
  return std::nullopt;
}

std::vector<TJson> FakeGoogleServer::Events(const std::string& calendarId) const {
  std::lock_guard lock(lock_);
  auto calendar = calendars_.find(calendarId);
  return calendar == calendars_.end() ? std::vector<TJson>{} : calendar->second;
}

void FakeGoogleServer::SetPageSize(int pageSize) {
  std::lock_guard lock(lock_);
  // Clamped to at least 1: with 0 every page would be empty yet point to a next page at the same
  // offset, and a paging client would never finish.
  pageSize_ = std::max(1, pageSize);
}

void FakeGoogleServer::SetPagingIgnored(bool value) {
  std::lock_guard lock(lock_);
  pagingIgnored_ = value;
}

void FakeGoogleServer::ExpireToken() {
  std::lock_guard lock(lock_);
  // Only the newest token is ever accepted, so this refuses it until the next grant clears the
  // flag.
  expired_ = true;
}

std::string FakeGoogleServer::CurrentToken() const {
  std::lock_guard lock(lock_);
  return tokenCount_ == 0 ? "" : "tok-" + std::to_string(tokenCount_);
}

void FakeGoogleServer::SetIssuedRefreshToken(std::string refreshToken) {
  std::lock_guard lock(lock_);
  // Each grant after this adds it to the known refresh tokens, so the one the client held before
  // keeps working.
  issuedRefreshToken_ = std::move(refreshToken);
}

std::vector<FakeHeaders> FakeGoogleServer::TokenRequests() const {
  std::lock_guard lock(lock_);
  return tokenRequests_;
}

std::vector<FakeRequest> FakeGoogleServer::CalendarRequests() const {
  std::vector<FakeRequest> requests = http_.Requests();
  std::erase_if(requests, [](const FakeRequest& r) { return r.RawPath == kTokenPath; });
  return requests;
}

void FakeGoogleServer::RouteToken() {
  http_.Route("POST", kTokenPath, [this](const FakeRequest& req, FakeResponse& res) {
    // Decoded before locking; the form is recorded even when the grant is refused, so tests can
    // inspect rejected requests as well.
    const FakeHeaders form = DecodeForm(req.Body);
    std::lock_guard lock(lock_);
    tokenRequests_.push_back(form);
    const bool known = std::find(refreshTokens_.begin(), refreshTokens_.end(),
                                 Field(form, "refresh_token")) != refreshTokens_.end();
    if (Field(form, "grant_type") != "refresh_token" || Field(form, "client_id") != clientId_ ||
        Field(form, "client_secret") != clientSecret_ || !known) {
      // Every mismatch, whether grant type, client or refresh token, gets the same 400
      // invalid_grant answer and issues no token.
      Answer(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}});
      return;
    }
    ++tokenCount_;
    // A new grant clears ExpireToken's flag: the fresh token works at once and the previous one
    // stops, since Authorized only compares against the newest count.
    expired_ = false;
    // The third grant answers "tok-3" and "idtok-3"; the scope is echoed from the request form.
    TJson answer = {{"access_token", "tok-" + std::to_string(tokenCount_)},
                    {"expires_in", 3599},
                    {"scope", Field(form, "scope")},
                    {"token_type", "Bearer"},
                    {"id_token", "idtok-" + std::to_string(tokenCount_)}};
    // Pushed again on each grant, so the list may hold repeats; lookups only ask whether a token
    // is present.
    if (!issuedRefreshToken_.empty()) {
      answer["refresh_token"] = issuedRefreshToken_;
      refreshTokens_.push_back(issuedRefreshToken_);
    }
    Answer(res, 200, answer);
  });
}

bool FakeGoogleServer::Authorized(const FakeRequest& req, FakeResponse& res) const {
  std::lock_guard lock(lock_);
  // After two grants only "Bearer tok-2" passes; with tokenCount_ at 0 no token exists yet, so
  // every calendar call answers 401.
  if (tokenCount_ > 0 && !expired_ &&
      req.Header("Authorization") == "Bearer tok-" + std::to_string(tokenCount_))
    return true;
  Answer(res, 401, {{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
  return false;
}

void FakeGoogleServer::RouteCalendar() {
  const std::string events = std::string(kCalendarPrefix) + "calendars/([^/]+)/events";
  http_.RoutePattern("GET", events, [this](const FakeRequest& req, FakeResponse& res) {
    if (!Authorized(req, res)) return;
    // A missing timeMin becomes empty and admits every event; a missing timeMax becomes empty and
    // admits none, since no start text is below it.
    const std::string timeMin = Instant(req.Param("timeMin"));
    const std::string timeMax = Instant(req.Param("timeMax"));
    size_t offset = 0;
    if (!req.Param("pageToken").empty() && !TryPageOffset(req.Param("pageToken"), offset)) {
      Answer(res, 400, {{"error", {{"code", 400}, {"message", "Invalid page token"}}}});
      return;
    }
    std::lock_guard lock(lock_);
    TJson items = TJson::array();
    // Matches holds the decoded calendar id, and operator[] turns an unknown calendar into an
    // empty one that lists nothing rather than 404. Both bounds are strict: an event ending
    // exactly at timeMin or starting at timeMax is left out.
    for (const TJson& event : calendars_[req.Matches.at(0)])
      if (EventInstant(event, "end") > timeMin && EventInstant(event, "start") < timeMax)
        items.push_back(event);
    TJson page = TJson::array();
    const size_t size = pagingIgnored_ ? items.size() : static_cast<size_t>(pageSize_);
    if (pagingIgnored_) offset = 0;
    for (size_t i = offset; i < items.size() && i < offset + size; ++i)
      page.push_back(items[i]);
    TJson answer = {{"kind", "calendar#events"}, {"timeZone", "UTC"}, {"items", page}};
    // Page size 2 with 5 matches: offset 0 gives items 0 and 1 and a token for offset 2; offset 4
    // gives item 4 and, as 6 is not below 5, no token. With paging ignored a token is always sent.
    if (pagingIgnored_ || offset + size < items.size())
      answer["nextPageToken"] = PageToken(offset + size);
    Answer(res, 200, answer);
  });
  http_.RoutePattern("POST", events, [this](const FakeRequest& req, FakeResponse& res) {
    if (!Authorized(req, res)) return;
    TJson event = JsonParse(req.Body);
    std::lock_guard lock(lock_);
    // Any id in the body is replaced by a counter value kept apart from AddEvent's ids, and the
    // organizer is the calendar id from the path.
    event["id"] = "evt-" + std::to_string(++eventCount_);
    event["organizer"] = {{"email", req.Matches.at(0)}, {"self", true}};
    calendars_[req.Matches.at(0)].push_back(event);
    Answer(res, 200, event);
  });
  const std::string one = events + "/([^/]+)";
  // Callers already hold lock_; the pointer refers into the calendar's vector and is used only
  // while that lock is held and nothing is added.
  const auto find = [this](const FakeRequest& req) -> TJson* {
    for (TJson& event : calendars_[req.Matches.at(0)])
      if (JsonGetString(event, "id") == req.Matches.at(1)) return &event;
    return nullptr;
  };
  http_.RoutePattern("GET", one, [this, find](const FakeRequest& req, FakeResponse& res) {
    if (!Authorized(req, res)) return;
    std::lock_guard lock(lock_);
    if (TJson* event = find(req))
      Answer(res, 200, *event);
    else
      NotFound(res);
  });
  http_.RoutePattern("PUT", one, [this, find](const FakeRequest& req, FakeResponse& res) {
    if (!Authorized(req, res)) return;
    TJson replacement = JsonParse(req.Body);
    std::lock_guard lock(lock_);
    TJson* event = find(req);
    if (!event) return NotFound(res);
    // The whole document is replaced, so fields absent from the body are dropped; the id stays the
    // one in the path, whatever the body says.
    replacement["id"] = req.Matches.at(1);
    *event = replacement;
    Answer(res, 200, replacement);
  });
}

}  // namespace testsupport
