/*
 * Fakes an EWS endpoint, an OAuth token endpoint and an Autodiscover endpoint on top of a
 * FakeHttpServer, so tests can drive an EWS calendar client against mailboxes and items held in
 * memory. The constructor routes the three POST paths to Impl handlers. HandleEws answers injected
 * HTTP statuses first, then checks NTLM, parses the SOAP body, checks Basic or Bearer credentials,
 * applies injected errors, and finally dispatches to one handler per operation. All of this state
 * sits behind one mutex, shared by the server's request threads and by the test's public setters
 * and inspectors. Every call that gets past the status injections is logged as a FakeEwsCall, so
 * tests can wait for calls and inspect them.
 */
#include "support/FakeEwsServer.h"

#include <pugixml.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/EwsSoap.h"
#include "platform/EwsXml.h"
#include "platform/NetCode.h"
#include "platform/Text.h"

namespace testsupport {

namespace {

using platform::EwsLocalName;

pugi::xml_node Find(pugi::xml_node node, std::string_view local) {
  return platform::EwsChild(node, local);
}

// Each step looks for the named local child of the node the previous step returned, so the path is
// matched one level at a time.
pugi::xml_node FindPath(pugi::xml_node node, std::initializer_list<std::string_view> path) {
  for (auto step : path)
    node = Find(node, step);
  return node;
}

std::string Esc(std::string_view text) {
  return platform::EwsXmlEscape(text);
}

// "2026-12-14T08:00:00Z"; the client sends UTC.
bool TryParseUtc(std::string text, TDateTime& utc) {
  // sscanf must fill all seven fields and the last one must be 'Z'. An offset such as "+01:00"
  // puts '+' into z, so the text is rejected.
  int y, mo, d, h, mi, s;
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
      z != 'Z')
    return false;
  TDateTime date, time;
  // Out-of-range parts, such as a month of 13, fail here rather than wrapping.
  if (!platform::TryEncodeDate(y, mo, d, date) || !platform::TryEncodeTime(h, mi, s, 0, time))
    return false;
  // The date and time values are added into one TDateTime, so the time serves as a fraction of the
  // day.
  utc = TDateTime(date.Value + time.Value);
  return true;
}

// One planned failure for the named operation. Times is counted down on each use and the entry is
// removed at zero. AsFault picks a SOAP fault with HTTP 500; otherwise the error is an error
// ResponseMessage inside a normal envelope.
struct ErrorInjection {
  std::string Operation;
  std::string ResponseCode;
  std::string Message;
  int BackOffMs = 0;
  bool AsFault = true;
  int Times = 1;
};

// A planned bare HTTP answer for any EWS request. An empty RetryAfter sends no Retry-After header.
struct StatusInjection {
  int Status = 0;
  std::string RetryAfter;
  int Times = 1;
};

// An empty Code means no error; every check below tests Code.empty().
struct SoapError {
  std::string Code;
  std::string Message;
};

}  // namespace

// Writes whole seconds in the same shape TryParseUtc reads, so a time survives a round trip unless
// it has fractions of a second, which are dropped.
std::string FakeEwsTimeText(TDateTime utc) {
  platform::DateTimeFields f = platform::DecodeDateTime(utc);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                f.Minute, f.Second);
  return buf;
}

// Holds all fake state; every member above http is guarded by mutex.
struct FakeEwsServer::Impl {
  mutable std::mutex mutex;
  // Keys compare case-insensitively, so a lookup by any spelling finds the stored address. Items
  // copy the stored key spelling into their Mailbox.
  std::map<std::string, std::string, platform::CaseInsensitiveLess> mailboxes;  // smtp -> name
  std::map<std::string, FakeEwsItem> items;                                     // id -> item
  // One counter feeds both new item ids and change keys.
  int nextId = 1;
  // Sent by GetServerTimeZones and used to check the StartTimeZone of CreateItem; SetTimeZoneIds
  // replaces the list.
  std::vector<std::string> timeZoneIds = {"W. Europe Standard Time", "GMT Standard Time",
                                          "Pacific Standard Time", "UTC"};
  // The namespace prefix given to the types namespace in every answer. It is read on each build,
  // so SetTypesPrefix changes all later answers.
  std::string t = "t";
  // Set: the last modification of every create and update, else the time of the request.
  std::optional<TDateTime> modificationTime;
  // Uses the pinned time from SetModificationTime if one is set, else the wall clock in UTC.
  TDateTime ModifiedNow() const {
    return modificationTime ? *modificationTime
                            : platform::FromSysTime(std::chrono::system_clock::now());
  }
  struct BasicUser {
    std::string Password;
    std::vector<std::string> Mailboxes;
  };
  // User name -> password and allowed mailboxes. An empty mailbox list allows every mailbox. While
  // this map is empty, Basic authentication is never accepted.
  std::map<std::string, BasicUser> basicUsers;
  // Set: every EWS request must bring its own NTLM handshake of this user.
  std::string ntlmUser;
  // When true, FindItem returns every match even if MaxEntriesReturned is smaller.
  bool viewIgnoresMaxEntries = false;
  bool oauth = false;
  std::string clientId, clientSecret, scope;
  int tokenLifetime = 3600;
  std::string refreshToken;
  bool rotateRefresh = false;
  // Access tokens accepted in a Bearer header; RevokeTokens empties the set, but tokensIssued
  // keeps counting.
  std::set<std::string> validTokens;
  int tokensIssued = 0;
  std::string lastToken;
  // Queued token failures: HTTP status -> (error, error_description), taken one per token request
  // in order.
  std::vector<std::pair<int, std::pair<std::string, std::string>>> tokenErrors;
  // Smtp addresses for which Bearer impersonation is refused; compared case-insensitively.
  std::set<std::string, platform::CaseInsensitiveLess> deniedImpersonation;
  FakeHandler autodiscover;
  // Scanned in order; the first entry that matches the operation wins.
  std::vector<ErrorInjection> errors;
  // Served from the front; an entry is only dropped once its Times reaches zero.
  std::vector<StatusInjection> statuses;
  // The log of handled requests; recorded is signalled on each append so WaitForCalls can wake.
  std::vector<FakeEwsCall> calls;
  std::condition_variable recorded;
  // Operation -> delay of its next answers, in order; the delays end early once the fake goes.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> slowAnswers;
  // Set only by the destructor; it cuts short every wait in DelayAnswer.
  bool closing = false;
  std::condition_variable closingCv;
  // Operations whose next answers are held, one entry per answer.
  std::vector<std::string> heldAnswers;
  // Last: it stops and joins its threads before the state above goes away.
  FakeHttpServer http;

