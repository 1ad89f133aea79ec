#include "phdr.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "driver.h"
#include "ident.h"

template <typename E>
static int readphdrtable(int fd, const typename E::Ehdr *ehdr, typename E::Phdr **table) {
  uint64_t phoff = getfield(ehdr->e_phoff);
  uint64_t phnum = getfield(ehdr->e_phnum);
  if (phoff == 0 || phnum == 0)
    return err("ELF file has no program header table.");
  size_t size = phnum * sizeof(typename E::Phdr);
  auto *phdrs = static_cast<typename E::Phdr *>(malloc(size));
  if (!phdrs)
    return err("Out of memory!");
  *table = phdrs;
  errno = 0;
  if (seekfile(fd, phoff) == -1 || read(fd, phdrs, size) != static_cast<ssize_t>(size))
    return err(errno ? strerror(errno) : "missing or incomplete program segment header table.");
  return 1;
}

// a + b, or UINT64_MAX where the sum would wrap.
static uint64_t addsaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <typename E>
static int getmemorysize(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize) {
  uint64_t phnum = getfield(ehdr->e_phnum);
  uint64_t size = addsaturated(getfield(ehdr->e_phoff), phnum * sizeof(typename E::Phdr));
  if (size < sizeof(typename E::Ehdr))
    size = sizeof(typename E::Ehdr);
  for (uint64_t i = 0; i < phnum; ++i) {
    const typename E::Phdr &ph = table[i];
    if (getfield(ph.p_type) == PT_NULL)
      continue;
    uint64_t end = addsaturated(getfield(ph.p_offset), getfield(ph.p_filesz));
    if (end > size)
      size = end;
  }
  *newsize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return 1;
}

int readphdrtable32(int fd, const Elf32_Ehdr *ehdr, Elf32_Phdr **table) {
  return readphdrtable<Elf32>(fd, ehdr, table);
}
int readphdrtable64(int fd, const Elf64_Ehdr *ehdr, Elf64_Phdr **table) {
  return readphdrtable<Elf64>(fd, ehdr, table);
}
int getmemorysize32(const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t *newsize) {
  return getmemorysize<Elf32>(ehdr, table, newsize);
}
int getmemorysize64(const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t *newsize) {
  return getmemorysize<Elf64>(ehdr, table, newsize);
}
