// Header rewrite and write-back: the only stages that change the file.
#pragma once

#include <cstdint>
#include <elf.h>

// Clear the section header fields when the section header table starts at or
// beyond newsize, and fit every program header to newsize. Always 1.
int modifyheaders32(Elf32_Ehdr *ehdr, Elf32_Phdr *table, uint32_t newsize);
int modifyheaders64(Elf64_Ehdr *ehdr, Elf64_Phdr *table, uint32_t newsize);

// Write the header at 0 and the table at e_phoff, then set the length to
// newsize, or to the table's or the header's end where that lies further; 1
// on success, 0 after its diagnostics.
int commitchanges32(int fd, const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t newsize);
int commitchanges64(int fd, const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t newsize);
