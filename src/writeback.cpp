#include "writeback.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "diag.h"
#include "phdr.h"

// Room for 1024 entries of the larger class: one read for any table a linker
// makes. Larger tables are read in pieces of this size.
alignas(8) unsigned char sectionblock[sectionsperblock * sizeof(Elf64_Shdr)];

template <typename E>
int findsections(int fd, const typename E::Ehdr *ehdr, uint64_t filesize, sectiontable *table) {
  using Shdr = typename E::Shdr;
  *table = sectiontable{};
  uint64_t shoff = getfield(ehdr->e_shoff);
  // A table of another entry size cannot be read as one.
  if (shoff == 0 || getfield(ehdr->e_shentsize) != sizeof(Shdr) || shoff > filesize)
    return 1;
  uint64_t count = getfield(ehdr->e_shnum);
  if (count == 0) {
    // Extended numbering: entry 0's sh_size holds the count.
    if (filesize - shoff < sizeof(Shdr))
      return 1;
    Shdr first;
    if (!readcontents(fd, &first, sizeof first, shoff))
      return 0;
    count = getfield(first.sh_size);
  }
  if (count > (filesize - shoff) / sizeof(Shdr))
    return 1; // not wholly inside the file: not ours to judge
  table->offset = shoff;
  table->count = count;
  return 1;
}

template <typename E>
int checksectiontable(int fd, const typename E::Ehdr *ehdr, uint32_t newsize, uint64_t filesize,
                      bool *stale) {
  *stale = false;
  // No table, or one the header rewrite drops anyway.
  if (getfield(ehdr->e_shoff) >= newsize)
    return 1;
  sectiontable table;
  if (!findsections<E>(fd, ehdr, filesize, &table))
    return 0;
  if (table.count == 0)
    return 1;
  // Every byte below the final length stays in the file.
  uint64_t kept = finallength<E>(ehdr, newsize);
  if (table.offset + table.count * sizeof(typename E::Shdr) > kept) {
    *stale = true; // the table itself is cut
    return 1;
  }
  return eachsection<E>(fd, table, [&](const typename E::Shdr &sh, uint64_t) {
    uint64_t type = getfield(sh.sh_type), size = getfield(sh.sh_size), offset = getfield(sh.sh_offset);
    // Only contents that lay in the file as it was count.
    if (type == SHT_NULL || type == SHT_NOBITS || size == 0 || offset > filesize || size > filesize - offset)
      return true;
    *stale = offset + size > kept;
    return !*stale;
  });
}

template <typename E>
int modifyheaders(typename E::Ehdr *ehdr, typename E::Phdr *table, uint32_t newsize, bool stale,
                  bool *changed) {
  bool any = false;
  if (stale || getfield(ehdr->e_shoff) >= newsize) {
    any |= setfield(ehdr->e_shoff, 0);
    any |= setfield(ehdr->e_shnum, 0);
    any |= setfield(ehdr->e_shentsize, 0);
    any |= setfield(ehdr->e_shstrndx, 0);
  }
  uint64_t phnum = getfield(ehdr->e_phnum);
  for (uint64_t i = 0; i < phnum; ++i) {
    typename E::Phdr &ph = table[i];
    uint64_t offset = getfield(ph.p_offset);
    if (offset >= newsize) {
      any |= setfield(ph.p_offset, newsize);
      any |= setfield(ph.p_filesz, 0);
    } else if (getfield(ph.p_filesz) > newsize - offset) {
      // Compared as a difference, so a huge p_filesz cannot wrap the end.
      any |= setfield(ph.p_filesz, newsize - offset);
    }
  }
  *changed = any;
  return 1;
}

template <typename E> uint64_t finallength(const typename E::Ehdr *ehdr, uint32_t newsize) {
  // Never shorter than the table, nor than the ELF header: a table that
  // overlaps the header could otherwise let the trimming cut into it.
  uint64_t tableend = getfield(ehdr->e_phoff) + getfield(ehdr->e_phnum) * sizeof(typename E::Phdr);
  uint64_t length = newsize;
  if (tableend > length)
    length = tableend;
  if (sizeof *ehdr > length)
    length = sizeof *ehdr;
  return length;
}

