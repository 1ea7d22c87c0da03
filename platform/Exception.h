#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <typeinfo>

// Exceptions of the system carry their class name into log lines ("class name : message").
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class EArgumentException : public Exception {
 public:
  using Exception::Exception;
};

class EArgumentOutOfRangeException : public EArgumentException {
 public:
  using EArgumentException::EArgumentException;
};

class EInvalidCast : public Exception {
 public:
  using Exception::Exception;
};

class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};

namespace platform {

// The demangled name of a type without its namespaces ("TMyPipeWorker").
std::string ClassNameOf(const std::type_info& type);
// The demangled dynamic type of the exception without its namespaces ("EConvertError").
std::string ExceptionClassName(const std::exception& e);
// "class name : message".
std::string ExceptionText(const std::exception& e);
// "E.Msg: message (class name)", the second line of many error reports.
std::string ExceptionMsgLine(const std::exception& e);

// Raises std::system_error for the error number with the text "what 'path'".
[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path, int err = errno);

}  // namespace platform
