#pragma once

#include <string>
#include <string_view>

namespace platform {

// A file name ignoring letter case as Windows compares names: one UTF-16 unit at a time, each
// upper-cased by its simple mapping. "Logo.PNG" is "logo.png", but sharp s is not "ss", the
// ligature fi not "fi" and the Kelvin sign not "k", as full case folding would have them.
// Characters beyond U+FFFF are two units there and compare as they are. A byte that is no UTF-8
// stands for itself, so that two such names never become one.
class TFileNameKey {
 public:
  explicit TFileNameKey(std::string_view name);
  // Stops at the first character that differs.
  bool Matches(std::string_view name) const;
  // Equal for names that are the same ignoring case; a key for tables.
  const std::u32string& Units() const { return units_; }

 private:
  std::u32string units_;
};

}  // namespace platform
