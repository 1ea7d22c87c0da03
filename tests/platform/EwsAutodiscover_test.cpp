/*
 * Checks how an account finds and reaches its EWS service over HTTPS. The certificate is checked
 * against a configured authority file, the Autodiscover lookup runs once for each shared account,
 * address and URL redirects are followed, and a failed lookup is retried. Each fixture test runs a
 * fake HTTPS server with one mailbox and leaves the service URL empty, so the account has to ask
 * the configured Autodiscover URLs in order. The free functions that build an address's default
 * Autodiscover URLs and parse an answer body are checked with fixed inputs.
 */
#include "platform/EwsAutodiscover.h"

#include <gtest/gtest.h>

#include "platform/EwsSession.h"
#include "support/FakeEwsServer.h"

using namespace platform;
using testsupport::FakeEwsServer;
using testsupport::FakeRequest;
using testsupport::FakeResponse;
using testsupport::FakeScheme;

namespace {

const std::string kRoom = "room1@example.com";

// Builds settings that point straight at the fake server's service URL and trust its own CA file;
// tests then clear or override single fields.
EwsAccountSettings HttpsSettings(const FakeEwsServer& server) {
  EwsAccountSettings s;
  s.ServiceUrl = server.EwsUrl();
  s.CaFile = server.CaFile();
  return s;
}

TEST(EwsHttpsTest, ASelfSignedCertificateIsRefusedUnlessItsAuthorityIsConfigured) {
  FakeEwsServer server(FakeScheme::Https);
  server.AddMailbox(kRoom);

  auto settings = HttpsSettings(server);
  // With no CA file the TLS handshake is refused before any HTTP exchange, so the error carries
  // status 0.
  settings.CaFile.clear();
  EwsSession untrusted(std::make_shared<EwsAccount>(settings), {kRoom, "", ""});
  try {
    untrusted.Activate();
    ADD_FAILURE() << "certificate taken";
  } catch (const EHttpError& e) {
    EXPECT_EQ(e.Status(), 0);
  }
  EXPECT_FALSE(untrusted.Active());
  // An empty call list shows the refusal happened before any request reached the server's
  // handlers.
  EXPECT_TRUE(server.Calls().empty());

  // The same server with its CA configured is accepted.
  EwsSession trusted(std::make_shared<EwsAccount>(HttpsSettings(server)), {kRoom, "", ""});
  trusted.Activate();
  EXPECT_TRUE(trusted.Active());

  // The certificate names 127.0.0.1 only: another name for the same server is refused.
  settings = HttpsSettings(server);
  settings.ServiceUrl =
      "https://localhost:" + std::to_string(server.Http().Port()) + FakeEwsServer::kEwsPath;
  EwsSession wrongName(std::make_shared<EwsAccount>(settings), {kRoom, "", ""});
  EXPECT_THROW(wrongName.Activate(), EHttpError);
}

class EwsAutodiscoverTest : public ::testing::Test {
 protected:
  EwsAutodiscoverTest() { server_.AddMailbox(kRoom); }

  // Leaves ServiceUrl empty so the account has to discover it. The lookup names the service
  // address, not the room, and starts at the fake server's own Autodiscover URL.
  EwsAccountSettings Settings() {
    EwsAccountSettings s = HttpsSettings(server_);
    s.ServiceUrl.clear();
    s.AutodiscoverEmail = "svc@example.com";
    s.AutodiscoverUrls = {server_.AutodiscoverUrl()};
    return s;
  }

  FakeEwsServer server_{FakeScheme::Https};
};

// Two sessions share one account. Discovery runs once and its result stays on the account, while
// each session still sends its own GetServerTimeZones when activated.
TEST_F(EwsAutodiscoverTest, FindsTheServiceUrlOncePerAccount) {
  auto account = std::make_shared<EwsAccount>(Settings());
  EwsSession one(account, {kRoom, "", ""});
  EwsSession two(account, {kRoom, "", ""});
  one.Activate();
  two.Activate();
  auto calls = server_.Calls("Autodiscover");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Mailbox, "svc@example.com");
  EXPECT_EQ(server_.Calls("GetServerTimeZones").size(), 2u);
  EXPECT_EQ(account->ServiceUrl(), server_.EwsUrl());
}

