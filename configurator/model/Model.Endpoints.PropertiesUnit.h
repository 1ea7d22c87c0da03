#pragma once

// The design all displays share: four colours and a logo file.

#include <array>
#include <string>

// The colours of a text such as "#FF0000, #00FF00;#0000FF": "," counts as ";", "#" is dropped,
// each part trimmed; parts past the fourth are ignored, missing ones are empty.
std::array<std::string, 4> ParseColorValues(const std::string& colorValues);

class TEndpointProperties {
 public:
  const std::string& Color1() const { return colors_[0]; }
  const std::string& Color2() const { return colors_[1]; }
  const std::string& Color3() const { return colors_[2]; }
  const std::string& Color4() const { return colors_[3]; }
  const std::string& FileName() const { return fileName_; }
  const std::string& FileData() const { return fileData_; }

  // Color1 ";" Color2 ";" Color3 ";" Color4.
  std::string GetColors() const;
  void SetColors(const std::string& colorValues);

  // Raises std::system_error when the file cannot be read.
  void LoadFile(const std::string& fullFileName);
  void ClearFile();
  std::string GetFileDataBase64() const;
  // False, with two error lines logged, when the text is no Base64; nothing changes then.
  bool FileDataFromBase64(const std::string& fileName, const std::string& base64Blob);

 private:
  std::array<std::string, 4> colors_;
  std::string fileName_;
  std::string fileData_;
};