  // A login negotiated on a connection (NTLM) must not find it closed after five requests.
  explicit Impl(FakeScheme scheme) : http(scheme, 1000) {}

  // Takes the mutex itself, so it must not be called while the mutex is held.
  void Record(FakeEwsCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
    recorded.notify_all();
  }

  // A slow server: the call is in the log at once, its answer comes after the delay.
  void DelayAnswer(const std::string& operation) {
    // Only the first matching entry is taken, so N injections delay the next N answers of that
    // operation. wait_for releases the mutex while it sleeps, so other requests and setters go on.
    std::unique_lock lock(mutex);
    for (auto it = slowAnswers.begin(); it != slowAnswers.end(); ++it) {
      if (it->first != operation) continue;
      const std::chrono::milliseconds delay = it->second;
      slowAnswers.erase(it);
      closingCv.wait_for(lock, delay, [&] { return closing; });
      return;
    }
  }

  // Takes one held entry for the operation, if there is one; the caller then has the HTTP server
  // hold this answer.
  bool TakeHold(const std::string& operation) {
    std::lock_guard lock(mutex);
    auto it = std::find(heldAnswers.begin(), heldAnswers.end(), operation);
    if (it == heldAnswers.end()) return false;
    heldAnswers.erase(it);
    return true;
  }

  // A successful SOAP envelope with a ServerVersionInfo header. The messages namespace always uses
  // prefix m and the types namespace uses t.
  std::string Envelope(const std::string& body) const {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header>"
           "<h:ServerVersionInfo MajorVersion=\"15\" MinorVersion=\"20\" "
           "xmlns:h=\"http://schemas.microsoft.com/exchange/services/2006/types\"/></s:Header>"
           "<s:Body xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\" "
           "xmlns:" +
           t + "=\"http://schemas.microsoft.com/exchange/services/2006/types\">" + body +
           "</s:Body></s:Envelope>";
  }

  // A SOAP fault whose detail carries the EWS ResponseCode and Message. The code goes in unescaped
  // and the message is escaped.
  std::string Fault(const std::string& code, const std::string& message, int backOffMs) const {
    std::string detail =
        "<e:ResponseCode xmlns:e=\"http://schemas.microsoft.com/exchange/"
        "services/2006/errors\">" +
        code +
        "</e:ResponseCode><e:Message xmlns:e=\"http://schemas.microsoft."
        "com/exchange/services/2006/errors\">" +
        Esc(message) + "</e:Message>";
    // A positive back-off adds a MessageXml entry BackOffMilliseconds, as a server-busy fault
    // carries; zero or less adds nothing.
    if (backOffMs > 0)
      detail += "<" + t + ":MessageXml><" + t + ":Value Name=\"BackOffMilliseconds\">" +
                std::to_string(backOffMs) + "</" + t + ":Value></" + t + ":MessageXml>";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
           "<faultcode xmlns:a=\"http://schemas.microsoft.com/exchange/services/2006/types\">a:" +
           code + "</faultcode><faultstring xml:lang=\"en-US\">" + Esc(message) +
           "</faultstring><detail xmlns:" + t +
           "=\"http://schemas.microsoft.com/exchange/services/2006/types\">" + detail +
           "</detail></s:Fault></s:Body></s:Envelope>";
  }

  // An error reported inside a normal envelope, with ResponseClass Error, rather than as a fault.
  // The element names are built from the operation, e.g. FindItem gives FindItemResponseMessage.
  std::string ErrorMessage(const std::string& operation, const std::string& code,
                           const std::string& message) const {
    return Envelope(
        "<m:" + operation + "Response><m:ResponseMessages><m:" + operation +
        "ResponseMessage ResponseClass=\"Error\"><m:MessageText>" + Esc(message) +
        "</m:MessageText><m:ResponseCode>" + code +
        "</m:ResponseCode><m:DescriptiveLinkKey>0</m:DescriptiveLinkKey></m:" + operation +
        "ResponseMessage></m:ResponseMessages></m:" + operation + "Response>");
  }

  // Wraps content into <Operation>Response / ResponseMessages / <Operation>ResponseMessage, with
  // ResponseClass Success and ResponseCode NoError.
  std::string Success(const std::string& operation, const std::string& content) const {
    return Envelope("<m:" + operation + "Response><m:ResponseMessages><m:" + operation +
                    "ResponseMessage ResponseClass=\"Success\"><m:ResponseCode>NoError</"
                    "m:ResponseCode>" +
                    content + "</m:" + operation +
                    "ResponseMessage></m:ResponseMessages></m:" + operation + "Response>");
  }

  // Escapes the value but not the element name.
  std::string El(const std::string& name, const std::string& value) const {
    return "<" + t + ":" + name + ">" + Esc(value) + "</" + t + ":" + name + ">";
  }

  // Writes only the properties whose field URIs the request listed; ItemId and ChangeKey are
  // always written. The body goes in only when withBody is set, since FindItem never sends bodies.
  std::string ItemXml(const FakeEwsItem& item, const std::set<std::string>& fields,
                      bool withBody) const {
    // Items not marked as calendar items are written as Message and skip all calendar properties.
    std::string kind = item.IsCalendarItem ? "CalendarItem" : "Message";
    std::string x = "<" + t + ":" + kind + "><" + t + ":ItemId Id=\"" + Esc(item.Id) +
                    "\" ChangeKey=\"" + Esc(item.ChangeKey) + "\"/>";
    auto wants = [&](const char* f) { return fields.count(f) > 0; };
    if (wants("item:Subject")) x += El("Subject", item.Subject);
    if (wants("item:Sensitivity")) x += El("Sensitivity", item.Sensitivity);
    if (withBody)
      x += "<" + t + ":Body BodyType=\"" + item.BodyType + "\">" + Esc(item.Body) + "</" + t +
           ":Body>";
    if (wants("item:LastModifiedTime"))
      x += El("LastModifiedTime", FakeEwsTimeText(item.LastModifiedUtc));
    if (item.IsCalendarItem) {
      // A non-empty StartText is sent verbatim in place of the formatted StartUtc, so a test can
      // send a start in any form.
      if (wants("calendar:Start"))
        x += El("Start", item.StartText.empty() ? FakeEwsTimeText(item.StartUtc) : item.StartText);
      if (wants("calendar:End")) x += El("End", FakeEwsTimeText(item.EndUtc));
      if (wants("calendar:IsAllDayEvent"))
        x += El("IsAllDayEvent", item.IsAllDayEvent ? "true" : "false");
      if (wants("calendar:CalendarItemType")) x += El("CalendarItemType", item.CalendarItemType);
      // Sent only when asked for and when a name or an address is known; each of the two parts is
      // left out when it is empty.
      if (wants("calendar:Organizer") &&
          (!item.OrganizerName.empty() || !item.OrganizerEmail.empty())) {
        x += "<" + t + ":Organizer><" + t + ":Mailbox>";
        if (!item.OrganizerName.empty()) x += El("Name", item.OrganizerName);
        if (!item.OrganizerEmail.empty()) x += El("EmailAddress", item.OrganizerEmail);
        x += El("RoutingType", "SMTP") + El("MailboxType", "Mailbox");
        x += "</" + t + ":Mailbox></" + t + ":Organizer>";
      }
    }
    x += "</" + t + ":" + kind + ">";
    return x;
  }