TEST_F(EwsAutodiscoverTest, FollowsAddressAndUrlRedirectsButOnlyToHttps) {
  std::string base = server_.Http().BaseUrl();
  // /moved answers with an address redirect to the room, so the lookup starts over for that
  // address.
  server_.Http().Route("POST", "/moved", [&](const FakeRequest&, FakeResponse& res) {
    res.ContentType = "text/xml";
    res.Body =
        "<Autodiscover><Response><Account><Action>redirectAddr</Action>"
        "<RedirectAddr>room1@example.com</RedirectAddr></Account></Response></Autodiscover>";
  });
  // The main handler answers with settings only when the request body names the room. For the
  // service address it redirects by URL to /moved.
  server_.SetAutodiscoverHandler([&](const FakeRequest& r, FakeResponse& res) {
    if (r.Body.find("room1@example.com") != std::string::npos) {
      res.Body = FakeEwsServer::AutodiscoverSettingsAnswer(server_.EwsUrl());
      return;
    }
    res.Body = "<Autodiscover><Response><Account><Action>redirectUrl</Action><RedirectUrl>" + base +
               "/moved</RedirectUrl></Account></Response></Autodiscover>";
  });
  // /plain redirects to plain HTTP, which must not be followed; the next URL in the list is tried
  // instead.
  server_.Http().Route("POST", "/plain", [&](const FakeRequest&, FakeResponse& res) {
    res.Status = 302;
    res.Headers.emplace_back("Location", "http://127.0.0.1:1/autodiscover/autodiscover.xml");
  });
  // /hop redirects over HTTPS to the real Autodiscover URL, and that redirect is followed.
  server_.Http().Route("POST", "/hop", [&](const FakeRequest&, FakeResponse& res) {
    res.Status = 302;
    res.Headers.emplace_back("Location", server_.AutodiscoverUrl());
  });

  auto settings = Settings();
  // Plain HTTP is never asked, nor followed to; then a redirect to the working server.
  settings.AutodiscoverUrls = {"http://127.0.0.1:1/autodiscover/autodiscover.xml", base + "/plain",
                               base + "/hop"};
  // Collects log lines so the test can check that the skipped URLs and redirects left a trace.
  std::vector<std::string> log;
  settings.Log = [&](NetLogLevel, const std::string& line) { log.push_back(line); };
  // No session is involved: the account alone runs discovery here.
  auto account = std::make_shared<EwsAccount>(settings);
  EXPECT_EQ(account->ServiceUrl(), server_.EwsUrl());
  // Trace: the first plain-HTTP URL sends nothing. /plain leads nowhere usable, and /hop reaches
  // the Autodiscover handler, which sends the service address to /moved. /moved redirects to the
  // room address, and the same three URLs are walked again until settings come back.
  std::vector<std::string> paths;
  for (const auto& r : server_.Http().Requests())
    paths.push_back(r.Path);
  // The new address starts over.
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/plain", "/hop", "/autodiscover/autodiscover.xml", "/moved",
                                      "/plain", "/hop", "/autodiscover/autodiscover.xml"}));
  EXPECT_FALSE(log.empty());
}

