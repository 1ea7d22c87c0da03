/*
 * Exercises TFileManager's resource folder against a temporary data root whose service
 * configuration supplies the resources path. It covers getting a file as JSON with base64 content,
 * posting base64 content that replaces a file, and listing names by mask. The cases pin down the
 * answer's JSON shape and timestamps and the refusal of names that leave the folder or that
 * Windows cannot hold. They also cover never following symbolic links, even one swapped in during
 * a get, Windows-style case-insensitive matching, removal of stale temporary files, and raising
 * when no configuration is set. A statx override counts file lookups per thread, so one case can
 * bound the files a post examines.
 */
#include "service/state/TD.FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DisplayTestSupport.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/NetCode.h"
#include "service/config/JsonHelpers.h"
#include "service/config/TD.Configuration.Service.h"
#include "support/FakeClock.h"
#include "support/FileStat.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {
// The files a call looks at, counted on the calling thread.
thread_local int tFilesLookedAt = 0;
}  // namespace

// Takes the place of the C library's statx in this program.
extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask,
                     struct statx* buffer) noexcept {
  // Counts each lookup on the calling thread, then forwards to the raw system call so results are
  // unchanged; a test resets the counter right before the call it measures.
  ++tFilesLookedAt;
  return static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, buffer));
}

namespace {

// A data root whose service file gives the default resources folder; beside it, a folder
// that no name may reach.
class FileManagerTest : public ::testing::Test {
 protected:
  // Builds the configuration from a root holding the primary and service files, hands it to the
  // manager, and puts the secret file in a second temporary folder outside the data root.
  FileManagerTest() {
    root_.Write("primary.json", "{}");
    root_.Write(kServiceFileName, R"({"PrimarySystem":{"Type":"Exchange"}})");
    config_ = std::make_shared<TServiceConfig>(root_.Path());
    manager_.SetServiceConfig(config_);
    outside_.Write("secret.png", "secret");
  }
  // Absolute path inside the resources folder as the configuration reports it; with no name it is
  // the folder itself.
  std::string Res(const std::string& name = "") const { return config_->GetResourcesPath() + name; }
  // Writes through the data root under Resources/, so these cases rely on the configured resources
  // path being that subfolder.
  void Put(const std::string& name, const std::string& bytes) const {
    root_.Write("Resources/" + name, bytes);
  }
  // The listing call must succeed; the parsed answer holds "timestamp" and a "rows" array.
  TJson List(const std::string& filter) {
    std::string json;
    EXPECT_TRUE(manager_.TryGetResourceFilenames(filter, json));
    return JsonParse(json);
  }
  // Only each row's "filename", in the order the answer gives the rows.
  std::vector<std::string> ListedNames(const std::string& filter) {
    std::vector<std::string> names;
    const TJson list = List(filter);
    for (const TJson& row : list["rows"])
      names.push_back(row["filename"]);
    return names;
  }

  displaytest::LogCapture log_;
  testsupport::TempDir root_;
  testsupport::TempDir outside_;
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<IServiceConfig> config_;
  // Declared after clock_ because members are initialised in declaration order, so the clock
  // exists when the manager takes it.
  TFileManager manager_{clock_};
};

// Every "modified" and "timestamp" value must be UTC with milliseconds and a trailing Z.
const std::regex kFileTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

TEST_F(FileManagerTest, GetAnswersTheFileInBase64) {
  Put("logo.png", std::string("\x89PNG\r\n\x1a\n", 8));
  Put("empty.png", "");
  std::string json;
  ASSERT_TRUE(manager_.TryGetResourceFile("logo.png", json));
  TJson file = JsonParse(json);
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it)
    keys.push_back(it.key());
  // The key order is part of the answer: filename, filesize, modified, base64.
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "filesize", "modified", "base64"}));
  EXPECT_EQ(file["filename"], "logo.png");
  EXPECT_EQ(file["filesize"], 8);
  EXPECT_EQ(file["base64"], "iVBORw0KGgo=");
  EXPECT_TRUE(std::regex_match(file["modified"].get<std::string>(), kFileTime));

  ASSERT_TRUE(manager_.TryGetResourceFile("empty.png", json));
  // An empty file is still found, with size 0 and empty base64.
  EXPECT_EQ(JsonParse(json)["filesize"], 0);
  EXPECT_EQ(JsonParse(json)["base64"], "");

  // A name longer than the file system holds (Windows holds it) names no file either.
  std::string euros;
  // 100 three-byte UTF-8 characters: 300 bytes of name in only 100 characters, before the
  // extension.
  for (int i = 0; i < 100; ++i)
    euros += "\xE2\x82\xAC";
  for (const std::string& missing : {std::string("missing.png"), euros + ".png"}) {
    // Pre-filling the answer proves that a failed get clears it rather than leaving it as it was.
    json = "stale";
    EXPECT_FALSE(manager_.TryGetResourceFile(missing, json));
    EXPECT_EQ(json, "");
  }
}

