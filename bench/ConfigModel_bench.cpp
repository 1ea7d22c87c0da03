// The configuration program's model at the size of a large site: a stations answer of about
// 2.5 MiB (10,000 displays) and a primary answer with 10,000 mailboxes, from the socket's
// chunks through the answer parser into the model; then all checksums, and both posted
// documents.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "configurator/model/Model.InstancesUnit.h"
#include "lib/hxPipe.Classes.h"

namespace {

constexpr int kCount = 10000;
// 64u << 10 is 65,536 bytes; AnswerChunks cuts the encoded answer into pieces of this size, and
// the last piece holds whatever remains.
constexpr size_t kChunk = 64u << 10;  // what one read of the client takes

std::string StationsJson() {
  std::string text =
      "{\"session-keys-allowed\":true,\"groups\":[{\"key\":\"Default\",\"station-keys\":[";
  // The ternary leaves the comma off the first element only, so the array stays valid JSON.
  for (int i = 0; i < kCount; ++i)
    text += (i ? ",\"" : "\"") + std::string("st-") + std::to_string(i) + "\"";
  text += "]}],\"stations\":[";
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    text += (i ? "," : "") + std::string("{\"key\":\"st-") + n + "\",\"ep-ip\":\"10." +
            std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
            std::to_string(i % 256) + "\",\"station-id\":" + std::to_string(i + 1) +
            ",\"group-key\":\"Default\",\"data\":{\"stat_name\":\"Room " + n +
            "\",\"stat_classification1\":\"logo-" + std::to_string(i % 3) +
            ".png\",\"stat_classification2\":\"FF0000;00FF00;0000FF;FFFFFF\","
            "\"stat_classification3\":\"\",\"stat_memo_class1\":\"Memo " +
            n + "\"}}";
  }
  return text + "]}";
}

std::string PrimaryJson() {
  std::string text =
      "{\"exchange\":{\"ServiceURL\":\"https://outlook.office365.com/EWS/Exchange.asmx\","
      "\"UserName\":\"svc@corp.example\",\"Password\":\"Qx9zQx9z\",\"DaysAhead\":3},\"mapping\":[";
  // SvStatId is i + 1, the same number as the station-id of display i in StationsJson.
  for (int i = 0; i < kCount; ++i)
    text += (i ? "," : "") + std::string("{\"Enabled\":true,\"SvStatId\":") +
            std::to_string(i + 1) + ",\"ExSmtpAddress\":\"room-" + std::to_string(i) +
            "@corp.example\",\"ExKey\":\"default\",\"EmailReminder\":true}";
  return text + "]}";
}

// The answer as the service sends it (deflated, as the program asks), cut into reads.
std::vector<std::string> AnswerChunks(const std::string& body, const std::string& cookie) {
  ThxPipeResponse response;
  auto headers = response.GetHeaders();
  headers->SetStatusCode(200);
  headers->SetCookie("CmdID", cookie);
  headers->SetContentEncoding("deflate");
  response.SetPayload(body);
  // The whole response, headers and payload, is encoded before it is cut, so a chunk boundary can
  // fall inside the headers.
  std::string bytes = response.ToBytes();
  std::vector<std::string> chunks;
  for (size_t at = 0; at < bytes.size(); at += kChunk)
    chunks.push_back(bytes.substr(at, kChunk));
  return chunks;
}

// Feeds the chunks in order to a fresh parser; the payload comes only from the completion
// callback, so the result stays empty if the chunks never finish a response.
std::string Receive(const std::vector<std::string>& chunks) {
  std::string payload;
  ThxPipeResponse parser;
  parser.SetOnPipeResponseCompleted([&](IhxPipeResponse&,
                                        const std::shared_ptr<IhxPipeResponseHeaders>&,
                                        std::string body) { payload = std::move(body); });
  for (const auto& chunk : chunks) {
    size_t remaining = 0;
    parser.AddBytes(chunk, remaining);
  }
  return payload;
}

// The steps of the main window for a stations answer, which it parses once for both lists.
void LoadStations(const std::string& value, TEpList& list, TEpGroups& groups,
                  TEndpointProperties& props) {
  // Parsing once lets the list and the groups read the same document instead of parsing 2.5 MiB
  // twice.
  TJson document = JsonParseObject(value);
  list.FromPipeJson(document);
  groups.FromPipeJson(document);
  // The order matters: the properties take the list's most used colours first, and only then does
  // the list take the properties' colours back.
  props.SetColors(list.GetMostUsedColorValues());
  list.SetColors(props.GetColors());
  list.SetImageLogo(list.GetMostUsedImageLogo());
}

void BM_LoadStationsAnswer(benchmark::State& state) {
  std::string json = StationsJson();
  auto chunks = AnswerChunks(json, "GET CONFIG/STATIONS");
  // The chunks are built before the loop; each iteration times the parser, the JSON parse and the
  // filling of fresh model objects.
  for (auto _ : state) {
    TEpList list;
    TEpGroups groups;
    TEndpointProperties props;
    LoadStations(Receive(chunks), list, groups, props);
    benchmark::DoNotOptimize(list.Count());
  }
  // This counter is the size of the plain JSON, not of the bytes in the chunks.
  state.counters["answer_MiB"] = static_cast<double>(json.size()) / (1 << 20);
}
BENCHMARK(BM_LoadStationsAnswer)->Unit(benchmark::kMillisecond);

void BM_LoadPrimaryAnswer(benchmark::State& state) {
  std::string json = PrimaryJson();
  auto chunks = AnswerChunks(json, "GET CONFIG/PRIMARY");
  for (auto _ : state) {
    TExchangeConfig config;
    TSmtpList list;
    TJson document = JsonParseObject(Receive(chunks));
    config.FromPipeJson(document);
    list.FromPipeJson(document);
    benchmark::DoNotOptimize(list.Count());
  }
  state.counters["answer_MiB"] = static_cast<double>(json.size()) / (1 << 20);
}
BENCHMARK(BM_LoadPrimaryAnswer)->Unit(benchmark::kMillisecond);

// Built before the timed loops; the constructor parses both answers directly, without chunks or
// the response parser.
struct Loaded {
  TEpList Displays;
  TEpGroups Groups;
  TEndpointProperties Props;
  TEndpointConfig Config;
  TExchangeConfig Exchange;
  TSmtpList Mailboxes;
  Loaded() {
    LoadStations(StationsJson(), Displays, Groups, Props);
    // A small fixed endpoint configuration, so that Config has content for its checksum.
    Config.FromPipeData(R"({"Websocket":{"LocalAddr":"0.0.0.0","LocalPort":8080}})");
    TJson primary = JsonParseObject(PrimaryJson());
    Exchange.FromPipeJson(primary);
    Mailboxes.FromPipeJson(primary);
  }
};

void BM_AllChecksums(benchmark::State& state) {
  Loaded model;
  for (auto _ : state) {
    // XOR folds all five checksums into one value, so DoNotOptimize keeps every call.
    int32_t sum = model.Displays.GetChecksum() ^ model.Groups.GetChecksum() ^
                  model.Config.GetChecksum() ^ model.Exchange.GetChecksum() ^
                  model.Mailboxes.GetChecksum();
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_AllChecksums)->Unit(benchmark::kMillisecond);

void BM_BothPostedDocuments(benchmark::State& state) {
  Loaded model;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string stations = TModel::EndpointToPipeData(model.Groups, model.Displays);
    std::string primary = TModel::ExchangeToPipeData(model.Exchange, model.Mailboxes);
    // Only the sizes from the last iteration remain when the counter is set below.
    bytes = stations.size() + primary.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["documents_MiB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_BothPostedDocuments)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
