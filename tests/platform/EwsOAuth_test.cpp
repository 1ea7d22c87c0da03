/*
 * Checks OAuth 2 client-credentials login for sessions that share one account. The fixture
 * registers two rooms and a client on the fake server and points the account at the fake token
 * endpoint, with a fake clock driving token lifetime. Sessions send the shared bearer token and
 * impersonate their own room. The tests follow when tokens are fetched, renewed and retried, what
 * a refused impersonation does to a session, and that neither the client secret nor any token
 * reaches the log or an error text.
 */
#include <gtest/gtest.h>

#include "platform/EwsSession.h"
#include "support/FakeClock.h"
#include "support/FakeEwsServer.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::FakeEwsServer;

namespace {

const std::string kRoom = "room1@example.com";
const std::string kOtherRoom = "room2@example.com";
const char* kSecret = "cl1ent-s3cret";

// Sessions of one account with OAuth 2 client credentials and impersonation.
class EwsOAuthTest : public ::testing::Test {
 protected:
  EwsOAuthTest() {
    server_.AddMailbox(kRoom);
    server_.AddMailbox(kOtherRoom);
    server_.SetOAuthClient("app-id", kSecret, "https://outlook.office365.com/.default");
    EwsAccountSettings s;
    s.ServiceUrl = server_.EwsUrl();
    s.Auth = EwsAuth::OAuth2;
    s.OAuth.TokenEndpoint = server_.TokenUrl();
    s.OAuth.ClientId = "app-id";
    s.OAuth.ClientSecret = kSecret;
    s.OAuth.Scope = "https://outlook.office365.com/.default";
    s.Clock = clock_;
    // The log callback may be called from several threads, so lines are appended under logMutex_.
    s.Log = [this](NetLogLevel, const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_.push_back(line);
    };
    account_ = std::make_shared<EwsAccount>(s);
  }

  FakeEwsServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TDateTime(46000.5));
  std::mutex logMutex_;
  std::vector<std::string> log_;
  std::shared_ptr<EwsAccount> account_;
};

// Two rooms and four requests use one token, since the token lives on the account. Each FindItem
// names its room as the impersonated user, anchor mailbox and target mailbox.
TEST_F(EwsOAuthTest, SessionsImpersonateTheirRoomWithOneSharedToken) {
  EwsSession one(account_, {kRoom, "", ""});
  EwsSession two(account_, {kOtherRoom, "", ""});
  one.Activate();
  two.Activate();
  one.FindCalendarView(TDateTime(46000), TDateTime(46001));
  two.FindCalendarView(TDateTime(46000), TDateTime(46001));
  EXPECT_EQ(server_.TokensIssued(), 1);
  auto calls = server_.Calls("FindItem");
  ASSERT_EQ(calls.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& room = i == 0 ? kRoom : kOtherRoom;
    EXPECT_EQ(calls[i].Impersonated, room);
    EXPECT_EQ(calls[i].AnchorMailbox, room);
    EXPECT_EQ(calls[i].Mailbox, room);
    EXPECT_EQ(calls[i].Authorization, "Bearer fake-access-1");
  }
  EXPECT_EQ(server_.Calls("GetServerTimeZones")[0].Impersonated, kRoom);
}

TEST_F(EwsOAuthTest, TokenIsRenewedBeforeItExpiresAndOnceOnA401) {
  EwsSession session(account_, {kRoom, "", ""});
  session.Activate();
  clock_->AdvanceMs(3400 * 1000);  // within the 300 s margin of the 3600 s lifetime
  session.FindCalendarView(TDateTime(46000), TDateTime(46001));
  // 3400 s plus the 300 s margin is past the 3600 s lifetime, so the request first fetches token
  // 2.
  EXPECT_EQ(server_.TokensIssued(), 2);
  EXPECT_EQ(server_.Calls("FindItem").back().Authorization, "Bearer fake-access-2");

  // Revoked before its time: one 401, a new token, the same request again.
  server_.RevokeTokens();
  // Token 2 is now refused, so the session gets token 3 and resends the same FindItem; both tries
  // are recorded.
  session.FindCalendarView(TDateTime(46000), TDateTime(46001));
  EXPECT_EQ(server_.TokensIssued(), 3);
  auto calls = server_.Calls("FindItem");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Authorization, "Bearer fake-access-2");
  EXPECT_EQ(calls[2].Authorization, "Bearer fake-access-3");

  // A 401 with the new token as well is the caller's failure; no third token.
  server_.Http().InjectStatus("POST", FakeEwsServer::kEwsPath, 401, "", 2);
  // The next two EWS POSTs get 401. The first, sent with token 3, makes the session fetch token 4;
  // the second reaches the caller as an EHttpError with status 401.
  EXPECT_EQ(
      [&] {
        try {
          session.FindCalendarView(TDateTime(46000), TDateTime(46001));
        } catch (const EHttpError& e) {
          return e.Status();
        }
        return 0;
      }(),
      401);
  EXPECT_EQ(server_.TokensIssued(), 4);
}

// Neither a room the server refuses to impersonate nor an unknown mailbox can be activated; both
// stay inactive. Activating denied again shows the server's response code is carried in the error.
TEST_F(EwsOAuthTest, RefusedImpersonationLeavesTheSessionInactive) {
  server_.DenyImpersonation(kOtherRoom);
  EwsSession denied(account_, {kOtherRoom, "", ""});
  EwsSession unknown(account_, {"nobody@example.com", "", ""});
  for (EwsSession* s : {&denied, &unknown}) {
    EXPECT_THROW(s->Activate(), EEwsError);
    EXPECT_FALSE(s->Active());
  }
  try {
    denied.Activate();
  } catch (const EEwsError& e) {
    EXPECT_EQ(e.ResponseCode(), "ErrorImpersonateUserDenied");
  }
}

// Walks a revoke-and-renew, then a failing token request, and collects the error text and every
// log line. None of them may hold the secret or any fake access token.
TEST_F(EwsOAuthTest, NoSecretOrTokenInLogOrErrors) {
  std::vector<std::string> texts;
  EwsSession session(account_, {kRoom, "", ""});
  session.Activate();
  server_.RevokeTokens();
  session.FindCalendarView(TDateTime(46000), TDateTime(46001));
  // The next token request fails with invalid_client, so the renewal after the revoke raises
  // EOAuth2Error.
  server_.InjectTokenError(401, "invalid_client", "AADSTS7000215: Invalid client secret provided.");
  server_.RevokeTokens();
  try {
    session.FindCalendarView(TDateTime(46000), TDateTime(46001));
    ADD_FAILURE();
  } catch (const EOAuth2Error& e) {
    EXPECT_EQ(e.Error(), "invalid_client");
    texts.push_back(e.what());
  }
  texts.insert(texts.end(), log_.begin(), log_.end());
  EXPECT_GE(log_.size(), 3u);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
    EXPECT_EQ(text.find("fake-access"), std::string::npos) << text;
  }
}

}  // namespace
