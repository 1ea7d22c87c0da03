/*
 * Implements the session's environment lookup and command-line switch parsing. DataRoot reads
 * through getEnv_ only once and caches the path in dataRoot_, so later changes to the environment
 * are not seen.
 */
#include "configurator/app/Main.SessionUnit.h"

#include <strings.h>

#include <cstdlib>

namespace {

std::string Trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  // Text made only of blanks yields an empty string.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsSwitch(const std::string& arg) {
  return !arg.empty() && (arg[0] == '-' || arg[0] == '/');
}

}  // namespace

TSessionData::TSessionData(TGetEnv getEnv) : getEnv_(std::move(getEnv)) {
  if (!getEnv_) {
    getEnv_ = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
}

const std::string& TSessionData::DataRoot() {
  if (!dataRoot_) {
    std::string root = Trimmed(getEnv_("VESTAMOR_DATA_ROOT").value_or(""));
    if (root.empty()) {
      std::string base = Trimmed(getEnv_("XDG_DATA_HOME").value_or(""));
      if (base.empty()) base = getEnv_("HOME").value_or("") + "/.local/share";
      root = base + "/Vestamor/Plenaroom";
    }
    dataRoot_ = root;
  }
  return *dataRoot_;
}

// Scans from argv[1], and the first match wins. For name "host": "/HOST:x" gives "x" and "-host y"
// gives "y"; "-host" given last or before "-z" clears value yet returns true; "-hostname" is
// skipped because its rest does not start with a colon.
bool TryGetSwitchValue(int argc, const char* const* argv, const std::string& name,
                       std::string& value) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!IsSwitch(arg) || arg.size() < name.size() + 1) continue;
    if (strncasecmp(arg.c_str() + 1, name.c_str(), name.size()) != 0) continue;
    std::string rest = arg.substr(name.size() + 1);
    if (!rest.empty() && rest[0] != ':') continue;
    if (!rest.empty()) {
      value = rest.substr(1);
    } else if (i + 1 < argc && !IsSwitch(argv[i + 1])) {
      value = argv[i + 1];
    } else {
      value.clear();
    }
    return true;
  }
  return false;
}