  // Both CreateItem and UpdateItem answer with just the new id and change key, always inside a
  // CalendarItem element.
  std::string ItemIdAnswer(const std::string& operation, const FakeEwsItem& item) const {
    return Success(operation, "<m:Items><" + t + ":CalendarItem><" + t + ":ItemId Id=\"" +
                                  Esc(item.Id) + "\" ChangeKey=\"" + Esc(item.ChangeKey) +
                                  "\"/></" + t + ":CalendarItem></m:Items>");
  }

  // An impersonating caller sees the items of its own mailbox only.
  std::map<std::string, FakeEwsItem>::iterator FindItemLocked(const std::string& id,
                                                              const std::string& impersonated,
                                                              SoapError& error) {
    // An unknown id and an item in another mailbox give the same ErrorItemNotFound. With no
    // impersonation, any mailbox's item is found.
    auto it = items.find(id);
    if (it == items.end() ||
        (!impersonated.empty() && !platform::SameText(it->second.Mailbox, impersonated))) {
      error = {"ErrorItemNotFound", "The specified object was not found in the store."};
      return items.end();
    }
    return it;
  }

  // The caller must hold mutex; nextId goes up by one on each call.
  std::string NewIdLocked() {
    // Ids of the real thing are Base64 and hold "+", "/" and "=".
    std::string raw = "AAMkAGfake+/" + std::to_string(nextId++);
    // With nextId 1 the raw text ends in "1". The encoded id always ends in the three characters
    // "+/=", so callers must escape ids in XML and URLs.
    return platform::Base64Encode(raw) + "+/=";
  }

  // Returns whether the credentials are accepted. A Basic user who may not reach the mailbox still
  // returns true, with error set, so the request ends in an EWS fault rather than a 401.
  bool Authenticated(const FakeRequest& r, const std::string& mailbox, bool& bearer,
                     SoapError& error) const {
    std::string auth = r.Header("Authorization");
    std::lock_guard lock(mutex);
    bearer = false;
    // With neither Basic users nor OAuth set up, every request passes.
    if (basicUsers.empty() && !oauth) return true;
    // Bearer counts only while OAuth is on; the token is the text after the 7-character "Bearer "
    // prefix and must be in validTokens.
    if (platform::StartsText("Bearer ", auth) && oauth) {
      bearer = true;
      return validTokens.count(auth.substr(7)) > 0;
    }
    if (platform::StartsText("Basic ", auth) && !basicUsers.empty()) {
      std::string decoded;
      // Text that is not valid Base64 is rejected.
      if (!platform::TryBase64Decode(auth.substr(6), decoded)) return false;
      // The split is at the first colon, so a password may itself hold colons.
      size_t colon = decoded.find(':');
      if (colon == std::string::npos) return false;
      auto it = basicUsers.find(decoded.substr(0, colon));
      if (it == basicUsers.end() || it->second.Password != decoded.substr(colon + 1)) return false;
      const auto& allowed = it->second.Mailboxes;
      // An empty allow list, or a request without a mailbox, skips the mailbox check.
      if (!allowed.empty() && !mailbox.empty() &&
          std::none_of(allowed.begin(), allowed.end(),
                       [&](const auto& m) { return platform::SameText(m, mailbox); })) {
        error = {"ErrorAccessDenied", "Access is denied. Check credentials and try again."};
      }
      return true;
    }
    return false;
  }

  // Without an NTLM user: true. With one (ANtlm): true for the last message of a handshake
  // that names it; otherwise the WWW-Authenticate value to answer, a challenge to the first
  // message of a handshake.
  bool NtlmAuthenticated(const FakeRequest& r, bool& ANtlm, std::string& challenge) const {
    // ntlmUser is copied under the lock so the parse below runs without it.
    std::string user;
    {
      std::lock_guard lock(mutex);
      ANtlm = !ntlmUser.empty();
      if (!ANtlm) return true;
      user = ntlmUser;
    }
    // A bare "NTLM" challenge answers any request that does not begin a handshake.
    challenge = "NTLM";
    const std::string auth = r.Header("Authorization");
    std::string message;
    // Needs the "NTLM " scheme, valid Base64, at least 12 bytes and the 8-byte signature with its
    // trailing NUL before the type byte at offset 8 is read.
    if (!platform::StartsText("NTLM ", auth) ||
        !platform::TryBase64Decode(platform::Trim(auth.substr(5)), message) ||
        message.size() < 12 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0)
      return false;
    const auto byteAt = [&](size_t i) { return static_cast<uint8_t>(message[i]); };
    const auto word = [&](size_t i) { return byteAt(i) | (byteAt(i + 1) << 8); };
    // A type 1 (negotiate) message gets a fixed type 2 challenge and another 401; the handshake
    // only succeeds on the type 3 message that follows.
    if (byteAt(8) == 1) {
      // Signature, type 2, an empty target name, flags (Unicode, NTLM), the challenge.
      std::string type2("NTLMSSP\0\x02\0\0\0\0\0\0\0\x20\0\0\0\x01\x02\0\0", 24);
      type2 += "\x01\x23\x45\x67\x89\xab\xcd\xef";
      challenge = "NTLM " + platform::Base64Encode(type2);
      return false;
    }
    // A type 3 message must reach at least byte 44 so that its user name field header, at 36 to
    // 43, can be read.
    if (byteAt(8) != 3 || message.size() < 44) return false;
    // As NTLM lays out that header: a little-endian 16-bit length at 36 and a 32-bit offset built
    // from the two words at 40 and 42.
    const size_t length = word(36);
    const size_t offset = word(40) | (word(42) << 16);
    // Rejects a field that runs past the end of the message. The check subtracts rather than
    // adding offset and length, so the sum cannot wrap.
    if (offset > message.size() || length > message.size() - offset) return false;
    std::string named;
    // Dropping the NUL bytes turns an ASCII name sent as UTF-16LE into plain text before the
    // case-insensitive compare with the required user.
    for (char c : message.substr(offset, length))
      if (c != '\0') named += c;
    return platform::SameText(named, user);
  }

