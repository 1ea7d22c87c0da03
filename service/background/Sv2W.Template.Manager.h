#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class TTemplateManager;

// A text with placeholders "%%name%%", "%%name>format%%", "%%name|null value%%" and
// "%%name>format|null value%%"; a backslash escapes ">", "|", "%" and itself. A format that
// begins with ":" is a date-time pattern for an ISO 8601 value, one that begins with "%" a
// printf-style format. Rendering asks a callback for each placeholder's value.
class TTemplate {
 public:
  struct TVariable {
    std::string Name;
    std::string Format;
    std::string NullValue;
  };

  // Gets name and format; gives the value and, when it set AHandled, the value is taken as it
  // is (no format, no null value).
  using TProcessVariableFunc = std::function<void(
      const std::string& AName, const std::string& AFormat, std::string& AValue, bool& AHandled)>;
  // A placeholder whose formatting failed; rendering goes on with the unformatted value.
  using TTemplateRenderErrorEvent = std::function<void(
      const TTemplate& Sender, const std::string& AToken, const std::exception& AException)>;

  // The owner may be null.
  TTemplate(TTemplateManager* AOwner, std::string AText);

  // The placeholder bodies in text order, repeats kept.
  const std::vector<std::string>& ListTokens() const { return FTokens; }
  // The names of the placeholders that are variables, each once, sorted.
  std::vector<std::string> ListVariableNames() const;
  // The text with every variable replaced; without callback the text as it is.
  std::string Render(const TProcessVariableFunc& AProcessVariableFunc) const;

  size_t TokenCount() const { return FTokens.size(); }
  void SetOnRenderError(TTemplateRenderErrorEvent AValue) { FOnRenderError = std::move(AValue); }
  const std::string& Text() const { return FText; }
  TTemplateManager* Owner() const { return FOwner; }

  // Parses one placeholder body; false when it is no variable.
  static bool TryParseVariable(const std::string& AToken, TVariable& AVariable);

 private:
  std::string FormatValue(const TVariable& AVariable, const std::string& AValue) const;

  TTemplateManager* FOwner;
  std::string FText;
  std::vector<std::string> FTokens;
  TTemplateRenderErrorEvent FOnRenderError;
};

// Templates by name (exact comparison). Owns its templates.
class TTemplateManager {
 public:
  // Replaces a template of the same name.
  void Add(const std::string& AName, const std::string& AText);
  // The file's text: UTF-8 with or without byte-order mark, else Windows-1252. Raises
  // std::system_error when the file cannot be read.
  void LoadFromFile(const std::string& AName, const std::string& AFullFileName);
  // Raises std::out_of_range for an unknown name.
  TTemplate& GetItems(const std::string& AName);

 private:
  std::map<std::string, std::unique_ptr<TTemplate>> FTemplates;
};
