#include "diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

const char *progname;
const char *filename;
bool progressshown = false;

static void eraseprogress() {
  if (progressshown)
    fputs("\r\033[K", stderr);
  progressshown = false;
}

int err(const char *message) {
  eraseprogress();
  fprintf(stderr, "%s: %s: %s\n", progname, filename, message);
  return 0;
}

int errwith(const char *what, int error) {
  eraseprogress();
  fprintf(stderr, "%s: %s: %s: %s\n", progname, filename, what, strerror(error));
  return 0;
}

// False, with EOVERFLOW, for a position that no 32-bit file offset reaches.
static bool inreach(uint64_t position) {
  if (position <= maxfileoffset)
    return true;
  errno = EOVERFLOW;
  return false;
}

ssize_t readat(int fd, void *buffer, size_t count, uint64_t offset) {
  return inreach(offset) ? pread(fd, buffer, count, static_cast<off_t>(offset)) : -1;
}

ssize_t writeat(int fd, const void *buffer, size_t count, uint64_t offset) {
  return inreach(offset) ? pwrite(fd, buffer, count, static_cast<off_t>(offset)) : -1;
}

int resizefile(int fd, uint64_t length) {
  return inreach(length) ? ftruncate(fd, static_cast<off_t>(length)) : -1;
}

int readcontents(int fd, void *buffer, size_t count, uint64_t offset) {
  errno = 0;
  if (readat(fd, buffer, count, offset) != static_cast<ssize_t>(count))
    return err(errno ? strerror(errno) : "cannot read file contents");
  return 1;
}
