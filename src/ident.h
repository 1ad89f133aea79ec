// ELF identification, the header checks, the class traits every stage is
// written over, and the byte-order rule through which every multi-byte field
// of the header image and the program header table is read and written.
#pragma once

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <type_traits>

// Set by each file's identification: 1 when the file's byte order is the
// reverse of this (little-endian) host's.
extern int do_reverse_endian;

// The records of one ELF class; sizes come from the records themselves
// (header 52 or 64 bytes, program header 32 or 56).
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
};

template <typename T> inline T reversebytes(T v) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (sizeof(T) == 2)
    return __builtin_bswap16(v);
  else if constexpr (sizeof(T) == 4)
    return __builtin_bswap32(v);
  else if constexpr (sizeof(T) == 8)
    return __builtin_bswap64(v);
  else
    return v;
}

// Reads a field of the header image or the table in the file's byte order,
// zero-extended. memcpy because the image and the table are raw file bytes.
template <typename T> inline uint64_t getfield(const T &field) {
  T v;
  memcpy(&v, &field, sizeof v);
  return do_reverse_endian ? reversebytes(v) : v;
}

// Stores the value's low-order bytes into a field in the file's byte order.
template <typename T> inline void setfield(T &field, uint64_t value) {
  T v = static_cast<T>(value);
  if (do_reverse_endian)
    v = reversebytes(v);
  memcpy(&field, &v, sizeof v);
}

// Reads the 16 identification bytes into image[0..15] and sets
// do_reverse_endian. Returns the EI_CLASS byte, or 0 / -1 after a reported
// failure.
int readelfheaderident(int fd, unsigned char *image);

// Read the rest of the header behind the identification bytes and check it;
// 1 when it passes, 0 after one diagnostic.
int readelfheader32(int fd, Elf32_Ehdr *ehdr);
int readelfheader64(int fd, Elf64_Ehdr *ehdr);
