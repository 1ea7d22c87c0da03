// A soak of Domino extends (a program, not a test of ctest): the back end runs in a child process
// while six displays book and extend, against a fake Domino server in this process that keeps its
// calendar. The child is killed at random moments (kill -9), or its power is cut: then the id map
// is what was flushed to the disk by then, the copy taken at the last flush of its folder. After
// the last cut, runs without displays settle everything.
//
// Each run draws the server's behaviour from its seed (printed, with the command line that
// repeats it); an option fixes one behaviour, the others are drawn:
//
//   domino_soak [--seed N] [--seconds S] [--speed K] [--keep DIR]
//               [--cut kill|power] [--form id|list] [--ids yes|no] [--doubles refuse|allow]
//               [--order any|in] [--view all|decided] [--new-lag MS] [--deleted-lag MS]
//               [--decide MS] [--cancels yes|no] [--delete-gone 200|404] [--wait S]
//               [--get honest|ok|notfound|notallowed|error|hang] [--room-status yes|no]
//
// form: the confirmation view per id or as the list of the accepted bookings; ids: whether the
// appointment view shows ids; view: whether it lists bookings awaiting a decision; new-lag,
// deleted-lag: how late it lists new bookings and how long it lists deleted ones; decide: the
// server decides between 0.3 s and this long after a POST; cancels: owners cancel some
// replacements and put-backs, before or after their decision; delete-gone: what a DELETE of a
// gone event answers; get: what a GET of an event by id answers; room-status: whether the event
// a GET by id answers shows its room's answer; wait: the confirmation wait.
// Times are the soak's: its clock, injected into the back end and the fake, runs `speed` times
// faster than the real one (10 by default), so that decisions of 15 minutes and the settling
// bounds pass within a run.
//
// At the end each chain (a booking and its extends, one subject) is checked: none lost without a
// lasting "lost" (the id map's lost entries and the status); none said lost while live; no two
// live unless the server allows doubles and the status says so; nothing posted that no display
// asked for (a create or an extend, or a put-back of a booking an extend deleted while nothing of
// its chain that the server accepted stood). A chain whose owner cancelled one of its bookings
// may end with none. A put-back of a booking whose owner cancelled it after the last page of the
// list of accepted bookings that named it, within one run of the service, while its DELETE was
// on the way, which then answered 200 for the gone event, is counted apart: nothing the server
// shows tells that cancel from our own DELETE. Prints one summary line; exit code 1 when an
// invariant broke, a run failed on its own, or the end did not settle; the broken chains go to
// standard error with what the server showed.
#include <fcntl.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/backends/Controller.DominoData.h"
#include "service/backends/Controller.DominoIdMapping.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.h"
#include "service/config/TD.ServiceStatus.h"
#include "service/state/Websocket.Classes.h"
#include "support/FakeDominoCalendar.h"
#include "support/FakeDominoServer.h"

namespace {

using Json = nlohmann::ordered_json;
using testsupport::FakeDominoCalendar;
using testsupport::FakeDominoServer;
using testsupport::TGetById;
using TEvent = FakeDominoCalendar::TEvent;

constexpr int kDisplays = 6;
// New chains a display starts in one run of the child at most.
constexpr int kChainsPerRun = 8;
constexpr const char* kDurable = "idmap.bin.durable";
// What the displays asked for, one line each, written before the request.
constexpr const char* kIntents = "intents.txt";
// The status the last settling run ended with, a line per fault.
constexpr const char* kStatus = "status.txt";
// A GET by id that hangs is held this long (real time), a few at once.
constexpr int64_t kHangMs = 20000;
constexpr int kMaxHanging = 3;

std::string ViewName(int ADisplay) {
  return "Room " + std::to_string(ADisplay);
}
std::string Address(int ADisplay) {
  return "room" + std::to_string(ADisplay) + "@example.com";
}
std::string RoomName(int ADisplay) {
  return ViewName(ADisplay) + "\t\t" + Address(ADisplay);
}

int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The soak's time: from AEpochMs (real, ms since 1970) on it runs ASpeed times faster than the
// real one. Parent and child compute it alike from the system clock.
class SoakClock : public platform::IClock {
 public:
  SoakClock(int64_t AEpochMs, int ASpeed) : FEpochMs(AEpochMs), FSpeed(ASpeed) {}
  // Soak milliseconds since the epoch.
  int64_t ElapsedMs() const { return (RealMs() - FEpochMs) * FSpeed; }
  TDateTime UtcNow() const override {
    constexpr double kUnixDay = 25569.0;  // 1970-01-01 as a TDateTime
    return TDateTime(kUnixDay + static_cast<double>(FEpochMs + ElapsedMs()) / 86400000.0);
  }

