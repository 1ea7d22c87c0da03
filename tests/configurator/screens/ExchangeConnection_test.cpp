// "Check Exchange Connection" against the fake EWS server over HTTPS.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QProgressDialog>
#include <QTimer>

#include "configurator/app/Main.SessionUnit.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/DM.ExchangeEWS.h"
#include "configurator/screens/View.ExchangeConfigFrame.h"
#include "lib/SimpleCryptUnit.h"
#include "platform/HttpClient.h"
#include "support/FakeEwsServer.h"
#include "support/qt/FakePrompts.h"

namespace {

// Every failure text is expected to start with this sentence, then the exception class name and "
// : ", and then the message.
constexpr const char* kFailed = "The connection to the exchange server cannot be established.\r\n";

// TModel is reached through static accessors, so its state lasts past a single test. The fixture
// clears it on both sides and points it at a fresh fake HTTPS server. That server has one mailbox,
// one basic user and one OAuth client whose values match UseBasic and UseOAuth.
class ExchangeConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TModel::ExchangeList().Clear();
    // Resets the exchange settings to an empty object, so no credentials are left over from an
    // earlier test.
    TModel::ExchangeConfig().FromPipeData("{}");
    ews.AddMailbox("room1@example.com");
    ews.AddBasicUser("svc", "pw");
    ews.SetOAuthClient("app", "secret", "https://outlook.office365.com/.default");
    TModel::ExchangeConfig().SetServiceURL(ews.EwsUrl());
    screen.SetPrompts(prompts);
    screen.SetSession(&session);
    // The fake server's CA file lets the HTTPS certificate be accepted;
    // UntrustedCertificateFailsBeforeAnythingIsSent clears it again.
    screen.SetCaFile(ews.CaFile());
    // Stands in for the mailbox prompt. It records the address the screen proposes in offered.
    // With chosen unset it returns false, as a cancel would; otherwise it overwrites the address
    // with chosen untouched, so any trimming must happen in the screen.
    screen.SetSmtpAddressChooser([this](std::string& address) {
      offered = address;
      if (!chosen) return false;
      address = *chosen;
      return true;
    });
  }
  void TearDown() override {
    TModel::ExchangeList().Clear();
    TModel::ExchangeConfig().FromPipeData("{}");
  }
  static void UseBasic(const std::string& user, const std::string& password) {
    TModel::ExchangeConfig().SetUserName(user);
    // The password goes in as newly typed. StoredPasswordServesWhenNoneWasTyped sets only the
    // stored, scrambled one instead.
    TModel::ExchangeConfig().SetPasswordNew(password);
  }
  void UseOAuth() {
    IExchangeModernAuth& auth = TModel::ExchangeConfig().ModernAuth();
    auth.SetEnabled(true);
    auth.SetAppID("app");
    auth.SetClientSecretNew("secret");
    auth.SetScope("https://outlook.office365.com/.default");
    // The token endpoint is the fake server's, so TokensIssued counts the requests made through
    // it.
    auth.SetTokenEndpoint(ews.TokenUrl());
  }
  // The one box shown: its title and text.
  std::pair<std::string, std::string> Shown() {
    // This uses EXPECT rather than ASSERT so the caller's comparison still runs, and the empty
    // check keeps back() from running on an empty list.
    EXPECT_EQ(prompts->Calls.size(), 1u);
    if (prompts->Calls.empty()) return {};
    const TPrompt& p = prompts->Calls.back().Prompt;
    EXPECT_EQ(p.Icon, piInformation);
    return {p.Title.toStdString(), p.Text.toStdString()};
  }

  testsupport::FakeEwsServer ews{testsupport::FakeScheme::Https};
  // The session's lookup returns no value for any name it is given.
  TSessionData session{[](const char*) { return std::optional<std::string>(); }};
  std::shared_ptr<TFakePrompts> prompts = std::make_shared<TFakePrompts>();
  TViewExchangeConfig screen;
  // Unset means the chooser reports a cancel; a value is handed back as the chosen address.
  std::optional<std::string> chosen;
  std::string offered;
};

