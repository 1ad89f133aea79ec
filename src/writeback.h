// Header rewrite and write-back: the only stages that change the file, and
// keeping what a write takes from it.
#pragma once

#include <cstdint>
#include <elf.h>
#include <sys/types.h>

#include "diag.h"
#include "ident.h"

// The section header table as the ELF header gives it, when it can be read
// as one: entries of the class's size, the count (entry 0's sh_size under
// extended numbering), wholly inside the file of filesize bytes. count is 0
// when there is no such table.
struct sectiontable {
  uint64_t offset = 0, count = 0;
};

// Finds the table; reads only entry 0, and only under extended numbering.
// 1 on success (found or not), 0 after one diagnostic.
template <typename E>
int findsections(int fd, const typename E::Ehdr *ehdr, uint64_t filesize, sectiontable *table);

// Reads the table in blocks and calls visit(const Shdr &, index) for each
// entry until it returns false: the one place the section headers are read,
// for the header rewrite and for elfpare-tree's leave-alone rules. 1 on
// success, 0 after one diagnostic.
constexpr uint64_t sectionsperblock = 1024;
extern unsigned char sectionblock[sectionsperblock * sizeof(Elf64_Shdr)];
template <typename E, typename Visit> int eachsection(int fd, const sectiontable &table, Visit visit) {
  using Shdr = typename E::Shdr;
  for (uint64_t first = 0; first < table.count; first += sectionsperblock) {
    uint64_t n = table.count - first < sectionsperblock ? table.count - first : sectionsperblock;
    if (!readcontents(fd, sectionblock, n * sizeof(Shdr), table.offset + first * sizeof(Shdr)))
      return 0;
    const Shdr *entries = reinterpret_cast<const Shdr *>(sectionblock);
    for (uint64_t i = 0; i < n; ++i)
      if (!visit(entries[i], first + i))
        return 1;
  }
  return 1;
}

// The table, when it fits in one block, with the bytes just before it,
// where linkers put the section names' string table: read ahead in one
// call, the names most often cost no read of their own. size 0 for a larger
// table.
constexpr uint64_t namesbefore = 4096;
struct filespan {
  uint64_t offset = 0, size = 0;
};
template <typename E> filespan tablewithnames(const sectiontable &table) {
  if (table.count == 0 || table.count > sectionsperblock)
    return {};
  uint64_t before = table.offset < namesbefore ? table.offset : namesbefore;
  return {table.offset - before, before + table.count * sizeof(typename E::Shdr)};
}

// A section header table that starts below newsize stays in the file, but
// the sections it describes may not: tools that read such a table fail on
// the file. Sets *stale when the table (as findsections finds it in the
// file of filesize bytes as it was) or any section it gives file bytes to
// within that file ends past the final length. Reads the table only in that
// case; 1 on success, 0 after one diagnostic.
template <typename E>
int checksectiontable(int fd, const typename E::Ehdr *ehdr, uint32_t newsize, uint64_t filesize, bool *stale);

// Clears the section header fields when the section header table starts at
// or beyond newsize or is stale, and fits every program header to newsize.
// Always 1; *changed is set when any byte of the image or the table changed.
template <typename E>
int modifyheaders(typename E::Ehdr *ehdr, typename E::Phdr *table, uint32_t newsize, bool stale,
                  bool *changed);
inline int modifyheaders32(Elf32_Ehdr *ehdr, Elf32_Phdr *table, uint32_t newsize) {
  bool changed;
  return modifyheaders<Elf32>(ehdr, table, newsize, false, &changed);
}
inline int modifyheaders64(Elf64_Ehdr *ehdr, Elf64_Phdr *table, uint32_t newsize) {
  bool changed;
  return modifyheaders<Elf64>(ehdr, table, newsize, false, &changed);
}

// The length the write-back gives the file: newsize, or the end of the table
// or of the ELF header where that lies further.
template <typename E> uint64_t finallength(const typename E::Ehdr *ehdr, uint32_t newsize);

// Writes the header at 0 and the table at e_phoff, then sets the length to
// finallength; 1 on success, 0 after its diagnostics.
template <typename E>
int commitchanges(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t newsize);
inline int commitchanges32(int fd, const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t newsize) {
  return commitchanges<Elf32>(fd, ehdr, table, newsize);
}
inline int commitchanges64(int fd, const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t newsize) {
  return commitchanges<Elf64>(fd, ehdr, table, newsize);
}

// What a write takes from a file and the program puts back: the set-user-ID
// and set-group-ID bits (cleared on a write by anyone without CAP_FSETID) and
// the file capabilities (dropped on every write).
struct privileges {
  mode_t mode;
  ssize_t capsize; // > 0 when the file has capabilities
  unsigned char caps[64];
};

// Notes the file's privileges before the write-back: the mode from the
// caller's fstat, and one call to find its capabilities. 1 when they are
// known (none, or a file system without them, included); 0 after one line
// when they cannot be read, and the file must not be written.
int saveprivileges(int fd, mode_t mode, privileges *saved);

// Puts back what the write-back took; 1 when all of it is back, 0 after one
// line for each thing that could not be.
int restoreprivileges(int fd, const privileges *saved);
