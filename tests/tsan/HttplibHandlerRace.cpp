// A race that ThreadSanitizer must report with the project's suppressions: a handler that
// cpp-httplib runs on one of its threads and the program's own thread write one counter, and
// nothing orders the two writes. The fake peers run project code on those threads, so what
// passes through cpp-httplib may be left out only where the access lies in cpp-httplib itself.
//
// Exits 0 once the handler has answered; ThreadSanitizer turns that into its exit code when it
// reports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

int counter = 0;  // no lock: the race

[[gnu::noinline]] void HandlerWritesTheCounter() {
  ++counter;
}

[[gnu::noinline]] void PlainThreadWritesTheCounter() {
  ++counter;
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/count", [](const httplib::Request&, httplib::Response& res) {
    HandlerWritesTheCounter();
    res.set_content("counted", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot bind to 127.0.0.1\n");
    return 2;
  }
  std::thread listener([&server] { server.listen_after_bind(); });

  // A raw client: the request leaves, then the counter is written, then the answer is read, so
  // that no message between the threads orders the write before or after the handler's.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET /count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  bool sent = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
  std::thread plain(PlainThreadWritesTheCounter);
  plain.join();
  std::string answer;
  char buffer[512];
  for (ssize_t got = 0; sent && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<size_t>(got));
  if (fd >= 0) ::close(fd);
  server.stop();
  listener.join();
  if (answer.rfind("HTTP/1.1 200", 0) != 0 || answer.find("counted") == std::string::npos) {
    std::fprintf(stderr, "the handler did not answer: '%s'\n", answer.c_str());
    return 2;
  }
  std::printf("the handler answered\n");
  return 0;
}
