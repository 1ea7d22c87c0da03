/*
 * Checks how pipe names map to Unix socket paths. An environment setting chooses the folder when
 * present; otherwise the folder depends on the effective user and on XDG_RUNTIME_DIR. ScopedEnv
 * sets or clears one variable for a scope and restores its earlier state when destroyed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/PipePath.h"

using namespace platform;

namespace {

class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as the string
  // literals used here do. A null value unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_)
      ::setenv(name_, previous_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

constexpr const char* kServicePipe = "\\\\.\\pipe\\sv3p2w---1DA499E0-9CC1-77F3-61B4-820DBFB9F7E5";

}  // namespace

TEST(PipePathTest, TheFolderSettingWinsAndTheLastNameComponentIsTheFile) {
  ScopedEnv dir("TANDEMIA_PIPE_DIR", "/srv/pipes/");
  // The trailing slash of the setting is dropped.
  EXPECT_EQ(PipeSocketFolder(), "/srv/pipes");
  // Only the text after the last backslash becomes the file name, and a name without backslashes
  // is used whole.
  EXPECT_EQ(PipeSocketPath(kServicePipe),
            "/srv/pipes/sv3p2w---1DA499E0-9CC1-77F3-61B4-820DBFB9F7E5");
  EXPECT_EQ(PipeSocketPath("plain"), "/srv/pipes/plain");
}

TEST(PipePathTest, WithoutTheSettingTheFolderFollowsTheUser) {
  ScopedEnv dir("TANDEMIA_PIPE_DIR", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  // Root gets a fixed system folder, so only other users reach the runtime-folder and /tmp cases.
  if (::geteuid() == 0) {
    EXPECT_EQ(PipeSocketFolder(), "/run/tandemia");
  } else {
    EXPECT_EQ(PipeSocketFolder(), "/run/user/1000/tandemia");
    // This object is destroyed before runtime, so XDG_RUNTIME_DIR first returns to the test's
    // value and then to its original one.
    ScopedEnv noRuntime("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(PipeSocketFolder(), "/tmp/tandemia-" + std::to_string(::geteuid()));
  }
}