TEST_F(ExchangeConnectionTest, BasicLoginSucceeds) {
  UseBasic("svc", "pw");
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  EXPECT_EQ(Shown(), std::make_pair(std::string("Connection successful"),
                                    std::string("The connection to the exchange server can be "
                                                "established.")));
  ASSERT_EQ(ews.Calls("GetServerTimeZones").size(), 1u);
  // rfind with position 0 equal to 0 is a prefix test: the Authorization header must begin with
  // "Basic ".
  EXPECT_EQ(ews.Calls("GetServerTimeZones")[0].Authorization.rfind("Basic ", 0), 0u);
}

// The server holds its answer, so CheckExchangeConnection blocks. The zero-delay single shot can
// only fire if events are processed during that call. The 10 ms ticker then finds the progress
// dialog and cancels it.
TEST_F(ExchangeConnectionTest, TheWindowStaysResponsiveAndTheTestCanBeCancelled) {
  UseBasic("svc", "pw");
  ews.InjectHold("GetServerTimeZones");
  bool served = false;
  QTimer::singleShot(0, &screen, [&] { served = true; });
  bool cancelled = false;
  QTimer ticker;
  // While the server holds its answer: the wait with its Cancel is up and events are served.
  QObject::connect(&ticker, &QTimer::timeout, &screen, [&] {
    auto* progress = screen.findChild<QProgressDialog*>("ConnectionCheckProgress");
    if (progress == nullptr || !progress->isVisible() || cancelled) return;
    // The ticker waits until the request has reached the server, so the cancel interrupts a
    // request in flight rather than one not yet sent.
    if (ews.Calls("GetServerTimeZones").empty()) return;
    // Setting the flag first keeps later ticks from cancelling a second time.
    cancelled = true;
    progress->cancel();
  });
  ticker.start(10);
  screen.CheckExchangeConnection();
  EXPECT_TRUE(served);
  EXPECT_TRUE(cancelled);
  // A cancelled test shows no result.
  EXPECT_TRUE(prompts->Calls.empty());
  // The answer nobody waits for any more.
  EXPECT_TRUE(ews.Http().AwaitHeld());
  // The held answer is released so the fake server is not left holding it when the fixture is
  // destroyed.
  ews.Http().ReleaseHeld();
}

TEST_F(ExchangeConnectionTest, StoredPasswordServesWhenNoneWasTyped) {
  TModel::ExchangeConfig().SetUserName("svc");
  // Only the scrambled stored password is set, so a successful login shows that the check
  // unscrambles it with ScrambleKey.
  TModel::ExchangeConfig().SetPassword(ScrambleText("pw", ScrambleKey()));
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  EXPECT_EQ(Shown().first, "Connection successful");
}

