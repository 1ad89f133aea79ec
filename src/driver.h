// Driver and diagnostics: the names every stage reports through, and the
// 32-bit signed file offsets the program works in.
#pragma once

#include <cstdint>
#include <sys/types.h>

extern const char *progname;
extern const char *filename;

// Prints "progname: filename: message" on stderr; always returns 0 so that a
// stage fails by returning its result.
int err(const char *message);

// Files are handled with 32-bit signed offsets; anything beyond is out of
// reach, as it would be for a program built without large-file support.
constexpr uint64_t maxfileoffset = INT32_MAX;

// lseek/ftruncate that refuse a position beyond maxfileoffset with EOVERFLOW:
// such a position has no 32-bit file offset.
off_t seekfile(int fd, uint64_t position);
int resizefile(int fd, uint64_t length);
