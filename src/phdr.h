// The program header table and the new size: the shortest length that still
// holds the ELF header, the table and the file contents of every entry in use.
#pragma once

#include <cstdint>
#include <elf.h>

// Allocate exactly e_phnum entries into *table and read them at e_phoff;
// 1 on success, 0 after one diagnostic. *table is the caller's to free.
int readphdrtable32(int fd, const Elf32_Ehdr *ehdr, Elf32_Phdr **table);
int readphdrtable64(int fd, const Elf64_Ehdr *ehdr, Elf64_Phdr **table);

// Sets *newsize; always succeeds. Ends beyond 32 bits saturate at
// UINT32_MAX, which no file can reach, so such a file fails at the trimming
// instead of being cut short.
int getmemorysize32(const Elf32_Ehdr *ehdr, const Elf32_Phdr *table, uint32_t *newsize);
int getmemorysize64(const Elf64_Ehdr *ehdr, const Elf64_Phdr *table, uint32_t *newsize);
