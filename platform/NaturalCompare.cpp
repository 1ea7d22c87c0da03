#include "platform/NaturalCompare.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The next code point, case-folded; invalid UTF-8 reads as U+FFFD.
UChar32 NextFolded(std::string_view s, size_t& i) {
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(pos);
  return c < 0 ? 0xFFFD : u_foldCase(c, U_FOLD_CASE_DEFAULT);
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // Equal numbers written with different leading zeros decide only when nothing else does.
  int zeroTie = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t si = i, sj = j;
      while (si < a.size() && a[si] == '0')
        ++si;
      while (sj < b.size() && b[sj] == '0')
        ++sj;
      size_t ei = si, ej = sj;
      while (ei < a.size() && IsDigit(a[ei]))
        ++ei;
      while (ej < b.size() && IsDigit(b[ej]))
        ++ej;
      // Without leading zeros the longer run is the larger number.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      int digits = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
      if (digits != 0) return digits < 0 ? -1 : 1;
      if (zeroTie == 0 && si - i != sj - j) zeroTie = si - i < sj - j ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    UChar32 ca = NextFolded(a, i);
    UChar32 cb = NextFolded(b, j);
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return zeroTie;
}

}  // namespace platform
