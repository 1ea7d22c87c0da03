// The pipe to another host through the ssh bridge, with fake ssh programs (VOS_SSH).

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "configurator/app/Main.BrokerUnit.h"
#include "configurator/app/Main.Delays.h"
#include "configurator/app/Main.LoggerUnit.h"
#include "configurator/pipe/DMPipeBridge.h"
#include "configurator/pipe/DMPipeConnectorModule.h"
#include "support/FakePipeService.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

// The valid cases allow an optional user@ followed by a host name, dotted IPv4 or bracketed IPv6;
// the longest name is 63+1+63+1+63+1+61 = 253 characters, and one more is rejected.
TEST(PipeBridgeTest, HostValidation) {
  struct Case {
    std::string Host;
    bool Valid;
  };
  // The rejected cases cover a leading '-' (which ssh would read as an option), shell characters,
  // spaces, '/', two '@', empty labels, labels over 63 characters, IPv4 octets over 255, IPv6
  // without brackets, and brackets around anything that is not IPv6.
  const Case cases[] = {
      {"server1", true},
      {"server1.example.org", true},
      {"admin@server1", true},
      {"first.last_2@srv-1", true},
      {"192.168.0.10", true},
      {"root@10.0.0.1", true},
      {"[::1]", true},
      {"ops@[fe80::1:2]", true},
      {"[2001:db8::8a2e:370:7334]", true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd'),
       true},  // 253 characters
      {"", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd'),
       false},  // 254 characters
      {std::string(64, 'a'), false},
      {"-oProxyCommand=touch x", false},
      {"-server1", false},
      {"@server1", false},
      {"-admin@server1", false},
      {"a@b@server1", false},
      {"server1 ls", false},
      {"server1;ls", false},
      {"$(ls)", false},
      {"server1/x", false},
      {"server-.org", false},
      {"server..org", false},
      {"server1.", false},
      {"999.1.1.1", false},
      {"10.0.0", false},
      {"::1", false},
      {"[::1", false},
      {"[server1]", false},
      {"[10.0.0.1]", false},
      {"[::g]", false},
      {"admin@", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TPipeBridge::IsValidHost(c.Host), c.Valid) << c.Host;
}

// The command is an argument vector, not a shell string; "--" ends ssh's options before the host,
// and BatchMode stops ssh from prompting.
TEST(PipeBridgeTest, CommandLineRunsTheBridgeWithoutAShell) {
  {
    testsupport::ScopedEnv ssh("VOS_SSH", nullptr);
    EXPECT_EQ(
        TPipeBridge::CommandLine("admin@server1"),
        (std::vector<std::string>{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                                  "--", "admin@server1", "TandemiaService", "--pipe-bridge"}));
  }
  // VOS_SSH is trimmed, and a bracketed IPv6 host is passed without brackets at index 7, right
  // after "--".
  testsupport::ScopedEnv ssh("VOS_SSH", " /opt/bin/my-ssh ");
  const auto args = TPipeBridge::CommandLine("ops@[fe80::1]");
  EXPECT_EQ(args.front(), "/opt/bin/my-ssh");
  EXPECT_EQ(args[7], "ops@fe80::1");
  // A VOS_SSH of only spaces falls back to plain "ssh".
  testsupport::ScopedEnv blank("VOS_SSH", "  ");
  EXPECT_EQ(TPipeBridge::CommandLine("server1").front(), "ssh");
}

// A connector for "server1" whose ssh is a script of the test's; the program's log is kept.
class PipeBridgeConnectorTest : public ::testing::Test {
 protected:
  // Log lines are captured as "domain text" and broker messages as "id value", so the tests can
  // assert on both.
  void SetUp() override {
    auto logger = std::make_shared<TLogger>(dir_.File("Logs"));
    logger->Logging().SetOnNewMessage([this](const std::string& domain, const std::string& text,
                                             int) { log_ += domain + " " + text + "\n"; });
    TLogger::SetCurrent(logger);
    TBroker::AddObserver(broker::kApplication, "*",
                         ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                   const std::string& id, const TValue& value) {
                                        journal_.push_back(id + " " + ValueAsText(value));
                                      }});
    TBroker::AddObserver(broker::kPipeDataAvailable, "*",
                         ThxBrokerMsg{this, [this](const void*, const std::string&,
                                                   const std::string& id, const TValue& value) {
                                        journal_.push_back(id + " " + ValueAsText(value));
                                      }});
    connector_ = std::make_unique<TDMPipeConnector>();
    connector_->SetHostName("server1");
  }
  // The connector is destroyed while the observers and logger still exist; resetting the delays
  // keeps a changed BridgeReadyMs from reaching other tests.
  void TearDown() override {
    connector_.reset();
    TBroker::RemoveObserver(broker::kApplication, "*", this);
    TBroker::RemoveObserver(broker::kPipeDataAvailable, "*", this);
    TLogger::SetCurrent(nullptr);
    TVOSDelays::Current() = TVOSDelays{};
  }

  // The fake ssh: records its arguments, then runs the body.
  void FakeSsh(const std::string& body) {
    // The script writes each argument on its own line into "args" before running the body, so
    // tests can compare the exact command line.
    dir_.Write("ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.File("args") + "'\n" + body);
    // owner_all makes the script executable.
    std::filesystem::permissions(dir_.File("ssh"), std::filesystem::perms::owner_all);
  }

  // Broker messages arrive through the Qt event loop, so this waits in 20 ms slices until the
  // condition holds and returns false at the deadline.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
  }

  testsupport::TempDir dir_;
  // Declared after dir_ because members initialise in order and this needs the temporary path.
  testsupport::ScopedEnv pipeDir_{"TANDEMIA_PIPE_DIR", dir_.Path().c_str()};
  testsupport::ScopedEnv ssh_{"VOS_SSH", dir_.File("ssh").c_str()};
  std::unique_ptr<TDMPipeConnector> connector_;
  std::vector<std::string> journal_;
  std::string log_;
};

