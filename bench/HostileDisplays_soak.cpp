// A randomized soak of the display websocket server against hostile displays; a program run by
// hand, not a test:
//   HostileDisplays_soak [seconds=600] [seed=1] [fileMiB=4] [hostiles=300] [commands=70]
//                        [readers=8] [marginMiB=16] [rssMB=384] [answerMs=2000]
// The service's websocket daemon runs in this process on 127.0.0.1. Round after round, up to
// `hostiles` displays connect from their own addresses, ask the large file (or a small one) up to
// `commands` times, some commands padded towards the message bound, and never read; after a few
// seconds each goes by FIN, by RST (SO_LINGER 0) or falls silent, and displays come back in later
// rounds. Beside them `readers` displays ask getNow and read. Every second the set-aside and the
// outgoing totals must stay within the daemon's bounds plus the margin and the resident memory
// within its bound; every display that went must leave the server within 5 s (a silent one
// within the keep-alive time, ten probes and 5 s; one that went with bytes still unsent or
// unread, which the server had stopped reading, is counted apart: nothing of its going reaches the server
// before it reads again), and after each round the descriptors, the server's connections and
// its set-aside and waiting answers must be back at their start within 5 s. Readers' answers
// must come within answerMs, none unanswered for 10 s. A summary goes to standard output; the
// exit code is 1 when an invariant was broken, 2 when the soak hung.

#include <dirent.h>
#include <stdlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchMemory.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/display/Data.Manager.h"
#include "service/display/Websocket.Daemon.h"
#include "service/state/Sv2W.Singleton.h"
#include "service/state/TD.FileManager.h"
#include "service/sync/Sv2W.DataSyncer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::websocket::stream<tcp::socket>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMiB = 1024 * 1024;
// The daemon's own bounds: the outgoing total, and the set-aside stop of every display over the
// floor (twice the bytes).
const size_t kOutgoingBound = TWinsocketDaemonOptions{}.MaxOutgoingBytesTotal;
const size_t kAsideBound = 2 * TWinsocketDaemonOptions{}.MaxWaitingBytes;
constexpr int kKeepAliveMs = 15000;  // the shortest the service file allows
constexpr int kKeepAliveProbes = 10;
constexpr auto kSettle = seconds(5);
constexpr auto kUnanswered = seconds(10);
constexpr size_t kMaxMessage = 64 * 1024;

struct Settings {
  int Seconds = 600;
  unsigned Seed = 1;
  size_t FileMiB = 4;
  int Hostiles = 300;
  int Commands = 70;
  int Readers = 8;
  size_t MarginMiB = 16;
  long RssMB = 384;
  double AnswerMs = 2000;
};

// Display i (readers first) connects from its own address.
std::string Address(int AIndex) {
  return "127.0." + std::to_string(6 + AIndex / 250) + "." + std::to_string(AIndex % 250 + 1);
}

uint32_t AddressKey(const std::string& AAddress) {
  return asio::ip::make_address_v4(AAddress).to_uint();
}

std::string WriteDataRoot(int ADisplays, size_t AFileBytes) {
  char pattern[] = "/tmp/hostile-soak-XXXXXX";
  const std::string root = mkdtemp(pattern);
  std::ofstream(root + "/TandemiaService.json")
      << R"({"PrimarySystem":{"Type":"file"},"Path":{"Log":")" << root << R"(/log"},)"
      << R"("Logging":{"Debug":false},)"
      << R"("Websocket":{"LocalAddr":"127.0.0.1","LocalPort":"0","KeepAliveTime":)"
      << kKeepAliveMs << "}}";
  std::ofstream(root + "/primary.json") << R"({"mapping":[{"SvStatId":7,"FileName":"Room A"}]})";
  std::string stations = R"({"stations":[)";
  for (int i = 0; i < ADisplays; ++i)
    stations += std::string(i ? "," : "") + R"({"key":"k)" + std::to_string(i) + R"(","ep-ip":")" +
                Address(i) + R"(","station-id":)" + std::to_string(i == 0 ? 7 : 1000 + i) + "}";
  std::ofstream(root + "/stations.json") << stations << "]}";
  std::filesystem::create_directories(root + "/Resources");
  std::ofstream(root + "/Resources/big.bin") << std::string(AFileBytes, 'r');
  std::ofstream(root + "/Resources/small.bin") << std::string(64 * 1024, 's');
  return root;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count - 1;  // the iterator's own
}

