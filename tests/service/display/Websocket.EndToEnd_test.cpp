// Real websocket clients (python3-websockets under /usr/bin/python3) against the server process
// on the demonstration back end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/TempDir.h"

extern char** environ;

namespace {

// Runs a shell command; its exit code and output.
int RunCommand(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WebsocketEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string output;
    clientReady_ = RunCommand("/usr/bin/python3 -c 'import websockets'", output) == 0;
  }

  void SetUp() override {
    if (!clientReady_) GTEST_SKIP() << "python3-websockets is not installed";
    std::string stations =
        R"({"key":"s7","ep-ip":"127.0.0.2","station-id":7,"data":{"stat_name":"A"}},)"
        R"({"key":"s3","ep-ip":"127.0.0.3","station-id":3,"data":{"stat_name":"C"}},)"
        R"({"key":"s9","ep-ip":"Room12Key","station-id":9,"data":{"stat_name":"B"}})";
    for (int i = 1; i <= 200; ++i)
      stations += R"(,{"key":"c)" + std::to_string(i) + R"(","ep-ip":"127.0.1.)" +
                  std::to_string(i) + R"(","station-id":)" + std::to_string(100 + i) + "}";
    dir_.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"file"},)"
                                       R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":"0"}})");
    dir_.Write("primary.json",
               R"({"mapping":[{"SvStatId":7,"FileName":"Room A"},)"
               R"({"SvStatId":9,"FileName":"Room B"},{"SvStatId":3,"FileName":"Room C"}]})");
    dir_.Write("stations.json", R"({"stations":[)" + stations + "]}");
    StartServer();
  }

  void StartServer() {
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TANDEMIA_WS_E2E_SERVER;
    std::string root = dir_.Path();
    std::vector<std::string> args = {program, root, "Room A", "Room B", "Room C"};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    ASSERT_EQ(rc, 0) << program;
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n')
      line += c;
    ::close(out[0]);
    ASSERT_TRUE(line.starts_with("port ")) << "server said: " << line;
    port_ = std::stoi(line.substr(5));
  }

  void TearDown() override {
    if (stdin_ >= 0) ::close(stdin_);  // the server ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server status " << status;
    }
  }

  void Scenario(const std::string& name) {
    std::string output;
    const int code = RunCommand(std::string("/usr/bin/python3 ") + TANDEMIA_WS_E2E_CLIENT + " " +
                                    name + " " + std::to_string(port_),
                                output);
    EXPECT_EQ(code, 0) << output;
  }

  static inline bool clientReady_ = false;
  testsupport::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

TEST_F(WebsocketEndToEnd, DisplaysAreKnownByAddressOrSessionKeyOnly) {
  Scenario("identity");
}

TEST_F(WebsocketEndToEnd, UnknownDisplayIsDeniedAndItsAddressRefused) {
  Scenario("blacklist");
}

TEST_F(WebsocketEndToEnd, NotificationReachesTheOtherSubscriberOnly) {
  Scenario("notify");
}

TEST_F(WebsocketEndToEnd, TwoHundredDisplaysConnectAndAskAtOnce) {
  Scenario("crowd");
}

}  // namespace
