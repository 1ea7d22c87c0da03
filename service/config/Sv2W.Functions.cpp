/*
 * Helpers of the configuration service. They build JSON objects and arrays from typed argument
 * lists and decode text files to UTF-8 by byte-order mark or content. They also write secret JSON
 * owner-only, take an organizer's name from an Exchange XML fragment and copy configuration files
 * into a numbered archive. The helpers in the anonymous namespace raise on failure, while
 * ExtractExchangeOrganizer and TryCopyConfigToArchive catch every std::exception, log it and fall
 * back to a plain result.
 */
#include "service/config/Sv2W.Functions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <pugixml.hpp>

#include "platform/Clock.h"
#include "platform/Codec.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/Text.h"
#include "service/config/LoggingUnit.h"
#include "service/config/TD.Configuration.Common.h"

namespace {

class EXmlParseError : public Exception {
 public:
  using Exception::Exception;
};

// The text of an element: all its character data, nested elements included. Walked without
// recursion: a calendar server's answer may nest elements deeper than the stack goes.
void AppendText(const pugi::xml_node& ANode, std::string& AText) {
  // Depth-first walk: descend into an element that has children, append text nodes, then climb
  // through parents until one has a next sibling; climbing back to ANode ends the walk. An ANode
  // without children leaves AText unchanged.
  pugi::xml_node node = ANode.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      AText += node.value();
    } else if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (!node.next_sibling()) {
      node = node.parent();
      if (node == ANode) return;
    }
    node = node.next_sibling();
  }
}

bool TryFindText(const pugi::xml_node& ARoot, const char* APath, std::string& AText) {
  // Only the first node the XPath matches is read, with the path taken from the root element.
  pugi::xpath_node found = ARoot.select_node(APath);
  if (!found) return false;
  AText.clear();
  AppendText(found.node(), AText);
  return true;
}

// One above the highest number of the archive copies "base.N.ext" in the folder; 1 if none.
int64_t NextArchiveNumber(const std::string& AFolder, const std::string& ABase,
                          const std::string& AExt) {
  int64_t next = 1;
  std::error_code ec;
  std::filesystem::directory_iterator it(AFolder, ec);
  // An unreadable folder counts as empty, so numbering starts at 1.
  if (ec) return next;
  const std::string prefix = ABase + ".";
  for (const auto& entry : it) {
    std::error_code typeError;
    // An entry whose type cannot be read counts as no directory and is still checked by name.
    if (entry.is_directory(typeError)) continue;
    std::string name = entry.path().filename().string();
    // The length check keeps prefix and extension from overlapping: with base "stations" and ext
    // ".json", "stations.json" (13 characters, less than 9 + 5) is skipped.
    if (name.size() < prefix.size() + AExt.size() || !name.starts_with(prefix) ||
        !name.ends_with(AExt))
      continue;
    // The number stands before the extension at the end, even when the base name holds the
    // extension too ("a.json.004.json").
    std::string rest = name.substr(0, name.size() - AExt.size());
    int number = 0;
    // "stations.007.json" leaves "stations.007", whose part after the last dot reads as 7, so next
    // becomes 8; a part that is no number is ignored.
    if (platform::TryStrToInt(rest.substr(rest.rfind('.') + 1), number) && number >= next)
      next = static_cast<int64_t>(number) + 1;
  }
  return next;
}

void CopyFileForArchive(const std::string& ASource, const std::string& ATarget) {
  struct stat source {};
  // The source's times are read before the copy so that its last-write time can be carried over to
  // the target.
  if (::stat(ASource.c_str(), &source) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read '" + ASource + "'");
  platform::ReplaceFileAtomically(ATarget, platform::ReadFileBytes(ASource));
  // The copy keeps the source's last-write time; its last access is now.
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = source.st_mtim;
  if (::utimensat(AT_FDCWD, ATarget.c_str(), times, 0) != 0)
    throw std::system_error(errno, std::generic_category(),
                            "Cannot set the file times of '" + ATarget + "'");
}

}  // namespace

TJson TJsonArg::ToJson() const {
  switch (FKind) {
    case TKind::Integer:
      return TJson(FInt);
    case TKind::Unsigned:
      return TJson(FUnsigned);
    case TKind::Float:
      return TJson(FFloat);
    case TKind::Boolean:
      return TJson(FBool);
    case TKind::String:
      return TJson(FString);
    case TKind::ObjectRef:
    case TKind::Other:
      break;
  }
  return TJson(nullptr);
}

