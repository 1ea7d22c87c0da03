/*
 * Gives fuzz targets one scratch folder per process, created on first use under /dev/shm when
 * writable, else under TMPDIR or /tmp, and removed with everything in it when static objects are
 * destroyed. WriteFile truncates the file first and throws when the write fails.
 */
#include "fuzz/FuzzSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace fuzz {

namespace {

struct TScratch {
  TScratch() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    if (base.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/tandemia-fuzz-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so pattern then holds the folder's name.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder in " + base);
    path = pattern;
  }
  ~TScratch() {
    std::error_code ec;
    // The error_code overload is used so a failed removal cannot throw from the destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

const std::string& ScratchFolder() {
  static TScratch scratch;
  return scratch.path;
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace fuzz