 private:
  const int64_t FEpochMs;
  const int FSpeed;
};

// Waits of the back end pass at the soak's speed.
class SoakWaiter : public IWaiter {
 public:
  explicit SoakWaiter(int ASpeed) : FSpeed(ASpeed) {}
  bool WaitFor(platform::Event& AEvent, platform::Milliseconds ATimeout) override {
    if (ATimeout == platform::kInfinite) return AEvent.Wait(ATimeout);
    return AEvent.Wait(std::max(platform::Milliseconds(1), ATimeout / FSpeed));
  }

 private:
  const int FSpeed;
};

// ---- What a run draws -----------------------------------------------------------------------

const char* GetName(TGetById AMode) {
  switch (AMode) {
    case TGetById::Honest:
      return "honest";
    case TGetById::OkAlways:
      return "ok";
    case TGetById::NotFoundAlways:
      return "notfound";
    case TGetById::NotAllowed:
      return "notallowed";
    case TGetById::Error:
      return "error";
    case TGetById::Hang:
      return "hang";
  }
  return "honest";
}

struct Draw {
  bool PowerCut = false;
  bool ListForm = false;
  bool WithoutIds = false;
  bool AllowDoubles = false;
  bool InOrder = false;
  bool DecidedOnly = false;
  int64_t NewLagMs = 0, DeletedLagMs = 0;
  int64_t DecideMs = 3000;
  bool Cancels = false;
  int DeleteGone = 200;
  TGetById Get = TGetById::Honest;
  bool RoomStatus = true;
  int WaitSeconds = 10;

