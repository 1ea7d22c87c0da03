#include "service/background/Sv2W.Template.Manager.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <set>

#include "platform/Codec.h"
#include "platform/DateTime.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/Sv2W.Converter.h"
#include "service/config/Sv2W.TextFormat.h"

namespace {

// One compiled expression, shared by all threads (a compiled pattern is read-only; each match
// has its own match data). UTF-8 mode that also takes invalid UTF-8 in the subject.
class TRegex {
 public:
  TRegex(const char* APattern, uint32_t AOptions) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
    if (!context) throw std::bad_alloc();
    // CR, LF and CR LF all end a line.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);
    FCode = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(APattern), PCRE2_ZERO_TERMINATED,
                          AOptions | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset,
                          context.get());
    if (!FCode) throw Exception(std::string("Cannot compile the expression ") + APattern);
  }
  ~TRegex() { pcre2_code_free(FCode); }
  TRegex(const TRegex&) = delete;
  TRegex& operator=(const TRegex&) = delete;

  struct TMatch {
    size_t Start = 0;  // of the whole match, after \K
    size_t End = 0;
    std::vector<std::string> Groups;  // [0] the whole match; unset groups empty
  };

  // The first match at or after AStart; matches are never empty.
  bool Match(const std::string& ASubject, size_t AStart, TMatch& AMatch) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(FCode, nullptr), pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    int rc = pcre2_match(FCode, reinterpret_cast<PCRE2_SPTR>(ASubject.data()), ASubject.size(),
                         AStart, PCRE2_NOTEMPTY, data.get(), nullptr);
    if (rc <= 0) return false;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    uint32_t count = pcre2_get_ovector_count(data.get());
    AMatch.Groups.assign(count, std::string());
    for (uint32_t i = 0; i < count && i < static_cast<uint32_t>(rc); ++i) {
      if (ovector[2 * i] == PCRE2_UNSET || ovector[2 * i + 1] < ovector[2 * i]) continue;
      AMatch.Groups[i] = ASubject.substr(ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
    }
    AMatch.Start = ovector[0];
    AMatch.End = ovector[1];
    return true;
  }

 private:
  pcre2_code* FCode;
};

// Placeholders lie on one line: "." stops at CR and LF.
const TRegex& TokenExpression() {
  static const TRegex r(R"(%%(.+?)(?<!\\)%%)", PCRE2_MULTILINE);
  return r;
}
const TRegex& NameExpression() {
  static const TRegex r(R"(^([^>|\r\n]+)$|^(.+)(?<!\\)>|^(.+?)\|)", PCRE2_DOTALL);
  return r;
}
const TRegex& FormatExpression() {
  static const TRegex r(R"((?<!\\)>([^|\r\n]+)$|(?<!\\)>(.+)\|)", PCRE2_DOTALL);
  return r;
}
const TRegex& NullValueExpression() {
  static const TRegex r(R"(\|\K.+$)", PCRE2_DOTALL);
  return r;
}

// Drops every backslash that no backslash follows: "\\" gives one, "\>" gives ">".
std::string Unescape(const std::string& AText) {
  std::string result;
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == '\\' && (i + 1 == AText.size() || AText[i + 1] != '\\')) continue;
    result += AText[i];
  }
  return result;
}

// An ISO 8601 value with "Z" or an offset behind its time.
bool HasZone(const std::string& AValue) {
  size_t t = AValue.find_first_of("Tt");
  if (t == std::string::npos) return false;
  return AValue.find_first_of("Zz+-", t) != std::string::npos;
}

}  // namespace

TTemplate::TTemplate(TTemplateManager* AOwner, std::string AText)
    // Invalid UTF-8 would stop every expression at it; it reads as U+FFFD, as a decoded file.
    : FOwner(AOwner), FText(platform::SanitizeUtf8(AText)) {
  const TRegex& expression = TokenExpression();
  TRegex::TMatch match;
  size_t pos = 0;
  while (pos < FText.size() && expression.Match(FText, pos, match)) {
    FTokens.push_back(match.Groups[1]);
    pos = match.End;
  }
}

