// The program header table and the new size: the shortest length that still
// holds the ELF header, the table and the file contents of every entry in use.
#pragma once

#include <cstdint>
#include <elf.h>

#include "ident.h"

// Reads the e_phnum entries at e_phoff into storage of the program's own,
// which holds the largest table there can be, and points *table at them; 1
// on success, 0 after one diagnostic. The table is valid until the next
// file's table is read.
template <typename E> int readphdrtable(int fd, const typename E::Ehdr *ehdr, typename E::Phdr **table);
inline int readphdrtable32(int fd, const Elf32_Ehdr *ehdr, Elf32_Phdr **table) {
  return readphdrtable<Elf32>(fd, ehdr, table);
}
inline int readphdrtable64(int fd, const Elf64_Ehdr *ehdr, Elf64_Phdr **table) {
  return readphdrtable<Elf64>(fd, ehdr, table);
}

// Sets *newsize; always succeeds. Ends beyond 32 bits saturate at
// UINT32_MAX, which no file can reach, so such a file fails at the trimming
// instead of being cut short.
template <typename E>
int getmemorysize(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize);
inline int getmemorysize32(const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t *newsize) {
  return getmemorysize<Elf32>(ehdr, table, newsize);
}
inline int getmemorysize64(const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t *newsize) {
  return getmemorysize<Elf64>(ehdr, table, newsize);
}