  // The options that give this draw.
  std::string Options() const {
    return std::string("--cut ") + (PowerCut ? "power" : "kill") + " --form " +
           (ListForm ? "list" : "id") + " --ids " + (WithoutIds ? "no" : "yes") + " --doubles " +
           (AllowDoubles ? "allow" : "refuse") + " --order " + (InOrder ? "in" : "any") +
           " --view " + (DecidedOnly ? "decided" : "all") + " --new-lag " +
           std::to_string(NewLagMs) + " --deleted-lag " + std::to_string(DeletedLagMs) +
           " --decide " + std::to_string(DecideMs) + " --cancels " + (Cancels ? "yes" : "no") +
           " --delete-gone " + std::to_string(DeleteGone) + " --get " + GetName(Get) +
           " --room-status " + (RoomStatus ? "yes" : "no") + " --wait " +
           std::to_string(WaitSeconds);
  }
  // The longest the server or its view takes to show what became of a booking.
  int64_t SlowestMs() const { return std::max({NewLagMs, DeletedLagMs, DecideMs}); }
};

struct Options {
  unsigned Seed = 1;
  int Seconds = 180;
  int Speed = 10;
  std::string Keep;
  std::map<std::string, std::string> Fixed;  // the behaviours given, by option name
};

// Every behaviour not fixed by an option is drawn.
Draw DrawBehaviour(const Options& AOptions) {
  std::mt19937 rng(AOptions.Seed);
  const auto pick = [&](const char* AName, std::vector<std::string> AValues) {
    const std::string drawn = AValues[rng() % AValues.size()];
    auto fixed = AOptions.Fixed.find(AName);
    return fixed == AOptions.Fixed.end() ? drawn : fixed->second;
  };
  Draw d;
  d.PowerCut = pick("cut", {"kill", "power"}) == "power";
  d.ListForm = pick("form", {"id", "list"}) == "list";
  d.WithoutIds = pick("ids", {"yes", "yes", "no"}) == "no";
  d.AllowDoubles = pick("doubles", {"refuse", "refuse", "allow"}) == "allow";
  d.InOrder = pick("order", {"any", "in"}) == "in";
  d.DecidedOnly = pick("view", {"all", "decided"}) == "decided";
  d.NewLagMs = std::stoll(pick("new-lag", {"0", "5000", "40000", "180000"}));
  // The longest lists deleted bookings past the settling bound.
  d.DeletedLagMs = std::stoll(pick("deleted-lag", {"0", "40000", "240000", "420000"}));
  d.DecideMs = std::stoll(pick("decide", {"3000", "60000", "400000", "900000"}));
  d.Cancels = pick("cancels", {"no", "yes"}) == "yes";
  d.DeleteGone = std::stoi(pick("delete-gone", {"200", "404"}));
  const std::string get =
      pick("get", {"honest", "honest", "ok", "notfound", "notallowed", "error", "hang"});
  for (TGetById mode : {TGetById::Honest, TGetById::OkAlways, TGetById::NotFoundAlways,
                        TGetById::NotAllowed, TGetById::Error, TGetById::Hang})
    if (get == GetName(mode)) d.Get = mode;
  d.WaitSeconds = std::stoi(pick("wait", {"4", "10", "60"}));
  d.RoomStatus = pick("room-status", {"yes", "no"}) == "yes";
  return d;
}

void WriteFiles(const std::string& ADir, const std::string& AServer, const Draw& ADraw,
                int ASpeed) {
  Json mapping = Json::array();
  for (int d = 0; d < kDisplays; ++d)
    mapping.push_back(
        {{"SvStatId", d + 1}, {"DominoName", ViewName(d)}, {"DominoEmail", Address(d)}});
  // The view is read again about once a real second.
  Json settings = {{"AppointmentView-Expire-Timeout", ASpeed},
                   {"DaysAhead", 400},
                   {"MaxWaitTimeForConfirmation", ADraw.WaitSeconds}};
  if (ADraw.ListForm) settings["ConfirmationView"] = FakeDominoServer::ConfirmList();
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

// A local time as the server keeps it: "2024-03-04T08:00:00Z".
std::string ServerTime(TDateTime ALocal) {
  const platform::DateTimeFields f = platform::DecodeDateTime(platform::LocalToUtc(ALocal));
  return platform::Format("%04d-%02d-%02dT%02d:%02d:%02dZ", f.Year, f.Month, f.Day, f.Hour,
                          f.Minute, f.Second);
}

// Appends what a display asks for before it asks: a kill -9 keeps what was written.
class IntentLog {
 public:
  IntentLog(const std::string& AFile, std::shared_ptr<const SoakClock> AClock)
      : FFd(::open(AFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)),
        FClock(std::move(AClock)) {}
  ~IntentLog() {
    if (FFd >= 0) ::close(FFd);
  }
  void Asked(int ADisplay, const std::string& ASubject, TDateTime AFrom, TDateTime ATo) {
    const std::string line = ViewName(ADisplay) + "\t" + ASubject + "\t" + ServerTime(AFrom) +
                             "\t" + ServerTime(ATo) + "\t" + std::to_string(FClock->ElapsedMs()) +
                             "\n";
    if (FFd >= 0 && ::write(FFd, line.data(), line.size()) < 0) std::perror("intents");
  }

 private:
  const int FFd;
  const std::shared_ptr<const SoakClock> FClock;
};

int Child(const std::string& ADir, int ARun, unsigned ASeed, bool APowerCut, int ASettleSeconds,
          int64_t AEpochMs, int ASpeed) {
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
  const auto clock = std::make_shared<SoakClock>(AEpochMs, ASpeed);
  auto data = std::make_unique<TDominoData>(*config.DataSyncer(), clock,
                                            std::make_shared<SoakWaiter>(ASpeed));
  Discard discard;
  std::shared_ptr<TWebsocketCallbackQueue> queue = TWebsocketCallbackQueue::Create(&discard);
  data->SetWebsocketCallback(queue);
  IntentLog intents(platform::CombinePath(ADir, kIntents), clock);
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
            const TDateTime to = platform::IncMinute(from, 30);
            const std::string named = "d" + std::to_string(d) + "-r" + std::to_string(next.Run) +
                                      "-c" + std::to_string(next.Chain);
            intents.Asked(d, named, from, to);
            std::string uid;
            const int result =
                data->CreateAppointment(RoomName(d), from, to, named, "", token, uid);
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
          const TDateTime to = platform::IncMinute(start, 30 + 10 * static_cast<int>(rng() % 9));
          intents.Asked(d, subject, start, to);
          data->ExtendAppointment(RoomName(d), tempId, start, to, token);
        }
      });
    }
  }
  const auto began = std::chrono::steady_clock::now();
  while (ASettleSeconds == 0 ||
         std::chrono::steady_clock::now() - began < std::chrono::seconds(ASettleSeconds)) {
    readAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop = true;
  for (std::thread& display : displays)
    display.join();
  data.reset();
  // What the status says as the service stops: the soak's "lasting" word.
  std::string status;
  for (const std::string& line : TServiceProblems::Instance().List())
    status += line + "\n";
  platform::ReplaceFileAtomically(platform::CombinePath(ADir, kStatus), status);
  return 0;
}