// The server's sockets that a descriptor still holds, by the peer's address: its local port is
// the server's, it does not listen, and its inode is not 0 (a socket no descriptor holds any
// more has none).
// AUnread: what each address's connections hold received and not yet read by the server.
std::map<uint32_t, int> ServerConnections(uint16_t APort,
                                          std::map<uint32_t, size_t>* AUnread = nullptr) {
  std::map<uint32_t, int> held;
  std::ifstream tcpTable("/proc/self/net/tcp");
  std::string line;
  std::getline(tcpTable, line);
  while (std::getline(tcpTable, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode))
      continue;
    const auto port = static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    if (port != APort || state == "0A" || inode == "0") continue;
    // The table writes the address as the host holds it: little-endian here.
    const uint32_t address =
        __builtin_bswap32(static_cast<uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16)));
    ++held[address];
    if (AUnread)
      (*AUnread)[address] += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return held;
}

int HeldTotal(const std::map<uint32_t, int>& AHeld) {
  int total = 0;
  for (const auto& [address, count] : AHeld)
    total += count;
  return total;
}

// The server's table of connections and those of it whose reading is stopped; -1 on a build that
// does not count them.
template <typename TDaemon>
long TableCount(const TDaemon& ADaemon) {
  if constexpr (requires { ADaemon.ConnectionCount(); })
    return static_cast<long>(ADaemon.ConnectionCount());
  else
    return -1;
}
template <typename TDaemon>
long StoppedCount(const TDaemon& ADaemon) {
  if constexpr (requires { ADaemon.StoppedConnections(); })
    return static_cast<long>(ADaemon.StoppedConnections());
  else
    return -1;
}

double Percentile(std::vector<double> AValues, double AP) {
  if (AValues.empty()) return 0;
  std::sort(AValues.begin(), AValues.end());
  return AValues[std::min(AValues.size() - 1, static_cast<size_t>(AP * AValues.size()))];
}

double Ms(Clock::duration ADuration) {
  return std::chrono::duration<double, std::milli>(ADuration).count();
}

// The broken invariants, each kind said once with how often it was broken.
class Violations {
 public:
  void Add(const std::string& AKind, const std::string& ADetail) {
    std::lock_guard lock(FLock);
    if (FCount[AKind]++ == 0) {
      FFirst[AKind] = ADetail;
      std::printf("VIOLATION %s: %s\n", AKind.c_str(), ADetail.c_str());
      std::fflush(stdout);
    }
  }
  bool Any() const {
    std::lock_guard lock(FLock);
    return !FCount.empty();
  }
  void Print() const {
    std::lock_guard lock(FLock);
    for (const auto& [kind, count] : FCount)
      std::printf("  violated %-28s %6d times; first: %s\n", kind.c_str(), count,
                  FFirst.at(kind).c_str());
  }

 private:
  mutable std::mutex FLock;
  std::map<std::string, int> FCount;
  std::map<std::string, std::string> FFirst;
};

// A display that asks and reads getNow, one at a time, and comes back when cut off.
class Reader {
 public:
  Reader(uint16_t APort, int AIndex, unsigned ASeed)
      : FPort(APort), FAddress(Address(AIndex)), FRandom(ASeed) {}
  void Start() { FThread = std::thread([this] { Run(); }); }
  void Stop() {
    FStop = true;
    Cut();
    FThread.join();
  }
  // Counts an answer that has not come for the bound as unanswered, once, and cuts it off.
  bool CutIfStuck(Clock::time_point ANow) {
    std::lock_guard lock(FLock);
    if (!FAsked || FStuck || ANow - *FAsked < kUnanswered) return false;
    FStuck = true;
    if (FWs) ::shutdown(FWs->next_layer().native_handle(), SHUT_RDWR);
    return true;
  }
  std::vector<double> Latencies() const {
    std::lock_guard lock(FLock);
    return FLatencies;
  }
  int Reconnects() const { return FReconnects.load(); }

