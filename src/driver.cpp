// elfpare: cuts an ELF executable or shared object down to the bytes that the
// program loader reads. Walks the named files one by one; each file's turn is
// a fixed pipeline of stages, and the first failing stage ends it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "diag.h"
#include "pare.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

static const char usage[] = "Usage: elfpare FILE...\n"
                            "elfpare discards all nonessential bytes from an executable.\n"
                            "\n"
                            "elfpare " ELFPARE_VERSION "\n"
                            "Copyright (c) 2026 The elfpare developers.\n"
                            "Released under the MIT License; there is NO WARRANTY.\n";

int main(int argc, char **argv) {
  // The usage text is all a first argument that begins with "-" gets; when
  // names follow it, they were not pared, and status 0 would say they were.
  if (argc <= 1 || argv[1][0] == '-') {
    fputs(usage, stdout);
    return argc > 2 ? 1 : 0;
  }
  progname = argv[0];
  setupdiagnostics();

  int failures = 0;
  for (char **arg = argv + 1; *arg; ++arg) {
    filename = *arg;
    // O_NONBLOCK and O_NOCTTY: opening a serial line must neither wait for
    // its carrier nor make it our terminal before it is refused. Neither
    // changes anything for a regular file.
    int fd = open(filename, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      err(errno ? strerror(errno) : "can't open");
      ++failures;
      continue;
    }
    pareresult result;
    if (!parefd(fd, &result))
      ++failures;
    close(fd);
  }
  return failures ? 1 : 0;
}
