/*
 * Checks that the logger built on a folder path creates that folder and keeps a single domain with
 * debug on and a retention of 30. It also checks that its new-message callback sees only warnings
 * (type 2) and errors (type 3), and that the static error call with no current logger set neither
 * fails nor installs one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configurator/app/Main.LoggerUnit.h"
#include "platform/Files.h"
#include "support/TempDir.h"

namespace {

TEST(LoggerTest, CreatesItsFolderAndPassesOnlyErrorsAndWarnings) {
  testsupport::TempDir dir;
  const std::string path = dir.File("Vestamor/Plenaroom/Logs");
  TLogger logger(path);
  EXPECT_TRUE(platform::DirectoryExists(path));
  EXPECT_EQ(logger.Logging().ListDomains(), std::vector<std::string>{kLoggerDomain});
  EXPECT_TRUE(logger.Logging().Domain()->GetWithDebug());
  EXPECT_EQ(logger.Logging().Domain()->GetRetention(), 30);

  std::vector<std::string> lines;
  logger.Logging().SetOnNewMessage([&](const std::string& domain, const std::string& text,
                                       int type) {
    lines.push_back(domain + " " + std::to_string(type) + " " + text);
  });
  logger.WriteDebug("d");
  logger.WriteHint("h");
  logger.WriteWarning("w");
  logger.WriteError("e");
  // Debug and hint lines never reach the callback; each line that does reads as domain, type
  // number and text.
  EXPECT_EQ(lines, (std::vector<std::string>{"CORE 2 w", "CORE 3 e"}));
  EXPECT_TRUE(logger.Logging().Flush(5000));
}

TEST(LoggerTest, WithoutAProgramLoggerNothingIsWritten) {
  TLogger::SetCurrent(nullptr);
  TLogger::Error("nowhere");  // must not fail
  EXPECT_EQ(TLogger::Current(), nullptr);
}

}  // namespace
