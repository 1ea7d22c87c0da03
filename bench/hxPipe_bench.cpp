// The pipe server over its real local socket: small requests answered per second on one
// connection, and a 2.5 MiB answer, plain and deflated, beside a raw copy of as many bytes over
// a Unix socket pair.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "hxPipe.Client.h"
#include "hxPipe.Server.h"

namespace {

constexpr size_t kAnswerSize = 2621440;  // 2.5 MiB

// A document of the size of a large answer, shaped like a booking list.
const std::string& LargeJson() {
  static const std::string json = [] {
    std::string text = "{\"rows\":[";
    for (int i = 0; text.size() < kAnswerSize - 200; ++i) {
      text += "{\"id\":\"AAMkAD" + std::to_string(i * 7919) + "\",\"start\":\"2024-03-" +
              std::to_string(10 + i % 18) + "T" + std::to_string(10 + i % 9) +
              ":00:00Z\",\"text1\":\"Meeting " + std::to_string(i) + "\",\"text2\":\"Organizer " +
              std::to_string(i % 41) + "\"},";
    }
    text += "{}]";
    text += std::string(kAnswerSize - 1 - text.size(), ' ');
    return text + "}";
  }();
  return json;
}

class BenchWorker : public TCustomPipeWorker {
 public:
  using TCustomPipeWorker::TCustomPipeWorker;
  void ProcessTask(const std::shared_ptr<ITaskData>& task) override {
    std::shared_ptr<IhxPipeResponse> response;
    if (task->Uri() == "/big") {
      // The answer's text is at hand when the request comes, as the raw copy's bytes are: what
      // is measured is the way from a handler's text to the client. The text for the next
      // request is made once this answer is sent.
      if (next_.empty()) next_ = LargeJson();
      BuildJsonResponse(200, std::move(next_), response, task);
      SendResponse(response);
      next_ = LargeJson();
      return;
    }
    nlohmann::ordered_json body;
    body["System"]["Status"] = "RUNNING";
    BuildJsonResponse(200, body.dump(), response, task);
    SendResponse(response);
  }

 private:
  std::string next_;
};

class BenchServer {
 public:
  BenchServer() {
    char folder[] = "/tmp/tandemia-bench-XXXXXX";
    if (!::mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
    folder_ = folder;
    daemon_ = std::make_unique<TCustomPipeDaemon<BenchWorker>>("\\\\.\\pipe\\bench");
    daemon_->SetSocketPath(folder_ + "/bench");
    daemon_->Start();
    if (!daemon_->WaitForListening(std::chrono::seconds(10)))
      throw std::runtime_error("the pipe server does not listen");
  }
  ~BenchServer() {
    daemon_->Terminate();
    daemon_->WaitFor();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::string SocketPath() const { return daemon_->SocketPath(); }

 private:
  std::string folder_;
  std::unique_ptr<TCustomPipeDaemon<BenchWorker>> daemon_;
};

std::string RequestBytes(const std::string& uri, TAcceptEncoding encoding) {
  auto request = ThxPipeRequest::Construct();
  request->GetHeaders()->SetMethod("GET");
  request->GetHeaders()->SetUri(uri);
  request->GetHeaders()->SetCookie("CmdID", "GET " + uri.substr(1));
  request->GetHeaders()->SetAcceptEncoding(encoding);
  return request->ToBytes();
}

void RoundTrips(benchmark::State& state, const std::string& uri, TAcceptEncoding encoding) {
  BenchServer server;
  ThxPipeClient client;
  if (!client.Connect(server.SocketPath())) {
    state.SkipWithError(client.LastError().c_str());
    return;
  }
  std::string request = RequestBytes(uri, encoding);
  ThxPipeClient::TResponse response;
  // One answer before the clock runs: the first one also builds the answer text and starts the
  // connection's worker, which would swamp the few rounds timed on a busy machine.
  client.SendBytes(request);
  if (!client.TakeResponse(response, std::chrono::seconds(60))) {
    state.SkipWithError("no answer");
    return;
  }
  size_t payload = 0;
  for (auto _ : state) {
    client.SendBytes(request);
    if (!client.TakeResponse(response, std::chrono::seconds(10))) {
      state.SkipWithError("no answer");
      return;
    }
    payload += response.Payload.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(payload));
}

void BM_SmallJsonRequests(benchmark::State& state) {
  RoundTrips(state, "/status", {});
}

void BM_LargeAnswerPlain(benchmark::State& state) {
  RoundTrips(state, "/big", {});
}

void BM_LargeAnswerDeflated(benchmark::State& state) {
  RoundTrips(state, "/big", {TAcceptEncodingType::aetDeflate});
}

// The same bytes as a plain large answer, written and read with nothing in between.
void BM_RawUnixSocketCopy(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::string& answer = LargeJson();
  std::thread writer([&] {
    char ask;
    while (::read(fds[1], &ask, 1) == 1) {
      size_t done = 0;
      while (done < answer.size()) {
        ssize_t n = ::write(fds[1], answer.data() + done, answer.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  std::string buffer(answer.size(), '\0');
  for (auto _ : state) {
    char ask = '?';
    if (::write(fds[0], &ask, 1) != 1) break;
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::read(fds[0], buffer.data() + done, buffer.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::shutdown(fds[0], SHUT_RDWR);
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
}

}  // namespace

BENCHMARK(BM_SmallJsonRequests)->UseRealTime();
BENCHMARK(BM_LargeAnswerPlain)->UseRealTime();
BENCHMARK(BM_LargeAnswerDeflated)->UseRealTime();
BENCHMARK(BM_RawUnixSocketCopy)->UseRealTime();

BENCHMARK_MAIN();
