// Replays corpus files through a fuzz target's entry point, without libFuzzer: the normal
// build runs every target's corpus as a test.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

// Weak: the pointer is null when the target defines no initializer, and main then skips the call.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    // Directories are walked recursively, and only regular files in them are taken as inputs.
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    } else {
      files.push_back(path);
    }
  }
  // Sorted so every run replays the files in the same order.
  std::sort(files.begin(), files.end());
  // With no inputs the program exits with 1, so a test given an empty or wrong corpus path fails
  // instead of passing.
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 1;
  }
  for (const auto& file : files) {
    // The name is printed before the run, so after an abort the last line names the input that
    // caused it.
    std::fprintf(stderr, "%s\n", file.c_str());
    Run(ReadAll(file));
  }
  size_t generated = 0;
  // FuzzGeneratedInputs is weak as well; it is called only when the target defines it.
  if (FuzzGeneratedInputs) {
    for (const std::string& input : FuzzGeneratedInputs()) {
      Run(input);
      ++generated;
    }
  }
  std::fprintf(stderr, "%zu corpus files and %zu generated inputs replayed\n", files.size(),
               generated);
  return 0;
}
