#include "support/GeneratedLocale.h"

#include <cstdlib>

// glibc's newlocale keeps the search path it builds from LOCPATH and never frees it; only
// programs that point LOCPATH at a generated locale link this file.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\n";
}

namespace testsupport {

GeneratedLocale::GeneratedLocale(const std::string& name) {
  size_t dot = name.find('.');
  std::string source = name.substr(0, dot);
  std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  std::string command = "localedef -i '" + source + "' -f '" + charmap + "' '" + dir_.File(name) +
                        "' >/dev/null 2>&1";
  ok_ = std::system(command.c_str()) == 0;
  locpath_.emplace("LOCPATH", dir_.Path().c_str());
}

}  // namespace testsupport