TEST_F(EwsAutodiscoverTest, FailureIsRetriedAtTheNextUse) {
  int answers = 0;
  server_.SetAutodiscoverHandler([&](const FakeRequest&, FakeResponse& res) {
    if (answers++ == 0) {
      res.Body =
          "<Autodiscover><Response><Error><ErrorCode>500</ErrorCode><Message>The e-mail address "
          "cannot be found.</Message></Error></Response></Autodiscover>";
    } else {
      res.Body = FakeEwsServer::AutodiscoverSettingsAnswer("http://127.0.0.1:1/EWS/Exchange.asmx");
    }
  });
  auto account = std::make_shared<EwsAccount>(Settings());
  EwsSession session(account, {kRoom, "", ""});
  try {
    session.Activate();
    ADD_FAILURE();
  } catch (const EEwsError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be found"), std::string::npos) << e.what();
  }
  // An EWS URL that is not HTTPS is not taken either.
  EXPECT_THROW(session.Activate(), EEwsError);
  // Back to the fake's default handler, whose HTTPS URL is accepted. A third lookup is made, so
  // failed discoveries are not cached on the account.
  server_.SetAutodiscoverHandler(nullptr);
  session.Activate();
  EXPECT_TRUE(session.Active());
  EXPECT_EQ(server_.Calls("Autodiscover").size(), 3u);
}

// The domain is lower-cased and two URLs are built: the bare domain first, then its autodiscover
// host. An address with no '@', or whose domain holds '/' or '?', yields none.
TEST(EwsAutodiscoverUrlsTest, DocumentedHostsOfTheDomain) {
  EXPECT_EQ(
      EwsAutodiscoverUrls("Room1@Contoso.COM"),
      (std::vector<std::string>{"https://contoso.com/autodiscover/autodiscover.xml",
                                "https://autodiscover.contoso.com/autodiscover/autodiscover.xml"}));
  EXPECT_TRUE(EwsAutodiscoverUrls("no-domain").empty());
  EXPECT_TRUE(EwsAutodiscoverUrls("x@evil.com/path?").empty());
}

// Each body is parsed and compared on Kind and Value. Namespaces do not matter, and with both
// protocols the EXCH URL is taken while EXPR alone is used. A redirect address is trimmed of
// spaces, and a malformed answer becomes Kind::Error with a fixed message.
TEST(EwsAutodiscoverAnswerTest, ReadsSettingsRedirectsAndErrors) {
  using Kind = EwsAutodiscoverAnswer::Kind;
  struct Case {
    const char* body;
    Kind kind;
    const char* value;
  } cases[] = {
      {"<Autodiscover xmlns=\"a\"><Response xmlns=\"b\"><Account><Action>settings</Action>"
       "<Protocol><Type>EXPR</Type><EwsUrl>https://ext/EWS/Exchange.asmx</EwsUrl></Protocol>"
       "<Protocol><Type>EXCH</Type><EwsUrl>https://int/EWS/Exchange.asmx</EwsUrl></Protocol>"
       "</Account></Response></Autodiscover>",
       Kind::Settings, "https://int/EWS/Exchange.asmx"},
      {"<Autodiscover><Response><Account><Action>settings</Action><Protocol><Type>EXPR</Type>"
       "<EwsUrl>https://ext/EWS/Exchange.asmx</EwsUrl></Protocol></Account></Response>"
       "</Autodiscover>",
       Kind::Settings, "https://ext/EWS/Exchange.asmx"},
      {"<Autodiscover><Response><Account><Action>redirectAddr</Action><RedirectAddr> a@b.c "
       "</RedirectAddr></Account></Response></Autodiscover>",
       Kind::RedirectAddress, "a@b.c"},
      {"<Autodiscover><Response><Account><Action>redirectUrl</Action></Account></Response>"
       "</Autodiscover>",
       Kind::Error, "a redirect without target"},
      {"<Autodiscover><Response><Account><Action>settings</Action></Account></Response>"
       "</Autodiscover>",
       Kind::Error, "the answer names no EWS URL"},
      {"<html>login</html>", Kind::Error, "the answer is no Autodiscover document"},
  };
  for (const auto& c : cases) {
    EwsAutodiscoverAnswer a = EwsParseAutodiscoverAnswer(c.body);
    EXPECT_EQ(a.Action, c.kind) << c.body;
    EXPECT_EQ(a.Value, c.value) << c.body;
  }
}

}  // namespace