TEST_F(FileManagerTest, PostReplacesTheFileAtomically) {
  std::string json;
  ASSERT_TRUE(manager_.TryPostResourceFile("up.png", platform::Base64Encode("first"), json));
  TJson answer = JsonParse(json);
  EXPECT_EQ(answer["filename"], "up.png");
  EXPECT_EQ(answer["filesize"], 5);
  // A post answers with the metadata but without the content.
  EXPECT_FALSE(answer.contains("base64"));
  EXPECT_TRUE(std::regex_match(answer["modified"].get<std::string>(), kFileTime));

  // The inode changes after the second post, so the file was replaced by a new one, not
  // overwritten in place.
  ino_t first = testsupport::Inode(Res("up.png"));
  ASSERT_TRUE(manager_.TryPostResourceFile("up.png", platform::Base64Encode("second!"), json));
  EXPECT_NE(testsupport::Inode(Res("up.png")), first);
  ASSERT_TRUE(manager_.TryGetResourceFile("up.png", json));
  EXPECT_EQ(JsonParse(json)["base64"], platform::Base64Encode("second!"));
  // Only up.png is listed, so neither post left a temporary file behind.
  EXPECT_EQ(ListedNames(""), (std::vector<std::string>{"up.png"}));  // no temporary files left

  // Content that is not base64 raises EConvertError, and no file of that name appears.
  EXPECT_THROW(manager_.TryPostResourceFile("bad.png", "no*base64", json), EConvertError);
  EXPECT_FALSE(fs::exists(Res("bad.png")));
}

TEST_F(FileManagerTest, ListMatchesTheMaskInTheFolderOnly) {
  // Besides regular files of several extensions, a file in a subfolder and a directory named like
  // a png must never be listed.
  Put("a.png", "12");
  Put("B.PNG", "1");
  Put("c.jpg", "123");
  Put("noext", "x");
  fs::create_directory(Res("sub"));
  Put("sub/d.png", "1");
  fs::create_directory(Res("dir.png"));

  // The fake clock sets the listing's timestamp, and utimensat gives a.png the same modification
  // time (access time left alone) to check the millisecond formatting.
  clock_->SetUtc(platform::EncodeDateTime(2024, 3, 5, 10, 20, 30, 250));
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {1709634030, 250'000'000}};  // 2024-03-05 10:20:30.250 UTC
  ASSERT_EQ(::utimensat(AT_FDCWD, Res("a.png").c_str(), times, 0), 0);

  // Surrounding spaces in the mask are ignored, and extensions match ignoring case, since B.PNG is
  // listed.
  TJson list = List(" *.png ");
  EXPECT_EQ(list["timestamp"], "2024-03-05T10:20:30.250Z");
  ASSERT_EQ(list["rows"].size(), 2u);
  // B.PNG's row must hold exactly these three keys; its modified value is copied from the row
  // itself because the test does not set that time.
  EXPECT_EQ(list["rows"][0],
            TJson::parse(R"({"filename":"B.PNG","filesize":1,"modified":")" +
                         list["rows"][0]["modified"].get<std::string>() + R"("})"));
  EXPECT_EQ(list["rows"][1]["filename"], "a.png");
  EXPECT_EQ(list["rows"][1]["filesize"], 2);
  EXPECT_EQ(list["rows"][1]["modified"], "2024-03-05T10:20:30.250Z");

  // B.PNG comes before a.png, as in byte order. An empty mask leaves out the name without a dot,
  // which "*" includes.
  EXPECT_EQ(ListedNames(""), (std::vector<std::string>{"B.PNG", "a.png", "c.jpg"}));
  EXPECT_EQ(ListedNames("*"), (std::vector<std::string>{"B.PNG", "a.png", "c.jpg", "noext"}));

  // With the resources folder gone, listing still succeeds with no rows.
  fs::remove_all(Res());
  EXPECT_EQ(List("*.png")["rows"], TJson::array());
}

// Names that would leave the resources folder.
const std::vector<std::string> kEscapingNames = {
    "",          ".",         "..",       "../secret.png",          "/etc/passwd",
    "sub/x.png", "..\\x.png", "a\\b.png", std::string("a\0.png", 6)};

