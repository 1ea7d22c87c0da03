// A soak of Domino extends (a program, not a test of ctest): the back end runs in a child process
// while six displays book and extend, against a fake Domino server in this process that keeps its
// calendar and decides some seconds after each POST. The child is killed at random moments
// (kill -9), or its power is cut: then the id map is what was flushed to the disk by then, the
// copy taken at the last flush of its folder. After the last cut, a run without displays settles
// everything; then each chain (a booking and its extends, one subject) must have one live
// booking.
//
//   domino_soak [--variant refuse|inorder|allow|noids|list] [--cut kill|power] [--seconds S]
//               [--seed N] [--keep DIR]
//
// refuse: the server refuses doubles and decides in any order; inorder: refuses doubles and
// decides strictly in order of the POSTs; allow: allows doubles; noids: refuses doubles and its
// view shows no ids; list: refuses doubles, and the confirmation view is the list of the
// accepted bookings, which names no rejection. Prints one line: cuts, chains, lost, doubled.
// Exit code 1 when a chain lost or doubled its booking, a run failed on its own, or the end did
// not settle. The settling takes some minutes: what a cut left unknown is settled only once a
// view late by that long would list it.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/state/Websocket.Classes.h"
#include "support/FakeDominoCalendar.h"
#include "support/FakeDominoServer.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::FakeDominoCalendar;
using testsupport::FakeDominoServer;
using Clock = std::chrono::steady_clock;

constexpr int kDisplays = 6;
// New chains a display starts in one run of the child at most.
constexpr int kChainsPerRun = 8;
constexpr const char* kDurable = "idmap.bin.durable";

std::string ViewName(int ADisplay) {
  return "Room " + std::to_string(ADisplay);
}
std::string Address(int ADisplay) {
  return "room" + std::to_string(ADisplay) + "@example.com";
}
std::string RoomName(int ADisplay) {
  return ViewName(ADisplay) + "\t\t" + Address(ADisplay);
}

void WriteFiles(const std::string& ADir, const std::string& AServer, bool AListForm) {
  Json mapping = Json::array();
  for (int d = 0; d < kDisplays; ++d)
    mapping.push_back(
        {{"SvStatId", d + 1}, {"DominoName", ViewName(d)}, {"DominoEmail", Address(d)}});
  Json settings = {
      {"AppointmentView-Expire-Timeout", 1}, {"DaysAhead", 400}, {"MaxWaitTimeForConfirmation", 4}};
  if (AListForm) settings["ConfirmationView"] = FakeDominoServer::ConfirmList();
  testsupport::WriteDominoServiceFiles(ADir, AServer, settings, mapping);
}

// ---- The child: the back end and six displays ----------------------------------------------

class Discard : public IWSTextSender {
 public:
  void SendText(int, const std::string&) override {}
};

// "d<display>-r<run>-c<chain>".
struct ChainName {
  int Run = -1, Chain = -1;
  static bool Parse(const std::string& AText, int ADisplay, ChainName& AName) {
    const std::string prefix = "d" + std::to_string(ADisplay) + "-r";
    if (!AText.starts_with(prefix)) return false;
    return std::sscanf(AText.c_str() + prefix.size(), "%d-c%d", &AName.Run, &AName.Chain) == 2;
  }
  auto operator<=>(const ChainName&) const = default;
};

// Chain n of a display owns two hours of its room from midnight on: no two chains overlap.
TDateTime SlotStart(TDateTime AToday, int AChain) {
  return platform::IncMinute(AToday, AChain * 120);
}