TEST_F(PipeBridgeConnectorTest, CarriesThePipeOnceTheBridgeIsReady) {
  testsupport::FakePipeService service;
  ASSERT_TRUE(service.Start());
  service.Script("GET", "/CONFIG/BASE", 200, "{\"b\":1}");
  // Stands in for ssh and the remote bridge: joins its standard input and output to the pipe.
  dir_.Write("relay.py", R"(import os, select, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
sys.stderr.write("Warning: Permanently added 'server1' to the list of known hosts.\nready\n")
sys.stderr.flush()
while True:
    readable, _, _ = select.select([0, s], [], [])
    if 0 in readable:
        data = os.read(0, 65536)
        if not data:
            break
        s.sendall(data)
    if s in readable:
        data = s.recv(65536)
        if not data:
            break
        os.write(1, data)
sys.stderr.write("bridge ends\n")
)");
  // exec replaces the shell with the relay, which prints a known-hosts warning and then "ready" on
  // standard error before relaying data.
  FakeSsh("exec /usr/bin/python3 '" + dir_.File("relay.py") + "' '" + service.SocketPath() + "'\n");

  // Connect succeeds once the bridge reports ready, and the warning line before it is logged with
  // the host prefix.
  ASSERT_TRUE(connector_->Connect()) << log_;
  EXPECT_EQ(dir_.Read("args"),
            "-T\n-o\nBatchMode=yes\n-o\nConnectTimeout=10\n--\nserver1\nTandemiaService\n"
            "--pipe-bridge\n");
  EXPECT_NE(log_.find("CORE TPipeBridge.Open - server1: Warning: Permanently added"),
            std::string::npos)
      << log_;
  // SendCmd returns 1 here and -1 when not connected; the reply is posted after PIPE_CONNECTED.
  EXPECT_EQ(connector_->SendCmd(TPipeCommand::pcGetConfigBase), 1);
  ASSERT_TRUE(PumpUntil([this] { return journal_.size() == 2; }));
  EXPECT_EQ(journal_[0], "PIPE_CONNECTED ");
  EXPECT_EQ(journal_[1], "PIPE_GET_CONFIG_BASE {\"b\":1}");
  ASSERT_EQ(service.Requests().size(), 1u);
  EXPECT_EQ(service.Requests()[0].Uri, "/CONFIG/BASE");

  // The service goes away: the bridge ends and the connection with it.
  service.Stop();
  // Stopping the service ends the relay's socket, the relay exits, and the connector posts
  // PIPE_DISCONNECTED.
  ASSERT_TRUE(PumpUntil([this] { return journal_.size() == 3; }));
  EXPECT_EQ(journal_[2], "PIPE_DISCONNECTED ");
  EXPECT_FALSE(connector_->IsConnected());
}

TEST_F(PipeBridgeConnectorTest, FailuresOfTheBridgeAreLoggedAndLeaveNoConnection) {
  struct Case {
    std::string Script;
    int ReadyMs;
    std::string Logged;
  };
  // The cases are an error line from the bridge while the program keeps running, ssh exiting 255
  // with a message, and silence past a 200 ms ready time-out.
  const Case cases[] = {
      // The bridge's error line ends the attempt although the program would go on.
      {"echo \"TandemiaService: cannot connect to the service's pipe /run/x: refused\" >&2\n"
       "exec sleep 60\n",
       60000, "server1: TandemiaService: cannot connect to the service's pipe"},
      {"echo 'ssh: Could not resolve hostname server1' >&2\nexit 255\n", 60000,
       "server1: ssh: Could not resolve hostname server1"},
      {"exec sleep 30\n", 200, "server1: no answer from the bridge in time"},
  };
  for (const Case& c : cases) {
    log_.clear();
    FakeSsh(c.Script);
    TVOSDelays::Current().BridgeReadyMs = c.ReadyMs;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connector_->Connect()) << c.Script;
    // Not the time-out of the first case: its error line decided.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << c.Script;
    EXPECT_FALSE(connector_->IsConnected());
    EXPECT_NE(log_.find(c.Logged), std::string::npos) << log_;
    EXPECT_EQ(connector_->SendCmd(TPipeCommand::pcGetConfigBase), -1);
  }
  // Pending events are flushed so the empty journal shows that failed attempts post neither
  // connected nor disconnected.
  QCoreApplication::processEvents();
  EXPECT_TRUE(journal_.empty());
}

TEST_F(PipeBridgeConnectorTest, AnInvalidHostStartsNothing) {
  FakeSsh("echo ready >&2\nexec sleep 30\n");
  // The host is rejected before any program starts; the missing "args" file shows the script never
  // ran.
  connector_->SetHostName("-oProxyCommand=touch " + dir_.File("owned"));
  EXPECT_FALSE(connector_->Connect());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("args")));
  EXPECT_NE(log_.find("CORE TDMPipeConnector.Connect - not a valid host name: '-oProxyCommand"),
            std::string::npos)
      << log_;
}

}  // namespace