TJson CreateJsonObject(std::initializer_list<TJsonArg> AValues) {
  TJson result = TJson::object();
  // Arguments are read in pairs; with an odd count the lone last name is handled below and the
  // loop breaks before stepping past the end.
  for (auto it = AValues.begin(); it != AValues.end(); it += 2) {
    // The exception leaves result behind, so no partly built object reaches the caller.
    if (it->Kind() != TJsonArg::TKind::String)
      throw EArgumentException("CreateJsonObject: a name must be a text");
    auto value = it + 1;
    if (value == AValues.end()) {
      JsonAt(result, it->Text()) = nullptr;
      break;
    }
    // A value of kind Other leaves its name out entirely, while ObjectRef values become null
    // through ToJson.
    if (value->Kind() == TJsonArg::TKind::Other) continue;
    JsonAt(result, it->Text()) = value->ToJson();
  }
  return result;
}

std::string CreateJsonString(std::initializer_list<TJsonArg> AValues) {
  return JsonToText(CreateJsonObject(AValues));
}

TJson CreateJsonArray(std::initializer_list<TJsonArg> AValues) {
  TJson result = TJson::array();
  for (const TJsonArg& value : AValues)
    if (value.Kind() != TJsonArg::TKind::Other) result.push_back(value.ToJson());
  return result;
}

TDateTime GetUtcNow() {
  return platform::GetSystemClock()->UtcNow();
}

std::string ReadTextFile(const std::string& AFileName) {
  std::string bytes = platform::ReadFileBytes(AFileName);
  std::string_view view(bytes);
  // The UTF-8 mark is tested first; each mark is stripped before conversion, and UTF-8 after its
  // mark is still sanitised.
  if (view.starts_with("\xEF\xBB\xBF")) return platform::SanitizeUtf8(view.substr(3));
  if (view.starts_with("\xFF\xFE")) return platform::Utf16LEToUtf8(view.substr(2));
  if (view.starts_with("\xFE\xFF")) return platform::Utf16BEToUtf8(view.substr(2));
  if (platform::IsValidUtf8(view)) return bytes;
  // Unmarked bytes that are not valid UTF-8 are read as Windows-1252, one character per byte.
  return platform::Cp1252ToUtf8(view);
}

void LoadJsonObjectFromFile(const std::string& AFileName, TJson& ATarget) {
  ATarget = JsonParseObject(ReadTextFile(AFileName));
}

void JsonSaveSecretFile(const TJson& AValue, const std::string& AFileName,
                        const std::string& ADomain) {
  constexpr mode_t kOwnerOnly = 0600;
  // A returned mode is logged in octal next to 0600; an empty optional means there is nothing to
  // warn about.
  if (std::optional<mode_t> wider =
          platform::ReplaceSecretFileAtomically(AFileName, JsonToIndentedText(AValue), kOwnerOnly))
    TLog::WriteWarning(ADomain, platform::Format("The file %s holds secrets: its mode %04o is "
                                                 "tightened to %04o",
                                                 QuotedStr(AFileName).c_str(), *wider, kOwnerOnly));
}

std::string ExtractExchangeOrganizer(const std::string& AOrganizer) {
  std::string result = platform::Trim(AOrganizer);
  if (result.empty()) return result;
  try {
    pugi::xml_document doc;
    pugi::xml_parse_result parsed =
        doc.load_buffer(result.data(), result.size(), pugi::parse_default, pugi::encoding_utf8);
    // A parse failure becomes an exception so that the single catch below logs it like any other
    // error; result then stays the trimmed input.
    if (!parsed) throw EXmlParseError(parsed.description());
    pugi::xml_node root = doc.document_element();
    std::string text;
    // A Name element that is present but empty still wins and gives an empty result; the address
    // is read only when no Name element is found.
    if (TryFindText(root, "t:Mailbox/t:Name", text) ||
        TryFindText(root, "t:Mailbox/t:EmailAddress", text))
      result = text;
  } catch (const std::exception& e) {
    TLog::WriteError("TDataMgrThread.ExtractExchangeOrganizer(" + AOrganizer + ")");
    TLog::WriteError(platform::ExceptionClassName(e) + " :" + e.what());
  }
  return result;
}

bool TryCopyConfigToArchive(const std::string& AFileName, const std::string& AArchivePath,
                            std::string& AArchiveFileName) {
  try {
    std::string name = platform::ExtractFileName(AFileName);
    std::string ext = platform::ExtractFileExt(name);
    std::string base = name.substr(0, name.size() - ext.size());
    long long number = NextArchiveNumber(AArchivePath, base, ext);
    // "%.3lld" pads to at least three digits: 8 becomes "008", while 1234 stays "1234".
    std::string archiveName = base + "." + platform::Format("%.3lld", number) + ext;
    CopyFileForArchive(AFileName, platform::CombinePath(AArchivePath, archiveName));
    // The output name is set only after the copy succeeds; on failure it keeps its earlier value.
    AArchiveFileName = archiveName;
    return true;
  } catch (const std::exception& e) {
    TLog::WriteError("function TryCopyConfigToArchive( " + AFileName + ", " + AArchivePath + ")");
    TLog::WriteError(e);
  }
  return false;
}
