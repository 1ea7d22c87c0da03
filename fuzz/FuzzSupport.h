#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// Shared by the fuzz targets. Each target defines LLVMFuzzerTestOneInput; libFuzzer drives it
// in the fuzz build, ReplayMain.cpp replays the target's corpus in the normal build.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Inputs too large to keep in the corpus, built by the target and replayed with it; a target
// that has none does not define it.
std::vector<std::string> FuzzGeneratedInputs() __attribute__((weak));

namespace fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of the code under test that the input broke: reported like a crash.
[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::abort();
}

// A fresh folder for targets that read and write files, on a memory file system when there is
// one (the atomic replace flushes to disk). Removed at program end.
const std::string& ScratchFolder();
// Replaces the file's content (a plain write: the code under test is what reads it).
void WriteFile(const std::string& path, std::string_view content);

// Feeds pieces of a stream to a pipe request or response parser as a connection does: the
// bytes of a piece that belong to the next message go in again.
template <typename TParser>
void FeedPieces(TParser& parser, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    size_t remaining = 0;
    parser.AddBytes(piece, remaining);
    while (remaining > 0) {
      piece = piece.substr(piece.size() - remaining);
      parser.AddBytes(piece, remaining);
    }
  }
}

// Runs f and swallows the errors of kind E, which the code under test documents.
template <typename E, typename F>
void IgnoreErrors(F&& f) {
  try {
    f();
  } catch (const E&) {
  }
}

// Cuts a text into pieces of random lengths, the lengths taken from a seed, so that a stream
// can be fed whole and in pieces.
class TSplitter {
 public:
  explicit TSplitter(uint64_t seed) : state_(seed) {}
  std::vector<std::string_view> Split(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
      size_t length = 1 + static_cast<size_t>(Next() % Choice());
      length = std::min(length, text.size());
      pieces.push_back(text.substr(0, length));
      text.remove_prefix(length);
    }
    return pieces;
  }

 private:
  // Mostly short pieces, now and then a long one.
  uint64_t Choice() { return Next() % 4 == 0 ? 4096 : 8; }
  uint64_t Next() {  // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t state_;
};

// The first byte seeds the cuts, the rest is the stream: feed(pieces) gives the same outcome
// for the stream whole and cut.
template <typename F>
void CheckWholeAgainstSplit(const uint8_t* data, size_t size, F&& feed) {
  if (size < 1) return;
  std::string_view stream = AsText(data + 1, size - 1);
  if (!(feed(std::vector<std::string_view>{stream}) == feed(TSplitter(data[0]).Split(stream))))
    Fail(__FILE__, __LINE__, "the stream cut into pieces gives another outcome");
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) ((condition) ? (void)0 : ::fuzz::Fail(__FILE__, __LINE__, #condition))