  void HandleEws(const FakeRequest& r, FakeResponse& res);
  void HandleToken(const FakeRequest& r, FakeResponse& res);
  void HandleAutodiscover(const FakeRequest& r, FakeResponse& res);

  std::string FindItem(pugi::xml_node op, const std::string& mailbox, FakeEwsCall& call,
                       SoapError& error);
  std::string GetItem(pugi::xml_node op, const std::string& impersonated, SoapError& error);
  std::string CreateItem(pugi::xml_node op, const std::string& mailbox, SoapError& error);
  std::string UpdateItem(pugi::xml_node op, const std::string& impersonated, SoapError& error);
  std::string GetServerTimeZones();
};

// The order of the checks decides which failure a test sees. Injected statuses come first, then
// NTLM, XML parsing, credentials, Bearer impersonation rules, injected errors, and finally the
// operation's own errors.
void FakeEwsServer::Impl::HandleEws(const FakeRequest& r, FakeResponse& res) {
  res.ContentType = "text/xml; charset=utf-8";
  {
    std::lock_guard lock(mutex);
    // Injected statuses answer before anything is parsed or logged, so they never show up in
    // Calls().
    if (!statuses.empty()) {
      StatusInjection s = statuses.front();
      // The front entry is copied before its count drops, because reaching zero erases it.
      if (--statuses.front().Times <= 0) statuses.erase(statuses.begin());
      res.Status = s.Status;
      if (!s.RetryAfter.empty()) res.Headers.emplace_back("Retry-After", s.RetryAfter);
      res.Body = "";
      res.ContentType = "text/plain";
      return;
    }
  }
  FakeEwsCall call;
  call.Authorization = r.Header("Authorization");
  call.AnchorMailbox = r.Header("X-AnchorMailbox");
  call.Body = r.Body;
  // Before the body: the messages of a handshake come without one.
  std::string challenge;
  bool ntlm = false;
  if (!NtlmAuthenticated(r, ntlm, challenge)) {
    // A failed handshake step is logged with an empty Operation, since the body is not yet read.
    Record(call);
    res.Status = 401;
    res.Headers.emplace_back("WWW-Authenticate", challenge);
    res.Body.clear();
    res.ContentType = "text/plain";
    return;
  }
  pugi::xml_document doc;
  if (!doc.load_buffer(r.Body.data(), r.Body.size())) {
    // A body that pugixml cannot parse is logged under the operation name "(no XML)".
    call.Operation = "(no XML)";
    Record(call);
    res.Status = 500;
    res.Body = Fault("ErrorSchemaValidation", "The request failed schema validation.", 0);
    return;
  }
  pugi::xml_node envelope = doc.document_element();
  pugi::xml_node header = Find(envelope, "Header");
  pugi::xml_node op;
  // The operation is the first element child of the SOAP Body; text and comment nodes are skipped.
  for (pugi::xml_node c = Find(envelope, "Body").first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      op = c;
      break;
    }
  }
  call.Operation = std::string(EwsLocalName(op.name()));
  call.Impersonated = platform::Trim(
      FindPath(header, {"ExchangeImpersonation", "ConnectingSID", "SmtpAddress"}).text().get());
  pugi::xml_node folderMailbox;
  // FindItem names its mailbox under ParentFolderIds, CreateItem under SavedItemFolderId. If both
  // are present, the later path wins.
  for (auto path : {std::initializer_list<std::string_view>{"ParentFolderIds"},
                    std::initializer_list<std::string_view>{"SavedItemFolderId"}}) {
    pugi::xml_node f = FindPath(op, path);
    if (f) folderMailbox = FindPath(f, {"DistinguishedFolderId", "Mailbox", "EmailAddress"});
  }
  call.Mailbox = platform::Trim(folderMailbox.text().get());
  // Without a folder mailbox, the impersonated address stands in as the mailbox.
  if (call.Mailbox.empty()) call.Mailbox = call.Impersonated;

  bool bearer = false;
  SoapError error;
  // A request that passed an NTLM handshake skips Basic and Bearer checks entirely.
  if (!ntlm && !Authenticated(r, call.Mailbox, bearer, error)) {
    Record(call);
    res.Status = 401;
    // The challenge names the scheme the client should use: Bearer when OAuth is on, else Basic.
    res.Headers.emplace_back("WWW-Authenticate", oauth ? "Bearer" : "Basic realm=\"fake\"");
    res.Body.clear();
    res.ContentType = "text/plain";
    return;
  }
  // Checked only when the Basic checks set no error. With a Bearer token the application must
  // impersonate, X-AnchorMailbox must name the same user, the mailbox must exist and it must not
  // be denied, in that order.
  if (error.Code.empty() && bearer) {
    std::lock_guard lock(mutex);
    if (call.Impersonated.empty()) {
      error = {"ErrorNoApplicationRoleAccess",
               "The application needs impersonation to reach a mailbox."};
    } else if (!platform::SameText(call.Impersonated, call.AnchorMailbox)) {
      error = {"ErrorImpersonationFailed", "X-AnchorMailbox does not name the impersonated user."};
    } else if (mailboxes.count(call.Impersonated) == 0) {
      error = {"ErrorNonExistentMailbox", "The SMTP address has no mailbox associated with it."};
    } else if (deniedImpersonation.count(call.Impersonated) > 0) {
      error = {"ErrorImpersonateUserDenied",
               "The account does not have permission to impersonate the requested user."};
    }
  }
  {
    std::lock_guard lock(mutex);
    // Injections only apply to requests that have no error so far. The entry is copied before the
    // count drops because erase invalidates it.
    for (auto it = errors.begin(); error.Code.empty() && it != errors.end(); ++it) {
      if (it->Operation != call.Operation) continue;
      ErrorInjection e = *it;
      if (--it->Times <= 0) errors.erase(it);
      if (e.AsFault) {
        res.Status = 500;
        res.Body = Fault(e.ResponseCode, e.Message, e.BackOffMs);
      } else {
        res.Body = ErrorMessage(call.Operation, e.ResponseCode, e.Message);
      }
      // Logged directly, not through Record, because this scope already holds the mutex and Record
      // would lock it again.
      calls.push_back(call);
      recorded.notify_all();
      return;
    }
  }
  // Credential and impersonation errors become SOAP faults with HTTP 500.
  if (!error.Code.empty()) {
    Record(call);
    res.Status = 500;
    res.Body = Fault(error.Code, error.Message, 0);
    return;
  }

  std::string body;
  if (call.Operation == "FindItem") {
    body = FindItem(op, call.Mailbox, call, error);
  } else if (call.Operation == "GetItem") {
    body = GetItem(op, call.Impersonated, error);
  } else if (call.Operation == "CreateItem") {
    body = CreateItem(op, call.Mailbox, error);
  } else if (call.Operation == "UpdateItem") {
    body = UpdateItem(op, call.Impersonated, error);
  } else if (call.Operation == "GetServerTimeZones") {
    body = GetServerTimeZones();
  } else {
    // Any other operation gets an error ResponseMessage instead of a fault.
    error = {"ErrorInvalidRequest", "The request is not supported by this fake."};
  }
  const std::string operation = call.Operation;
  // The call is logged before the delay and the hold, so a test can see it while the client still
  // waits for the answer.
  Record(std::move(call));
  DelayAnswer(operation);
  if (TakeHold(operation)) http.HoldAnswer();
  // Handler errors go out as error ResponseMessages.
  if (!error.Code.empty()) {
    res.Body = ErrorMessage(operation, error.Code, error.Message);
    return;
  }
  res.Body = body;
}

