/*
 * Exercises OAuth2Client against a fake token server and a fake clock. It covers fetching tokens
 * for the client-credentials and refresh-token grants, caching a token until an expiry margin,
 * dropping a refused token, and turning error answers or network failures into EOAuth2Error. Every
 * client writes its log lines into the fixture, and the checks assert that neither the logs nor
 * the error texts contain the secret, the tokens or the refresh tokens. Separate tests feed
 * OAuth2ParseTokenAnswer raw JSON answers to pin how it reads token types and lifetimes.
 */
#include "platform/OAuth2Client.h"

#include <gtest/gtest.h>

#include "platform/UrlBuilder.h"
#include "support/FakeClock.h"
#include "support/FakeEwsServer.h"

using namespace platform;
using testsupport::FakeClock;
using testsupport::FakeEwsServer;

namespace {

const char* kSecret = "cl1ent-s3cret";

class OAuth2ClientTest : public ::testing::Test {
 protected:
  // The fake server is set up with the same client id, secret and scope that Settings() returns.
  // The error test changes the secret or the scope to get refusals.
  OAuth2ClientTest() {
    server_.SetOAuthClient("app-id", kSecret, "https://outlook.office365.com/.default");
  }

  OAuth2Settings Settings() {
    OAuth2Settings s;
    s.TokenEndpoint = server_.TokenUrl();
    s.ClientId = "app-id";
    s.ClientSecret = kSecret;
    s.Scope = "https://outlook.office365.com/.default";
    return s;
  }

  // Every client built here shares the fixture clock, so AdvanceMs moves its notion of time. Each
  // log line it writes is appended to log_ under logMutex_.
  OAuth2Client Client(OAuth2Grant grant, OAuth2Settings settings) {
    return OAuth2Client(grant, std::move(settings), clock_,
                        [this](NetLogLevel, const std::string& line) {
                          std::lock_guard lock(logMutex_);
                          log_.push_back(line);
                        });
  }

  // Nothing secret in the log lines or the given texts.
  void ExpectNoSecret(const std::vector<std::string>& more = {}) {
    // The extra texts, such as an exception message, are checked together with every log line
    // gathered so far.
    std::vector<std::string> texts = more;
    texts.insert(texts.end(), log_.begin(), log_.end());
    for (const auto& text : texts) {
      EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
      EXPECT_EQ(text.find("fake-access"), std::string::npos) << text;
      EXPECT_EQ(text.find("fake-refresh"), std::string::npos) << text;
      EXPECT_EQ(text.find("rt-0"), std::string::npos) << text;
    }
  }