TEST_F(FileManagerTest, NoOperationLeavesTheFolder) {
  // A relative path that climbs out of the resources folder into the outside folder; the absolute
  // path to the same file is added next.
  const std::string secret = "../" + fs::path(outside_.Path()).filename().string() + "/secret.png";
  std::vector<std::string> names = kEscapingNames;
  names.push_back(secret);
  names.push_back(outside_.File("secret.png"));
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    std::string json;
    // Each such name raises for both get and post, and the answer stays empty.
    EXPECT_THROW(manager_.TryGetResourceFile(name, json), EArgumentException);
    EXPECT_THROW(manager_.TryPostResourceFile(name, platform::Base64Encode("x"), json),
                 EArgumentException);
    EXPECT_EQ(json, "");
  }
  // After all the refusals, the outside file is unchanged and holds no new entries, the resources
  // folder lists nothing, and no x.png appeared in the data root.
  EXPECT_EQ(outside_.Read("secret.png"), "secret");
  EXPECT_EQ(ListedNames(""), (std::vector<std::string>{}));
  std::vector<std::string> outside;
  for (const auto& entry : fs::directory_iterator(outside_.Path()))
    outside.push_back(entry.path().filename());
  EXPECT_EQ(outside, (std::vector<std::string>{"secret.png"}));
  EXPECT_FALSE(fs::exists(root_.File("x.png")));

  // A mask with a folder part lists nothing.
  for (const char* mask : {"../*", "*/*.png", "..\\*", "/tmp/*"}) {
    SCOPED_TRACE(mask);
    EXPECT_EQ(List(mask)["rows"], TJson::array());
  }
}

TEST_F(FileManagerTest, LinksAreNeverFollowed) {
  Put("inside.png", "in");
  outside_.Write("shared.png", "theirs");
  ::chmod(outside_.File("shared.png").c_str(), 0644);
  fs::create_symlink(outside_.File("secret.png"), Res("escape.png"));
  // This link points inside the folder, yet it is refused too: a get rejects any link, not only
  // one that leaves the folder.
  fs::create_symlink(Res("inside.png"), Res("alias.png"));
  fs::create_symlink(outside_.File("shared.png"), Res("shared.png"));
  std::string json;
  // The upper-case name checks that the case-insensitive fallback does not reach the link either.
  for (const char* link : {"escape.png", "alias.png", "ESCAPE.png"}) {
    EXPECT_FALSE(manager_.TryGetResourceFile(link, json)) << link;
    EXPECT_EQ(json, "");
  }
  // Links are left out of listings, whatever they point to.
  EXPECT_EQ(ListedNames("*.png"), (std::vector<std::string>{"inside.png"}));

  // A post of that name replaces the link; the file outside stays as it was, and its mode is
  // not taken over.
  ASSERT_TRUE(manager_.TryPostResourceFile("escape.png", platform::Base64Encode("new"), json));
  ASSERT_TRUE(manager_.TryPostResourceFile("shared.png", platform::Base64Encode("mine"), json));
  EXPECT_EQ(outside_.Read("secret.png"), "secret");
  EXPECT_EQ(outside_.Read("shared.png"), "theirs");
  for (const char* name : {"escape.png", "shared.png"}) {
    EXPECT_FALSE(fs::is_symlink(Res(name))) << name;
    // Both posted names are now regular files of mode 0600.
    EXPECT_EQ(testsupport::FileMode(Res(name)), 0600u) << name;
  }
  EXPECT_EQ(root_.Read("Resources/escape.png"), "new");
}

// A get checked the name and then opened it by name: a link swapped in between leaked a file
// from outside the folder.
TEST_F(FileManagerTest, ALinkSwappedInDuringAGetNeverLeaksItsTarget) {
  // Link and file are prepared in a separate folder, so each rename replaces race.png in one step
  // and the name always exists as either the link or the file.
  testsupport::TempDir stage;
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      ::symlink(outside_.File("secret.png").c_str(), stage.File("l").c_str());
      ::rename(stage.File("l").c_str(), Res("race.png").c_str());
      stage.Write("f", "inside");
      ::rename(stage.File("f").c_str(), Res("race.png").c_str());
      ++swaps;
    }
  });
  // Gets race the swaps until both have come often: on a busy machine either thread may be held
  // back for long, and gets that all end before the swaps begin prove nothing.
  int gets = 0;
  int served = 0;
  bool leaked = false;
  const std::string secret = platform::Base64Encode("secret");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Runs until at least 5000 gets, 100 served answers and 100 swaps, stopping early on a leak or
  // after 60 seconds.
  while ((gets < 5000 || served < 100 || swaps.load() < 100) && !leaked &&
         std::chrono::steady_clock::now() < deadline) {
    std::string json;
    ++gets;
    // A get may fail when it meets the link; only answers it served are checked for the secret.
    if (!manager_.TryGetResourceFile("race.png", json)) continue;
    ++served;
    leaked = JsonParse(json)["base64"] == secret;
  }
  stop.store(true);
  swapper.join();
  EXPECT_FALSE(leaked) << "after " << gets << " gets";
  EXPECT_GE(served, 100);
  EXPECT_GE(swaps.load(), 100);
}