// Serves calendar views only and fills the call's FieldUris, MaxEntries and view bounds, so tests
// can check what the client asked for.
std::string FakeEwsServer::Impl::FindItem(pugi::xml_node op, const std::string& mailbox,
                                          FakeEwsCall& call, SoapError& error) {
  pugi::xml_node view = Find(op, "CalendarView");
  if (!view) {
    error = {"ErrorInvalidRequest", "Only calendar views are supported by this fake."};
    return {};
  }
  std::set<std::string> fields;
  // Each listed FieldURI both chooses what ItemXml writes and is logged in request order.
  for (pugi::xml_node f = FindPath(op, {"ItemShape", "AdditionalProperties"}).first_child(); f;
       f = f.next_sibling()) {
    std::string uri = f.attribute("FieldURI").value();
    fields.insert(uri);
    call.FieldUris.push_back(uri);
  }
  // A missing or non-numeric MaxEntriesReturned reads as 0, which means no limit.
  call.MaxEntries = view.attribute("MaxEntriesReturned").as_int(0);
  if (!TryParseUtc(view.attribute("StartDate").value(), call.ViewStartUtc) ||
      !TryParseUtc(view.attribute("EndDate").value(), call.ViewEndUtc)) {
    error = {"ErrorSchemaValidation", "StartDate or EndDate is no UTC date-time."};
    return {};
  }
  std::vector<FakeEwsItem> found;
  bool answersAll = false;
  {
    std::lock_guard lock(mutex);
    answersAll = viewIgnoresMaxEntries;
    // An empty or unknown mailbox is refused before any item is looked at.
    if (mailbox.empty() || mailboxes.count(mailbox) == 0) {
      error = {"ErrorNonExistentMailbox", "The SMTP address has no mailbox associated with it."};
      return {};
    }
    for (const auto& [id, item] : items) {
      if (!platform::SameText(item.Mailbox, mailbox) || !item.IsCalendarItem) continue;
      // An item with zero length counts when its start lies in [ViewStart, ViewEnd). Otherwise it
      // must truly overlap the view: an item from 10:00 to 11:00 is left out of a view starting at
      // 11:00, since its end is not after the view start.
      bool overlaps = item.StartUtc == item.EndUtc
                          ? item.StartUtc >= call.ViewStartUtc && item.StartUtc < call.ViewEndUtc
                          : item.StartUtc < call.ViewEndUtc && item.EndUtc > call.ViewStartUtc;
      // InEveryView items are returned by every view, whatever their times.
      if (overlaps || item.InEveryView) found.push_back(item);
    }
  }
  // A stable sort keeps items with equal starts in id order, the order of the map.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.StartUtc < b.StartUtc; });
  // For example, 5 matches with MaxEntriesReturned 3 give the first 3 by start, TotalItemsInView 3
  // and IncludesLastItemInRange false, unless viewIgnoresMaxEntries is set.
  bool all = call.MaxEntries <= 0 || found.size() <= static_cast<size_t>(call.MaxEntries) ||
             answersAll;
  if (!all) found.resize(static_cast<size_t>(call.MaxEntries));
  std::string x = "<m:RootFolder TotalItemsInView=\"" + std::to_string(found.size()) +
                  "\" IncludesLastItemInRange=\"" + (all ? "true" : "false") + "\"><" + t +
                  ":Items>";
  for (const auto& item : found)
    x += ItemXml(item, fields, false);
  x += "</" + t + ":Items></m:RootFolder>";
  return Success("FindItem", x);
}

std::string FakeEwsServer::Impl::GetItem(pugi::xml_node op, const std::string& impersonated,
                                         SoapError& error) {
  // Only the first ItemId is read; an absent one gives an empty id, which is then not found.
  std::string id = FindPath(op, {"ItemIds", "ItemId"}).attribute("Id").value();
  std::set<std::string> fields;
  for (pugi::xml_node f = FindPath(op, {"ItemShape", "AdditionalProperties"}).first_child(); f;
       f = f.next_sibling())
    fields.insert(f.attribute("FieldURI").value());
  // The body is sent only when item:Body is among the requested properties.
  bool withBody = fields.count("item:Body") > 0;
  std::lock_guard lock(mutex);
  auto it = FindItemLocked(id, impersonated, error);
  if (it == items.end()) return {};
  return Success("GetItem", "<m:Items>" + ItemXml(it->second, fields, withBody) + "</m:Items>");
}

