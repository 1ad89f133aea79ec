// C++ exception thrown in a shared library and caught in the program: the
// unwinder reads .eh_frame_hdr and .eh_frame of both files as the loader
// mapped them.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include "maps.h"
}

int checked_square(int n);

int main() {
  std::vector<std::string> seen;
  for (int n = 3; n < 9; n += 2) {
    try {
      seen.push_back(std::to_string(checked_square(n)));
    } catch (const std::out_of_range &e) {
      seen.push_back(std::string("caught ") + e.what());
    }
  }
  for (const auto &s : seen)
    std::printf("%s\n", s.c_str());
  dump_maps();
  return 0;
}
