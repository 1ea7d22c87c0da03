/*
 * Checks the file helpers: path string functions, directory creation with a mode, and the atomic
 * replace that writes a hidden temporary file beside the target and renames it over the target.
 * The replace tests cover the mode a new or existing file ends with, removal of the temporary file
 * on failure, and cleanup of stale leftovers. They also cover the flush steps reported to a
 * disk-step observer, per-thread capture of failure causes, owner-only secret files and symlinks.
 * Several tests use FileSizeLimit to make a write fail, and one drops root privileges in a forked
 * child so that a folder becomes unreadable to it.
 */
#include "platform/Files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "support/FileSizeLimit.h"
#include "support/FileStat.h"
#include "support/TempDir.h"

using namespace platform;

namespace {

// The names in the folder, sorted.
std::vector<std::string> Entries(const testsupport::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
  // Every trailing delimiter is removed, not only the last one.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/b//"), "/a/b");
  EXPECT_EQ(CombinePath("/a", "x.txt"), "/a/x.txt");
  EXPECT_EQ(ExtractFileName("/a/b/stations.json"), "stations.json");
  EXPECT_EQ(ExtractFilePath("/a/b/stations.json"), "/a/b/");
  // The extension is taken from the file name only, so a dot in a folder name does not count.
  EXPECT_EQ(ExtractFileExt("/a.d/b/stations.json"), ".json");
  EXPECT_EQ(ExtractFileExt("/a.d/b/noext"), "");
}

TEST(FilesTest, ForceDirectoriesCreatesParentsWithMode) {
  testsupport::TempDir dir;
  std::string deep = dir.File("x/y/z/");
  EXPECT_TRUE(ForceDirectories(deep));
  EXPECT_TRUE(DirectoryExists(dir.File("x/y/z")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("x/y").c_str(), &st), 0);
  // Only the group and other write bits are masked out, since a process umask may clear them;
  // every other bit must match 0750.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
}

TEST(FilesTest, AtomicReplaceWritesNewFileWithModeAndKeepsExistingMode) {
  testsupport::TempDir dir;
  std::string path = dir.File("config.json");
  ReplaceFileAtomically(path, "one");
  EXPECT_EQ(ReadFileBytes(path), "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A newly created file gets 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(path.c_str(), 0640);
  ReplaceFileAtomically(path, "two");
  EXPECT_EQ(ReadFileBytes(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Replacing an existing file keeps the mode it had, here 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  // Only the target remains, so the temporary file was renamed rather than left beside it.
  EXPECT_EQ(entries, 1);
}

TEST(FilesTest, FailedReplaceKeepsTheOldFileAndNamesThePath) {
  testsupport::TempDir dir;
  std::string path = dir.File("keep.json");
  ReplaceFileAtomically(path, "old");
  try {
    testsupport::FileSizeLimit limit(4);
    // With the size limit in place this longer write fails. The error must name the file, the old
    // content must stay, and no temporary file may remain.
    ReplaceFileAtomically(path, "longer than four bytes");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("keep.json"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFileBytes(path), "old");
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"keep.json"}));
}

TEST(FilesTest, TemporaryNamesAreHiddenAndShortSoLongNamesStillWork) {
  testsupport::TempDir dir;
  const std::string longName(255, 'n');
  std::vector<std::string> during;
  ReplaceFileAtomically(dir.File(longName), [&](const FileContentWriter& write) {
    // Listing the folder from inside the writer shows the temporary file while it exists. With a
    // 255-character target, a temporary name built from the whole target name would be too long,
    // so the temporary name must stay short.
    during = Entries(dir);
    write("x");
  });
  EXPECT_EQ(dir.Read(longName), "x");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0][0], '.');
  EXPECT_TRUE(IsTemporaryFileName(during[0])) << during[0];
  // Each of these is refused: a plain name, a hidden name, the prefix followed by too few
  // characters or by a non-alphanumeric one, and the prefix not at the start. The next test treats
  // .~tmp-Old123 as a temporary name.
  for (const char* name : {"logo.png", ".hidden", ".~tmp-abc", ".~tmp-abc12!", "a.~tmp-abc123"})
    EXPECT_FALSE(IsTemporaryFileName(name)) << name;
}

TEST(FilesTest, LeftoversOfEarlierRunsGoWhenTheFolderIsFirstUsed) {
  testsupport::TempDir dir;
  dir.Write(".~tmp-Old123", "killed during a write");
  dir.Write(".~tmp-New123", "a writer of this run");
  dir.Write(".hidden", "not ours");
  // Both the access time and the modification time are set an hour back.
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(".~tmp-Old123").c_str(), hourAgo, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(".hidden").c_str(), hourAgo, 0), 0);
  // The first replace in the folder removes only the old leftover. The recent one may belong to a
  // writer still running, and .hidden is old but does not match the temporary pattern.
  ReplaceFileAtomically(dir.File("stations.json"), "{}");
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{".hidden", ".~tmp-New123", "stations.json"}));
}