std::string FakeEwsServer::Impl::CreateItem(pugi::xml_node op, const std::string& mailbox,
                                            SoapError& error) {
  // The attribute must be present with a non-empty value; its value is not checked.
  if (std::string(op.attribute("SendMeetingInvitations").value()).empty()) {
    error = {"ErrorSendMeetingInvitationsRequired",
             "SendMeetingInvitations attribute is required for calendar items."};
    return {};
  }
  // Only the first CalendarItem under Items is stored.
  pugi::xml_node ci = Find(Find(op, "Items"), "CalendarItem");
  if (!ci) {
    error = {"ErrorInvalidRequest", "Only calendar items are supported by this fake."};
    return {};
  }
  FakeEwsItem item;
  item.Subject = Find(ci, "Subject").text().get();
  item.Body = Find(ci, "Body").text().get();
  item.BodyType = Find(ci, "Body").attribute("BodyType").value();
  // ReminderIsSet defaults to true unless the text is exactly "false"; IsAllDayEvent is true only
  // for exactly "true".
  item.ReminderIsSet = std::string(Find(ci, "ReminderIsSet").text().get()) != "false";
  item.IsAllDayEvent = std::string(Find(ci, "IsAllDayEvent").text().get()) == "true";
  item.Location = Find(ci, "Location").text().get();
  item.StartTimeZoneId = Find(ci, "StartTimeZone").attribute("Id").value();
  item.EndTimeZoneId = Find(ci, "EndTimeZone").attribute("Id").value();
  if (!TryParseUtc(Find(ci, "Start").text().get(), item.StartUtc) ||
      !TryParseUtc(Find(ci, "End").text().get(), item.EndUtc)) {
    error = {"ErrorSchemaValidation", "Start or End is no UTC date-time."};
    return {};
  }
  // Equal start and end are allowed and give a zero-length item.
  if (item.EndUtc < item.StartUtc) {
    error = {"ErrorCalendarEndDateIsEarlierThanStartDate", "EndDate is earlier than StartDate"};
    return {};
  }
  std::lock_guard lock(mutex);
  auto box = mailboxes.find(mailbox);
  if (box == mailboxes.end()) {
    error = {"ErrorNonExistentMailbox", "The SMTP address has no mailbox associated with it."};
    return {};
  }
  // Only the start time zone is checked against timeZoneIds; an empty id passes.
  if (!item.StartTimeZoneId.empty() && std::find(timeZoneIds.begin(), timeZoneIds.end(),
                                                 item.StartTimeZoneId) == timeZoneIds.end()) {
    error = {"ErrorTimeZone", "The time zone is not known."};
    return {};
  }
  item.Id = NewIdLocked();
  // NewIdLocked has already raised nextId, so with nextId 1 the id is built from 1 and the change
  // key is "CK2".
  item.ChangeKey = "CK" + std::to_string(nextId);
  // The stored key spelling of the mailbox becomes the item's mailbox, and the mailbox's display
  // name and address become the organizer.
  item.Mailbox = box->first;
  item.OrganizerName = box->second;
  item.OrganizerEmail = box->first;
  item.LastModifiedUtc = ModifiedNow();
  items[item.Id] = item;
  return ItemIdAnswer("CreateItem", item);
}

std::string FakeEwsServer::Impl::UpdateItem(pugi::xml_node op, const std::string& impersonated,
                                            SoapError& error) {
  // Read before the lock; AutoResolve lets a stale change key through.
  std::string resolution = op.attribute("ConflictResolution").value();
  // Like CreateItem, only the presence of a non-empty value is checked.
  if (std::string(op.attribute("SendMeetingInvitationsOrCancellations").value()).empty()) {
    error = {"ErrorSendMeetingInvitationsRequired",
             "SendMeetingInvitationsOrCancellations is required for calendar items."};
    return {};
  }
  // Only the first ItemChange is applied.
  pugi::xml_node change = FindPath(op, {"ItemChanges", "ItemChange"});
  pugi::xml_node idNode = Find(change, "ItemId");
  std::string id = idNode.attribute("Id").value();
  std::string changeKey = idNode.attribute("ChangeKey").value();
  std::lock_guard lock(mutex);
  auto it = FindItemLocked(id, impersonated, error);
  if (it == items.end()) return {};
  // Changes go to a copy, so a failed update leaves the stored item as it was.
  FakeEwsItem item = it->second;
  // An empty change key skips the conflict check.
  if (!changeKey.empty() && changeKey != item.ChangeKey && resolution != "AutoResolve") {
    error = {"ErrorIrresolvableConflict", "The change key is out of date."};
    return {};
  }
  // Each update must set calendar:Start or calendar:End to a valid UTC time; any other field, or a
  // bad time, fails the whole update.
  for (pugi::xml_node set = Find(change, "Updates").first_child(); set; set = set.next_sibling()) {
    std::string uri = Find(set, "FieldURI").attribute("FieldURI").value();
    pugi::xml_node ci = Find(set, "CalendarItem");
    TDateTime value;
    if (uri == "calendar:Start" && TryParseUtc(Find(ci, "Start").text().get(), value)) {
      item.StartUtc = value;
    } else if (uri == "calendar:End" && TryParseUtc(Find(ci, "End").text().get(), value)) {
      item.EndUtc = value;
    } else {
      error = {"ErrorInvalidPropertySet", "The fake takes start and end only."};
      return {};
    }
  }
  // The order is checked after all updates, so a request may move both start and end past the old
  // end.
  if (item.EndUtc < item.StartUtc) {
    error = {"ErrorCalendarEndDateIsEarlierThanStartDate", "EndDate is earlier than StartDate"};
    return {};
  }
  // Unlike CreateItem, this takes a fresh number, so every update gives a new change key.
  item.ChangeKey = "CK" + std::to_string(nextId++);
  item.LastModifiedUtc = ModifiedNow();
  it->second = item;
  return ItemIdAnswer("UpdateItem", item);
}

std::string FakeEwsServer::Impl::GetServerTimeZones() {
  std::lock_guard lock(mutex);
  std::string x = "<m:TimeZoneDefinitions>";
  for (const auto& id : timeZoneIds)
    x += "<" + t + ":TimeZoneDefinition Id=\"" + Esc(id) + "\" Name=\"(UTC) " + Esc(id) + "\"/>";
  x += "</m:TimeZoneDefinitions>";
  return Success("GetServerTimeZones", x);
}

