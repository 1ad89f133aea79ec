/*
 * Checks from a file's first bytes that it is an ELF executable or shared object, and settles the
 * byte order its fields are read in. Identification has to come first: it sets do_reverse_endian,
 * which getfield obeys in the later header checks. The reading functions fetch bytes and hand them
 * to the checking ones, which also serve callers that already hold the header. isprogram answers
 * the question silently.
 */
#include "ident.h"

#include <cerrno>
#include <unistd.h>

#include "diag.h"

int do_reverse_endian = 0;

int readelfheaderident(int fd, unsigned char *image) {
  errno = 0;
  if (readat(fd, image, EI_NIDENT, 0) != EI_NIDENT)
    return err(errno ? strerror(errno) : "missing or incomplete ELF header.");
  return checkelfheaderident(image);
}

int checkelfheaderident(const unsigned char *image) {
  if (image[EI_MAG0] != ELFMAG0 || image[EI_MAG1] != ELFMAG1 || image[EI_MAG2] != ELFMAG2 ||
      image[EI_MAG3] != ELFMAG3) {
    err("missing ELF signature.");
    return -1;
  }
  if (image[EI_DATA] != ELFDATA2LSB && image[EI_DATA] != ELFDATA2MSB) {
    err("Unsupported endianness");
    return -1;
  }
  do_reverse_endian = image[EI_DATA] != hostdata;
  return image[EI_CLASS];
}

bool isprogram(const unsigned char *head, size_t n) {
  // 18 bytes are needed, 16 of identification and 2 of e_type.
  if (n < EI_NIDENT + sizeof(Elf32_Half) || memcmp(head, ELFMAG, SELFMAG) != 0)
    return false;
  if ((head[EI_CLASS] != ELFCLASS32 && head[EI_CLASS] != ELFCLASS64) ||
      (head[EI_DATA] != ELFDATA2LSB && head[EI_DATA] != ELFDATA2MSB))
    return false;
  do_reverse_endian = head[EI_DATA] != hostdata;
  Elf32_Half type; // e_type follows the identification in both classes
  // On a little-endian host, big-endian bytes 00 02 load as 0x0200, and getfield swaps them to 2,
  // ET_EXEC.
  memcpy(&type, head + EI_NIDENT, sizeof type);
  return getfield(type) == ET_EXEC || getfield(type) == ET_DYN;
}

template <typename E> int readelfheader(int fd, typename E::Ehdr *ehdr) {
  // errno was cleared by identification and nothing has set it since.
  constexpr ssize_t rest = sizeof *ehdr - EI_NIDENT;
  // Fills in 36 or 48 bytes after the identification, which the caller must already have in place.
  if (readat(fd, reinterpret_cast<unsigned char *>(ehdr) + EI_NIDENT, rest, EI_NIDENT) != rest)
    return err(errno ? strerror(errno) : "missing or incomplete ELF header.");
  return checkelfheader<E>(ehdr);
}

template <typename E> int checkelfheader(const typename E::Ehdr *ehdr) {
  if (getfield(ehdr->e_ehsize) != sizeof(typename E::Ehdr))
    return err("unrecognized ELF header size.");
  if (getfield(ehdr->e_phentsize) != sizeof(typename E::Phdr))
    return err("unrecognized program segment header size.");
  uint64_t type = getfield(ehdr->e_type);
  if (type != ET_EXEC && type != ET_DYN)
    return err("not an executable or shared-object library.");
  return 1;
}

// The template bodies are visible only here, so other sources link against these instances.
template int readelfheader<Elf32>(int, Elf32_Ehdr *);
template int readelfheader<Elf64>(int, Elf64_Ehdr *);
template int checkelfheader<Elf32>(const Elf32_Ehdr *);
template int checkelfheader<Elf64>(const Elf64_Ehdr *);