template <typename E> static int resizetofinal(int fd, const typename E::Ehdr *ehdr, uint32_t newsize) {
  if (resizefile(fd, finallength<E>(ehdr, newsize)) != 0) {
    err("could not resize file");
    return err("ELF file may have been corrupted!");
  }
  return 1;
}

template <typename E>
int commitchanges(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t newsize) {
  uint64_t phoff = getfield(ehdr->e_phoff);
  size_t tablesize = getfield(ehdr->e_phnum) * sizeof(typename E::Phdr);
  constexpr size_t ehsize = sizeof *ehdr;
  unsigned char *room = phoff == ehsize ? headerroom(table, ehsize) : nullptr;
  if (room) {
    // The table follows the header: both in one write. A short count says
    // how far it got, and so which of the two writes below would have
    // failed.
    memcpy(room, ehdr, ehsize);
    ssize_t n = writeat(fd, room, ehsize + tablesize, 0);
    if (n < static_cast<ssize_t>(ehsize))
      return err("could not modify file");
    if (n != static_cast<ssize_t>(ehsize + tablesize)) {
      err("could not write to file");
      return err("ELF file may have been corrupted!");
    }
    return resizetofinal<E>(fd, ehdr, newsize);
  }

  if (writeat(fd, ehdr, ehsize, 0) != static_cast<ssize_t>(ehsize))
    return err("could not modify file");
  if (phoff > maxfileoffset) {
    err("could not seek in file.");
    return err("ELF file may have been corrupted!");
  }
  if (writeat(fd, table, tablesize, phoff) != static_cast<ssize_t>(tablesize)) {
    err("could not write to file");
    return err("ELF file may have been corrupted!");
  }
  return resizetofinal<E>(fd, ehdr, newsize);
}

template int findsections<Elf32>(int, const Elf32_Ehdr *, uint64_t, sectiontable *);
template int findsections<Elf64>(int, const Elf64_Ehdr *, uint64_t, sectiontable *);
template int checksectiontable<Elf32>(int, const Elf32_Ehdr *, uint32_t, uint64_t, bool *);
template int checksectiontable<Elf64>(int, const Elf64_Ehdr *, uint32_t, uint64_t, bool *);
template int modifyheaders<Elf32>(Elf32_Ehdr *, Elf32_Phdr *, uint32_t, bool, bool *);
template int modifyheaders<Elf64>(Elf64_Ehdr *, Elf64_Phdr *, uint32_t, bool, bool *);
template uint64_t finallength<Elf32>(const Elf32_Ehdr *, uint32_t);
template uint64_t finallength<Elf64>(const Elf64_Ehdr *, uint32_t);
template int commitchanges<Elf32>(int, const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t);
template int commitchanges<Elf64>(int, const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t);

constexpr const char capsattr[] = "security.capability";
constexpr mode_t setid = S_ISUID | S_ISGID;

int saveprivileges(int fd, mode_t mode, privileges *saved) {
  saved->mode = mode;
  saved->capsize = fgetxattr(fd, capsattr, saved->caps, sizeof saved->caps);
  // No attribute, or a file system without them: nothing to put back.
  if (saved->capsize < 0 && errno != ENODATA && errno != ENOTSUP)
    return errwith("cannot read file capabilities", errno);
  return 1;
}

static const char *setidnames(mode_t bits) {
  if ((bits & setid) == setid)
    return "set-user-ID and set-group-ID bits lost";
  return bits & S_ISUID ? "set-user-ID bit lost" : "set-group-ID bit lost";
}

int restoreprivileges(int fd, const privileges *saved) {
  int ok = 1;
  if (saved->capsize > 0 && fsetxattr(fd, capsattr, saved->caps, saved->capsize, 0) != 0)
    ok = errwith("file capabilities lost", errno);
  if (saved->mode & setid) {
    struct stat st;
    if (fstat(fd, &st) != 0)
      return errwith(setidnames(saved->mode), errno);
    mode_t lost = saved->mode & setid & ~st.st_mode;
    if (lost == 0)
      return ok;
    if (fchmod(fd, saved->mode & 07777) != 0)
      return errwith(setidnames(lost), errno);
    // chmod drops set-group-ID without a word for an owner outside the
    // file's group.
    if (fstat(fd, &st) != 0)
      return errwith(setidnames(lost), errno);
    lost = saved->mode & setid & ~st.st_mode;
    if (lost)
      return errwith(setidnames(lost), EPERM);
  }
  return ok;
}
