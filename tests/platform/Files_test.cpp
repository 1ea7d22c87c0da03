#include "platform/Files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "support/TempDir.h"

using namespace platform;

TEST(FilesTest, PathHelpers) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b"), "/a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/b/"), "/a/b/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/b//"), "/a/b");
  EXPECT_EQ(CombinePath("/a", "x.txt"), "/a/x.txt");
  EXPECT_EQ(ExtractFileName("/a/b/stations.json"), "stations.json");
  EXPECT_EQ(ExtractFilePath("/a/b/stations.json"), "/a/b/");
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
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
}

TEST(FilesTest, AtomicReplaceWritesNewFileWithModeAndKeepsExistingMode) {
  testsupport::TempDir dir;
  std::string path = dir.File("config.json");
  ReplaceFileAtomically(path, "one");
  EXPECT_EQ(ReadFileBytes(path), "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(path.c_str(), 0640);
  ReplaceFileAtomically(path, "two");
  EXPECT_EQ(ReadFileBytes(path), "two");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(FilesTest, FailedReplaceKeepsTheOldFileAndNamesThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  testsupport::TempDir dir;
  std::string path = dir.File("keep.json");
  ReplaceFileAtomically(path, "old");
  ::chmod(dir.Path().c_str(), 0500);
  EXPECT_THROW(ReplaceFileAtomically(path, "new"), std::system_error);
  ::chmod(dir.Path().c_str(), 0700);
  EXPECT_EQ(ReadFileBytes(path), "old");
}

TEST(FilesTest, ReplaceIntoMissingFolderFails) {
  testsupport::TempDir dir;
  try {
    ReplaceFileAtomically(dir.File("missing/x.json"), "x");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/x.json"), std::string::npos);
  }
  EXPECT_THROW(ReadFileBytes(dir.File("nothing")), std::system_error);
}

TEST(FilesTest, ReplaceThatCannotRenameLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.File("target"));
  dir.Write("target/inside", "x");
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
  while (size_t n = reader.Read(buffer, sizeof buffer))
    read.append(buffer, n);
  EXPECT_EQ(read, "one two");
  EXPECT_THROW(FileReader(dir.File("nothing")), std::system_error);
}
