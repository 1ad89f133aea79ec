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
                  size_t headsize, bool wholefile) {
  uint64_t phoff = getfield(ehdr->e_phoff);
  uint64_t phnum = getfield(ehdr->e_phnum);
  if (phoff == 0 || phnum == 0)
    return err("ELF file has no program header table.");
  size_t size = phnum * sizeof(typename E::Phdr);
  if (head && phoff <= headsize && size <= headsize - phoff) {
    memcpy(tablestorage, head + phoff, size);
  } else if (head && wholefile && phoff <= maxfileoffset) {
    return err("missing or incomplete program segment header table.");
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

// A note segment is read in windows of this size where the head does not
// hold it, and followed note by note for at most this many windows: the
// ident note is the first of its own segment, and a chain of notes longer
// than that is no tool chain's.
constexpr uint64_t notewindow = 4096, notewindows = 16;
alignas(8) static unsigned char noteblock[notewindow];

// Follows the notes of the segment [offset, offset + size) of the file,
// which lies wholly in it: three 32-bit words in the file's byte order in
// both classes, then the name and the descriptor, each padded to the
// segment's alignment (8 for the notes a linker puts in an 8-aligned
// segment, else 4). A note that runs past the segment ends the search.
static int findandroidnote(int fd, uint64_t offset, uint64_t size, uint64_t align, const unsigned char *head,
                           size_t headsize, bool *found) {
  static const char name[] = "Android"; // with its NUL, as the note holds it
  constexpr uint32_t identtype = 1;     // NT_ANDROID_TYPE_IDENT
  constexpr uint64_t needed = 3 * sizeof(uint32_t) + sizeof name;
  const unsigned char *bytes = nullptr; // the segment's bytes [from, from + held)
  uint64_t from = 0, held = 0, windows = 0;
  if (head && offset <= headsize && headsize - offset > 0) {
    bytes = head + offset;
    held = size < headsize - offset ? size : headsize - offset;
  }
  for (uint64_t at = 0; size - at >= 3 * sizeof(uint32_t);) {
    uint64_t want = size - at < needed ? size - at : needed;
    if (!bytes || at < from || at - from > held || want > held - (at - from)) {
      if (windows++ == notewindows)
        return 1;
      uint64_t n = size - at < notewindow ? size - at : notewindow;
      if (!readcontents(fd, noteblock, n, offset + at))
        return 0;
      bytes = noteblock;
      from = at;
      held = n;
    }
    const unsigned char *note = bytes + (at - from);
    uint32_t words[3];
    memcpy(words, note, sizeof words);
    uint64_t namesz = getfield(words[0]), descsz = getfield(words[1]), type = getfield(words[2]);
    uint64_t paddedname = (namesz + align - 1) / align * align,
             paddeddesc = (descsz + align - 1) / align * align;
    uint64_t room = size - at - sizeof words;
    if (paddedname > room || paddeddesc > room - paddedname)
      return 1; // runs past its segment: nothing after it can be trusted
    if (type == identtype && namesz == sizeof name && descsz >= sizeof(uint32_t) &&
        memcmp(note + sizeof words, name, sizeof name) == 0) {
      *found = true;
      return 1;
    }
    at += sizeof words + paddedname + paddeddesc;
  }
  return 1;
}

template <typename E>
int findandroidlibrary(int fd, const typename E::Ehdr *ehdr, const typename E::Phdr *table, uint64_t filesize,
                       const unsigned char *head, size_t headsize, bool *found) {
  *found = false;
  // Executables, static ones included, are mapped by the kernel from their
  // program headers.
  if (getfield(ehdr->e_type) != ET_DYN)
    return 1;
  uint64_t phnum = getfield(ehdr->e_phnum);
  for (uint64_t i = 0; i < phnum; ++i)
    if (getfield(table[i].p_type) == PT_INTERP)
      return 1;
  for (uint64_t i = 0; i < phnum && !*found; ++i) {
    const typename E::Phdr &ph = table[i];
    uint64_t offset = getfield(ph.p_offset), size = getfield(ph.p_filesz);
    if (getfield(ph.p_type) != PT_NOTE || size == 0 || offset > filesize || size > filesize - offset)
      continue;
    if (!findandroidnote(fd, offset, size, getfield(ph.p_align) >= 8 ? 8 : 4, head, headsize, found))
      return 0;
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

template int readphdrtable<Elf32>(int, const Elf32_Ehdr *, Elf32_Phdr **, const unsigned char *, size_t,
                                  bool);
template int readphdrtable<Elf64>(int, const Elf64_Ehdr *, Elf64_Phdr **, const unsigned char *, size_t,
                                  bool);
template int findandroidlibrary<Elf32>(int, const Elf32_Ehdr *, const Elf32_Phdr *, uint64_t,
                                       const unsigned char *, size_t, bool *);
template int findandroidlibrary<Elf64>(int, const Elf64_Ehdr *, const Elf64_Phdr *, uint64_t,
                                       const unsigned char *, size_t, bool *);
template int getmemorysize<Elf32>(const Elf32_Ehdr *, const Elf32_Phdr *, uint32_t *);
template int getmemorysize<Elf64>(const Elf64_Ehdr *, const Elf64_Phdr *, uint32_t *);
