// A race that ThreadSanitizer must report with the project's suppressions: two threads write one
// counter through functions whose names hold those of the glibc functions the suppressions
// leave out. A rule for glibc's time-zone code must not silence code of ours that shares a name.
//
// Exits 0 once both threads are done; ThreadSanitizer turns that into its exit code when it
// reports.

#include <cstdio>
#include <thread>

namespace {

int counter = 0;  // no lock: the race

[[gnu::noinline]] void cached_mktime_bias() {
  ++counter;
}

[[gnu::noinline]] void tzset_internal_copy() {
  ++counter;
}

}  // namespace

int main() {
  std::thread first(cached_mktime_bias);
  std::thread second(tzset_internal_copy);
  first.join();
  second.join();
  std::printf("both threads wrote\n");
  return 0;
}