// Parses a form-encoded body into a map; a pair without "=" is skipped and a repeated key keeps
// its last value.
void FakeEwsServer::Impl::HandleToken(const FakeRequest& r, FakeResponse& res) {
  std::map<std::string, std::string> form;
  for (const auto& pair : platform::Split(r.Body, '&')) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    form[platform::UrlDecodeQueryValue(pair.substr(0, eq))] =
        platform::UrlDecodeQueryValue(pair.substr(eq + 1));
  }
  FakeEwsCall call;
  call.Operation = "Token";
  call.Authorization = r.Header("Authorization");
  call.Body = r.Body;
  // Logged before any check, so failed token requests are counted too.
  Record(call);
  auto fail = [&](int status, const std::string& e, const std::string& d) {
    res.Status = status;
    res.Body = "{\"error\":\"" + e + "\",\"error_description\":\"" + d + "\"}";
  };
  std::lock_guard lock(mutex);
  // Queued token failures are served ahead of all other checks, even when the client credentials
  // are wrong.
  if (!tokenErrors.empty()) {
    auto e = tokenErrors.front();
    tokenErrors.erase(tokenErrors.begin());
    fail(e.first, e.second.first, e.second.second);
    return;
  }
  // operator[] inserts an empty value for a missing key; the reference stays valid because
  // std::map does not move its nodes.
  const std::string& grant = form["grant_type"];
  // With OAuth off, every token request fails as invalid_client.
  if (!oauth || form["client_id"] != clientId || form["client_secret"] != clientSecret) {
    fail(401, "invalid_client", "Client authentication failed.");
    return;
  }
  if (grant == "client_credentials") {
    // An empty configured scope accepts any scope, including none.
    if (!scope.empty() && form["scope"] != scope) {
      fail(400, "invalid_scope", "The scope is not valid.");
      return;
    }
  } else if (grant == "refresh_token") {
    // An empty configured refresh token refuses every refresh grant.
    if (refreshToken.empty() || form["refresh_token"] != refreshToken) {
      fail(400, "invalid_grant", "The refresh token is not valid.");
      return;
    }
  } else {
    fail(400, "unsupported_grant_type", "The grant type is not supported.");
    return;
  }
  // Tokens are numbered from 1, so the first is "fake-access-1".
  lastToken = "fake-access-" + std::to_string(++tokensIssued);
  validTokens.insert(lastToken);
  res.Body = "{\"token_type\":\"Bearer\",\"expires_in\":" + std::to_string(tokenLifetime) +
             ",\"access_token\":\"" + lastToken + "\"";
  if (grant == "refresh_token") {
    // With rotation, the new refresh token takes the number of the access token just issued, e.g.
    // "fake-refresh-3" with the third token; the old one stops working. Only the refresh grant
    // answers with a refresh token.
    if (rotateRefresh) refreshToken = "fake-refresh-" + std::to_string(tokensIssued);
    res.Body += ",\"refresh_token\":\"" + refreshToken + "\"";
  }
  res.Body += "}";
}

// The smallest settings answer that names only the EWS URL; the URL is XML-escaped.
std::string FakeEwsServer::AutodiscoverSettingsAnswer(const std::string& ewsUrl) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<Autodiscover xmlns=\"http://schemas.microsoft.com/exchange/autodiscover/"
         "responseschema/2006\"><Response xmlns=\"http://schemas.microsoft.com/exchange/"
         "autodiscover/outlook/responseschema/2006a\"><Account><AccountType>email</AccountType>"
         "<Action>settings</Action><Protocol><Type>EXCH</Type><EwsUrl>" +
         Esc(ewsUrl) + "</EwsUrl></Protocol></Account></Response></Autodiscover>";
}

void FakeEwsServer::Impl::HandleAutodiscover(const FakeRequest& r, FakeResponse& res) {
  FakeEwsCall call;
  call.Operation = "Autodiscover";
  call.Authorization = r.Header("Authorization");
  call.Body = r.Body;
  pugi::xml_document doc;
  if (doc.load_buffer(r.Body.data(), r.Body.size()))
    call.Mailbox = FindPath(doc.document_element(), {"Request", "EMailAddress"}).text().get();
  Record(call);
  FakeHandler handler;
  {
    std::lock_guard lock(mutex);
    // The handler is copied and run without the mutex, so it may call the server's setters, which
    // lock it.
    handler = autodiscover;
  }
  res.ContentType = "text/xml; charset=utf-8";
  if (handler) {
    handler(r, res);
    return;
  }
  // Without a custom handler, the answer points at this server's own EWS path.
  res.Body = AutodiscoverSettingsAnswer(http.Url(kEwsPath));
}

FakeEwsServer::FakeEwsServer(FakeScheme scheme) : impl_(std::make_unique<Impl>(scheme)) {
  Impl* impl = impl_.get();
  // The routes keep a raw Impl pointer. This holds because http is Impl's last member, so it stops
  // its threads before the rest of Impl goes.
  impl->http.Route("POST", kEwsPath,
                   [impl](const FakeRequest& r, FakeResponse& res) { impl->HandleEws(r, res); });
  impl->http.Route("POST", kTokenPath,
                   [impl](const FakeRequest& r, FakeResponse& res) { impl->HandleToken(r, res); });
  impl->http.Route("POST", kAutodiscoverPath, [impl](const FakeRequest& r, FakeResponse& res) {
    impl->HandleAutodiscover(r, res);
  });
}

// Sets closing and wakes the delayed answers so they end early; impl_ and its http member are
// destroyed after this body.
FakeEwsServer::~FakeEwsServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->closingCv.notify_all();
}

FakeHttpServer& FakeEwsServer::Http() {
  return impl_->http;
}

std::string FakeEwsServer::EwsUrl() const {
  return impl_->http.Url(kEwsPath);
}

std::string FakeEwsServer::AutodiscoverUrl() const {
  return impl_->http.Url(kAutodiscoverPath);
}

std::string FakeEwsServer::TokenUrl() const {
  return impl_->http.Url(kTokenPath);
}

std::string FakeEwsServer::CaFile() const {
  return impl_->http.CaFile();
}

void FakeEwsServer::AddMailbox(const std::string& smtp, const std::string& displayName) {
  std::lock_guard lock(impl_->mutex);
  // Without a display name, the part before the first '@' is used, or the whole address if it has
  // none. Adding the same address again replaces the name.
  std::string name = displayName.empty() ? smtp.substr(0, smtp.find('@')) : displayName;
  impl_->mailboxes[smtp] = name;
}

std::string FakeEwsServer::AddItem(const std::string& mailbox, FakeEwsItem item) {
  std::lock_guard lock(impl_->mutex);
  auto box = impl_->mailboxes.find(mailbox);
  // An unknown mailbox is created with the same default name as AddMailbox.
  if (box == impl_->mailboxes.end())
    box = impl_->mailboxes.emplace(mailbox, mailbox.substr(0, mailbox.find('@'))).first;
  item.Mailbox = box->first;
  // A caller-given id is kept as is, and an item with the same id replaces the old one.
  if (item.Id.empty()) item.Id = impl_->NewIdLocked();
  // The change key uses nextId after NewIdLocked raised it; when the caller gave an id, nextId is
  // not raised.
  if (item.ChangeKey.empty()) item.ChangeKey = "CK" + std::to_string(impl_->nextId);
  std::string id = item.Id;
  impl_->items[id] = std::move(item);
  return id;
}

std::vector<FakeEwsItem> FakeEwsServer::Items(const std::string& mailbox) const {
  std::vector<FakeEwsItem> out;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, item] : impl_->items) {
      // Mailboxes match case-insensitively; the result is sorted by StartUtc.
      if (platform::SameText(item.Mailbox, mailbox)) out.push_back(item);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.StartUtc < b.StartUtc; });
  return out;
}

