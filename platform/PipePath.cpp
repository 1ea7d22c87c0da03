/*
 * Works out the folder of the local sockets that stand in for named pipes and maps a pipe name
 * onto a socket file in it. Environment values are trimmed, and an empty value counts as unset.
 */
#include "platform/PipePath.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/Files.h"
#include "platform/Text.h"

namespace platform {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? Trim(value) : std::string();
}

}  // namespace

std::string PipeSocketFolder() {
  std::string folder = Environment("TANDEMIA_PIPE_DIR");
  if (!folder.empty()) return ExcludeTrailingPathDelimiter(folder);
  if (::geteuid() == 0) return "/run/tandemia";
  std::string runtime = Environment("XDG_RUNTIME_DIR");
  if (!runtime.empty()) return CombinePath(ExcludeTrailingPathDelimiter(runtime), "tandemia");
  return "/tmp/tandemia-" + std::to_string(::geteuid());
}

std::string PipeSocketPath(std::string_view pipeName) {
  // Both separators count, so "x/svc" and "x\\svc" both give "svc" in the folder.
  size_t cut = pipeName.find_last_of("\\/");
  std::string_view name = cut == std::string_view::npos ? pipeName : pipeName.substr(cut + 1);
  return CombinePath(PipeSocketFolder(), name);
}

}  // namespace platform