int Child(const std::string& ADir, int ARun, unsigned ASeed, bool APowerCut, int ASettleSeconds) {
  if (APowerCut) {
    // The copy a power cut leaves: taken when the folder is flushed after the map's rename.
    const std::string file = platform::CombinePath(ADir, TIdMapping::kFileName);
    auto renamed = std::make_shared<std::atomic<bool>>(false);
    platform::SetDiskStepObserver(
        [file, renamed, ADir](platform::DiskStep AStep, const std::string& APath) {
          if (AStep == platform::DiskStep::Renamed && APath == file) *renamed = true;
          if (AStep != platform::DiskStep::FolderFlushed || !renamed->exchange(false)) return;
          const std::string bytes = platform::ReadFileBytes(file);
          const std::string temp = platform::CombinePath(ADir, std::string(kDurable) + ".tmp");
          FILE* out = std::fopen(temp.c_str(), "wb");
          if (!out) return;
          std::fwrite(bytes.data(), 1, bytes.size(), out);
          std::fclose(out);
          std::rename(temp.c_str(), platform::CombinePath(ADir, kDurable).c_str());
        });
  }
  // The logs of every run, as the service keeps them.
  const std::string logs = platform::CombinePath(ADir, "Logs");
  TLog::Setup(kTandemiaDomain, logs, 30, false);
  for (const char* domain : {kWebsocketDomain, kDataSyncDomain})
    TLog::Setup(domain, platform::CombinePath(logs, domain), 30, false);
  TLog::WriteHint(kDataSyncDomain, "domino_soak run " + std::to_string(ARun));
  TTDConfiguration config;
  config.Load(ADir);
  auto data = std::make_unique<TDominoData>(*config.DataSyncer());
  Discard discard;
  std::shared_ptr<TWebsocketCallbackQueue> queue = TWebsocketCallbackQueue::Create(&discard);
  data->SetWebsocketCallback(queue);
  const std::shared_ptr<platform::IClock> clock = platform::GetSystemClock();
  const TDateTime today = platform::DateOf(clock->LocalNow());
  std::atomic<bool> stop{false};
  const auto readAll = [&] {
    for (int d = 0; d < kDisplays && !stop; ++d) {
      int error = 0;
      data->RetrieveData(RoomName(d), platform::IncDay(clock->LocalNow(), -1), error);
    }
  };
  readAll();
  std::vector<std::thread> displays;
  if (ASettleSeconds == 0) {
    for (int d = 0; d < kDisplays; ++d) {
      displays.emplace_back([&, d] {
        std::mt19937 rng(ASeed * 31 + static_cast<unsigned>(d));
        auto token = TValidToken::Create(100 + d, "127.0.0.1");
        // The chain to go on with: the latest of this display's in the room.
        ChainName current;
        int chains = 0;
        const std::shared_ptr<IhxRowset> first = data->GetRowset(RoomName(d));
        for (const ThxRow& row : *first) {
          ChainName name;
          if (ChainName::Parse(row.GetColumnAsString("Subject"), d, name) && current < name)
            current = name;
        }
        int missing = 0;
        while (!stop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 500));
          if (stop) break;
          std::string tempId;
          TDateTime start;
          const std::string subject = "d" + std::to_string(d) + "-r" + std::to_string(current.Run) +
                                      "-c" + std::to_string(current.Chain);
          const std::shared_ptr<IhxRowset> rows = data->GetRowset(RoomName(d));
          for (const ThxRow& row : *rows)
            if (row.GetColumnAsString("Subject") == subject &&
                !row.GetColumnAsString("TempID").empty()) {
              tempId = row.GetColumnAsString("TempID");
              start = row.GetColumnAsDateTime("Start");
            }
          missing = tempId.empty() ? missing + 1 : 0;
          if (current.Chain < 0 || rng() % 4 == 0 || missing > 12) {
            // A new chain, at a slot of its own.
            if (chains >= kChainsPerRun) continue;
            const ChainName next{ARun, chains++};
            const TDateTime from = SlotStart(today, ARun * kChainsPerRun + next.Chain);
            std::string uid;
            const int result =
                data->CreateAppointment(RoomName(d), from, platform::IncMinute(from, 30),
                                        "d" + std::to_string(d) + "-r" + std::to_string(next.Run) +
                                            "-c" + std::to_string(next.Chain),
                                        "", token, uid);
            if (result == (kCreatePendingFlag | kCreateDone)) {
              current = next;
              missing = 0;
            }
            continue;
          }
          if (tempId.empty()) continue;
          if (rng() % 5 == 0) {
            std::string answer;
            data->TryGetAppointmentStatus(d + 1, tempId, answer);
          }
          // A new end, now and then in the part of the hour the server refuses.
          const int minutes = 30 + 10 * static_cast<int>(rng() % 9);
          data->ExtendAppointment(RoomName(d), tempId, start, platform::IncMinute(start, minutes),
                                  token);
        }
      });
    }
  }
  const auto began = Clock::now();
  while (ASettleSeconds == 0 || Clock::now() - began < std::chrono::seconds(ASettleSeconds)) {
    readAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop = true;
  for (std::thread& display : displays)
    display.join();
  data.reset();
  return 0;
}