bool FakeEwsServer::TryGetItem(const std::string& id, FakeEwsItem& item) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->items.find(id);
  if (it == impl_->items.end()) return false;
  item = it->second;
  return true;
}

void FakeEwsServer::RemoveItem(const std::string& id) {
  std::lock_guard lock(impl_->mutex);
  // Erasing an unknown id does nothing.
  impl_->items.erase(id);
}

void FakeEwsServer::SetTimeZoneIds(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mutex);
  impl_->timeZoneIds = std::move(ids);
}

void FakeEwsServer::SetTypesPrefix(std::string prefix) {
  std::lock_guard lock(impl_->mutex);
  impl_->t = std::move(prefix);
}

void FakeEwsServer::SetViewIgnoresMaxEntries(bool ignores) {
  std::lock_guard lock(impl_->mutex);
  impl_->viewIgnoresMaxEntries = ignores;
}

// Once set, every later create and update gets this time; no setter here clears it.
void FakeEwsServer::SetModificationTime(TDateTime utc) {
  std::lock_guard lock(impl_->mutex);
  impl_->modificationTime = utc;
}

void FakeEwsServer::RequireNtlm(std::string user) {
  std::lock_guard lock(impl_->mutex);
  // An empty user turns the NTLM requirement off again.
  impl_->ntlmUser = std::move(user);
}

void FakeEwsServer::AddBasicUser(std::string user, std::string password,
                                 std::vector<std::string> mailboxes) {
  std::lock_guard lock(impl_->mutex);
  // Adding a known user replaces the password and the mailbox list.
  impl_->basicUsers[std::move(user)] = {std::move(password), std::move(mailboxes)};
}

void FakeEwsServer::SetOAuthClient(std::string clientId, std::string clientSecret,
                                   std::string scope) {
  std::lock_guard lock(impl_->mutex);
  // Turns on Bearer checks for EWS and client checks for the token endpoint. An empty scope means
  // no scope check.
  impl_->oauth = true;
  impl_->clientId = std::move(clientId);
  impl_->clientSecret = std::move(clientSecret);
  impl_->scope = std::move(scope);
}

void FakeEwsServer::SetTokenLifetime(int seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->tokenLifetime = seconds;
}

void FakeEwsServer::SetRefreshToken(std::string refreshToken, bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->refreshToken = std::move(refreshToken);
  impl_->rotateRefresh = rotate;
}

std::string FakeEwsServer::CurrentRefreshToken() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refreshToken;
}

void FakeEwsServer::RevokeTokens() {
  std::lock_guard lock(impl_->mutex);
  // Every issued token stops working, while the token count keeps going, so new tokens get new
  // numbers.
  impl_->validTokens.clear();
}

int FakeEwsServer::TokensIssued() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokensIssued;
}

std::string FakeEwsServer::LastIssuedToken() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastToken;
}

void FakeEwsServer::InjectTokenError(int status, std::string error, std::string description,
                                     int times) {
  std::lock_guard lock(impl_->mutex);
  // Queues the same failure once per time; each token request uses up one entry.
  for (int i = 0; i < times; ++i)
    impl_->tokenErrors.push_back({status, {error, description}});
}

void FakeEwsServer::DenyImpersonation(const std::string& mailbox) {
  std::lock_guard lock(impl_->mutex);
  impl_->deniedImpersonation.insert(mailbox);
}

void FakeEwsServer::SetAutodiscoverHandler(FakeHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->autodiscover = std::move(handler);
}

void FakeEwsServer::InjectFault(std::string operation, std::string responseCode,
                                std::string message, int times) {
  std::lock_guard lock(impl_->mutex);
  // A plain fault with no back-off hint.
  impl_->errors.push_back(
      {std::move(operation), std::move(responseCode), std::move(message), 0, true, times});
}

void FakeEwsServer::InjectServerBusy(std::string operation, int backOffMs, int times) {
  std::lock_guard lock(impl_->mutex);
  // A server-busy fault whose detail carries BackOffMilliseconds when backOffMs is positive.
  impl_->errors.push_back({std::move(operation), "ErrorServerBusy",
                           "The server cannot service this request right now. Try again later.",
                           backOffMs, true, times});
}

void FakeEwsServer::InjectErrorResponse(std::string operation, std::string responseCode,
                                        int times) {
  std::lock_guard lock(impl_->mutex);
  // An error ResponseMessage, not a fault, with the fixed message "Injected error.".
  impl_->errors.push_back(
      {std::move(operation), std::move(responseCode), "Injected error.", 0, false, times});
}

void FakeEwsServer::InjectHttpStatus(int status, std::string retryAfter, int times) {
  std::lock_guard lock(impl_->mutex);
  // Applies to any EWS request; these answers come before NTLM and are never logged.
  impl_->statuses.push_back({status, std::move(retryAfter), times});
}

void FakeEwsServer::InjectDelay(std::chrono::milliseconds delay, int times) {
  // Passed to the HTTP server for the EWS path, so it works below all EWS handling.
  impl_->http.InjectDelay("POST", kEwsPath, delay, times);
}

void FakeEwsServer::InjectSlowAnswer(std::string operation, std::chrono::milliseconds delay,
                                     int times) {
  std::lock_guard lock(impl_->mutex);
  // One entry per time; DelayAnswer uses up the oldest matching entry on each answer.
  for (int i = 0; i < times; ++i)
    impl_->slowAnswers.emplace_back(operation, delay);
}

void FakeEwsServer::InjectHold(std::string operation, int times) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < times; ++i)
    impl_->heldAnswers.push_back(operation);
}

bool FakeEwsServer::WaitForCalls(const std::string& operation, size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts every logged call of the operation since the last ClearCalls, failed ones included.
  // Returns false if the count is not reached before the timeout.
  return impl_->recorded.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(
               impl_->calls.begin(), impl_->calls.end(),
               [&](const FakeEwsCall& c) { return c.Operation == operation; })) >= count;
  });
}

std::vector<FakeEwsCall> FakeEwsServer::Calls() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, taken under the lock.
  return impl_->calls;
}

std::vector<FakeEwsCall> FakeEwsServer::Calls(const std::string& operation) const {
  std::vector<FakeEwsCall> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& c : impl_->calls) {
    if (c.Operation == operation) out.push_back(c);
  }
  return out;
}

void FakeEwsServer::ClearCalls() {
  std::lock_guard lock(impl_->mutex);
  impl_->calls.clear();
  // Also clears the HTTP server's own request log, so the two logs start from empty together.
  impl_->http.ClearRequests();
}

}  // namespace testsupport