TEST_F(FileManagerTest, NamesThatWindowsCannotHoldAreRefused) {
  // Reserved characters, a drive-letter colon, quotes, control bytes including DEL, and a name in
  // the temporary-file form are refused for both get and post.
  for (std::string name :
       {"a<b.png", "a>b.png", "c:logo.png", "say\"hi\".png", "a|b.png", "what?.png", "*.png",
        "tab\t.png", "line\n.png", "bell\x07.png", "del\x7F.png", ".~tmp-Ab12Cd"}) {
    SCOPED_TRACE(::testing::PrintToString(name));
    std::string json;
    EXPECT_THROW(manager_.TryGetResourceFile(name, json), EArgumentException);
    EXPECT_THROW(manager_.TryPostResourceFile(name, platform::Base64Encode("x"), json),
                 EArgumentException);
  }
  // None of the refused posts created a file.
  EXPECT_EQ(ListedNames("*"), (std::vector<std::string>{}));
  std::string json;
  // Non-ASCII letters, spaces, '#' and parentheses are accepted.
  EXPECT_TRUE(
      manager_.TryPostResourceFile("K\xC3\xB6ln #1 (neu).png", platform::Base64Encode("x"), json));
}

TEST_F(FileManagerTest, GetAndPostFallBackToTheOneFileThatMatchesIgnoringCase) {
  std::string json;
  ASSERT_TRUE(manager_.TryPostResourceFile("logo.png", platform::Base64Encode("one"), json));
  // Logo.png replaces the existing logo.png, and the answer keeps the stored spelling.
  ASSERT_TRUE(manager_.TryPostResourceFile("Logo.png", platform::Base64Encode("two"), json));
  EXPECT_EQ(JsonParse(json)["filename"], "logo.png");
  EXPECT_EQ(ListedNames("*"), (std::vector<std::string>{"logo.png"}));
  ASSERT_TRUE(manager_.TryGetResourceFile("LOGO.PNG", json));
  EXPECT_EQ(JsonParse(json)["filename"], "logo.png");
  EXPECT_EQ(JsonParse(json)["base64"], platform::Base64Encode("two"));

  // Beyond ASCII as well; with two candidates none is guessed.
  Put("\xC3\x84rger.png", "u");
  // A get by this case-changed non-ASCII spelling finds the file stored above.
  ASSERT_TRUE(manager_.TryGetResourceFile("\xC3\xA4RGER.png", json));
  EXPECT_EQ(JsonParse(json)["base64"], platform::Base64Encode("u"));
  Put("Twin.png", "1");
  Put("TWIN.png", "2");
  // twin.png matches two files ignoring case, so the get fails rather than choosing one; an exact
  // name still finds its file.
  EXPECT_FALSE(manager_.TryGetResourceFile("twin.png", json));
  ASSERT_TRUE(manager_.TryGetResourceFile("Twin.png", json));
  EXPECT_EQ(JsonParse(json)["base64"], platform::Base64Encode("1"));
}

