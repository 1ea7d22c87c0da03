#include "support/GeneratedLocale.h"

#include <cstdlib>

namespace testsupport {

GeneratedLocale::GeneratedLocale(const std::string& name) {
  size_t dot = name.find('.');
  std::string source = name.substr(0, dot);
  std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  std::string command = "localedef -i '" + source + "' -f '" + charmap + "' '" + dir_.File(name) +
                        "' >/dev/null 2>&1";
  ok_ = std::system(command.c_str()) == 0;
  if (const char* old = std::getenv("LOCPATH")) previous_ = old;
  ::setenv("LOCPATH", dir_.Path().c_str(), 1);
}

GeneratedLocale::~GeneratedLocale() {
  if (previous_)
    ::setenv("LOCPATH", previous_->c_str(), 1);
  else
    ::unsetenv("LOCPATH");
}

}  // namespace testsupport
