// One file's turn, from identification to write-back, on a descriptor open
// for reading and writing: the pipeline that every driver runs.
#pragma once

#include <cstdint>

// What a turn did to the file: its length before and after, and whether it
// was written at all (a file with nothing to cut is not).
struct pareresult {
  uint64_t before = 0, after = 0;
  bool written = false;
};

// Runs the stages in order; the first failing stage ends the turn after
// reporting through err. 1 when the file is pared (or had nothing to cut),
// 0 when the turn failed.
int parefd(int fd, pareresult *result);
