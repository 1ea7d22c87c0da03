// The service program as a user runs it: started, corrected, restarted, stopped, installed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/PipeName.h"
#include "lib/hxPipe.Client.h"
#include "platform/LocalSocketServer.h"
#include "service/display/WsClient.h"
#include "support/SmtpTestServer.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Starts the program with the extra environment; standard output and error go to files.
class TServiceProcess {
 public:
  TServiceProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::string& outFile, const std::string& errFile,
                  const std::string& inFile = "/dev/null") {
    std::vector<std::string> argStore{TANDEMIA_SERVICE_PROGRAM};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
      envStore.emplace_back(*e);
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStore)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~TServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // The exit status within the time, else -2 (the process is killed then).
  int WaitAtMost(std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -2;
      // A separate process: nothing to join.
      std::this_thread::sleep_for(20ms);
    }
    if (pid_ <= 0) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The exit status, or -1 when it ended otherwise.
  int Wait() {
    int status = 0;
    if (pid_ <= 0) return -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every log file under the folder, joined.
std::string ReadLogs(const std::string& folder) {
  std::string all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec))
    if (entry.is_regular_file()) all += ReadFile(entry.path().string());
  return all;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

class ServiceProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteServiceFile("bogus");
    root_.Write("primary.json", R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})");
    root_.Write("stations.json",
                R"({"stations":[{"key":"s7","ep-ip":"127.0.0.1","enabled":true,"station-id":7}]})");
  }
  void WriteServiceFile(const std::string& type) {
    root_.Write("TandemiaService.json",
                R"({"PrimarySystem":{"Type":")" + type +
                    R"("},"Websocket":{"LocalAddr":"127.0.0.1","LocalPort":)" +
                    std::to_string(wsPort_) + "}}");
  }
  std::vector<std::string> Env() const { return {"TANDEMIA_PIPE_DIR=" + pipes_.Path()}; }
  std::string Socket() const { return pipes_.Path() + "/" + PipeNameFile(); }
  static std::string PipeNameFile() {
    std::string name = kServicePipeName;
    return name.substr(name.find_last_of('\\') + 1);
  }

  // One request on a new connection; retried while the service (re)starts its pipe.
  bool Ask(const std::string& method, const std::string& uri, std::string& body,
           std::chrono::seconds patience = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      ThxPipeClient client;
      if (client.Connect(Socket())) {
        auto request = ThxPipeRequest::Construct();
        request->GetHeaders()->SetMethod(method);
        request->GetHeaders()->SetUri(uri);
        try {
          client.Send(*request);
          ThxPipeClient::TResponse response;
          if (client.TakeResponse(response, 10s)) {
            body = response.Payload;
            return true;
          }
        } catch (const std::exception&) {
        }
      }
      // The service is a separate process: there is nothing to join, so poll its socket.
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Until the service's log files hold the text (the process writes them on its own thread).
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (ReadLogs(root_.File("Logs")).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  bool WaitForStatus(const std::string& status) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string body;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ask("GET", "/SERVICE/STATUS", body) && body.find(status) != std::string::npos)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const int wsPort_ = testsupport::SmtpTestServer::UnusedPort();
  TempDir root_;
  TempDir pipes_;
  TempDir io_;
};

TEST_F(ServiceProgramTest, WaitsForACorrectedConfigurationThenRestartsAndStopsCleanly) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err"));
  // The logger writes on its own thread: the lines may reach the file after the status.
  ASSERT_TRUE(WaitForLog("Service is waiting for config changes."));
  const std::string waitingLog = ReadLogs(root_.File("Logs"));
  EXPECT_NE(waitingLog.find("Following config errors occured:"), std::string::npos);
  EXPECT_NE(waitingLog.find(" > [PrimarySystem].Type is not defined."), std::string::npos);
  EXPECT_NE(waitingLog.find("Service is waiting for config changes."), std::string::npos);

  WriteServiceFile("file");
  std::string body;
  ASSERT_TRUE(Ask("POST", "/CONTROL/RESTART", body));
  EXPECT_NE(body.find("The RESTART command was dispatched"), std::string::npos);
  ASSERT_TRUE(WaitForStatus("RUNNING"));
  ASSERT_TRUE(WaitForLog("Service starting now..."));
  EXPECT_EQ(Count(ReadLogs(root_.File("Logs")), "Service starting now..."), 1u);
  {
    // A display at 127.0.0.1 (station 7) gets the demonstration booking.
    displaytest::WsClient display;
    bool connected = false;
    for (int i = 0; i < 500 && !(connected = display.Connect(static_cast<uint16_t>(wsPort_))); ++i)
      std::this_thread::sleep_for(20ms);  // the run builds its server on its own thread
    ASSERT_TRUE(connected) << ReadLogs(root_.File("Logs/Websocket"));
    const std::string answer = display.Call("getAppointments(7,0)");
    EXPECT_NE(answer.find("Bodo Quenk"), std::string::npos) << answer;
  }

  service.Signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Count(ReadLogs(root_.File("Logs")), "Service starting now...") < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(ReadLogs(root_.File("Logs")), "Service starting now..."), 2u);
  ASSERT_TRUE(WaitForStatus("RUNNING"));

  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(root_.File("checkinx.bin")));
}

