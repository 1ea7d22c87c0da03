/*
 * Keeps the design shared by the displays: four colour texts, and one logo file held as its name
 * and raw bytes. Colours go in through ParseColorValues and come out of GetColors joined by ";",
 * so separators are normalized and "#" signs are dropped along the way. The logo comes from disk
 * or from Base64 text, and leaves as Base64. Name and bytes always change together.
 */
#include "configurator/model/Model.Endpoints.PropertiesUnit.h"

#include "configurator/app/Main.LoggerUnit.h"
#include "platform/Exception.h"
#include "platform/Files.h"
#include "platform/NetCode.h"
#include "platform/Text.h"

std::array<std::string, 4> ParseColorValues(const std::string& colorValues) {
  std::array<std::string, 4> colors;
  std::vector<std::string> parts =
      platform::Split(platform::ReplaceAll(colorValues, ",", ";"), ';');
  for (size_t i = 0; i < parts.size() && i < colors.size(); ++i)
    colors[i] = platform::Trim(platform::ReplaceAll(parts[i], "#", ""));
  return colors;
}

std::string TEndpointProperties::GetColors() const {
  // An empty design gives ";;;".
  return colors_[0] + ";" + colors_[1] + ";" + colors_[2] + ";" + colors_[3];
}

void TEndpointProperties::SetColors(const std::string& colorValues) {
  colors_ = ParseColorValues(colorValues);
}

void TEndpointProperties::LoadFile(const std::string& fullFileName) {
  // The file is read into a local first, so a read that raises leaves the old name and bytes in
  // place.
  std::string data = platform::ReadFileBytes(fullFileName);
  fileName_ = platform::ExtractFileName(fullFileName);
  fileData_ = std::move(data);
}

void TEndpointProperties::ClearFile() {
  fileName_.clear();
  fileData_.clear();
}

std::string TEndpointProperties::GetFileDataBase64() const {
  return platform::Base64Encode(fileData_);
}

bool TEndpointProperties::FileDataFromBase64(const std::string& fileName,
                                             const std::string& base64Blob) {
  std::string bytes;
  if (!platform::TryBase64Decode(base64Blob, bytes)) {
    EConvertError error("Invalid Base64 text");
    // Single quotes in the name are doubled so that the quoted text in the log stays closed.
    TLogger::Error("TEndpointProperties.FromBase64('" + platform::ReplaceAll(fileName, "'", "''") +
                   "')");
    TLogger::Error(platform::ExceptionText(error));
    return false;
  }
  fileData_ = std::move(bytes);
  fileName_ = fileName;
  return true;
}
