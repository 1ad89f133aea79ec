#include "writeback.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "driver.h"
#include "ident.h"

template <typename E>
static int modifyheaders(typename E::Ehdr *ehdr, typename E::Phdr *table, uint32_t newsize) {
  if (getfield(ehdr->e_shoff) >= newsize) {
    setfield(ehdr->e_shoff, 0);
    setfield(ehdr->e_shnum, 0);
    setfield(ehdr->e_shentsize, 0);
    setfield(ehdr->e_shstrndx, 0);
  }
  uint64_t phnum = getfield(ehdr->e_phnum);
  for (uint64_t i = 0; i < phnum; ++i) {
    typename E::Phdr &ph = table[i];
    uint64_t offset = getfield(ph.p_offset);
    if (offset >= newsize) {
      setfield(ph.p_offset, newsize);
      setfield(ph.p_filesz, 0);
    } else if (getfield(ph.p_filesz) > newsize - offset) {
      // Compared as a difference, so a huge p_filesz cannot wrap the end.
      setfield(ph.p_filesz, newsize - offset);
    }
  }
  return 1;
}

template <typename E>
static int commitchanges(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table,
                         uint32_t newsize) {
  if (lseek(fd, 0, SEEK_SET) != 0)
    return err(errno ? strerror(errno) : "could not rewind file");
  if (write(fd, ehdr, sizeof *ehdr) != static_cast<ssize_t>(sizeof *ehdr))
    return err("could not modify file");

  uint64_t phoff = getfield(ehdr->e_phoff);
  size_t tablesize = getfield(ehdr->e_phnum) * sizeof(typename E::Phdr);
  if (seekfile(fd, phoff) == -1) {
    err("could not seek in file.");
    return err("ELF file may have been corrupted!");
  }
  if (write(fd, table, tablesize) != static_cast<ssize_t>(tablesize)) {
    err("could not write to file");
    return err("ELF file may have been corrupted!");
  }
  // Never shorter than the table, nor than the ELF header: a table that
  // overlaps the header could otherwise let the trimming cut into it.
  uint64_t tableend = phoff + tablesize;
  uint64_t length = newsize;
  if (tableend > length)
    length = tableend;
  if (sizeof *ehdr > length)
    length = sizeof *ehdr;
  if (resizefile(fd, length) != 0) {
    err("could not resize file");
    return err("ELF file may have been corrupted!");
  }
  return 1;
}

int modifyheaders32(Elf32_Ehdr *ehdr, Elf32_Phdr *table, uint32_t newsize) {
  return modifyheaders<Elf32>(ehdr, table, newsize);
}
int modifyheaders64(Elf64_Ehdr *ehdr, Elf64_Phdr *table, uint32_t newsize) {
  return modifyheaders<Elf64>(ehdr, table, newsize);
}
int commitchanges32(int fd, const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t newsize) {
  return commitchanges<Elf32>(fd, ehdr, table, newsize);
}
int commitchanges64(int fd, const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t newsize) {
  return commitchanges<Elf64>(fd, ehdr, table, newsize);
}