TEST_F(ServiceProgramTest, APipeThatCannotListenIsAFailedStart) {
  // Others may put their own socket into a folder they can write to.
  ASSERT_EQ(::chmod(pipes_.Path().c_str(), 0777), 0);
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  EXPECT_EQ(service.WaitAtMost(30s), 1);
  const std::string err = ReadFile(io_.File("err"));
  EXPECT_NE(err.find("cannot listen on " + Socket()), std::string::npos) << err;
  EXPECT_NE(err.find("open to other users"), std::string::npos) << err;
  // Error lines carry "!" in their level column.
  ASSERT_TRUE(WaitForLog("cannot listen on " + Socket()));
  const std::string logs = ReadLogs(root_.File("Logs"));
  const size_t at = logs.find("The service's pipe cannot listen on " + Socket());
  ASSERT_NE(at, std::string::npos) << logs;
  const size_t line = logs.rfind('\n', at);
  EXPECT_EQ(logs.at(line == std::string::npos ? 22 : line + 1 + 22), '!') << logs;
}

TEST_F(ServiceProgramTest, ASecondProgramLeavesARunningProgramsPipeAlone) {
  auto first =
      std::make_unique<TServiceProcess>(std::vector<std::string>{"--data-root", root_.Path()},
                                        Env(), io_.File("out1"), io_.File("err1"));
  ASSERT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err1"));
  TempDir otherRoot;
  {
    TServiceProcess second({"--data-root", otherRoot.Path()}, Env(), io_.File("out2"),
                           io_.File("err2"));
    EXPECT_EQ(second.WaitAtMost(30s), 1);
  }
  const std::string err = ReadFile(io_.File("err2"));
  EXPECT_NE(err.find("Another server listens on"), std::string::npos) << err;
  EXPECT_NE(err.find(Socket()), std::string::npos) << err;
  std::string body;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", body, 5s));
  EXPECT_NE(body.find("WAITING"), std::string::npos);

  // A program that died leaves its socket file behind; nobody listens there any more.
  first->Signal(SIGKILL);
  first.reset();
  ASSERT_TRUE(std::filesystem::exists(Socket()));
  TServiceProcess third({"--data-root", otherRoot.Path()}, Env(), io_.File("out3"),
                        io_.File("err3"));
  EXPECT_TRUE(WaitForStatus("WAITING")) << ReadFile(io_.File("err3"));
}

TEST_F(ServiceProgramTest, BlocksWithoutAStartLineAreAnsweredAtOnce) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  ThxPipeClient client;
  ASSERT_TRUE(client.Connect(Socket()));
  const char noise[] = "\x01\x02\xfe\xff\x00noise\r\n\r\n";
  client.SendBytes(std::string_view(noise, sizeof noise - 1));
  client.SendBytes("get /SERVICE/STATUS qPipe/1.0\r\n\r\n");
  client.SendBytes("HELLO WORLD\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    ThxPipeClient::TResponse response;
    ASSERT_TRUE(client.TakeResponse(response, 10s)) << "answer " << i;
    EXPECT_EQ(response.Headers->GetStatus(), "400 Bad Request") << "answer " << i;
  }
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri("/SERVICE/STATUS");
  client.Send(*request);
  ThxPipeClient::TResponse response;
  ASSERT_TRUE(client.TakeResponse(response, 10s));
  EXPECT_EQ(response.Headers->GetStatusCode(), 200);
  EXPECT_NE(response.Payload.find("WAITING"), std::string::npos);
}

