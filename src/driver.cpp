// elfpare: cuts an ELF executable or shared object down to the bytes that the
// program loader reads. Walks the named files one by one; each file's turn is
// a fixed pipeline of stages, and the first failing stage ends it.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"
#include "ident.h"
#include "phdr.h"
#include "trim.h"
#include "writeback.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

static const char usage[] = "Usage: elfpare FILE...\n"
                            "elfpare discards all nonessential bytes from an executable.\n"
                            "\n"
                            "elfpare " ELFPARE_VERSION "\n"
                            "Copyright (c) 2026 The elfpare developers.\n"
                            "Released under the MIT License; there is NO WARRANTY.\n";

// Only a regular file within 32-bit reach is read at all: a FIFO or a
// terminal would block the run, and a device would be written before the
// resize failed on it.
static int checkfile(int fd, struct stat *st) {
  if (fstat(fd, st) != 0)
    return err(strerror(errno));
  if (!S_ISREG(st->st_mode))
    return err("not a regular file.");
  if (static_cast<uint64_t>(st->st_size) > maxfileoffset)
    return err(strerror(EOVERFLOW));
  return 1;
}

// The rest of one file's turn once identification has named its class.
template <typename E> static int parefile(int fd, unsigned char *image, const struct stat &st) {
  auto *ehdr = reinterpret_cast<typename E::Ehdr *>(image);
  typename E::Phdr *table = nullptr;
  uint32_t newsize = 0;
  bool stale = false, changed = false;
  if (!(readelfheader<E>(fd, ehdr) && readphdrtable<E>(fd, ehdr, &table) &&
        getmemorysize<E>(ehdr, table, &newsize) && truncatezeros(fd, &newsize) &&
        keeploadalignment<E>(ehdr, table, &newsize) &&
        checksectiontable<E>(fd, ehdr, newsize, st.st_size, &stale) &&
        modifyheaders<E>(ehdr, table, newsize, stale, &changed)))
    return 0;
  // Already pared: writing the same bytes would only move the file's times
  // and drop its capabilities.
  if (!changed && finallength<E>(ehdr, newsize) == static_cast<uint64_t>(st.st_size))
    return 1;
  privileges saved;
  saveprivileges(fd, st.st_mode, &saved);
  return commitchanges<E>(fd, ehdr, table, newsize) && restoreprivileges(fd, &saved);
}

int main(int argc, char **argv) {
  if (argc <= 1 || argv[1][0] == '-') {
    fputs(usage, stdout);
    return 0;
  }
  progname = argv[0];

  // The header image, reused for every file; sized and aligned for the
  // larger class.
  alignas(Elf64_Ehdr) unsigned char image[sizeof(Elf64_Ehdr)];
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
    struct stat st;
    int ok = checkfile(fd, &st);
    if (ok) {
      switch (readelfheaderident(fd, image)) {
      case ELFCLASS32:
        ok = parefile<Elf32>(fd, image, st);
        break;
      case ELFCLASS64:
        ok = parefile<Elf64>(fd, image, st);
        break;
      default:
        // Failed identification (already reported) or an unknown class
        // byte, which fails without a line.
        ok = 0;
      }
    }
    if (!ok)
      ++failures;
    close(fd);
  }
  return failures ? 1 : 0;
}