bool TTemplate::TryParseVariable(const std::string& AToken, TVariable& AVariable) {
  AVariable = TVariable();
  TRegex::TMatch match;
  if (!NameExpression().Match(AToken, 0, match)) return false;
  AVariable.Name = !match.Groups[1].empty()   ? match.Groups[1]
                   : !match.Groups[2].empty() ? match.Groups[2]
                                              : match.Groups[3];
  if (FormatExpression().Match(AToken, 0, match))
    AVariable.Format = !match.Groups[1].empty() ? match.Groups[1] : match.Groups[2];
  if (NullValueExpression().Match(AToken, 0, match)) AVariable.NullValue = match.Groups[0];
  AVariable.Name = Unescape(AVariable.Name);
  AVariable.Format = Unescape(AVariable.Format);
  AVariable.NullValue = Unescape(AVariable.NullValue);
  return true;
}

std::vector<std::string> TTemplate::ListVariableNames() const {
  std::set<std::string> names;
  TVariable variable;
  for (const std::string& token : FTokens)
    if (TryParseVariable(token, variable)) names.insert(variable.Name);
  return {names.begin(), names.end()};
}

std::string TTemplate::FormatValue(const TVariable& AVariable, const std::string& AValue) const {
  if (AValue.empty() && !AVariable.NullValue.empty()) return AVariable.NullValue;
  const std::string& format = AVariable.Format;
  if (format.empty()) return AValue;
  if (format[0] == ':') {
    // The reader fills missing fields; a value must at least begin with its year.
    if (AValue.size() < 4 || AValue.find_first_not_of("0123456789") < 4)
      throw EConvertError("'" + AValue + "' is not a valid ISO 8601 date-time");
    TDateTime value = IsoToDateTime(AValue);
    if (HasZone(AValue)) value = platform::UtcToLocal(value);
    return FormatDateTime(std::string_view(format).substr(1), value);
  }
  if (format[0] != '%') return AValue;
  std::string_view kinds = std::string_view(format).substr(1);
  if (kinds.find_first_of("dux") != std::string_view::npos) {
    int64_t number = 0;
    return platform::TryStrToInt64(platform::Trim(AValue), number) ? ::FormatValue(format, number)
                                                                   : AValue;
  }
  if (kinds.find_first_of("efgnm") != std::string_view::npos) {
    double number = 0;
    return TryTextToFloat(AValue, number) ? ::FormatValue(format, number) : AValue;
  }
  if (kinds.find('s') != std::string_view::npos) return ::FormatValue(format, AValue);
  return AValue;
}

std::string TTemplate::Render(const TProcessVariableFunc& AProcessVariableFunc) const {
  if (!AProcessVariableFunc) return FText;
  // A repeated placeholder takes the value of its first turn.
  std::map<std::string, std::string> values;
  TVariable variable;
  for (const std::string& token : FTokens) {
    if (!TryParseVariable(token, variable)) continue;
    std::string value;
    bool handled = false;
    AProcessVariableFunc(variable.Name, variable.Format, value, handled);
    if (!handled) {
      try {
        value = FormatValue(variable, value);
      } catch (const std::exception& e) {
        if (FOnRenderError) FOnRenderError(*this, token, e);
      }
    }
    values.emplace(token, std::move(value));
  }
  // Values go in once, in one pass over the template: a value that holds placeholder text (a
  // booking's subject) is never expanded again, and repeats cannot grow the text without end.
  std::string result;
  const TRegex& expression = TokenExpression();
  TRegex::TMatch match;
  size_t pos = 0;
  while (pos < FText.size() && expression.Match(FText, pos, match)) {
    result.append(FText, pos, match.Start - pos);
    auto it = values.find(match.Groups[1]);
    if (it != values.end())
      result += it->second;
    else
      result.append(FText, match.Start, match.End - match.Start);
    pos = match.End;
  }
  result.append(FText, std::min(pos, FText.size()));
  return result;
}

void TTemplateManager::Add(const std::string& AName, const std::string& AText) {
  FTemplates[AName] = std::make_unique<TTemplate>(this, AText);
}

void TTemplateManager::LoadFromFile(const std::string& AName, const std::string& AFullFileName) {
  std::string bytes = platform::ReadFileBytes(AFullFileName);
  std::string text;
  if (bytes.size() >= 4 && bytes.starts_with("\xEF\xBB\xBF"))
    text = platform::SanitizeUtf8(std::string_view(bytes).substr(3));
  else if (platform::IsValidUtf8(bytes))
    text = bytes;
  else
    text = platform::Cp1252ToUtf8(bytes);
  Add(AName, text);
}

TTemplate& TTemplateManager::GetItems(const std::string& AName) {
  return *FTemplates.at(AName);
}