// A wrong basic password must produce a 401 inside an EHttpError text, and the typed password must
// not be echoed into that text.
TEST_F(ExchangeConnectionTest, RejectedLoginShowsClassAndMessage) {
  UseBasic("svc", "wrong");
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  const auto [title, text] = Shown();
  EXPECT_EQ(title, "Connection failed");
  EXPECT_EQ(text.rfind(std::string(kFailed) + "EHttpError : ", 0), 0u) << text;
  EXPECT_NE(text.find("401"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong"), std::string::npos) << text;
}

TEST_F(ExchangeConnectionTest, UntrustedCertificateFailsBeforeAnythingIsSent) {
  UseBasic("svc", "pw");
  // With no CA file the server's certificate is not trusted. An empty Calls() proves the failure
  // came before any request was recorded.
  screen.SetCaFile("");
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  const auto [title, text] = Shown();
  EXPECT_EQ(title, "Connection failed");
  EXPECT_EQ(text.rfind(std::string(kFailed) + "EHttpError : ", 0), 0u) << text;
  EXPECT_TRUE(ews.Calls().empty());
}

// The remembered address is what the chooser is offered. The chosen address has spaces around it,
// and the trimmed form is both stored back in the session and sent as the impersonated mailbox.
// One token is fetched for one call.
TEST_F(ExchangeConnectionTest, OAuthImpersonatesTheChosenMailboxAndRemembersIt) {
  UseOAuth();
  session.LastExchangeTestSmtpAddress = "earlier@example.com";
  chosen = " room1@example.com ";
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  EXPECT_EQ(offered, "earlier@example.com");
  EXPECT_EQ(Shown().first, "Connection successful");
  EXPECT_EQ(session.LastExchangeTestSmtpAddress, "room1@example.com");
  ASSERT_EQ(ews.Calls("GetServerTimeZones").size(), 1u);
  EXPECT_EQ(ews.Calls("GetServerTimeZones")[0].Impersonated, "room1@example.com");
  EXPECT_EQ(ews.TokensIssued(), 1);
}

TEST_F(ExchangeConnectionTest, OAuthCancelOrBlankAddressSendsNothing) {
  UseOAuth();
  // chosen is still unset here, so the chooser cancels. The second attempt passes only spaces,
  // which count as no address. No prompt answers are queued because none may be asked.
  screen.CheckExchangeConnection();
  chosen = "   ";
  screen.CheckExchangeConnection();
  EXPECT_TRUE(prompts->Calls.empty());
  EXPECT_TRUE(ews.Calls().empty());
}

TEST_F(ExchangeConnectionTest, OAuthErrorShowsItsClass) {
  UseOAuth();
  // The changed secret makes the token request fail. The failure must be reported as EOAuth2Error,
  // without the secret, and before any EWS call.
  TModel::ExchangeConfig().ModernAuth().SetClientSecretNew("not-the-secret");
  chosen = "room1@example.com";
  prompts->Answers.push_back(pbOk);
  screen.CheckExchangeConnection();
  const auto [title, text] = Shown();
  EXPECT_EQ(title, "Connection failed");
  EXPECT_EQ(text.rfind(std::string(kFailed) + "EOAuth2Error : ", 0), 0u) << text;
  EXPECT_EQ(text.find("not-the-secret"), std::string::npos);
  EXPECT_TRUE(ews.Calls("GetServerTimeZones").empty());
}

// The server delays its answer for 5000 ms against a total timeout of 600 ms. The module must
// therefore throw an EHttpError marked TimedOut, and the session must stay inactive; FAIL catches
// the case where nothing is thrown.
TEST(ExchangeEwsModuleTest, TheWholeTestEndsWithinItsTimeOut) {
  testsupport::FakeEwsServer ews(testsupport::FakeScheme::Https);
  ews.InjectDelay(std::chrono::milliseconds(5000));
  TDMExchangeEWS module;
  module.SetCaFile(ews.CaFile());
  module.SetTotalTimeout(platform::Milliseconds(600));
  module.SetEwsConnectionValues(ews.EwsUrl(), "", "pw", "svc");
  try {
    module.SetEwsSessionActive(true);
    FAIL() << "no time-out";
  } catch (const platform::EHttpError& e) {
    EXPECT_TRUE(e.TimedOut()) << e.what();
  }
  EXPECT_FALSE(module.EwsSessionActive());
}

TEST(ExchangeEwsModuleTest, ACancelledTestEndsWithoutWaitingForTheServer) {
  testsupport::FakeEwsServer ews(testsupport::FakeScheme::Https);
  ews.AddMailbox("room1@example.com");
  ews.AddBasicUser("svc", "pw");
  TDMExchangeEWS module;
  module.SetCaFile(ews.CaFile());
  auto cancel = std::make_shared<platform::CancelToken>();
  module.SetCancelToken(cancel);
  module.SetEwsConnectionValues(ews.EwsUrl(), "", "pw", "svc");
  // The token is cancelled before the session is started, so starting must throw EHttpCancelled
  // without reaching for a result.
  cancel->Cancel();
  EXPECT_THROW(module.SetEwsSessionActive(true), platform::EHttpCancelled);
  EXPECT_FALSE(module.EwsSessionActive());
}

TEST(ConnectionCheckRunnerTest, GoingCancelsTheTestsStillRunning) {
  auto cancel = std::make_shared<platform::CancelToken>();
  // The run is held in a shared pointer so it outlives the runner that is destroyed at the end of
  // the inner scope.
  std::shared_ptr<const TConnectionCheckRunner::TRun> run;
  {
    TConnectionCheckRunner runner;
    run = runner.Start(cancel, [cancel] {
      TConnectionCheckRunner::TResult result;
      // Far beyond the test's own time-out: only a cancellation ends the wait early.
      result.Connected = !cancel->Wait(platform::Milliseconds(60000));
      return result;
    });
  }
  // Done right after the scope shows that destroying the runner ended the run instead of leaving
  // it waiting 60 seconds.
  ASSERT_TRUE(run->Done());
  EXPECT_FALSE(run->Result().Connected);
}

}  // namespace