// ---- The parent: the server, the cuts, the count -------------------------------------------

pid_t Spawn(const std::string& ADir, int ARun, unsigned ASeed, bool APowerCut, int ASettle,
            int64_t AEpochMs, int ASpeed) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const std::string run = std::to_string(ARun), seed = std::to_string(ASeed),
                    cut = APowerCut ? "power" : "kill", settle = std::to_string(ASettle),
                    epoch = std::to_string(AEpochMs), speed = std::to_string(ASpeed);
  const std::string log = platform::CombinePath(ADir, "child-stderr.txt");
  FILE* err = std::freopen(log.c_str(), "a", stderr);
  (void)err;
  execl("/proc/self/exe", "domino_soak", "--child", ADir.c_str(), run.c_str(), seed.c_str(),
        cut.c_str(), settle.c_str(), epoch.c_str(), speed.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// The map as the child left it has nothing open: no booking owed, none put back or replaced
// that the server has not decided on. (What the view shows without id is followed for an hour
// after it was found, whatever the server decided: the view tells whether it stands. A
// replacement its owner cancelled before the server decided stays undecided at the server, and
// in the map for a day: not waited for.)
bool MapSettled(const std::string& ADir, const std::shared_ptr<platform::IClock>& AClock,
                const FakeDominoCalendar& ACalendar, std::string& AOpen) {
  TIdMapping map(AClock);
  map.LoadFromFile(platform::CombinePath(ADir, TIdMapping::kFileName));
  std::set<std::string> cancelled;
  for (const TEvent& e : ACalendar.Events())
    if (e.Cancelled && e.Decision == FakeDominoCalendar::TDecision::Undecided)
      cancelled.insert(e.Id);
  std::vector<std::string> replaced = map.ReplacedIds();
  std::erase_if(replaced, [&](const std::string& AId) { return cancelled.count(AId) != 0; });
  size_t awaited = map.AwaitedPutBacks();
  for (const std::string& id : map.WatchedIds()) {
    TIdMapping::TReplaced booking;
    if (map.TryGetReplaced(id, booking) &&
        booking.State == TIdMapping::TReplacedState::PutBackUndecided)
      --awaited;
  }
  for (const std::string& id : cancelled) {
    TIdMapping::TReplaced booking;
    if (map.TryGetReplaced(id, booking) &&
        booking.State == TIdMapping::TReplacedState::PutBackUndecided && awaited > 0)
      --awaited;
  }
  AOpen = std::to_string(map.OwedCount()) + " owed, " + std::to_string(awaited) +
          " put back undecided, " + std::to_string(replaced.size()) + " replacements undecided, " +
          std::to_string(map.InDoubtIds().size()) + " in doubt";
  return map.OwedCount() == 0 && awaited == 0 && replaced.empty() && map.InDoubtIds().empty();
}

const char* DecisionName(FakeDominoCalendar::TDecision ADecision) {
  switch (ADecision) {
    case FakeDominoCalendar::TDecision::Accepted:
      return "accepted";
    case FakeDominoCalendar::TDecision::Rejected:
      return "refused";
    case FakeDominoCalendar::TDecision::Undecided:
      break;
  }
  return "undecided";
}

// Soak seconds, for a report.
std::string Seconds(int64_t AMs) {
  return platform::Format("%.1f s", static_cast<double>(AMs) / 1000.0);
}

// How many runs began after AFrom and by ATo (soak ms).
int64_t StartsBetween(const std::vector<int64_t>& AStarts, int64_t AFrom, int64_t ATo) {
  return std::count_if(AStarts.begin(), AStarts.end(),
                       [&](int64_t AStart) { return AStart > AFrom && AStart <= ATo; });
}

// One event as the server showed it, for a broken chain's report.
std::string Describe(const TEvent& AEvent, const std::vector<int64_t>& AStarts) {
  std::string text = "  #" + std::to_string(AEvent.Seq) + " " + AEvent.Id + " " + AEvent.Start +
                     " - " + AEvent.End + ": " + DecisionName(AEvent.Decision);
  if (AEvent.Cancelled) {
    text += ", cancelled by its owner at " + Seconds(AEvent.DeletedAt);
    if (AEvent.LastNamedAt >= 0)
      text += ", last named by the list of accepted bookings at " + Seconds(AEvent.LastNamedAt);
  } else if (AEvent.Deleted) {
    text += ", deleted";
  }
  if (AEvent.GoneDeleteAt >= 0) {
    text += ", DELETE of it gone arrived at " + Seconds(AEvent.GoneDeleteAt) + ", answered " +
            std::to_string(AEvent.GoneDeleteStatus);
    if (AEvent.LastNamedAt >= 0)
      text += ", " +
              std::to_string(StartsBetween(AStarts, AEvent.LastNamedAt, AEvent.GoneDeleteAt)) +
              " run(s) began since it was last named";
  }
  if (!AEvent.StandingAtPost.empty()) {
    text += ", posted while standing:";
    for (int seq : AEvent.StandingAtPost)
      text += " #" + std::to_string(seq);
  }
  return text;
}

bool ContainsWord(const std::string& AText, const std::string& AWord) {
  std::string lower = AText;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find(AWord) != std::string::npos;
}

struct Tally {
  size_t Chains = 0;
  int Lost = 0, LostSaid = 0, OwnerEnded = 0;
  int SaidLostWhileLive = 0;
  int Doubles = 0, DoublesUnsaid = 0;
  int Unasked = 0;
  // Posts after an owner's cancel raced our DELETE: not a fault of the service.
  int Raced = 0;
  int Broken() const { return (Lost - LostSaid) + SaidLostWhileLive + DoublesUnsaid + Unasked; }
};

// Checks every chain against what the displays asked for, what the server holds, and what the
// service says lastingly.
// An owner's cancel of the event that the service could not tell from its own DELETE: the list of
// accepted bookings named it last in the run whose DELETE then arrived (AStarts: the soak times at
// which runs began), and that DELETE found it gone and answered 200. (The list names no event
// after its cancel, so the cancel came after that page, and before the DELETE was done.) With 404
// the service is told.
bool CancelRacedDelete(const TEvent& AEvent, const std::vector<int64_t>& AStarts) {
  if (!AEvent.Cancelled || AEvent.LastNamedAt < 0 || AEvent.GoneDeleteStatus != 200 ||
      AEvent.DeletedAt < AEvent.LastNamedAt)
    return false;
  return StartsBetween(AStarts, AEvent.LastNamedAt, AEvent.GoneDeleteAt) == 0;
}

Tally Check(const std::string& ADir, const FakeDominoCalendar& ACalendar, const Draw& ADraw,
            const std::shared_ptr<platform::IClock>& AClock, const std::vector<int64_t>& AStarts) {
  using Key = std::pair<std::string, std::string>;    // start, end
  std::map<std::string, std::vector<TEvent>> chains;  // "view|subject"
  for (const TEvent& e : ACalendar.Events())
    chains[e.View + "|" + e.Subject].push_back(e);
  // When each display asked for the times (soak ms), earliest first.
  std::map<std::string, std::map<Key, std::multiset<int64_t>>> asked;
  {
    std::ifstream in(platform::CombinePath(ADir, kIntents));
    std::string view, subject, start, end, at;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      if (std::getline(fields, view, '\t') && std::getline(fields, subject, '\t') &&
          std::getline(fields, start, '\t') && std::getline(fields, end, '\t') &&
          std::getline(fields, at, '\t'))
        asked[view + "|" + subject][{start, end}].insert(std::stoll(at));
    }
  }
  std::map<std::string, std::string> saidLost;  // chain -> why, as the map keeps it
  {
    TIdMapping map(AClock);
    map.LoadFromFile(platform::CombinePath(ADir, TIdMapping::kFileName));
    for (const auto& [id, booking] : map.LostEntries()) {
      const std::string view = booking.RoomName.substr(0, booking.RoomName.find('\t'));
      saidLost[view + "|" + booking.Subject] =
          id + (booking.Unlisted ? " (no longer listed)" : " (lost)");
    }
  }
  const std::string status = platform::FileExists(platform::CombinePath(ADir, kStatus))
                                 ? platform::ReadFileBytes(platform::CombinePath(ADir, kStatus))
                                 : "";
  const bool statusSaysLost = ContainsWord(status, "lost") || ContainsWord(status, "no longer");
  const bool statusSaysDoubles = ContainsWord(status, "double") || ContainsWord(status, "twice");

  Tally tally;
  tally.Chains = chains.size();
  for (const auto& [chain, events] : chains) {
    int live = 0;
    bool cancelled = false;
    std::map<int, const TEvent*> bySeq;
    for (const TEvent& e : events) {
      bySeq[e.Seq] = &e;
      if (!e.Deleted && e.Decision == FakeDominoCalendar::TDecision::Accepted) ++live;
      cancelled = cancelled || e.Cancelled;
    }
    std::vector<std::string> broken;
    // A booking the server refused from the start was never there to lose.
    const bool refusedOnly = std::all_of(events.begin(), events.end(), [](const TEvent& e) {
      return e.Decision == FakeDominoCalendar::TDecision::Rejected;
    });
    if (live == 0 && cancelled) {
      ++tally.OwnerEnded;
    } else if (live == 0 && !refusedOnly) {
      ++tally.Lost;
      if (saidLost.count(chain) != 0 && statusSaysLost)
        ++tally.LostSaid;
      else
        broken.push_back("lost without a lasting \"lost\"");
    }
    if (live > 0 && saidLost.count(chain) != 0) {
      ++tally.SaidLostWhileLive;
      broken.push_back("said lost while live: entry " + saidLost[chain]);
    }
    if (live > 1) {
      ++tally.Doubles;
      if (!ADraw.AllowDoubles || !statusSaysDoubles) {
        ++tally.DoublesUnsaid;
        broken.push_back(std::to_string(live) + " live, unsaid");
      }
    }
    // Each POST is a display's request, or a put-back of times an extend deleted while nothing
    // of the chain that the server accepted (then or later) stood.
    std::map<Key, std::multiset<int64_t>> left = asked[chain];
    std::map<Key, int> deleted;
    std::map<Key, std::vector<int>> raced;
    for (const TEvent& e : events) {
      if (e.Deleted && !e.Cancelled) ++deleted[{e.Start, e.End}];
      if (CancelRacedDelete(e, AStarts)) raced[{e.Start, e.End}].push_back(e.Seq);
    }
    std::vector<std::string> races;
    for (const TEvent& e : events) {
      const Key key{e.Start, e.End};
      std::multiset<int64_t>& times = left[key];
      if (!times.empty() && *times.begin() <= e.MadeAt) {
        times.erase(times.begin());
        continue;
      }
      bool beside = false;
      for (int seq : e.StandingAtPost)
        beside = beside || bySeq.at(seq)->Decision == FakeDominoCalendar::TDecision::Accepted;
      if (deleted[key] > 0 && !beside) {
        --deleted[key];
        continue;
      }
      if (!raced[key].empty() && !beside) {
        ++tally.Raced;
        races.push_back("#" + std::to_string(e.Seq) + " posted after its owner cancelled #" +
                        std::to_string(raced[key].back()) +
                        " while our DELETE of it was on the way (answered 200)");
        raced[key].pop_back();
        continue;
      }
      ++tally.Unasked;
      broken.push_back("#" + std::to_string(e.Seq) + " posted unasked" +
                       (beside ? " beside a booking the server accepted" : ""));
    }
    if (broken.empty() && races.empty()) continue;
    std::string report = "chain " + chain + ", " + std::to_string(live) + " live:";
    for (const std::string& why : broken)
      report += " " + why + ";";
    for (const std::string& why : races)
      report += " " + why + ", not counted as unasked;";
    report += "\n";
    for (const TEvent& e : events)
      report += Describe(e, AStarts) + "\n";
    std::fputs(report.c_str(), stderr);
  }
  if (tally.Broken() > 0) std::fprintf(stderr, "status at the end:\n%s", status.c_str());
  return tally;
}

