#include "phdr.h"

#include <cerrno>
#include <cstring>

#include "diag.h"

// Room for the largest table there can be (e_phnum is 16 bits), behind room
// for the larger ELF header. Zero-filled static storage costs nothing until
// a table is read into it, and only the pages a table covers are ever
// touched, so no file's turn allocates.
alignas(8) static unsigned char phdrstorage[sizeof(Elf64_Ehdr) + 0xffff * sizeof(Elf64_Phdr)];
static unsigned char *const tablestorage = phdrstorage + sizeof(Elf64_Ehdr);

template <typename E>
int readphdrtable(int fd, const typename E::Ehdr *ehdr, typename E::Phdr **table, const unsigned char *head,
                  size_t headsize) {
  uint64_t phoff = getfield(ehdr->e_phoff);
  uint64_t phnum = getfield(ehdr->e_phnum);
  if (phoff == 0 || phnum == 0)
    return err("ELF file has no program header table.");
  size_t size = phnum * sizeof(typename E::Phdr);
  if (head && phoff <= headsize && size <= headsize - phoff) {
    memcpy(tablestorage, head + phoff, size);
  } else {
    errno = 0;
    if (readat(fd, tablestorage, size, phoff) != static_cast<ssize_t>(size))
      return err(errno ? strerror(errno) : "missing or incomplete program segment header table.");
  }
  *table = reinterpret_cast<typename E::Phdr *>(tablestorage);
  return 1;
}

unsigned char *headerroom(const void *table, size_t ehsize) {
  return table == tablestorage && ehsize <= sizeof(Elf64_Ehdr) ? tablestorage - ehsize : nullptr;
}

// Notes are read in the file's byte order: three 32-bit words in both
// classes, then the name and the descriptor, each padded to the segment's
// alignment (8 for the notes a linker puts in an 8-aligned segment, else 4).
static bool hasandroidnote(const unsigned char *notes, uint64_t size, uint64_t align) {
  static const char name[] = "Android"; // with its NUL, as the note holds it
  constexpr uint32_t identtype = 1;     // NT_ANDROID_TYPE_IDENT
  uint64_t at = 0;
  while (size - at >= 3 * sizeof(uint32_t)) {
    uint32_t words[3];
    memcpy(words, notes + at, sizeof words);
    uint64_t namesz = getfield(words[0]), descsz = getfield(words[1]), type = getfield(words[2]);
    uint64_t paddedname = (namesz + align - 1) / align * align,
             paddeddesc = (descsz + align - 1) / align * align;
    uint64_t room = size - at - sizeof words;
    if (paddedname > room || paddeddesc > room - paddedname)
      return false; // runs past its segment: nothing after it can be trusted
    if (type == identtype && namesz == sizeof name && descsz >= sizeof(uint32_t) &&
        memcmp(notes + at + sizeof words, name, sizeof name) == 0)
      return true;
    at += sizeof words + paddedname + paddeddesc;
  }
  return false;
}

// A note segment that does not lie in the head is read this far: the ident
// note is the first of its own segment.
constexpr uint64_t notewindow = 4096;
alignas(8) static unsigned char noteblock[notewindow];

template <typename E>
int findandroidlibrary(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint64_t filesize,
                       const unsigned char *head, size_t headsize, bool *found) {
  *found = false;
  uint64_t phnum = getfield(ehdr->e_phnum);
  for (uint64_t i = 0; i < phnum; ++i)
    if (getfield(table[i].p_type) == PT_INTERP)
      return 1; // an executable: the kernel maps it, from its program headers
  for (uint64_t i = 0; i < phnum && !*found; ++i) {
    const typename E::Phdr &ph = table[i];
    uint64_t offset = getfield(ph.p_offset), size = getfield(ph.p_filesz);
    if (getfield(ph.p_type) != PT_NOTE || size == 0 || offset > filesize || size > filesize - offset)
      continue;
    if (size > notewindow)
      size = notewindow;
    const unsigned char *notes = noteblock;
    if (head && offset <= headsize && size <= headsize - offset)
      notes = head + offset;
    else if (!readcontents(fd, noteblock, size, offset))
      return 0;
    *found = hasandroidnote(notes, size, getfield(ph.p_align) >= 8 ? 8 : 4);
  }
  return 1;
}

// a + b, or UINT64_MAX where the sum would wrap.
static uint64_t addsaturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

template <typename E>
int getmemorysize(const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint32_t *newsize) {
  uint64_t phnum = getfield(ehdr->e_phnum);
  uint64_t size = addsaturated(getfield(ehdr->e_phoff), phnum * sizeof(typename E::Phdr));
  if (size < sizeof(typename E::Ehdr))
    size = sizeof(typename E::Ehdr);
  for (uint64_t i = 0; i < phnum; ++i) {
    const typename E::Phdr &ph = table[i];
    if (getfield(ph.p_type) == PT_NULL)
      continue;
    uint64_t end = addsaturated(getfield(ph.p_offset), getfield(ph.p_filesz));
    if (end > size)
      size = end;
  }
  *newsize = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  return 1;
}

template int readphdrtable<Elf32>(int, const Elf32_Ehdr *, Elf32_Phdr **, const unsigned char *, size_t);
template int readphdrtable<Elf64>(int, const Elf64_Ehdr *, Elf64_Phdr **, const unsigned char *, size_t);
template int findandroidlibrary<Elf32>(int, const Elf32_Ehdr *, const Elf32_Phdr *, uint64_t,
                                       const unsigned char *, size_t, bool *);
template int findandroidlibrary<Elf64>(int, const Elf64_Ehdr *, const Elf64_Phdr *, uint64_t,
                                       const unsigned char *, size_t, bool *);
template int getmemorysize<Elf32>(const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t *);
template int getmemorysize<Elf64>(const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t *);
