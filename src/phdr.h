// The program header table and the new size: the shortest length that still
// holds the ELF header, the table and the file contents of every entry in use.
#pragma once

#include <cstdint>
#include <elf.h>

#include "ident.h"

// Takes the e_phnum entries at e_phoff into storage of the program's own,
// which holds the largest table there can be, and points *table at them; 1
// on success, 0 after one diagnostic. They are copied from head, the first
// headsize bytes of the file, when they lie there, and read otherwise;
// where the head holds the whole file (wholefile), there is nothing more to
// read and the table is incomplete. The table is valid until the next
// file's table is read.
template <typename E>
int readphdrtable(int fd, const typename E::Ehdr *ehdr, typename E::Phdr **table,
                  const unsigned char *head = nullptr, size_t headsize = 0, bool wholefile = false);
inline int readphdrtable32(int fd, const Elf32_Ehdr *ehdr, Elf32_Phdr **table) {
  return readphdrtable<Elf32>(fd, ehdr, table);
}
inline int readphdrtable64(int fd, const Elf64_Ehdr *ehdr, Elf64_Phdr **table) {
  return readphdrtable<Elf64>(fd, ehdr, table);
}

// The room just in front of a table that readphdrtable filled: the header
// image copied there makes header and table one buffer, written with one
// call when the table follows the header in the file. Null for a table that
// is not in the program's storage.
unsigned char *headerroom(const void *table, size_t ehsize);

// A shared library for Android's loader: an ET_DYN without PT_INTERP whose
// PT_NOTE segment holds an "Android" ident note (type 1, as the NDK's start
// files put it in every file they link). That loader reads the section
// headers of every library it loads and refuses one without them. Notes in
// head cost nothing; a segment elsewhere is read in windows of 4 KiB, 16 at
// the most. A segment that reaches past the file's end, or a note that runs
// past its segment, is no mark. 1 with *found set, 0 after one diagnostic
// when a read fails.
template <typename E>
int findandroidlibrary(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint64_t filesize,
                       const unsigned char *head, size_t headsize, bool *found);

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