int Parent(const Options& AOptions) {
  const Draw draw = DrawBehaviour(AOptions);
  std::printf("seed %u: %s\n", AOptions.Seed, draw.Options().c_str());
  std::printf("repeat: domino_soak --seed %u --seconds %d --speed %d %s\n", AOptions.Seed,
              AOptions.Seconds, AOptions.Speed, draw.Options().c_str());
  std::fflush(stdout);
  const int64_t epochMs = RealMs();
  const auto clock = std::make_shared<SoakClock>(epochMs, AOptions.Speed);
  const auto nowMs = [clock] { return clock->ElapsedMs(); };

  std::map<std::string, std::string> views;
  for (int d = 0; d < kDisplays; ++d)
    views[Address(d)] = ViewName(d);
  FakeDominoCalendar calendar(views);
  calendar.SetRefuseDoubles(!draw.AllowDoubles);
  calendar.SetWithoutIds(draw.WithoutIds);
  calendar.SetViewListsUndecided(!draw.DecidedOnly);
  calendar.SetViewLag(draw.NewLagMs, draw.DeletedLagMs, nowMs);
  calendar.SetDeleteGoneStatus(draw.DeleteGone);
  calendar.SetGetById(draw.Get);
  calendar.SetRoomStatusShown(draw.RoomStatus);
  calendar.SetHang(kHangMs, kMaxHanging);
  // Replacements that end in the last ten minutes of an hour reach a blocked part of it.
  calendar.SetRejectIf(
      [](const TEvent& AEvent) { return AEvent.End.size() >= 16 && AEvent.End[14] == '5'; });
  std::mt19937 rng(AOptions.Seed * 7919 + 1);
  std::mutex rngLock;
  calendar.SetDecisionDelay([&] {
    std::lock_guard lock(rngLock);
    return static_cast<int64_t>(300 + rng() % static_cast<unsigned>(draw.DecideMs - 299));
  });
  // Owners cancel one replacement or put-back in eight, before or after its decision.
  if (draw.Cancels)
    calendar.SetOwnerCancels([&](const TEvent& AEvent) -> int64_t {
      std::lock_guard lock(rngLock);
      if (AEvent.Earlier == 0 || rng() % 8 != 0) return -1;
      return static_cast<int64_t>(rng() % static_cast<unsigned>(2 * draw.DecideMs));
    });
  // A POST or a DELETE takes a while at the server: a cut finds one under way now and then.
  calendar.SetLatency([&] {
    std::lock_guard lock(rngLock);
    return static_cast<int64_t>(50 + rng() % 400);
  });
  calendar.SetNow(nowMs());
  std::atomic<bool> deciding{true};
  std::thread decider([&] {
    while (deciding) {
      calendar.DecideDue(nowMs(), draw.InOrder);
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
  WriteFiles(dir, calendar.HostAndPort(), draw, AOptions.Speed);
  const std::string file = platform::CombinePath(dir, TIdMapping::kFileName);
  const std::string durable = platform::CombinePath(dir, kDurable);

  const auto began = std::chrono::steady_clock::now();
  int cuts = 0, run = 0, failed = 0;
  // When each run of the service began (soak ms).
  std::vector<int64_t> starts;
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(AOptions.Seconds)) {
    starts.push_back(nowMs());
    const pid_t child = Spawn(dir, run, AOptions.Seed * 1000 + static_cast<unsigned>(run),
                              draw.PowerCut, 0, epochMs, AOptions.Speed);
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
    if (draw.PowerCut) {
      // What was not flushed is gone.
      std::error_code ignored;
      if (std::filesystem::exists(durable))
        std::filesystem::copy_file(durable, file, std::filesystem::copy_options::overwrite_existing,
                                   ignored);
      else
        std::filesystem::remove(file, ignored);
    }
  }
  // Runs without displays until the server and the map have nothing open, each long enough for
  // the server to decide, its view to catch up and what the cuts left unknown to settle (in real
  // seconds); enough of them for the bound on what the server does not tell to pass for a
  // replacement, its put-back, and each time the replacement is awaited again.
  const int64_t roundMs =
      std::max<int64_t>(TDominoData::kSettleMinutes * 60000, draw.SlowestMs()) + 180000;
  const int64_t unknownMs = int64_t{TDominoData::kUnknownWaitMinutes} * 60000;
  const int64_t rounds =
      ((2 + TIdMapping::kAwaitedAgain) * unknownMs + draw.SlowestMs()) / roundMs + 2;
  bool settled = false;
  std::string open;
  for (int round = 0; round < rounds && !settled; ++round) {
    const int seconds = static_cast<int>(roundMs / 1000 / AOptions.Speed) + 10;
    starts.push_back(nowMs());
    const pid_t child = Spawn(dir, run++, AOptions.Seed, false, seconds, epochMs, AOptions.Speed);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    settled = MapSettled(dir, clock, calendar, open) && calendar.Undecided() == 0;
  }
  deciding = false;
  decider.join();

  const Tally tally = Check(dir, calendar, draw, clock, starts);
  std::printf(
      "seed %u, %s: %d cuts, %zu chains, %d lost (%d said), %d ended by their owner, "
      "%d said lost while live, %d doubles (%d unsaid), %d unasked posts (%d more after an "
      "owner's cancel raced our DELETE); %d posts, %d GETs by id, %d DELETEs of gone events, %d "
      "runs failed%s\n",
      AOptions.Seed, draw.Options().c_str(), cuts, tally.Chains, tally.Lost, tally.LostSaid,
      tally.OwnerEnded, tally.SaidLostWhileLive, tally.Doubles, tally.DoublesUnsaid, tally.Unasked,
      tally.Raced, calendar.Posts(), calendar.GetsById(), calendar.GoneDeletes(), failed,
      settled ? "" : (", NOT SETTLED: " + open).c_str());
  if (AOptions.Keep.empty() && tally.Broken() == 0 && failed == 0 && settled)
    std::filesystem::remove_all(dir);
  else
    std::printf("kept: %s\n", dir.c_str());
  return tally.Broken() == 0 && failed == 0 && settled ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 8 && args[0] == "--child")
    return Child(args[1], std::stoi(args[2]), static_cast<unsigned>(std::stoul(args[3])),
                 args[4] == "power", std::stoi(args[5]), std::stoll(args[6]), std::stoi(args[7]));
  Options options;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string name = args[i].substr(2);
    if (name == "seed")
      options.Seed = static_cast<unsigned>(std::stoul(args[i + 1]));
    else if (name == "seconds")
      options.Seconds = std::stoi(args[i + 1]);
    else if (name == "speed")
      options.Speed = std::max(1, std::stoi(args[i + 1]));
    else if (name == "keep")
      options.Keep = args[i + 1];
    else
      options.Fixed[name] = args[i + 1];
  }
  return Parent(options);
}
