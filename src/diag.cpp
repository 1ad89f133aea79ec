#include "diag.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

const char *progname;
const char *filename;

int err(const char *message) {
  fprintf(stderr, "%s: %s: %s\n", progname, filename, message);
  return 0;
}

int errwith(const char *what, int error) {
  fprintf(stderr, "%s: %s: %s: %s\n", progname, filename, what, strerror(error));
  return 0;
}

ssize_t readat(int fd, void *buffer, size_t count, uint64_t offset) {
  if (offset > maxfileoffset) {
    errno = EOVERFLOW;
    return -1;
  }
  return pread(fd, buffer, count, static_cast<off_t>(offset));
}

ssize_t writeat(int fd, const void *buffer, size_t count, uint64_t offset) {
  if (offset > maxfileoffset) {
    errno = EOVERFLOW;
    return -1;
  }
  return pwrite(fd, buffer, count, static_cast<off_t>(offset));
}

int resizefile(int fd, uint64_t length) {
  if (length > maxfileoffset) {
    errno = EOVERFLOW;
    return -1;
  }
  return ftruncate(fd, static_cast<off_t>(length));
}
