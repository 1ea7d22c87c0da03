/*
 * Implements the key/value list and the text list. The key/value list appends freely and sorts
 * stably by key, ignoring letter case. The text list keeps a case-folded copy of each item at the
 * same index and uses it to refuse duplicates.
 */
#include "service/config/Sv2W.ClassesUnit.h"

#include <algorithm>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "service/config/TD.Configuration.Common.h"

TKeyValueList::TKeyValueList() {
  FItems.reserve(32);
}

int TKeyValueList::Add(const std::string& AKey, const std::string& AValue) {
  FItems.push_back({AKey, AValue});
  return static_cast<int>(FItems.size()) - 1;
}

void TKeyValueList::Sort() {
  std::stable_sort(FItems.begin(), FItems.end(), [](const auto& a, const auto& b) {
    return platform::CompareText(a.Key, b.Key) < 0;
  });
}

void TKeyValueList::SortDesc() {
  std::stable_sort(FItems.begin(), FItems.end(), [](const auto& a, const auto& b) {
    return platform::CompareText(a.Key, b.Key) > 0;
  });
}

std::shared_ptr<ITextList> TTextList::Construct() {
  return std::make_shared<TTextList>();
}

const std::string& TTextList::GetItem(int AIndex) const {
  // A negative index raises, and so does any index from Count onward.
  if (AIndex < 0 || AIndex >= Count()) throw EArgumentOutOfRangeException("Argument out of range");
  return FItems[static_cast<size_t>(AIndex)];
}

int TTextList::Add(const std::string& AText) {
  if (AText.empty()) return -1;
  std::string folded = platform::FoldCase(AText);
  // A linear search over the folded copies, so each Add takes time in proportion to the list's
  // length. A duplicate returns the existing index and keeps the first spelling.
  auto found = std::find(FFolded.begin(), FFolded.end(), folded);
  if (found != FFolded.end()) return static_cast<int>(found - FFolded.begin());
  FItems.push_back(AText);
  FFolded.push_back(std::move(folded));
  return Count() - 1;
}

void TTextList::AddRange(const std::vector<std::string>& ATextArray) {
  for (const std::string& text : ATextArray)
    Add(text);
}

void TTextList::Clear() {
  FItems.clear();
  FFolded.clear();
}

std::string TTextList::ToCommaText() const {
  std::string result;
  for (const std::string& item : FItems) {
    // Items are joined by a bare comma with no space, and the empty list gives an empty string.
    if (!result.empty()) result += ",";
    result += QuotedStr(item);
  }
  return result;
}