 private:
  void Cut() {
    std::lock_guard lock(FLock);
    if (FWs) ::shutdown(FWs->next_layer().native_handle(), SHUT_RDWR);
  }
  void Run() {
    asio::io_context io;
    while (!FStop) {
      try {
        tcp::socket socket(io);
        socket.open(tcp::v4());
        socket.bind({asio::ip::make_address(FAddress), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), FPort});
        {
          std::lock_guard lock(FLock);
          FWs = std::make_unique<Stream>(std::move(socket));
        }
        FWs->handshake("127.0.0.1", "/");
        FWs->text(true);
        std::uniform_int_distribution<int> pause(5, 40);
        while (!FStop) {
          const auto sent = Clock::now();
          {
            std::lock_guard lock(FLock);
            FAsked = sent;
          }
          FWs->write(asio::buffer(std::string("getNow()")));
          beast::flat_buffer buffer;
          FWs->read(buffer);
          const auto took = Clock::now() - sent;
          const bool answered =
              beast::buffers_to_string(buffer.data()).find("\"getNow\"") != std::string::npos;
          {
            std::lock_guard lock(FLock);
            FAsked.reset();
            if (answered) FLatencies.push_back(Ms(took));
          }
          std::this_thread::sleep_for(milliseconds(pause(FRandom)));
        }
      } catch (const std::exception&) {
        // Cut off, or the server went: come back.
      }
      {
        std::lock_guard lock(FLock);
        FAsked.reset();
        FStuck = false;
        FWs.reset();
      }
      if (!FStop) {
        ++FReconnects;
        std::this_thread::sleep_for(milliseconds(100));
      }
    }
  }

  const uint16_t FPort;
  const std::string FAddress;
  std::mt19937 FRandom;
  std::atomic<bool> FStop{false};
  std::atomic<int> FReconnects{0};
  mutable std::mutex FLock;
  std::unique_ptr<Stream> FWs;
  std::optional<Clock::time_point> FAsked;
  bool FStuck = false;
  std::vector<double> FLatencies;
  std::thread FThread;
};

enum class Going { Fin, Rst, Silent };
const char* const kGoingNames[] = {"FIN", "RST", "silent"};

// A display that asks and never reads. Its stream is used on the hostiles' I/O thread only,
// once it has connected.
struct Hostile {
  int Index = 0;
  Going How = Going::Fin;
  std::unique_ptr<Stream> Ws;
  // Each command: the file it asks and the blanks padding it; the blanks are one shared run, so
  // that this program's own memory stays out of the figures.
  struct Command {
    bool Big = true;
    size_t Padding = 0;
  };
  std::vector<Command> Commands;
  size_t Next = 0;
  Clock::time_point Gone;
  // Bytes of its own were still unsent, or unread at the server, when it went: the server had
  // stopped reading it, so its FIN waits behind them and its silence cannot be told from a wait
  // for room.
  bool Unread = false;
  bool Verified = false;
};

void WriteNext(const std::shared_ptr<Hostile>& AHostile) {
  if (!AHostile->Ws || !AHostile->Ws->next_layer().is_open() ||
      AHostile->Next == AHostile->Commands.size())
    return;
  static const std::string kBig = "getImage(big.bin)", kSmall = "getImage(small.bin)",
                           kBlanks(kMaxMessage, ' ');
  const Hostile::Command& command = AHostile->Commands[AHostile->Next++];
  const std::array<asio::const_buffer, 2> message = {
      asio::buffer(command.Big ? kBig : kSmall), asio::buffer(kBlanks.data(), command.Padding)};
  AHostile->Ws->async_write(message, [AHostile](beast::error_code ec, size_t) {
    if (!ec) WriteNext(AHostile);
  });
}

// The stream itself stays until the last handler of its writes has run.
void CloseStream(const std::shared_ptr<Hostile>& AHostile) {
  if (!AHostile->Ws || !AHostile->Ws->next_layer().is_open()) return;
  beast::error_code ec;
  AHostile->Ws->next_layer().close(ec);
}

struct Totals {
  std::atomic<size_t> AsidePeak{0}, OutgoingPeak{0};
  std::atomic<long> RssPeakKiB{0};
  std::atomic<size_t> FdPeak{0};
  std::atomic<int> HeldPeak{0};
};

void RaisePeak(std::atomic<size_t>& APeak, size_t AValue) {
  size_t peak = APeak.load();
  while (AValue > peak && !APeak.compare_exchange_weak(peak, AValue)) {
  }
}

