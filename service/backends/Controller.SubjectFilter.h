#pragma once

// The subject filter every back end with a "Filter" setting applies: ignore words drop a
// booking, remove words are cut out of its subject. Letter case is ignored unless the filter is
// case-sensitive, for every letter, not only ASCII. Each back end writes its own log lines and
// trims the result its own way.

#include <string>
#include <string_view>
#include <vector>

#include "service/config/Sv2W.DataSyncer.Sections.h"

class TSubjectFilter {
 public:
  TSubjectFilter() = default;
  TSubjectFilter(std::vector<std::string> AIgnore, std::vector<std::string> ARemove,
                 bool ACaseSensitive);
  // An empty filter for no settings.
  static TSubjectFilter From(const std::shared_ptr<ISVCPrimaryItemFilter>& AFilter);

  bool Empty() const { return FIgnore.empty() && FRemove.empty(); }
  bool HasIgnoreWords() const { return !FIgnore.empty(); }
  bool HasRemoveWords() const { return !FRemove.empty(); }

  // Whether one ignore word occurs in the subject. Empty words never match.
  bool Ignores(std::string_view ASubject) const;
  // The subject with every occurrence of every remove word cut out, words in order; untrimmed.
  std::string RemoveWords(std::string_view ASubject) const;

 private:
  std::vector<std::string> FIgnore;
  std::vector<std::string> FRemove;
  bool FCaseSensitive = false;
};

// Every occurrence of AWord cut out of AText, left to right; with AIgnoreCase each code point is
// compared in lower case (invalid UTF-8 bytes compare as they are).
std::string RemoveAllOccurrences(std::string_view AText, std::string_view AWord, bool AIgnoreCase);
// Whether AWord occurs in AText, compared the same way.
bool ContainsOccurrence(std::string_view AText, std::string_view AWord, bool AIgnoreCase);