TEST(FilesTest, LeftoversGoAlsoWhenTheFileIsLeftUnchanged) {
  testsupport::TempDir dir;
  dir.Write("Room A-PR.csv", "same");
  dir.Write(".~tmp-Old123", "killed during a write");
  const timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.File(".~tmp-Old123").c_str(), hourAgo, 0), 0);
  ReplaceOptions options;
  options.SkipUnchanged = true;
  // The content is equal, so nothing is written and the call answers false, yet the stale leftover
  // is still removed.
  EXPECT_FALSE(ReplaceFileAtomically(dir.File("Room A-PR.csv"), "same", options));
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"Room A-PR.csv"}));
}

TEST(FilesTest, TheDiskStepsOfAReplaceFollowItsOptions) {
  testsupport::TempDir dir;
  const std::string path = dir.File("cache.dat");
  // Folder steps are reported with a trailing delimiter, file steps with the file path.
  const std::string folder = IncludeTrailingPathDelimiter(dir.Path());
  std::vector<std::pair<DiskStep, std::string>> steps;
  SetDiskStepObserver([&](DiskStep step, const std::string& at) { steps.emplace_back(step, at); });
  struct Case {
    bool syncFile, syncFolder, skipUnchanged;
    std::vector<std::pair<DiskStep, std::string>> expected;
  };
  const std::vector<Case> cases{
      {true,
       true,
       false,
       {{DiskStep::FileFlushed, path},
        {DiskStep::Renamed, path},
        {DiskStep::FolderFlushed, folder}}},
      {true, false, false, {{DiskStep::FileFlushed, path}, {DiskStep::Renamed, path}}},
      {false, false, false, {{DiskStep::Renamed, path}}},
      {true, true, true, {}},  // the content is there already
  };
  // The cases run in order on one file, with the file flushed before the rename and the folder
  // after it. The last case relies on the earlier writes having left "content" there, so
  // SkipUnchanged finds nothing to do and no step is reported.
  for (size_t i = 0; i < cases.size(); ++i) {
    steps.clear();
    ReplaceOptions options;
    options.SyncFile = cases[i].syncFile;
    options.SyncFolder = cases[i].syncFolder;
    options.SkipUnchanged = cases[i].skipUnchanged;
    ReplaceFileAtomically(path, "content", options);
    EXPECT_EQ(steps, cases[i].expected) << "case " << i;
  }
  steps.clear();
  // Flushing a folder directly reports the same step.
  SyncFolder(dir.Path());
  EXPECT_EQ(steps,
            (std::vector<std::pair<DiskStep, std::string>>{{DiskStep::FolderFlushed, folder}}));
  SetDiskStepObserver(nullptr);
  ReplaceFileAtomically(path, "unwatched");
  // With the observer cleared, the replace adds no step, so only the SyncFolder step remains.
  EXPECT_EQ(steps.size(), 1u);
}

TEST(FilesTest, ACaptureKeepsWhyAReplaceOfItsFileFailed) {
  testsupport::TempDir dir;
  ForceDirectories(dir.File("sub"));
  ReplaceFailureCapture outer(dir.File("config.json"));
  {
    // The path through sub/.. names the same file and is matched as that file, while a capture of
    // another file sees nothing.
    ReplaceFailureCapture same(dir.File("sub/../config.json"));
    ReplaceFailureCapture other(dir.File("other.json"));
    testsupport::FileSizeLimit limit(4);
    EXPECT_THROW(ReplaceFileAtomically(dir.File("config.json"), "longer than four bytes"),
                 std::system_error);
    EXPECT_NE(same.Cause().find("File too large"), std::string::npos) << same.Cause();
    EXPECT_NE(same.Cause().find("config.json"), std::string::npos) << same.Cause();
    EXPECT_EQ(other.Cause(), "");
  }
  // A failure is recorded in every live capture of its file, including the outer one that is still
  // open.
  EXPECT_NE(outer.Cause().find("File too large"), std::string::npos);
  // Another thread's failure is not this one's.
  ReplaceFailureCapture fresh(dir.File("config.json"));
  std::thread([&] {
    testsupport::FileSizeLimit limit(4);
    EXPECT_THROW(ReplaceFileAtomically(dir.File("config.json"), "longer than four bytes"),
                 std::system_error);
  }).join();
  // A failure on another thread does not reach a capture made on this thread.
  EXPECT_EQ(fresh.Cause(), "");
}