// Names come from Windows machines: they match as there, one character at a time upper-cased by
// its simple mapping. Names that only full case folding equates are two files.
TEST_F(FileManagerTest, APostReplacesOnlyTheFileWhoseNameMatchesItsOwnAsWindowsComparesThem) {
  // SameFile tells whether posting Posted must replace Existing instead of creating a second file.
  struct Case {
    std::string Posted;
    std::string Existing;
    bool SameFile;
  };
  const std::string sharpS = "\xC3\x9F", fi = "\xEF\xAC\x81", kelvin = "\xE2\x84\xAA";
  const Case cases[] = {
      {"Logo.PNG", "logo.png", true},
      {"logo.png", "LOGO.png", true},
      {"\xC3\xA4RGER.png", "\xC3\x84rger.png", true},  // äRGER, Ärger
      {"stra" + sharpS + "e.png", "strasse.png", false},
      {"strasse.png", "stra" + sharpS + "e.png", false},
      {"MASSE.png", "ma" + sharpS + "e.png", false},
      {fi + "le.png", "file.png", false},
      {"file.png", fi + "le.png", false},
      {kelvin + "ey.png", "key.png", false},
      {"key.png", kelvin + "ey.png", false},
      {"\xF0\x90\x90\x80.png", "\xF0\x90\x90\xA8.png", false},  // beyond U+FFFF
      {"a\xFF.png", "a\xFE.png", false},                        // no UTF-8
  };
  // Answers write a byte that is no UTF-8 as U+FFFD.
  const auto answered = [](const std::string& name) { return JsonParse(JsonToText(TJson(name))); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Posted + " over " + c.Existing);
    Put(c.Existing, "existing");
    std::string json;
    // A get by the posted name finds the existing file exactly when both are the same file.
    EXPECT_EQ(manager_.TryGetResourceFile(c.Posted, json), c.SameFile);
    ASSERT_TRUE(manager_.TryPostResourceFile(c.Posted, platform::Base64Encode("posted"), json));
    // The answer names the stored file: the existing name when it was replaced, the posted one
    // otherwise.
    EXPECT_EQ(JsonParse(json)["filename"], answered(c.SameFile ? c.Existing : c.Posted));
    ASSERT_TRUE(manager_.TryGetResourceFile(c.Existing, json));
    EXPECT_EQ(JsonParse(json)["base64"],
              platform::Base64Encode(c.SameFile ? "posted" : "existing"));
    if (!c.SameFile) {
      ASSERT_TRUE(manager_.TryGetResourceFile(c.Posted, json));
      EXPECT_EQ(JsonParse(json)["filename"], answered(c.Posted));
      EXPECT_EQ(JsonParse(json)["base64"], platform::Base64Encode("posted"));
    }
    // One file when replaced, two otherwise. Both names are then removed; fs::remove returns false
    // for whichever no longer exists.
    EXPECT_EQ(ListedNames("*").size(), c.SameFile ? 1u : 2u);
    fs::remove(Res(c.Existing));
    fs::remove(Res(c.Posted));
  }
}

// A post of a new name looks for a file of that name in another case: with thousands of files in
// the folder, looking at each of them kept the posts beside it waiting.
TEST_F(FileManagerTest, APostOfANewNameLooksOnlyAtTheFilesItsNameMatches) {
  // With 500 unrelated files, a post that examined every entry would go far beyond the bound of 10
  // lookups checked below.
  for (int i = 0; i < 500; ++i)
    Put("other-" + std::to_string(i) + ".png", "o");
  Put("Logo.png", "old");
  struct Case {
    std::string Name;
    std::string Stored;
  };
  for (const Case& c : {Case{"new.png", "new.png"}, Case{"LOGO.png", "Logo.png"},
                        Case{"\xC3\x84rger.png", "\xC3\x84rger.png"}}) {
    SCOPED_TRACE(c.Name);
    std::string json;
    tFilesLookedAt = 0;
    ASSERT_TRUE(manager_.TryPostResourceFile(c.Name, platform::Base64Encode("x"), json));
    // The counter was reset just before this post, so it counts only the statx calls this post
    // made on this thread.
    EXPECT_LT(tFilesLookedAt, 10);
    EXPECT_EQ(JsonParse(json)["filename"], c.Stored);
  }
  // 500 others plus Logo.png, new.png and the non-ASCII name: 503.
  EXPECT_EQ(ListedNames("*.png").size(), 503u);
}

TEST_F(FileManagerTest, TemporaryFilesAreNeverListedAndLeftoversGo) {
  Put("a.png", "1");
  Put(".~tmp-Live12", "a replace of this run");
  Put(".~tmp-Dead12", "killed during an earlier run");
  // Dead12's access and modification times go back an hour, while Live12 stays fresh. Listing
  // hides both but removes only the old one.
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Res(".~tmp-Dead12").c_str(), hourAgo, 0), 0);
  EXPECT_EQ(ListedNames("*"), (std::vector<std::string>{"a.png"}));
  EXPECT_FALSE(fs::exists(Res(".~tmp-Dead12")));
  EXPECT_TRUE(fs::exists(Res(".~tmp-Live12")));
}

TEST_F(FileManagerTest, WithoutAConfigurationEveryCallRaises) {
  // A default-constructed manager has no configuration, so get and list raise EInvalidOperation.
  TFileManager fresh;
  std::string json;
  EXPECT_THROW(fresh.TryGetResourceFile("a.png", json), EInvalidOperation);
  EXPECT_THROW(fresh.TryGetResourceFilenames("", json), EInvalidOperation);
}

}  // namespace