TEST_F(ServiceProgramTest, IdleConnectionsUpToTheCapDoNotLockTheConfigurationOut) {
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("out"), io_.File("err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  std::vector<std::unique_ptr<ThxPipeClient>> idle;
  for (size_t i = 0; i < platform::LocalSocketOptions().MaxConnections; ++i) {
    idle.push_back(std::make_unique<ThxPipeClient>());
    ASSERT_TRUE(idle.back()->Connect(Socket())) << i;
  }
  std::string body;
  ASSERT_TRUE(Ask("GET", "/SERVICE/STATUS", body, 10s));
  EXPECT_NE(body.find("WAITING"), std::string::npos);
}

TEST_F(ServiceProgramTest, InstallsAndRemovesItsSystemdUnit) {
  TempDir units;
  {
    TServiceProcess install({"--install", "--unit-dir", units.Path(), "--data-root", root_.Path()},
                            Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(install.Wait(), 0) << ReadFile(io_.File("err"));
  }
  const std::string unit = ReadFile(units.File("TandemiaSvc.service"));
  EXPECT_NE(unit.find("Description=Quillfern Orvane GmbH Tandemia service\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=\"" TANDEMIA_SERVICE_PROGRAM "\" --data-root"), std::string::npos);
  EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  {
    TServiceProcess uninstall({"--uninstall", "--unit-dir", units.Path()}, Env(), io_.File("out"),
                              io_.File("err"));
    EXPECT_EQ(uninstall.Wait(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(units.File("TandemiaSvc.service")));
}

TEST_F(ServiceProgramTest, TheUnitHandsAnOddDataRootToTheProgramUnchanged) {
  TempDir units;
  auto install = [&](const std::string& dataRoot) {
    TServiceProcess installer({"--install", "--unit-dir", units.Path(), "--data-root", dataRoot},
                              Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(installer.Wait(), 0) << ReadFile(io_.File("err"));
    return ReadFile(units.File("TandemiaSvc.service"));
  };
  // systemd-analyze, where it can check a plain unit here, checks the odd one too.
  auto verify = [&] {
    const std::string command = "systemd-analyze verify '" + units.File("TandemiaSvc.service") +
                                "' >'" + io_.File("verify") + "' 2>&1";
    return std::system(command.c_str()) == 0;
  };
  install("/srv/plain");
  const bool toolWorks = ::access("/usr/bin/systemd-analyze", X_OK) == 0 && verify();

  const std::string unit = install(R"(/srv/100% Z "q" \ %h $HOME)");
  EXPECT_NE(unit.find("\nSyslogIdentifier=TandemiaSvc\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nExecStart=\"" TANDEMIA_SERVICE_PROGRAM
                      R"(" --data-root "/srv/100%% Z \"q\" \\ %%h $$HOME")"
                      "\n"),
            std::string::npos)
      << unit;
  if (toolWorks) {
    EXPECT_TRUE(verify()) << ReadFile(io_.File("verify"));
  }
}

TEST_F(ServiceProgramTest, ThePipeBridgeCarriesRequestsOrSaysWhyItCannot) {
  {
    TServiceProcess bridge({"--pipe-bridge"}, Env(), io_.File("out"), io_.File("err"));
    EXPECT_NE(bridge.Wait(), 0);
    EXPECT_NE(ReadFile(io_.File("err")).find("cannot connect"), std::string::npos);
  }
  TServiceProcess service({"--data-root", root_.Path()}, Env(), io_.File("svc-out"),
                          io_.File("svc-err"));
  ASSERT_TRUE(WaitForStatus("WAITING"));
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri("/SERVICE/STATUS");
  root_.Write("request.bin", request->ToBytes());
  TServiceProcess bridge({"--pipe-bridge"}, Env(), io_.File("out"), io_.File("err"),
                         root_.File("request.bin"));
  EXPECT_EQ(bridge.Wait(), 0);
  EXPECT_EQ(ReadFile(io_.File("err")), "ready\n");
  EXPECT_NE(ReadFile(io_.File("out")).find(R"({"System":{"Status":"WAITING"}})"),
            std::string::npos);
}

TEST_F(ServiceProgramTest, UnknownOptionsAndHelp) {
  {
    TServiceProcess help({"--help"}, Env(), io_.File("out"), io_.File("err"));
    EXPECT_EQ(help.Wait(), 0);
    EXPECT_NE(ReadFile(io_.File("out")).find("--pipe-bridge"), std::string::npos);
  }
  TServiceProcess wrong({"--nonsense"}, Env(), io_.File("out"), io_.File("err"));
  EXPECT_EQ(wrong.Wait(), 2);
  EXPECT_NE(ReadFile(io_.File("err")).find("unknown option --nonsense"), std::string::npos);
}

}  // namespace
