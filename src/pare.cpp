#include "pare.h"

#include <cerrno>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>

#include "diag.h"
#include "ident.h"
#include "phdr.h"
#include "trim.h"
#include "writeback.h"

// Only a regular file within 32-bit reach is read at all: a FIFO or a
// terminal would block the run, and a device would be written before the
// resize failed on it.
static int checkfile(mode_t mode, uint64_t size) {
  if (!S_ISREG(mode))
    return err("not a regular file.");
  if (size > maxfileoffset)
    return err(strerror(EOVERFLOW));
  return 1;
}

// True when the head holds every byte of the file as its length was seen:
// a read past it could only come up short.
static bool wholefile(size_t headsize, uint64_t filesize) { return headsize == filesize; }

// For a caller that reads the section header table next (the tree's leave
// rules): a table past the segments, which the rewrite drops, most often
// lies a few KiB behind the trimming's first block. Both are then read in
// one call, and each read takes its bytes from memory.
template <typename E>
static void readwithtrim(int fd, const typename E::Ehdr *ehdr, uint32_t size, uint64_t filesize) {
  sectiontable table;
  // Under extended numbering finding the count is a read of its own.
  if (getfield(ehdr->e_shnum) == 0 || !findsections<E>(fd, ehdr, filesize, &table) || table.offset < size)
    return;
  filespan names = tablewithnames<E>(table);
  uint64_t first = size < firstblock ? 0 : size - firstblock;
  uint64_t start = names.offset < first ? names.offset : first;
  uint64_t end = names.offset + names.size > size ? names.offset + names.size : size;
  // Apart by more than a block, the bytes between would cost more than a call.
  if (names.size > 0 && end - start <= (size - first) + names.size + headblock)
    readahead(fd, start, end - start);
}

// The rest of the plan once identification has named the file's class, from
// head, the first headsize bytes of the file: what they lack is read where it
// lies, unless they are the whole file.
template <typename E>
static int planfile(int fd, uint64_t filesize, const unsigned char *head, size_t headsize, bool sectionsnext,
                    pareplan *plan) {
  auto *ehdr = reinterpret_cast<typename E::Ehdr *>(plan->image);
  typename E::Phdr *table = nullptr;
  uint32_t newsize = 0;
  bool stale = false, changed = false;
  bool whole = wholefile(headsize, filesize);
  bool header = headsize >= sizeof *ehdr ? checkelfheader<E>(ehdr)
                : whole                  ? err("missing or incomplete ELF header.")
                                         : readelfheader<E>(fd, ehdr);
  if (!(header && readphdrtable<E>(fd, ehdr, &table, head, headsize, whole) &&
        getmemorysize<E>(ehdr, table, &newsize) &&
        findandroidlibrary<E>(fd, ehdr, table, filesize, head, headsize, &plan->android)))
    return 0;
  memcpy(plan->original, plan->image, sizeof plan->image);
  plan->described = newsize;
  plan->table = table;
  if (plan->android)
    return 1; // nothing more to know: it is not written
  if (sectionsnext)
    readwithtrim<E>(fd, ehdr, newsize, filesize);
  if (!(truncatezeros(fd, &newsize, readonlyfloor<E>(ehdr, table, newsize)) &&
        keeploadalignment<E>(ehdr, table, &newsize) &&
        checksectiontable<E>(fd, ehdr, newsize, filesize, &stale) &&
        modifyheaders<E>(ehdr, table, newsize, stale, &changed)))
    return 0;
  plan->newsize = newsize;
  plan->result.after = finallength<E>(ehdr, newsize);
  // Already pared: writing the same bytes would only move the file's times
  // and drop its capabilities.
  plan->result.written = changed || plan->result.after != plan->result.before;
  return 1;
}

int planpare(int fd, pareplan *plan) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *plan = pareplan{};
    return err(strerror(errno));
  }
  return planlooked(fd, st.st_mode, static_cast<uint64_t>(st.st_size), nullptr, 0, false, plan);
}

int planlooked(int fd, mode_t mode, uint64_t size, const unsigned char *head, size_t headsize,
               bool sectionsnext, pareplan *plan) {
  forgetahead(); // what was read ahead was another file's, or this one's before
  plan->result = pareresult{};
  plan->table = nullptr;
  plan->elfclass = 0;
  plan->described = 0;
  plan->android = false;
  if (!checkfile(mode, size))
    return 0;
  plan->mode = mode;
  plan->result.before = plan->result.after = size;
  // Static, as every buffer of the turn: a frame this large would want
  // stack probes, and nothing of it outlives the plan.
  static unsigned char own[headblock];
  if (!head) {
    // A failure here is the identification's read failing; a short count
    // only means the rest is read where it lies.
    errno = 0;
    ssize_t n = readat(fd, own, sizeof own, 0);
    if (n < 0)
      return err(errno ? strerror(errno) : "missing or incomplete ELF header.");
    head = own;
    headsize = static_cast<size_t>(n);
  }
  if (headsize >= EI_NIDENT) {
    memcpy(plan->image, head, headsize < sizeof plan->image ? headsize : sizeof plan->image);
    errno = 0; // as identification leaves it for the header read
    plan->elfclass = checkelfheaderident(plan->image);
  } else if (wholefile(headsize, size)) {
    plan->elfclass = err("missing or incomplete ELF header.");
  } else {
    plan->elfclass = readelfheaderident(fd, plan->image);
  }
  switch (plan->elfclass) {
  case ELFCLASS32:
    return planfile<Elf32>(fd, plan->result.before, head, headsize, sectionsnext, plan);
  case ELFCLASS64:
    return planfile<Elf64>(fd, plan->result.before, head, headsize, sectionsnext, plan);
  default:
    // Failed identification (already reported) or an unknown class byte,
    // which fails without a line.
    return 0;
  }
}

template <typename E> static int commitfile(int fd, const pareplan *plan) {
  return commitchanges<E>(fd, reinterpret_cast<const typename E::Ehdr *>(plan->image),
                          static_cast<const typename E::Phdr *>(plan->table), plan->newsize);
}

int commitpare(int fd, pareplan *plan) {
  if (!plan->result.written)
    return 1;
  forgetahead(); // the bytes read ahead are not the file's once it is written
  // Another run over the same file waits here until this one has put the
  // capabilities back, so that it never saves "none" after our write took
  // them. A file system without locks is written unlocked.
  if (flock(fd, LOCK_EX) != 0 && errno != ENOLCK && errno != EOPNOTSUPP)
    return errwith("cannot lock file", errno);
  privileges saved;
  if (!saveprivileges(fd, plan->mode, &saved))
    return 0;
  // The byte order is the file's again, whatever was read in between.
  do_reverse_endian = plan->image[EI_DATA] != hostdata;
  int written = plan->elfclass == ELFCLASS32 ? commitfile<Elf32>(fd, plan) : commitfile<Elf64>(fd, plan);
  // Whatever failed, what the first write took goes back now: a second run
  // could complete the paring but not bring these back.
  int restored = restoreprivileges(fd, &saved);
  return written && restored;
}

int parefd(int fd, pareresult *result) {
  pareplan plan;
  int ok = planpare(fd, &plan);
  if (ok && plan.android)
    ok = err("not pared: Android's loader needs the section headers");
  ok = ok && commitpare(fd, &plan);
  *result = plan.result;
  return ok;
}
