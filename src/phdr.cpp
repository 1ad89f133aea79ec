#include "phdr.h"

#include <cerrno>

#include "diag.h"

// Room for the largest table there can be (e_phnum is 16 bits). Zero-filled
// static storage costs nothing until a table is read into it, and only the
// pages a table covers are ever touched, so no file's turn allocates.
alignas(8) static unsigned char phdrstorage[0xffff * sizeof(Elf64_Phdr)];

template <typename E> int readphdrtable(int fd, const typename E::Ehdr *ehdr, typename E::Phdr **table) {
  uint64_t phoff = getfield(ehdr->e_phoff);
  uint64_t phnum = getfield(ehdr->e_phnum);
  if (phoff == 0 || phnum == 0)
    return err("ELF file has no program header table.");
  size_t size = phnum * sizeof(typename E::Phdr);
  errno = 0;
  if (readat(fd, phdrstorage, size, phoff) != static_cast<ssize_t>(size))
    return err(errno ? strerror(errno) : "missing or incomplete program segment header table.");
  *table = reinterpret_cast<typename E::Phdr *>(phdrstorage);
  return 1;
}

// a + b, or UINT64_MAX where the sum would wrap.
static uint64_t addsaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <typename E>
int getmemorysize(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize) {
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

template int readphdrtable<Elf32>(int, const Elf32_Ehdr *, Elf32_Phdr **);
template int readphdrtable<Elf64>(int, const Elf64_Ehdr *, Elf64_Phdr **);
template int getmemorysize<Elf32>(const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t *);
template int getmemorysize<Elf64>(const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t *);
