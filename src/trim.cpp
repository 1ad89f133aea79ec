#include "trim.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "driver.h"
#include "ident.h"

int truncatezeros(int fd, uint32_t *newsize) {
  unsigned char block[1024];
  uint32_t size = *newsize;
  errno = 0;
  while (size > 0) {
    uint32_t n = size < sizeof block ? size : sizeof block;
    if (seekfile(fd, size - n) == -1)
      return err(errno ? strerror(errno) : "cannot seek in file.");
    if (read(fd, block, n) != static_cast<ssize_t>(n))
      return err(errno ? strerror(errno) : "cannot read file contents");
    uint32_t kept = n;
    while (kept > 0 && block[kept - 1] == 0)
      --kept;
    size -= n - kept;
    if (kept > 0)
      break;
  }
  if (size == 0)
    return err("ELF file is completely blank!");
  *newsize = size;
  return 1;
}

// A loadable, aligned entry that starts beyond size: a place the new size may
// have to stop at.
template <typename E> static bool iscandidate(const typename E::Phdr &ph, uint64_t size) {
  return getfield(ph.p_type) == PT_LOAD && getfield(ph.p_align) > 1 && getfield(ph.p_offset) > size;
}

template <typename E>
static int keeploadalignment(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize) {
  uint64_t phnum = getfield(ehdr->e_phnum);
  uint64_t size = *newsize;
  for (;;) {
    // held: some candidate whose p_vaddr disagrees with size modulo p_align,
    // so moving it to size would break it.
    bool held = false;
    uint64_t next = UINT64_MAX;
    for (uint64_t i = 0; i < phnum; ++i) {
      const typename E::Phdr &ph = table[i];
      if (!iscandidate<E>(ph, size))
        continue;
      uint64_t align = getfield(ph.p_align);
      held = held || getfield(ph.p_vaddr) % align != size % align;
      uint64_t offset = getfield(ph.p_offset);
      if (offset < next)
        next = offset;
    }
    if (!held)
      break;
    // The candidates lie at or below the size before trimming, so they fit
    // in 32 bits and every byte up to them is a zero that was just read.
    size = next;
  }
  *newsize = static_cast<uint32_t>(size);
  return 1;
}

int keeploadalignment32(const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t *newsize) {
  return keeploadalignment<Elf32>(ehdr, table, newsize);
}
int keeploadalignment64(const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t *newsize) {
  return keeploadalignment<Elf64>(ehdr, table, newsize);
}
