#pragma once

#include <string_view>

namespace platform {

// The natural (logical) order of texts as file lists show it: runs of digits compare as
// numbers ("10.0.0.9" before "10.0.0.10"), letters without regard to case. Below 0, 0 or above
// 0. Texts are UTF-8.
int NaturalCompare(std::string_view a, std::string_view b);

}  // namespace platform
