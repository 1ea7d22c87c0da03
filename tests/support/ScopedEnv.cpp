/*
 * Records the variable's prior value before setting or removing it; the destructor restores that
 * value, or removes the variable when it had none.
 */
#include "support/ScopedEnv.h"

#include <cstdlib>

namespace testsupport {

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value, 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace testsupport