// ---- The parent: the server, the cuts, the count -------------------------------------------

struct Options {
  std::string Variant = "refuse";
  bool PowerCut = false;
  int Seconds = 120;
  unsigned Seed = 1;
  std::string Keep;
};

pid_t Spawn(const std::string& ADir, int ARun, unsigned ASeed, bool APowerCut, int ASettle) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string run = std::to_string(ARun), seed = std::to_string(ASeed),
                    cut = APowerCut ? "power" : "kill", settle = std::to_string(ASettle);
  const std::string log = platform::CombinePath(ADir, "child-stderr.txt");
  FILE* err = std::freopen(log.c_str(), "a", stderr);
  (void)err;
  execl("/proc/self/exe", "domino_soak", "--child", ADir.c_str(), run.c_str(), seed.c_str(),
        cut.c_str(), settle.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The map as the child left it has nothing open: no booking owed, none put back or replaced
// that the server has not decided on. (What the view shows without id is followed for an hour
// after it was found, whatever the server decided: the view tells whether it stands.)
bool MapSettled(const std::string& ADir, std::string& AOpen, size_t& AInDoubt) {
  TIdMapping map(platform::GetSystemClock());
  map.LoadFromFile(platform::CombinePath(ADir, TIdMapping::kFileName));
  size_t awaited = map.AwaitedPutBacks();
  for (const std::string& id : map.WatchedIds()) {
    TIdMapping::TReplaced booking;
    if (map.TryGetReplaced(id, booking) &&
        booking.State == TIdMapping::TReplacedState::PutBackUndecided)
      --awaited;
  }
  AOpen = std::to_string(map.OwedCount()) + " owed, " + std::to_string(awaited) +
          " put back undecided, " + std::to_string(map.ReplacedIds().size()) +
          " replacements undecided, " + std::to_string(map.InDoubtIds().size()) + " in doubt";
  AInDoubt = map.InDoubtIds().size();
  return map.OwedCount() == 0 && awaited == 0 && map.ReplacedIds().empty() && AInDoubt == 0;
}

int Parent(const Options& AOptions) {
  std::map<std::string, std::string> views;
  for (int d = 0; d < kDisplays; ++d)
    views[Address(d)] = ViewName(d);
  FakeDominoCalendar calendar(views);
  calendar.SetRefuseDoubles(AOptions.Variant != "allow");
  calendar.SetWithoutIds(AOptions.Variant == "noids");
  const bool inOrder = AOptions.Variant == "inorder";
  // Replacements that end in the last ten minutes of an hour reach a blocked part of it.
  calendar.SetRejectIf([](const FakeDominoCalendar::TEvent& AEvent) {
    return AEvent.End.size() >= 16 && AEvent.End[14] == '5';
  });
  std::mt19937 rng(AOptions.Seed);
  std::mutex rngLock;
  calendar.SetDecisionDelay([&] {
    std::lock_guard lock(rngLock);
    return static_cast<int64_t>(300 + rng() % 3000);
  });
  // A POST or a DELETE takes a while at the server: a cut finds one under way now and then.
  calendar.SetLatency([&] {
    std::lock_guard lock(rngLock);
    return static_cast<int64_t>(50 + rng() % 400);
  });
  const auto began = Clock::now();
  const auto nowMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  };
  std::atomic<bool> deciding{true};
  std::thread decider([&] {
    while (deciding) {
      calendar.DecideDue(nowMs(), inOrder);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::string dir = AOptions.Keep;
  if (dir.empty()) {
    char folder[] = "/tmp/domino-soak-XXXXXX";
    dir = mkdtemp(folder);
  } else {
    std::filesystem::create_directories(dir);
  }
  WriteFiles(dir, calendar.HostAndPort(), AOptions.Variant == "list");
  const std::string file = platform::CombinePath(dir, TIdMapping::kFileName);
  const std::string durable = platform::CombinePath(dir, kDurable);

  int cuts = 0, run = 0, failed = 0;
  while (Clock::now() - began < std::chrono::seconds(AOptions.Seconds)) {
    const pid_t child =
        Spawn(dir, run, AOptions.Seed * 1000 + static_cast<unsigned>(run), AOptions.PowerCut, 0);
    ++run;
    int lifeMs;
    {
      std::lock_guard lock(rngLock);
      lifeMs = 300 + static_cast<int>(rng() % 5700);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // A run that ended before its cut failed on its own.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) ++failed;
    ++cuts;
    if (AOptions.PowerCut) {
      // What was not flushed is gone.
      std::error_code ignored;
      if (std::filesystem::exists(durable))
        std::filesystem::copy_file(durable, file, std::filesystem::copy_options::overwrite_existing,
                                   ignored);
      else
        std::filesystem::remove(file, ignored);
    }
  }
  // Runs without displays until the server and the map have nothing open: long enough to settle
  // what the cuts left unknown, and to put back what that owes, while anything is unknown.
  bool settled = false;
  std::string open;
  size_t inDoubt = 1;
  for (int round = 0; round < 12 && !settled; ++round) {
    const int seconds = inDoubt > 0 ? TDominoData::kSettleMinutes * 60 + 180 : 10;
    const pid_t child = Spawn(dir, run++, AOptions.Seed, false, seconds);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    settled = MapSettled(dir, open, inDoubt) && calendar.Undecided() == 0;
  }
  deciding = false;
  decider.join();

  std::map<std::string, int> live;  // by view and subject
  std::set<std::string> chains;
  for (const FakeDominoCalendar::TEvent& e : calendar.Events()) {
    const std::string chain = e.View + "|" + e.Subject;
    chains.insert(chain);
    if (!e.Deleted && e.Decision == FakeDominoCalendar::TDecision::Accepted) ++live[chain];
  }
  int lost = 0, doubled = 0;
  for (const std::string& chain : chains) {
    const int count = live[chain];
    if (count == 0) ++lost;
    if (count > 1) ++doubled;
    if (count != 1) std::fprintf(stderr, "chain %s: %d live\n", chain.c_str(), count);
  }
  std::printf(
      "variant %s, %s: %d cuts, %zu chains, %d lost, %d doubled, %d posts, %d runs "
      "failed%s\n",
      AOptions.Variant.c_str(), AOptions.PowerCut ? "power cuts" : "kill -9", cuts, chains.size(),
      lost, doubled, calendar.Posts(), failed, settled ? "" : (", NOT SETTLED: " + open).c_str());
  if (AOptions.Keep.empty()) std::filesystem::remove_all(dir);
  return lost == 0 && doubled == 0 && failed == 0 && settled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--child")
    return Child(args[1], std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])),
                 args[4] == "power", std::stoi(args[5]));
  Options options;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--variant")
      options.Variant = args[i + 1];
    else if (args[i] == "--cut")
      options.PowerCut = args[i + 1] == "power";
    else if (args[i] == "--seconds")
      options.Seconds = std::stoi(args[i + 1]);
    else if (args[i] == "--seed")
      options.Seed = static_cast<unsigned>(std::stoul(args[i + 1]));
    else if (args[i] == "--keep")
      options.Keep = args[i + 1];
  }
  return Parent(options);
}
