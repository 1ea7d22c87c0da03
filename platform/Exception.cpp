/*
 * Turns exception and type information into the short class names and message lines of log output,
 * and raises errno failures as std::system_error. ClassNameOf does the demangling and stripping of
 * namespaces that the other helpers build on.
 */
#include "platform/Exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace platform {

std::string ClassNameOf(const std::type_info& type) {
  const char* mangled = type.name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespace qualifiers outside template arguments.
  int depth = 0;
  size_t start = 0;
  // Only a "::" at depth zero moves the start, so "a::B<c::D>" gives "B<c::D>"; when demangling
  // fails, the mangled name is scanned as it is.
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<')
      ++depth;
    else if (c == '>')
      --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return name.substr(start);
}

std::string ExceptionClassName(const std::exception& e) {
  return ClassNameOf(typeid(e));
}

std::string ExceptionMsgLine(const std::exception& e) {
  return std::string("E.Msg: ") + e.what() + " (" + ExceptionClassName(e) + ")";
}

std::string ExceptionText(const std::exception& e) {
  return ExceptionClassName(e) + " : " + e.what();
}

void ThrowErrno(const std::string& what, const std::string& path, int err) {
  throw std::system_error(err, std::generic_category(), what + " '" + path + "'");
}

}  // namespace platform
