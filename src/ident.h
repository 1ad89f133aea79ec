// ELF identification, the header checks, the class traits every stage is
// written over, and the byte-order rule through which every multi-byte field
// of the header image and the program header table is read and written.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <type_traits>

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "elfpare needs a host whose byte order is either little-endian or big-endian");

// The data encoding of a file that this host reads without swapping.
constexpr unsigned char hostdata = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

// Set by each file's identification: 1 when the file's byte order is the
// reverse of this host's.
extern int do_reverse_endian;

// The records of one ELF class; sizes come from the records themselves
// (header 52 or 64 bytes, program header 32 or 56, section header 40 or 64).
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Shdr = Elf32_Shdr;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Shdr = Elf64_Shdr;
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

// Stores the value's low-order bytes into a field in the file's byte order;
// true when that changed the field's bytes.
template <typename T> inline bool setfield(T &field, uint64_t value) {
  T v = static_cast<T>(value);
  if (do_reverse_endian)
    v = reversebytes(v);
  bool changed = memcmp(&field, &v, sizeof v) != 0;
  memcpy(&field, &v, sizeof v);
  return changed;
}

// Reads the 16 identification bytes at offset 0 into image[0..15] and sets
// do_reverse_endian. Returns the EI_CLASS byte, or 0 / -1 after a reported
// failure.
int readelfheaderident(int fd, unsigned char *image);

// The checks of readelfheaderident on identification bytes already read.
int checkelfheaderident(const unsigned char *image);

// True when head[0..n) starts an ELF executable or shared object of either
// class and byte order; sets do_reverse_endian for it. Prints nothing: for
// a driver that passes other files over.
bool isprogram(const unsigned char *head, size_t n);

// Reads the rest of the header from offset 16 and checks it; 1 when it
// passes, 0 after one diagnostic.
template <typename E> int readelfheader(int fd, typename E::Ehdr *ehdr);
// The checks of readelfheader on a header already read whole.
template <typename E> int checkelfheader(const typename E::Ehdr *ehdr);
inline int readelfheader32(int fd, Elf32_Ehdr *ehdr) { return readelfheader<Elf32>(fd, ehdr); }
inline int readelfheader64(int fd, Elf64_Ehdr *ehdr) { return readelfheader<Elf64>(fd, ehdr); }