  FakeEwsServer server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(TDateTime(46000.5));
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

TEST_F(OAuth2ClientTest, ClientCredentialsTokenIsKeptUntilTheMarginBeforeExpiry) {
  server_.SetTokenLifetime(3600);
  auto settings = Settings();
  settings.ExpiryMarginSeconds = 300;
  auto client = Client(OAuth2Grant::ClientCredentials, settings);
  EXPECT_EQ(client.AuthorizationValue(), "Bearer fake-access-1");
  auto calls = server_.Calls("Token");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Body, EncodeFormFields({{"grant_type", "client_credentials"},
                                             {"client_id", "app-id"},
                                             {"client_secret", kSecret},
                                             {"scope", "https://outlook.office365.com/.default"}}));
  // With a 3600 s lifetime and a 300 s margin the token is renewed at 3300 s. After 3299 s the
  // first token is still served, and one more second triggers a second token request.
  clock_->AdvanceMs(3299 * 1000);
  EXPECT_EQ(client.AccessToken(), "fake-access-1");
  clock_->AdvanceMs(1000);
  EXPECT_EQ(client.AccessToken(), "fake-access-2");
  EXPECT_EQ(server_.TokensIssued(), 2);
  ExpectNoSecret();
}

TEST_F(OAuth2ClientTest, InvalidateDropsOnlyTheRefusedToken) {
  auto client = Client(OAuth2Grant::ClientCredentials, Settings());
  std::string first = client.AuthorizationValue();
  // A token that differs from the cached one is ignored, so the cached value survives.
  client.InvalidateToken("Bearer some-older-token");
  EXPECT_EQ(client.AuthorizationValue(), first);
  // Passing the current header value drops the cache, so the next call fetches a new token.
  client.InvalidateToken(first);
  std::string second = client.AuthorizationValue();
  EXPECT_EQ(second, "Bearer fake-access-2");
  // A late report about the first token leaves the new one alone.
  client.InvalidateToken("fake-access-1");
  EXPECT_EQ(client.AuthorizationValue(), second);
}

TEST_F(OAuth2ClientTest, RefreshGrantKeepsTheNewestRefreshToken) {
  server_.SetRefreshToken("rt-0", true);
  auto settings = Settings();
  settings.RefreshToken = "rt-0";
  auto client = Client(OAuth2Grant::RefreshToken, settings);
  OAuth2Token token = client.RequestToken();
  EXPECT_EQ(token.AccessToken, "fake-access-1");
  EXPECT_EQ(token.ExpiresInSeconds, 3600);
  // The client adopts the refresh token from the answer, so it matches the server's current one
  // and is no longer rt-0.
  EXPECT_EQ(client.RefreshToken(), server_.CurrentRefreshToken());
  EXPECT_NE(client.RefreshToken(), "rt-0");
  EXPECT_NE(server_.Calls("Token")[0].Body.find("grant_type=refresh_token&refresh_token=rt-0"),
            std::string::npos);
  // A second request still succeeds and yields the next access token.
  EXPECT_EQ(client.RequestToken().AccessToken, "fake-access-2");
  ExpectNoSecret();

  // Without a refresh token in the settings, the refresh grant cannot start and AccessToken
  // throws.
  auto empty = Client(OAuth2Grant::RefreshToken, Settings());
  EXPECT_THROW(empty.AccessToken(), EOAuth2Error);
}

TEST_F(OAuth2ClientTest, ErrorAnswersCarryTheProvidersErrorButNoSecret) {
  struct Case {
    // Each case spoils one setting and names the OAuth error code and HTTP status the fake server
    // answers with.
    std::function<void(OAuth2Settings&)> change;
    std::string error;
    int status;
  } cases[] = {
      {[](OAuth2Settings& s) { s.ClientSecret = "wrong-s3cret"; }, "invalid_client", 401},
      {[](OAuth2Settings& s) { s.Scope = "other"; }, "invalid_scope", 400},
  };
  for (const auto& c : cases) {
    auto settings = Settings();
    c.change(settings);
    auto client = Client(OAuth2Grant::ClientCredentials, settings);
    try {
      client.AccessToken();
      ADD_FAILURE() << "no error for " << c.error;
    } catch (const EOAuth2Error& e) {
      EXPECT_EQ(e.Error(), c.error);
      EXPECT_EQ(e.Status(), c.status);
      // The message must name the error code and the provider's description, and must leave out
      // the wrong secret that was sent.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(e.Description()), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("wrong-s3cret"), std::string::npos) << e.what();
      ExpectNoSecret({e.what()});
    }
  }
  // The injected error fails only the next request. The failure is not cached, so the following
  // call gets a token, and the failure leaves at least one log line.
  server_.InjectTokenError(400, "temporarily_unavailable", "Try later.");
  auto client = Client(OAuth2Grant::ClientCredentials, Settings());
  EXPECT_THROW(client.AccessToken(), EOAuth2Error);
  EXPECT_EQ(client.AccessToken(), "fake-access-1");
  EXPECT_FALSE(log_.empty());
  ExpectNoSecret();
}

TEST_F(OAuth2ClientTest, UnreachableEndpointIsAnOAuthError) {
  auto settings = Settings();
  // Nothing is expected to listen on port 1 of the loopback address, so the request fails before
  // any HTTP status exists and Status() reports 0.
  settings.TokenEndpoint = "http://127.0.0.1:1/token";
  auto client = Client(OAuth2Grant::ClientCredentials, settings);
  try {
    client.AccessToken();
    ADD_FAILURE();
  } catch (const EOAuth2Error& e) {
    EXPECT_EQ(e.Status(), 0);
  }
}

TEST(OAuth2ParseTokenAnswerTest, ReadsTheUsualVariants) {
  TDateTime now(46000.0);
  OAuth2Token t = OAuth2ParseTokenAnswer(
      200,
      R"({"token_type":"bearer","expires_in":"3599","ext_expires_in":3599,"access_token":"a1"})",
      now);
  // "bearer" is normalized to "Bearer", a lifetime given as a string is read as a number, and all
  // four answer fields, known or not, end up in Parameters.
  EXPECT_EQ(t.TokenType, "Bearer");
  EXPECT_EQ(t.ExpiresInSeconds, 3599);
  EXPECT_EQ(t.ExpiresUtc, IncSecond(now, 3599));
  EXPECT_EQ(t.Parameters.size(), 4u);
  t = OAuth2ParseTokenAnswer(200, R"({"access_token":"a2","refresh_token":"r2","scope":"x y"})",
                             now);
  EXPECT_EQ(t.RefreshToken, "r2");
  EXPECT_EQ(t.Scope, "x y");
  // IncDay(now, 365 * 1000) is about a thousand years ahead, so a missing lifetime puts the expiry
  // beyond that.
  EXPECT_GT(t.ExpiresUtc, IncDay(now, 365 * 1000));  // no lifetime: no expiry

  // Empty or non-JSON text, a non-object, an answer without access_token, and an error answer all
  // throw, even with status 200.
  for (const char* bad :
       {"", "not json", "[]", R"({"token_type":"Bearer"})", R"({"error":"invalid_grant"})"})
    EXPECT_THROW(OAuth2ParseTokenAnswer(200, bad, now), EOAuth2Error) << bad;
}

// Fractions are cut toward zero, so 59.9 gives 59. Values that are zero or negative after that
// cut, or not numbers at all, fall back to 3600. A huge numeric value, including both 64-bit
// limits and 1e30, becomes exactly one year. A quoted number is read with its surrounding blanks,
// but a quoted number too large to read also falls back to 3600.
TEST(OAuth2ParseTokenAnswerTest, AnUnreadableLifetimeIsAnHourAndAHugeOneAYear) {
  const TDateTime now(46000.0);
  const int64_t year = 365LL * 24 * 3600;
  const std::pair<std::string, int64_t> cases[] = {
      {"1e30", year},
      {"-1e30", 3600},
      {"-5", 3600},
      {"0", 3600},
      {"0.4", 3600},
      {"59.9", 59},
      {"18446744073709551615", year},
      {"9223372036854775807", year},
      {R"("soon")", 3600},
      {R"("99999999999999999999")", 3600},
      {R"(" 7200 ")", 7200},
      {"null", 3600},
      {"true", 3600},
  };
  for (const auto& [value, seconds] : cases) {
    const OAuth2Token t =
        OAuth2ParseTokenAnswer(200, R"({"access_token":"a","expires_in":)" + value + "}", now);
    EXPECT_EQ(t.ExpiresInSeconds, seconds) << value;
    EXPECT_EQ(t.ExpiresUtc, IncSecond(now, seconds)) << value;
  }
}

// A 300 s token is renewed after half its life, 150 s. At 149 s the cached token is still
// returned, and at 150 s a second one is fetched.
TEST_F(OAuth2ClientTest, AShortLivedTokenIsKeptForHalfItsLife) {
  server_.SetTokenLifetime(300);
  auto client = Client(OAuth2Grant::ClientCredentials, Settings());
  EXPECT_EQ(client.AccessToken(), "fake-access-1");
  EXPECT_EQ(client.AccessToken(), "fake-access-1");
  clock_->AdvanceMs(149 * 1000);
  EXPECT_EQ(client.AccessToken(), "fake-access-1");
  clock_->AdvanceMs(1000);
  EXPECT_EQ(client.AccessToken(), "fake-access-2");
  EXPECT_EQ(server_.TokensIssued(), 2);
}

}  // namespace
