/*
 * Tests the Exchange side of the configurator model: TExchangeConfig holds the account settings
 * and TSmtpList holds the mailbox rows, both read from a pipe JSON answer with FromPipeData. Each
 * test builds fresh objects, reads a document, optionally edits through setters, and then compares
 * what would be posted back, either as exact text or as JSON values. Posted text is compared byte
 * for byte, so key order and the difference between null and "" both matter. The checksum tests
 * pair the config and list checksums and check that edits change them and that row order does not.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "configurator/model/Model.Checksum.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "lib/SimpleCryptUnit.h"
#include "lib/hxCollections.h"
#include "platform/Codec.h"

namespace {

// Wraps the static ExchangeToPipeData so tests see the whole combined document, with the exchange
// object, mapping and stationdata.
std::string Post(const TExchangeConfig& config, const TSmtpList& list) {
  return TModel::ExchangeToPipeData(config, list);
}

// Collects the addresses in list order, so one assertion can check renaming across all rows;
// MapIds below does the same for ids.
std::vector<std::string> Addresses(const TSmtpList& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i)
    out.push_back(list.Items(i).Address());
  return out;
}

std::vector<int> MapIds(const TSmtpList& list) {
  std::vector<int> out;
  for (int i = 0; i < list.Count(); ++i)
    out.push_back(list.Items(i).MapId());
  return out;
}

TEST(ExchangeModelTest, DocumentWithoutExchangePostsTheDefaultsByteForByte) {
  TExchangeConfig config;
  TSmtpList list;
  // Neither document has an exchange or mapping key, so the defaults are posted: DaysAhead 3, the
  // online service URL, null for texts the service never held, and empty arrays.
  config.FromPipeData("{}");
  list.FromPipeData("{}");
  EXPECT_EQ(Post(config, list),
            R"({"exchange":{"AutodiscoverEMail":null,"DaysAhead":3,)"
            R"("ServiceURL":"https://outlook.office365.com/EWS/Exchange.asmx","UserName":null,)"
            R"("Password":null,"ModernAuth":{"Enabled":false,"AppID":null,"ClientSecret":null,)"
            R"("Scope":null,"AuthEndpoint":null,"TokenEndpoint":null,"RedirectURI":null}},)"
            R"("mapping":[],"stationdata":[]})");
}

TEST(ExchangeModelTest, ReadsTheFirstAccountAndPostsItBack) {
  TExchangeConfig config;
  // When exchange is an array only its first element is read, so the second ServiceURL never
  // appears; the URL is trimmed, the address keeps its case, and the unknown "Key" is not posted.
  config.FromPipeData(
      R"({"exchange":[{"ServiceURL":" https://ex/EWS ","AutodiscoverEMail":"Admin@Corp.example",)"
      R"("UserName":"svc","Password":"Qx9z","DaysAhead":14,"Key":"a",)"
      R"("ModernAuth":{"Enabled":true,"AppID":"app","ClientSecret":"S3c","Scope":null}},)"
      R"({"ServiceURL":"second"}]})");
  EXPECT_EQ(config.ServiceURL(), "https://ex/EWS");
  EXPECT_EQ(config.AutodiscoverEmail(), "Admin@Corp.example");
  EXPECT_EQ(config.ModernAuth().GetAppID(), "app");
  // Keys come out in a fixed order whatever the input order; once a ModernAuth object has been
  // read, a null Scope and absent endpoints are posted as "".
  EXPECT_EQ(JsonToText(config.ToPipeJson()),
            R"({"AutodiscoverEMail":"Admin@Corp.example","DaysAhead":14,)"
            R"("ServiceURL":"https://ex/EWS","UserName":"svc","Password":"Qx9z",)"
            R"("ModernAuth":{"Enabled":true,"AppID":"app","ClientSecret":"S3c","Scope":"",)"
            R"("AuthEndpoint":"","TokenEndpoint":"","RedirectURI":""}})");
}

TEST(ExchangeModelTest, DaysAheadBelowOneIsPostedAsThree) {
  // Zero and negative values are posted as 3 and 14 passes through; ToPipeJson and PostedDaysAhead
  // must agree.
  for (auto [days, posted] : {std::pair{0, 3}, {-1, 3}, {14, 14}}) {
    TExchangeConfig config;
    config.SetDaysAhead(days);
    EXPECT_EQ(config.ToPipeJson()["DaysAhead"], posted) << days;
    EXPECT_EQ(config.PostedDaysAhead(), posted) << days;
  }
}

TEST(ExchangeModelTest, TypedSecretsAreScrambledWithTheSharedKey) {
  TExchangeConfig config;
  // With nothing typed, the stored password is posted as it came.
  config.FromPipeData(R"({"exchange":{"Password":"stored"}})");
  EXPECT_EQ(config.ToPipeJson()["Password"], "stored");
  // The typed password is trimmed before scrambling; both secrets are scrambled with the same
  // ScrambleKey.
  config.SetPasswordNew(" n\xC3\xBC ");
  config.ModernAuth().SetClientSecretNew("cs");
  TJson posted = config.ToPipeJson();
  EXPECT_EQ(UnscrambleText(posted["Password"].get<std::string>(), ScrambleKey()), "n\xC3\xBC");
  EXPECT_EQ(UnscrambleText(posted["ModernAuth"]["ClientSecret"].get<std::string>(), ScrambleKey()),
            "cs");
  // A new answer clears the typed password but not the typed client secret.
  config.FromPipeData(R"({"exchange":{"Password":"stored"}})");
  EXPECT_EQ(config.PasswordNew(), "");
  EXPECT_EQ(config.ModernAuth().GetClientSecretNew(), "cs");
}

// The service ignores null: a text the service holds and the user cleared goes out as "".
TEST(ExchangeModelTest, ClearedTextsArePostedAsEmptyTexts) {
  TExchangeConfig config;
  config.FromPipeData(R"({"exchange":{"ServiceURL":"https://ex","UserName":"u"}})");
  // A blank URL counts as cleared; it is posted as "" because the answer held a value, while
  // AutodiscoverEMail stays null because the answer had none.
  config.SetServiceURL("  ");
  config.SetUserName("");
  config.SetAutodiscoverEmail("");
  TJson posted = config.ToPipeJson();
  EXPECT_EQ(posted["ServiceURL"], "");
  EXPECT_EQ(posted["UserName"], "");
  EXPECT_TRUE(posted["AutodiscoverEMail"].is_null());  // the service held none
}

TEST(ExchangeModelTest, UnreadableDocumentsRaiseAndKeepTheModel) {
  TExchangeConfig config;
  config.FromPipeData(R"({"exchange":{"ServiceURL":"https://ex","DaysAhead":5}})");
  // Covers three failures: bad JSON, an empty account array with no first element, and a DaysAhead
  // of the wrong type; the checks after them show that no failed read half-applies its values.
  EXPECT_THROW(config.FromPipeData("not json"), EJsonParserException);
  EXPECT_THROW(config.FromPipeData(R"({"exchange":[]})"), EArgumentOutOfRangeException);
  EXPECT_ANY_THROW(config.FromPipeData(R"({"exchange":{"ServiceURL":"x","DaysAhead":"many"}})"));
  EXPECT_EQ(config.ServiceURL(), "https://ex");
  EXPECT_EQ(config.DaysAhead(), 5);
  // Neither object nor array: the defaults.
  config.FromPipeData(R"({"exchange":"text"})");
  EXPECT_EQ(config.ServiceURL(), kExchangeOnlineServiceUrl);
  EXPECT_EQ(config.DaysAhead(), 3);
}

TEST(ExchangeModelTest, AddressesDifferingInCaseGetACounter) {
  TSmtpList list;
  // Addresses compare without regard to case: the first spelling keeps its text and later variants
  // get " (1)" and " (2)" in row order.
  list.FromPipeData(
      R"({"mapping":[{"ExSmtpAddress":"Room1","SvStatId":1},)"
      R"({"ExSmtpAddress":"room1","SvStatId":2},{"ExSmtpAddress":"ROOM1","SvStatId":3}]})");
  EXPECT_EQ(Addresses(list), (std::vector<std::string>{"Room1", "room1 (1)", "ROOM1 (2)"}));
  // "room1 (2)" clashes with "ROOM1 (2)" when case is ignored, so the counter moves on to 3.
  EXPECT_EQ(list.MakeUniqueAddress("room1 (2)"), "room1 (3)");
  // The counter is incremented as decimal text, so it carries into an extra digit beyond the
  // 64-bit range.
  EXPECT_EQ(NextUniqueCandidate("R (99999999999999999999)"), "R (100000000000000000000)");
}

TEST(ExchangeModelTest, RepeatedAndMissingMapIdsAreRenumbered) {
  TSmtpList list;
  // For ids 5, 5, 0 the second row keeps 5; the first row gets 6 and the missing id gets 7,
  // counting up past the highest id.
  list.FromPipeData(R"({"mapping":[{"ExSmtpAddress":"a","SvStatId":5},)"
                    R"({"ExSmtpAddress":"b","SvStatId":5},{"ExSmtpAddress":"c","SvStatId":0}]})");
  EXPECT_EQ(MapIds(list), (std::vector<int>{6, 5, 7}));
  // A renumbered row carries no warning.
  EXPECT_TRUE(list.Items(0).Warnings().Empty());
}

// Rows keep everything the model does not edit, and disabled rows stay.
TEST(ExchangeModelTest, MappingRowsArePostedBackWithOnlyTheEditedMembersRewritten) {
  // Members the model does not edit, including nested ones, must round-trip in their original
  // order.
  const std::string kept =
      R"({"ExSmtpAddress":"r1@corp","SvStatId":4,"ExKey":"sales","EmailReminder":true,)"
      R"("UserName":"u","Password":"Pw","Custom":[1,{"x":null}]})";
  const std::string disabled = R"({"Enabled":false,"ExSmtpAddress":"r2@corp","SvStatId":9})";
  TSmtpList list;
  list.FromPipeData(R"({"mapping":[)" + kept + "," + disabled + "]}");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_TRUE(list.Items(0).Enabled());
  // A row without "Enabled" counts as enabled; an explicitly disabled row is kept and flagged
  // waDisabled.
  EXPECT_TRUE(list.Items(1).Warnings().Contains(TWarning::waDisabled));
  EXPECT_EQ(list.ToPipeData(), R"({"mapping":[)" + kept + "," + disabled + "]}");

  // Editing rewrites only the member that changed, in its existing position; a new row is posted
  // with its members in a fixed order and EmailReminder false.
  list.Items(0).SetAddress("r3@corp");
  list.Items(1).SetEnabled(true);
  list.AddItem("new@corp", 12, true);
  EXPECT_EQ(list.ToPipeData(),
            R"({"mapping":[{"ExSmtpAddress":"r3@corp","SvStatId":4,"ExKey":"sales",)"
            R"("EmailReminder":true,"UserName":"u","Password":"Pw","Custom":[1,{"x":null}]},)"
            R"({"Enabled":true,"ExSmtpAddress":"r2@corp","SvStatId":9},)"
            R"({"Enabled":true,"EmailReminder":false,"SvStatId":12,"ExSmtpAddress":"new@corp"}]})");
}

// The mailbox the service maps keeps its address and id; the disabled row gives way.
TEST(ExchangeModelTest, RowsWithoutAMailboxAddressAreNoMailboxesAndArePostedAsTheyCame) {
  // The rows of a file system, and rows without a usable address.
  const std::string rows =
      R"([{"SvStatId":7,"FileName":"Room A"},{"SvStatId":8,"CalendarId":"c"},)"
      R"({"SvStatId":9,"ExSmtpAddress":" "},{"SvStatId":3,"ExSmtpAddress":5}])";
  TSmtpList list;
  // substr(1) drops the '[' so these rows follow the mailbox row, giving five rows in all.
  list.FromPipeData(R"({"mapping":[{"SvStatId":2,"ExSmtpAddress":"room@corp.example"},)" +
                    rows.substr(1) + "}");
  // Only a row with a non-blank string address is a mailbox, so GetMaxMapId is 2 even though the
  // other rows carry 7, 8 and 9.
  EXPECT_EQ(Addresses(list), std::vector<std::string>{"room@corp.example"});
  EXPECT_EQ(list.GetMaxMapId(), 2);
  const TJson posted = list.ToPipeJson();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted[0]["ExSmtpAddress"], "room@corp.example");
  // The non-mailbox rows are posted after the mailbox, each equal to its input object.
  for (size_t i = 1; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i], JsonParse(rows)[i - 1]) << i;
  }
  // Clear also drops the passed-through rows.
  list.Clear();
  EXPECT_EQ(list.ToPipeJson().size(), 0u);
}

TEST(ExchangeModelTest, DisabledRowsNeverTakeAnEnabledRowsAddressOrId) {
  TSmtpList list;
  // The disabled row comes first, yet the enabled row keeps "Room1" and id 3; the disabled row is
  // renamed and gets 4, one past the highest id.
  list.FromPipeData(R"({"mapping":[{"Enabled":false,"ExSmtpAddress":"Room1","SvStatId":3},)"
                    R"({"ExSmtpAddress":"Room1","SvStatId":3}]})");
  EXPECT_EQ(Addresses(list), (std::vector<std::string>{"Room1 (1)", "Room1"}));
  EXPECT_EQ(MapIds(list), (std::vector<int>{4, 3}));
}

TEST(ExchangeModelTest, WarningsAndServiceDropsFollowEdits) {
  TSmtpList list;
  list.AddItem("a@corp", 1, true);
  list.AddItem("b@corp", 2, true);
  list.AddItem("c@corp", 3, false);
  // This creates an address clash that differs only in case and an id clash with a disabled row.
  list.Items(1).SetAddress("A@CORP");
  list.Items(2).SetMapId(1);
  // Both rows of each clash are warned, the disabled one included.
  EXPECT_TRUE(list.Items(0).Warnings().Contains(TWarning::waAddressMultiple));
  EXPECT_TRUE(list.Items(1).Warnings().Contains(TWarning::waAddressMultiple));
  EXPECT_TRUE(list.Items(0).Warnings().Contains(TWarning::waMapIdMultiple));
  EXPECT_TRUE(list.Items(2).Warnings().Contains(TWarning::waMapIdMultiple));
  // Only the clash between the two enabled rows produces a drop; the disabled row's id clash adds
  // nothing.
  EXPECT_EQ(list.ListServiceDrops(), std::vector<int>{1});
  list.Items(2).SetAddress("a@Corp");  // disabled: the service skips it anyway
  EXPECT_EQ(list.ListServiceDrops(), std::vector<int>{1});
  // Deleting the clashing row empties the drop list; the former row 2 is now row 1.
  list.Delete(1);
  EXPECT_TRUE(list.ListServiceDrops().empty());
  list.Items(1).SetAddress("d@corp");
  list.Items(1).SetMapId(4);
  // Once the row has its own address and id, the warnings clear on both sides and only waDisabled
  // remains.
  EXPECT_TRUE(list.Items(0).Warnings().Empty());
  EXPECT_FALSE(list.Items(1).Warnings().Contains(TWarning::waAddressMultiple));
  EXPECT_TRUE(list.Items(1).Warnings().Contains(TWarning::waDisabled));
}

// ---- Checksums --------------------------------------------------------------------------------

TEST(ChecksumTest, TextsHashTheirLengthThenTheirUtf16Units) {
  // Z, the two-byte ü and "rich" make 6 UTF-16 units; the count is hashed first as 4 little-endian
  // bytes with seed 77, and that result seeds the hash of the units.
  const std::string text = "Z\xC3\xBCrich";
  std::string units = platform::Utf8ToUtf16LE(text);
  uint8_t count[4] = {6, 0, 0, 0};
  uint32_t seed = hashlittle(count, 4, 77);
  EXPECT_EQ(ChecksumText(text, 77),
            static_cast<int32_t>(hashlittle(units.data(), units.size(), seed)));
  // An empty byte range returns the seed unchanged, whereas an empty text still hashes its zero
  // length.
  EXPECT_EQ(ChecksumBytes("", 0, 77), 77);
  EXPECT_NE(ChecksumText("", 77), 77);
}

TEST(ChecksumTest, EveryEditOfTheExchangeSideChangesItsChecksum) {
  const std::string doc =
      R"({"exchange":{"ServiceURL":"u","AutodiscoverEMail":"","UserName":"n","Password":"p",)"
      R"("DaysAhead":3,"ModernAuth":{"Enabled":false,"AppID":"a","Scope":""}},)"
      R"("mapping":[{"ExSmtpAddress":"r1","SvStatId":1},{"ExSmtpAddress":"r2","SvStatId":2}]})";
  // Several edits keep the concatenated texts the same, such as "u" moving to the empty neighbour
  // or "a" moving from AppID to Scope, yet the checksum must still change; typing a password equal
  // to the stored one also counts as an edit.
  const std::vector<std::pair<const char*, std::function<void(TExchangeConfig&, TSmtpList&)>>>
      edits = {
          {"service url", [](auto& c, auto&) { c.SetServiceURL("v"); }},
          {"moved to the empty neighbour",
           [](auto& c, auto&) {
             c.SetServiceURL("");
             c.SetAutodiscoverEmail("u");
           }},
          {"app id moved into scope",
           [](auto& c, auto&) {
             c.ModernAuth().SetAppID("");
             c.ModernAuth().SetScope("a");
           }},
          {"typed password equal to stored", [](auto& c, auto&) { c.SetPasswordNew("p"); }},
          {"days", [](auto& c, auto&) { c.SetDaysAhead(4); }},
          {"access type",
           [](auto& c, auto&) { c.SetAccessType(TExchangeConfig::TAccessType::atAutodiscover); }},
          {"oauth enabled", [](auto& c, auto&) { c.ModernAuth().SetEnabled(true); }},
          {"client secret", [](auto& c, auto&) { c.ModernAuth().SetClientSecretNew("s"); }},
          {"mailbox address", [](auto&, auto& l) { l.Items(0).SetAddress("r9"); }},
          {"mailbox map id", [](auto&, auto& l) { l.Items(1).SetMapId(7); }},
          {"mailbox enabled", [](auto&, auto& l) { l.Items(1).SetEnabled(false); }},
          {"mailbox added", [](auto&, auto& l) { l.AddItem("r3", 3, true); }},
      };
  // Each edit gets fresh objects read from the same document, and a change on either side is
  // enough.
  for (const auto& [name, edit] : edits) {
    TExchangeConfig config;
    TSmtpList list;
    config.FromPipeData(doc);
    list.FromPipeData(doc);
    std::pair before{config.GetChecksum(), list.GetChecksum()};
    edit(config, list);
    EXPECT_NE((std::pair{config.GetChecksum(), list.GetChecksum()}), before) << name;
  }
}

TEST(ChecksumTest, MailboxOrderDoesNotCount) {
  TSmtpList a, b;
  // The same rows in reverse order must give an equal checksum.
  a.FromPipeData(
      R"({"mapping":[{"ExSmtpAddress":"r1","SvStatId":1},{"ExSmtpAddress":"r2","SvStatId":2}]})");
  b.FromPipeData(
      R"({"mapping":[{"ExSmtpAddress":"r2","SvStatId":2},{"ExSmtpAddress":"r1","SvStatId":1}]})");
  EXPECT_EQ(a.GetChecksum(), b.GetChecksum());
}

}  // namespace