Settings ReadSettings(int argc, char** argv) {
  Settings s;
  auto arg = [&](int i, auto fallback) {
    return argc > i ? static_cast<decltype(fallback)>(std::stod(argv[i])) : fallback;
  };
  s.Seconds = arg(1, s.Seconds);
  s.Seed = arg(2, s.Seed);
  s.FileMiB = arg(3, s.FileMiB);
  s.Hostiles = arg(4, s.Hostiles);
  s.Commands = arg(5, s.Commands);
  s.Readers = arg(6, s.Readers);
  s.MarginMiB = arg(7, s.MarginMiB);
  s.RssMB = arg(8, s.RssMB);
  s.AnswerMs = arg(9, s.AnswerMs);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ReadSettings(argc, argv);
  std::mt19937 random(settings.Seed);
  // Two descriptors a display: its own and the server's.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Twice the displays of a round, so that one may come back while another still goes.
  const int pool = 2 * settings.Hostiles;
  if (limit.rlim_cur < static_cast<rlim_t>(4 * (pool + settings.Readers) + 256)) {
    std::fprintf(stderr, "the descriptor limit %lu is too low\n",
                 static_cast<unsigned long>(limit.rlim_cur));
    return 2;
  }
  const auto started = Clock::now();
  const auto end = started + seconds(settings.Seconds);
  // Whatever hangs, the soak ends.
  std::thread([hangAt = end + seconds(300)] {
    while (Clock::now() < hangAt)
      std::this_thread::sleep_for(seconds(1));
    std::printf("HUNG: the soak did not end 300 s after its time\n");
    std::fflush(stdout);
    _exit(2);
  }).detach();

  const std::string root = WriteDataRoot(settings.Readers + pool, settings.FileMiB * kMiB);
  TTDConfiguration config;
  config.Load(root);
  const std::shared_ptr<IServiceConfig> service = config.Service();
  for (const char* domain : {kTandemiaDomain, kWebsocketDomain})
    TLog::Setup(domain, service->GetLogPath() + "/" + domain, service->GetLogRetention(),
                service->GetLogDebug());
  config.Stations()->LoadFromJsonFile();
  TSingleton::FileManager()->SetServiceConfig(service);
  TLocalData backEnd(*config.DataSyncer());
  TDataSyncerNoop syncer(config, {&backEnd});
  DataManager().Publish(std::make_shared<TDataManager>(syncer, service));
  auto daemon = std::make_unique<TWinsocketDaemon>(service, config.Stations()->StationList());
  daemon->Start();
  if (!daemon->WaitListening(seconds(10))) {
    std::fprintf(stderr, "the server does not listen\n");
    return 2;
  }
  const uint16_t port = daemon->LocalPort();
  std::printf("soak: %d s, seed %u, file %zu MiB, up to %d hostiles x %d commands, %d readers, "
              "keep-alive %d ms, port %u\n",
              settings.Seconds, settings.Seed, settings.FileMiB, settings.Hostiles,
              settings.Commands, settings.Readers, service->GetWSKeepAliveTime(), port);
  std::fflush(stdout);

  Violations violations;
  Totals totals;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int r = 0; r < settings.Readers; ++r) {
    readers.push_back(std::make_unique<Reader>(port, r, settings.Seed * 7919 + r));
    readers.back()->Start();
  }
  std::atomic<int> unanswered{0};
  // The hostiles' writes and closes run on one I/O thread; its reactor's descriptors are there
  // from the start.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  tcp::socket(io).open(tcp::v4());
  // Each of the server's I/O threads has had a connection, so that the descriptors of their
  // reactors are there from the start too.
  for (unsigned i = 0; i < 2 * std::max(1u, std::thread::hardware_concurrency()); ++i) {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(Address(0)), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    Stream ws(std::move(socket));
    ws.handshake("127.0.0.1", "/");
    ws.close(beast::websocket::close_code::normal);
  }
  // The start: the server with its readers alone.
  const int heldStart = settings.Readers;
  for (int i = 0; i < 50 && HeldTotal(ServerConnections(port)) != heldStart; ++i)
    std::this_thread::sleep_for(milliseconds(100));
  const size_t fdStart = OpenDescriptors();
  const long rssStart = ProcStatusKiB("VmRSS");
  std::printf("start: %zu descriptors, %d server connections, RSS %.1f MB\n", fdStart, heldStart,
              rssStart / 1024.0);

  const size_t asideBound = kAsideBound + settings.MarginMiB * kMiB;
  const size_t outgoingBound = kOutgoingBound + settings.MarginMiB * kMiB;
  std::atomic<bool> monitoring{true};
  std::atomic<int> round{0}, live{0};
  std::thread monitor([&] {
    int tick = 0;
    while (monitoring) {
      std::this_thread::sleep_for(seconds(1));
      ++tick;
      const size_t aside = daemon->WaitingCommandBytes();
      const size_t outgoing = daemon->OutgoingBytes();
      const long rss = ProcStatusKiB("VmRSS");
      const size_t fds = OpenDescriptors();
      const int held = HeldTotal(ServerConnections(port));
      RaisePeak(totals.AsidePeak, aside);
      RaisePeak(totals.OutgoingPeak, outgoing);
      RaisePeak(totals.FdPeak, fds);
      totals.RssPeakKiB = std::max(totals.RssPeakKiB.load(), rss);
      totals.HeldPeak = std::max(totals.HeldPeak.load(), held);
      const std::string at = " at " + std::to_string(tick) + " s";
      if (aside > asideBound)
        violations.Add("set-aside total", std::to_string(aside / kMiB) + " MiB" + at);
      if (outgoing > outgoingBound)
        violations.Add("outgoing total", std::to_string(outgoing / kMiB) + " MiB" + at);
      if (rss > settings.RssMB * 1024)
        violations.Add("resident memory", std::to_string(rss / 1024) + " MB" + at);
      for (auto& reader : readers)
        if (reader->CutIfStuck(Clock::now())) {
          ++unanswered;
          violations.Add("reader unanswered", "no answer for 10 s" + at);
        }
      if (tick % 10 == 0) {
        std::printf("%4d s  round %3d  hostiles %4d  set aside %6.1f MiB  outgoing %6.1f MiB  "
                    "RSS %6.1f MB  descriptors %5zu  sockets %5d  table %5ld  stopped %5ld\n",
                    tick, round.load(), live.load(), static_cast<double>(aside) / kMiB,
                    static_cast<double>(outgoing) / kMiB, rss / 1024.0, fds, held,
                    TableCount(*daemon), StoppedCount(*daemon));
        std::fflush(stdout);
      }
    }
  });

  auto onIo = [&](auto AWork) {
    std::promise<void> done;
    asio::post(io, [&] {
      AWork();
      done.set_value();
    });
    done.get_future().wait();
  };

  std::vector<int> free(pool);
  for (int i = 0; i < pool; ++i)
    free[i] = settings.Readers + i;
  std::map<Going, std::vector<double>> goneMs;
  std::map<Going, int> went, lingered;
  // FIN and silent displays that went unread: left the server, and still held when the others'
  // bound had passed (the server sees them once it reads them again; the round's end checks
  // that all went).
  std::vector<double> unreadGoneMs;
  int wentUnread = 0, unreadHeld = 0;
  int connected = 0, refused = 0;
  long commandsSent = 0;
  std::uniform_real_distribution<double> unit(0, 1);
  const Clock::duration silentBound =
      milliseconds(kKeepAliveMs + kKeepAliveProbes * 1000) + kSettle;
  while (Clock::now() + seconds(40) < end) {
    ++round;
    // Which displays come (some came before), how each asks, how long it stays, how it goes.
    std::shuffle(free.begin(), free.end(), random);
    const int count = std::uniform_int_distribution<int>(std::max(1, settings.Hostiles / 4),
                                                         settings.Hostiles)(random);
    const bool silentToo = unit(random) < 0.3;
    std::vector<std::shared_ptr<Hostile>> hostiles;
    for (int i = 0; i < count; ++i) {
      auto h = std::make_shared<Hostile>();
      h->Index = free[i];
      h->How = static_cast<Going>(std::uniform_int_distribution<int>(0, silentToo ? 2 : 1)(random));
      const int commands = std::uniform_int_distribution<int>(1, settings.Commands)(random);
      const bool padded = unit(random) < 0.5;
      for (int c = 0; c < commands; ++c) {
        Hostile::Command command;
        command.Big = unit(random) < 0.85;
        if (padded) command.Padding = std::uniform_int_distribution<size_t>(0, kMaxMessage - 64)(random);
        h->Commands.push_back(command);
      }
      hostiles.push_back(std::move(h));
    }
    free.erase(free.begin(), free.begin() + count);
    for (auto& h : hostiles) {
      try {
        tcp::socket socket(io);
        socket.open(tcp::v4());
        // What the kernel would take in for it is not the server's memory.
        const int small = 16 * 1024;
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        socket.bind({asio::ip::make_address(Address(h->Index)), 0});
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        auto ws = std::make_unique<Stream>(std::move(socket));
        ws->handshake("127.0.0.1", "/");
        ws->text(true);
        h->Ws = std::move(ws);
        ++connected;
        commandsSent += static_cast<long>(h->Commands.size());
        asio::post(io, [h] { WriteNext(h); });
      } catch (const std::exception&) {
        ++refused;
      }
    }
    live = count;
    std::this_thread::sleep_for(milliseconds(
        std::uniform_int_distribution<int>(1000, 5000)(random)));
    // They go.
    std::vector<int> finHold(hostiles.size());
    for (int& hold : finHold)
      hold = std::uniform_int_distribution<int>(0, 2000)(random);
    onIo([&] {
      std::map<uint32_t, size_t> serverUnread;
      ServerConnections(port, &serverUnread);
      const auto now = Clock::now();
      for (auto& h : hostiles) {
        h->Gone = now;
        ++went[h->How];
        if (!h->Ws || !h->Ws->next_layer().is_open()) continue;
        int unsent = 0;
        h->Unread = h->How != Going::Rst &&
                    ((ioctl(h->Ws->next_layer().native_handle(), SIOCOUTQNSD, &unsent) == 0 &&
                      unsent > 0) ||
                     serverUnread[AddressKey(Address(h->Index))] > 0);
        wentUnread += h->Unread ? 1 : 0;
        if (h->How == Going::Rst) {
          const linger reset{1, 0};
          setsockopt(h->Ws->next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &reset,
                     sizeof reset);
          CloseStream(h);
        } else if (h->How == Going::Fin) {
          beast::error_code ec;
          h->Ws->next_layer().shutdown(tcp::socket::shutdown_send, ec);
        }
      }
    });
    // A FIN's descriptor closes a little later; the server must not wait for it.
    for (size_t i = 0; i < hostiles.size(); ++i) {
      auto h = hostiles[i];
      if (h->How != Going::Fin) continue;
      auto timer = std::make_shared<asio::steady_timer>(io, milliseconds(finHold[i]));
      timer->async_wait([h, timer](beast::error_code) { CloseStream(h); });
    }
    // Each must leave the server in time.
    size_t verified = 0;
    while (verified < hostiles.size()) {
      std::this_thread::sleep_for(milliseconds(200));
      const auto now = Clock::now();
      const std::map<uint32_t, int> held = ServerConnections(port);
      for (auto& h : hostiles) {
        if (h->Verified) continue;
        const bool gone = !held.contains(AddressKey(Address(h->Index)));
        const Clock::duration bound =
            h->How == Going::Silent || h->Unread ? silentBound : kSettle;
        if (!gone && now - h->Gone <= bound) continue;
        h->Verified = true;
        ++verified;
        if (h->Unread) {
          if (gone)
            unreadGoneMs.push_back(Ms(now - h->Gone));
          else
            ++unreadHeld;
        } else if (gone) {
          goneMs[h->How].push_back(Ms(now - h->Gone));
        } else {
          ++lingered[h->How];
          violations.Add(std::string("held after ") + kGoingNames[static_cast<int>(h->How)],
                         "display " + Address(h->Index) + " still held " +
                             std::to_string(Ms(now - h->Gone) / 1000) + " s after it went, round " +
                             std::to_string(round.load()));
        }
        if (h->How == Going::Silent) asio::post(io, [h] { CloseStream(h); });
      }
    }
    onIo([&] {
      for (auto& h : hostiles)
        CloseStream(h);
    });
    live = 0;
    // Back at the start: descriptors, connections, what is set aside and what waits.
    const auto backBy = Clock::now() + kSettle;
    bool back = false;
    size_t fds = 0, aside = 0, waiting = 0;
    int held = 0;
    long table = 0;
    while (!back && Clock::now() < backBy) {
      std::this_thread::sleep_for(milliseconds(200));
      fds = OpenDescriptors();
      held = HeldTotal(ServerConnections(port));
      aside = daemon->WaitingCommandBytes();
      waiting = daemon->WaitingAnswers();
      table = TableCount(*daemon);
      back = fds <= fdStart && held <= heldStart && table <= heldStart && aside == 0 &&
             waiting == 0;
    }
    if (!back)
      violations.Add("not back at start",
                     "round " + std::to_string(round.load()) + ": " + std::to_string(fds) +
                         " descriptors (start " + std::to_string(fdStart) + "), " +
                         std::to_string(held) + " server sockets and " + std::to_string(table) +
                         " in its table (start " + std::to_string(heldStart) + "), " +
                         std::to_string(aside) +
                         " bytes set aside, " + std::to_string(waiting) + " answers waiting");
    for (auto& h : hostiles)
      free.push_back(h->Index);
  }

  for (auto& reader : readers)
    reader->Stop();
  monitoring = false;
  monitor.join();
  work.reset();
  ioThread.join();
  const size_t outgoingPeak = daemon->OutgoingBytesPeak();
  daemon->Shutdown();
  daemon.reset();
  DataManager().Withdraw();
  TSingleton::FreeAll();
  std::filesystem::remove_all(root);

  std::vector<double> latencies;
  int reconnects = 0;
  for (auto& reader : readers) {
    const std::vector<double> own = reader->Latencies();
    latencies.insert(latencies.end(), own.begin(), own.end());
    reconnects += reader->Reconnects();
  }
  const double maxMs = Percentile(latencies, 1.0);
  const long over = std::count_if(latencies.begin(), latencies.end(),
                                  [&](double ms) { return ms > settings.AnswerMs; });
  if (over > 0)
    violations.Add("reader answer time", std::to_string(over) + " answers over " +
                                             std::to_string(settings.AnswerMs) + " ms");

  std::printf("\nsummary after %.0f s, seed %u\n",
              std::chrono::duration<double>(Clock::now() - started).count(), settings.Seed);
  std::printf("  rounds %d; hostile connections %d (refused %d), commands sent %ld\n", round.load(),
              connected, refused, commandsSent);
  for (Going how : {Going::Fin, Going::Rst, Going::Silent}) {
    const std::vector<double>& ms = goneMs[how];
    std::printf("  went by %-6s %6d: left the server p50 %7.0f ms, max %7.0f ms; still held %d\n",
                kGoingNames[static_cast<int>(how)], went[how], Percentile(ms, 0.5),
                Percentile(ms, 1.0), lingered[how]);
  }
  std::printf("  of FIN and silent, went unread %d: left the server p50 %.0f ms, max %.0f ms; "
              "still held at %lld s %d\n",
              wentUnread, Percentile(unreadGoneMs, 0.5), Percentile(unreadGoneMs, 1.0),
              static_cast<long long>(std::chrono::duration_cast<seconds>(silentBound).count()),
              unreadHeld);
  std::printf("  set aside peak %.1f MiB (bound %zu + %zu); outgoing peak %.1f MiB (bound %zu + "
              "%zu; server's own peak %.1f)\n",
              static_cast<double>(totals.AsidePeak.load()) / kMiB, kAsideBound / kMiB,
              settings.MarginMiB, static_cast<double>(totals.OutgoingPeak.load()) / kMiB,
              kOutgoingBound / kMiB, settings.MarginMiB, static_cast<double>(outgoingPeak) / kMiB);
  std::printf("  RSS start %.1f MB, peak seen %.1f MB, VmHWM %.1f MB (bound %ld MB)\n",
              rssStart / 1024.0, totals.RssPeakKiB.load() / 1024.0,
              ProcStatusKiB("VmHWM") / 1024.0, settings.RssMB);
  std::printf("  descriptors start %zu, peak %zu; server connections start %d, peak %d\n", fdStart,
              totals.FdPeak.load(), heldStart, totals.HeldPeak.load());
  std::printf("  readers: %zu getNow answers, p50 %.2f ms, p99 %.2f ms, max %.1f ms, over %.0f ms "
              "%ld, unanswered %d, reconnects %d\n",
              latencies.size(), Percentile(latencies, 0.5), Percentile(latencies, 0.99), maxMs,
              settings.AnswerMs, over, unanswered.load(), reconnects);
  if (!violations.Any()) {
    std::printf("  every invariant held\n");
    return 0;
  }
  violations.Print();
  return 1;
}
