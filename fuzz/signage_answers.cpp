// The answers of the signage product's REST interface: content and content type of the
// configuration check, calendar occurrences and playlist items of a reading, the fetched item
// that a replacement changes and sends back, the station list and one station. The input holds
// the answers in request order, separated by lines "----"; an answer starting with "!" is an
// error status. Whatever the answers, every document sent back is ASCII JSON.
#include <algorithm>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "lib/hxJson.h"
#include "platform/Text.h"
#include "service/backends/REST.Access.h"
#include "tests/support/FakeClock.h"

namespace {

class TScriptedClient final : public IRestClient {
 public:
  TScriptedClient(std::vector<std::string>& AAnswers, std::vector<std::string>& ASent)
      : FAnswers(AAnswers), FSent(ASent) {}

  void Delete(const std::string&) override { Answer(); }
  std::string GetTransferredData() const override { return FReply; }
  std::string GetTransferredDataB() const override { return FReply; }
  void Get(const std::string&) override { Answer(); }
  std::string GetPostDataB() const override { return FBody; }
  int GetResultCode() const override { return FStatus; }
  void SetPostDataB(const std::string& AValue) override { FBody = AValue; }
  void Post(const std::string&) override {
    FSent.push_back(FBody);
    Answer();
  }
  void Put(const std::string&) override {
    FSent.push_back(FBody);
    Answer();
  }
  void Reset() override {
    FReply.clear();
    FBody.clear();
    FStatus = 0;
  }

 private:
  // The next answer; "[]" once the script has run out.
  void Answer() {
    std::string answer = "[]";
    if (!FAnswers.empty()) {
      answer = std::move(FAnswers.front());
      FAnswers.erase(FAnswers.begin());
    }
    if (!answer.empty() && answer.front() == '!') {
      FStatus = 500;
      FReply = answer.substr(1);
      platform::HttpResponse response;
      response.Status = FStatus;
      response.Body = FReply;
      throw platform::EHttpError("500 Internal Server Error", response);
    }
    FStatus = 200;
    FReply = std::move(answer);
  }

  std::vector<std::string>& FAnswers;
  std::vector<std::string>& FSent;
  std::string FReply, FBody;
  int FStatus = 0;
};

std::vector<std::string> SplitAnswers(std::string_view text) {
  std::vector<std::string> answers;
  const std::string_view separator = "\n----\n";
  while (true) {
    const size_t at = text.find(separator);
    answers.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return answers;
}

const TJson& Section() {
  static const TJson section = JsonParse(
      R"({"URL":"http://127.0.0.1/rest/","UserName":"u","Password":"p","Content-Id":5,)"
      R"("Params":{"UID":101,"Subject":102,"Organizer":103,"AppointmentStart":104,)"
      R"("AppointmentEnd":105,"Body":106,"LastModified":107,"BodyFields":{"host":110}}})");
  return section;
}

std::shared_ptr<IhxRowset> BookingTable() {
  std::shared_ptr<IhxRowset> table = ThxRowset::Create();
  ThxColDef& cols = table->GetColDef();
  cols.Add(dtInteger, "plit_id");
  cols.Add(dtDatetime, "Start");
  cols.Add(dtDatetime, "Finish");
  cols.Add(dtString, "UID");
  cols.Add(dtString, "Subject");
  cols.Add(dtString, "Organizer");
  cols.Add(dtString, "Body");
  cols.Add(dtString, "BodyFields");
  cols.Add(dtDatetime, "LastModified");
  cols.Add(dtString, "plit_id_list");
  return table;
}

// No control character, nothing beyond printable ASCII.
bool IsAscii(const std::string& AText) {
  for (unsigned char c : AText) {
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> answers = SplitAnswers(fuzz::AsText(data, size));
  std::vector<std::string> sent;
  auto clock = std::make_shared<testsupport::FakeClock>();
  clock->SetLocal(platform::EncodeDateTime(2024, 6, 3, 7, 0, 0, 0));
  TRestAccess access(CreateRestSync(Section()), true, true, clock,
                     [&](const std::string&, const std::string&) {
                       return std::make_shared<TScriptedClient>(answers, sent);
                     });

  std::shared_ptr<IhxRowset> table = BookingTable();
  const TDateTime from = platform::EncodeDateTime(2024, 6, 3, 0, 0, 0, 0);
  const bool read = access.TryRetrieveAllAppointments(12, from, platform::IncDay(from, 3), *table);
  // A reading that went through leaves no piece unjoined.
  if (read) {
    for (const ThxRow& row : *table) {
      if (row.IsDeleted()) continue;
      int day = 0;
      const std::string uid = row.GetColumnAsString("UID");
      const size_t at = uid.find(TRestAccess::kDayPieceSeparator);
      FUZZ_CHECK(at == std::string::npos ||
                 !platform::TryStrToInt(
                     uid.substr(at + std::strlen(TRestAccess::kDayPieceSeparator)), day));
      // The joined ids are the pieces' ids, uncut: the row's own among them.
      const std::string list = row.GetColumnAsString("plit_id_list");
      if (!list.empty()) {
        const std::vector<std::string> ids = platform::Split(list, ',');
        FUZZ_CHECK(std::find(ids.begin(), ids.end(), row.GetColumnAsString("plit_id")) !=
                   ids.end());
      }
    }
  }

  // Replace the first booking read (or a new one) in its pieces.
  std::shared_ptr<IhxRowset> booking = BookingTable();
  ThxRow& row = booking->AddRow();
  if (table->Count() > 0) row.CopyValuesFrom(table->Row(0));
  row.SetColumnAsDateTime("Start", platform::IncMinute(from, 9 * 60));
  row.SetColumnAsDateTime("Finish", platform::IncMinute(from, 9 * 60 + 2 * 1440));
  // Errors of the JSON layer on an item of the wrong shape reach the caller, which logs them.
  fuzz::IgnoreErrors<Exception>([&] { access.UpdateAppointment(12, {7, 8}, row); });
  fuzz::IgnoreErrors<Exception>([&] { access.CreateAppointment(12, row); });
  for (const std::string& body : sent) {
    FUZZ_CHECK(IsAscii(body));
    FUZZ_CHECK(JsonParse(body).is_object());
  }

  access.ListStationNames({3, 5});
  std::string station;
  if (access.RetrieveStationData(5, station)) {
    FUZZ_CHECK(IsAscii(station));
    FUZZ_CHECK(JsonParse(station).is_object());
  }
  return 0;
}
