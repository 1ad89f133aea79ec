#include "pare.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "diag.h"
#include "ident.h"
#include "phdr.h"
#include "trim.h"
#include "writeback.h"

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
template <typename E>
static int parefile(int fd, unsigned char *image, const struct stat &st, pareresult *result) {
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
  result->after = finallength<E>(ehdr, newsize);
  if (!changed && result->after == result->before)
    return 1;
  result->written = true;
  privileges saved;
  saveprivileges(fd, st.st_mode, &saved);
  return commitchanges<E>(fd, ehdr, table, newsize) && restoreprivileges(fd, &saved);
}

int parefd(int fd, pareresult *result) {
  *result = pareresult{};
  struct stat st;
  if (!checkfile(fd, &st))
    return 0;
  result->before = result->after = static_cast<uint64_t>(st.st_size);
  // The header image, sized and aligned for the larger class.
  alignas(Elf64_Ehdr) unsigned char image[sizeof(Elf64_Ehdr)];
  switch (readelfheaderident(fd, image)) {
  case ELFCLASS32:
    return parefile<Elf32>(fd, image, st, result);
  case ELFCLASS64:
    return parefile<Elf64>(fd, image, st, result);
  default:
    // Failed identification (already reported) or an unknown class byte,
    // which fails without a line.
    return 0;
  }
}
