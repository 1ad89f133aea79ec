// elfpare: cuts an ELF executable or shared object down to the bytes that the
// program loader reads. Walks the named files one by one; each file's turn is
// a fixed pipeline of stages, and the first failing stage ends it.

#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ident.h"
#include "phdr.h"
#include "trim.h"
#include "writeback.h"

#ifndef ELFPARE_VERSION
#define ELFPARE_VERSION "0.0.0"
#endif

const char *progname;
const char *filename;

static const char usage[] = "Usage: elfpare FILE...\n"
                            "elfpare discards all nonessential bytes from an executable.\n"
                            "\n"
                            "elfpare " ELFPARE_VERSION "\n"
                            "Copyright (c) 2026 The elfpare developers.\n"
                            "Released under the MIT License; there is NO WARRANTY.\n";

int err(const char *message) {
  fprintf(stderr, "%s: %s: %s\n", progname, filename, message);
  return 0;
}

off_t seekfile(int fd, uint64_t position) {
  if (position > maxfileoffset) {
    errno = EOVERFLOW;
    return -1;
  }
  return lseek(fd, static_cast<off_t>(position), SEEK_SET);
}

int resizefile(int fd, uint64_t length) {
  if (length > maxfileoffset) {
    errno = EOVERFLOW;
    return -1;
  }
  return ftruncate(fd, static_cast<off_t>(length));
}

// open() on this platform takes files of any size; refuse what 32-bit
// offsets cannot reach before any stage looks at the file.
static int checkfilesize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return err(strerror(errno));
  if (static_cast<uint64_t>(st.st_size) > maxfileoffset)
    return err(strerror(EOVERFLOW));
  return 1;
}

// One file's turn after a successful open. The table slot is filled by the
// table reader and freed here whatever happened.
static int parefile(int fd, unsigned char *image) {
  if (!checkfilesize(fd))
    return 0;
  int ok = 0;
  uint32_t newsize = 0;
  switch (readelfheaderident(fd, image)) {
  case ELFCLASS32: {
    auto *ehdr = reinterpret_cast<Elf32_Ehdr *>(image);
    Elf32_Phdr *phdrs = nullptr;
    ok = readelfheader32(fd, ehdr) && readphdrtable32(fd, ehdr, &phdrs) &&
         getmemorysize32(ehdr, phdrs, &newsize) && truncatezeros(fd, &newsize) &&
         keeploadalignment32(ehdr, phdrs, &newsize) && modifyheaders32(ehdr, phdrs, newsize) &&
         commitchanges32(fd, ehdr, phdrs, newsize);
    free(phdrs);
    break;
  }
  case ELFCLASS64: {
    auto *ehdr = reinterpret_cast<Elf64_Ehdr *>(image);
    Elf64_Phdr *phdrs = nullptr;
    ok = readelfheader64(fd, ehdr) && readphdrtable64(fd, ehdr, &phdrs) &&
         getmemorysize64(ehdr, phdrs, &newsize) && truncatezeros(fd, &newsize) &&
         keeploadalignment64(ehdr, phdrs, &newsize) && modifyheaders64(ehdr, phdrs, newsize) &&
         commitchanges64(fd, ehdr, phdrs, newsize);
    free(phdrs);
    break;
  }
  default:
    // Failed identification (already reported) or an unknown class byte,
    // which fails without a line.
    break;
  }
  return ok;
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
    int fd = open(filename, O_RDWR);
    if (fd < 0) {
      err(errno ? strerror(errno) : "can't open");
      ++failures;
      continue;
    }
    if (!parefile(fd, image))
      ++failures;
    close(fd);
  }
  return failures ? 1 : 0;
}
