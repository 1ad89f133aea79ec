// Trailing zero trimming, and giving back the zeros that a loadable segment
// needs to keep an offset the loader accepts.
#pragma once

#include <cstdint>
#include <elf.h>

#include "ident.h"

// Lowers *newsize past the zero bytes just below it, but never below floor,
// reading backwards in blocks that start at 1 KiB and double up to 256 KiB,
// and skipping holes that the file system reports, which hold nothing but
// zeros; 1 on success, 0 after one diagnostic (*newsize unchanged). The
// first block is always read, which proves that the file reaches *newsize.
int truncatezeros(int fd, uint32_t *newsize, uint32_t floor = 0);
constexpr uint32_t firstblock = 1024; // the first block's size

// Where the trimming must stop: the end of the file bytes of every loadable
// segment without write permission, at most newsize. Zeros cut from such a
// segment would have to come back as anonymous memory, which loaders map
// writable (Linux), refuse (Linux before 6.7, musl) or crash on (qemu-user);
// zeros cut from a writable segment are ordinary .bss. Reads nothing.
template <typename E>
uint32_t readonlyfloor(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t newsize);

// A PT_LOAD entry that lies wholly in the trimmed zeros would be moved to the
// new size, which breaks p_offset == p_vaddr (mod p_align) and the loader
// refuses it. Raises *newsize to the smallest such entry's p_offset that
// leaves every entry beyond it congruent. Reads nothing; always succeeds.
template <typename E>
int keeploadalignment(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize);
inline int keeploadalignment32(const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t *newsize) {
  return keeploadalignment<Elf32>(ehdr, table, newsize);
}
inline int keeploadalignment64(const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t *newsize) {
  return keeploadalignment<Elf64>(ehdr, table, newsize);
}
