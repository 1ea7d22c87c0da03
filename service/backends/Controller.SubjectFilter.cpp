/*
 * Turns UTF-8 text into code points that keep their byte ranges, lower-cased when case is ignored,
 * and matches words by comparing those code points. Because matching works on whole code points,
 * cutting a match removes whole characters from the original bytes. RemoveAllOccurrences and
 * ContainsOccurrence are the free matching helpers, and TSubjectFilter runs them once for each
 * configured word. No state is shared between calls.
 */
#include "service/backends/Controller.SubjectFilter.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace {

struct TCodePoint {
  UChar32 Lower;
  size_t Begin;
  size_t End;
};

// Lower-cased code points with their byte ranges; a byte of invalid UTF-8 stands for itself
// (offset past the Unicode range so it never equals a real letter).
std::vector<TCodePoint> Decode(std::string_view s, bool AIgnoreCase) {
  std::vector<TCodePoint> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0)
      c = 0x110000 + p[begin];
    else if (AIgnoreCase)
      c = u_tolower(c);
    out.push_back({c, static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
  return out;
}

// Index of the first code point of the next match at or after `from`, or npos.
size_t FindFrom(const std::vector<TCodePoint>& text, const std::vector<TCodePoint>& word,
                size_t from) {
  // An empty word never matches. This also keeps RemoveAllOccurrences from looping forever, since
  // a zero-length hit would never move i forward.
  if (word.empty() || word.size() > text.size()) return std::string::npos;
  // This is a plain scan that tries every start position. Matches are found left to right and do
  // not overlap, because the caller resumes after the whole hit.
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && text[i + k].Lower == word[k].Lower)
      ++k;
    if (k == word.size()) return i;
  }
  return std::string::npos;
}

}  // namespace

std::string RemoveAllOccurrences(std::string_view AText, std::string_view AWord, bool AIgnoreCase) {
  const auto text = Decode(AText, AIgnoreCase);
  const auto word = Decode(AWord, AIgnoreCase);
  std::string out;
  out.reserve(AText.size());
  size_t i = 0;
  while (true) {
    const size_t hit = FindFrom(text, word, i);
    // For example, text "aXbXc" with word "X": the first hit is at 1 and "a" is copied, with i set
    // to 2; the next hit is at 3 and "b" is copied, with i set to 4; then no hit is found and "c"
    // is copied, giving "abc". For "aaa" minus "aa", the result is "a".
    const size_t stop = hit == std::string::npos ? text.size() : hit;
    if (stop > i) {
      // The kept span is copied from the original bytes, so kept text keeps its own case and any
      // invalid bytes.
      const size_t b = text[i].Begin;
      const size_t e = text[stop - 1].End;
      out.append(AText.substr(b, e - b));
    }
    if (hit == std::string::npos) break;
    i = hit + word.size();
  }
  return out;
}

bool ContainsOccurrence(std::string_view AText, std::string_view AWord, bool AIgnoreCase) {
  if (AWord.empty()) return false;
  // The case-sensitive path compares raw bytes and does no decoding.
  if (!AIgnoreCase) return AText.find(AWord) != std::string_view::npos;
  return FindFrom(Decode(AText, true), Decode(AWord, true), 0) != std::string::npos;
}

TSubjectFilter::TSubjectFilter(std::vector<std::string> AIgnore, std::vector<std::string> ARemove,
                               bool ACaseSensitive)
    : FIgnore(std::move(AIgnore)), FRemove(std::move(ARemove)), FCaseSensitive(ACaseSensitive) {}

TSubjectFilter TSubjectFilter::From(const std::shared_ptr<ISVCPrimaryItemFilter>& AFilter) {
  // A null filter gives no words and case-insensitive matching, so Empty() is true.
  if (!AFilter) return {};
  return TSubjectFilter(AFilter->AppointmentIgnore(), AFilter->WordRemove(),
                        AFilter->CaseSensitive());
}

bool TSubjectFilter::Ignores(std::string_view ASubject) const {
  // A single matching word is enough; ContainsOccurrence already rejects empty words.
  for (const auto& w : FIgnore)
    if (ContainsOccurrence(ASubject, w, !FCaseSensitive)) return true;
  return false;
}

std::string TSubjectFilter::RemoveWords(std::string_view ASubject) const {
  std::string s(ASubject);
  // Each word is cut from the result of the words before it, so one cut can join text into a new
  // match for a later word.
  for (const auto& w : FRemove)
    if (!w.empty()) s = RemoveAllOccurrences(s, w, !FCaseSensitive);
  return s;
}