TEST(FilesTest, SecretFilesAreOwnerOnlyAfterEveryWrite) {
  testsupport::TempDir dir;
  const std::string path = dir.File("primary.json");
  // Writing a new secret file answers nullopt. When the existing file was wider, as with 0644, the
  // old mode is answered and the file is set to 0600.
  EXPECT_EQ(ReplaceSecretFileAtomically(path, "one"), std::nullopt);
  EXPECT_EQ(testsupport::FileMode(path), 0600u);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(ReplaceSecretFileAtomically(path, "two"), std::optional<mode_t>(0644));
  EXPECT_EQ(testsupport::FileMode(path), 0600u);
  EXPECT_EQ(dir.Read("primary.json"), "two");
  ::chmod(path.c_str(), 0400);  // narrower: no tightening to report
  // A narrower existing mode, here 0400, is also reset to 0600, but the call answers nullopt.
  EXPECT_EQ(ReplaceSecretFileAtomically(path, "three"), std::nullopt);
  EXPECT_EQ(testsupport::FileMode(path), 0600u);
}

TEST(FilesTest, ReplacingALinkNeverTakesItsTargetsMode) {
  testsupport::TempDir dir;
  dir.Write("target", "outside");
  ::chmod(dir.File("target").c_str(), 0644);
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  // The link itself is replaced by a regular file with mode 0600, and the file it pointed to keeps
  // both its content and its mode 0644.
  ReplaceFileAtomically(dir.File("link"), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.Read("target"), "outside");
  EXPECT_EQ(testsupport::FileMode(dir.File("target")), 0644u);
}

// The folder's flush needs a descriptor of the folder; without read permission there is none.
// Root bypasses permissions, so as root the replace runs in a child as an ordinary user.
TEST(FilesTest, AFolderThatCannotBeFlushedIsReported) {
  testsupport::TempDir dir;
  const std::string path = dir.File("service.json");
  // Answers 0 when no error is raised, 1 when the error names the file and 2 when it does not; the
  // child passes this on as its exit status.
  auto replace = [&path] {
    try {
      ReplaceFileAtomically(path, "new");
    } catch (const std::system_error& e) {
      return std::string(e.what()).find("service.json") != std::string::npos ? 1 : 2;
    }
    return 0;
  };
  // Mode 0333 leaves write and search but takes away read, so the rename can succeed while opening
  // the folder for its flush cannot.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0333), 0);
  int result = -1;
  if (::geteuid() != 0) {
    result = replace();
  } else {
    // The child's user must own the folder to write into it.
    ASSERT_EQ(::chown(dir.Path().c_str(), 65534, 65534), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit status 3 means the child could not switch to the ordinary user.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      ::_exit(replace());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    result = WEXITSTATUS(status);
  }
  ::chmod(dir.Path().c_str(), 0700);
  EXPECT_EQ(result, 1) << "0: not reported, 2: without the path, 3: no ordinary user";
  // The error comes after the rename, so the new content is already in place.
  EXPECT_EQ(dir.Read("service.json"), "new");
}

TEST(FilesTest, ReplaceIntoMissingFolderFails) {
  testsupport::TempDir dir;
  try {
    ReplaceFileAtomically(dir.File("missing/x.json"), "x");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    // The message carries the missing path.
    EXPECT_NE(std::string(e.what()).find("missing/x.json"), std::string::npos);
  }
  EXPECT_THROW(ReadFileBytes(dir.File("nothing")), std::system_error);
}

TEST(FilesTest, ReplaceThatCannotRenameLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.File("target"));
  dir.Write("target/inside", "x");
  // A file cannot be renamed over a directory, so the replace fails. Still, the temporary file is
  // gone and the directory's content is untouched.
  EXPECT_THROW(ReplaceFileAtomically(dir.File("target"), "new"), std::system_error);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(dir.Read("target/inside"), "x");
}

TEST(FilesTest, PiecewiseReplaceAndRead) {
  testsupport::TempDir dir;
  std::string path = dir.File("cache.dat");
  ReplaceFileAtomically(path, [](const FileContentWriter& write) {
    write("one ");
    write("two");
  });
  EXPECT_EQ(ReadFileBytes(path), "one two");
  // An exception from the writer propagates unchanged, the old content stays and no temporary file
  // remains.
  EXPECT_THROW(ReplaceFileAtomically(path,
                                     [](const FileContentWriter& write) {
                                       write("half");
                                       throw std::runtime_error("stop");
                                     }),
               std::runtime_error);
  EXPECT_EQ(ReadFileBytes(path), "one two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);

  FileReader reader(path);
  char buffer[4];
  std::string read;
  // Read fills at most the buffer size and answers 0 at the end, so the 7 bytes arrive as 4 and
  // then 3.
  while (size_t n = reader.Read(buffer, sizeof buffer))
    read.append(buffer, n);
  EXPECT_EQ(read, "one two");
  // Opening a missing file raises already at construction.
  EXPECT_THROW(FileReader(dir.File("nothing")), std::system_error);
}
